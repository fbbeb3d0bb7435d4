/*
 * Checks the whole schema once into entries of its own, then answers lookups from them without
 * touching the source bytes. Parse cuts each name to its hashed part and folds it to lower case;
 * Host reduces the asked name the same way, so the two compare equal. A host tied to the importer
 * wins over the default one.
 */
#include "api_set.h"

namespace rkscan::hooks {
namespace {

// Version 6: a header of seven 32-bit fields, entries of six, values of five; every offset is
// from the start of the schema, every length in bytes.
constexpr uint32_t kVersion = 6;
constexpr std::size_t kHeaderSize = 28;
constexpr std::size_t kEntrySize = 24;
constexpr std::size_t kValueSize = 20;
constexpr uint32_t kLargestCount = 1u << 16;
constexpr uint32_t kLargestValues = 256;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string Folded(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = Fold(c);
  return out;
}

// UTF-16 text at [offset, offset + length) of the schema; false when outside or odd.
bool Text(const uint8_t* bytes, std::size_t size, uint32_t offset, uint32_t length, std::u16string* text) {
  text->clear();
  // Subtracting from size avoids the wrap that offset + length could have in 32 bits. With size
  // 100 and offset 90, a length of 10 passes and 12 fails.
  if (length % 2 != 0 || offset > size || length > size - offset) return false;
  for (uint32_t i = 0; i < length; i += 2) {
    text->push_back(static_cast<char16_t>(bytes[offset + i] | bytes[offset + i + 1] << 8));
  }
  return true;
}

}  // namespace

bool ApiSetSchema::Parse(const uint8_t* bytes, std::size_t size) {
  entries_.clear();
  if (size < kHeaderSize || Le32(bytes) != kVersion) return false;
  const uint32_t count = Le32(bytes + 12);
  const uint32_t entryOffset = Le32(bytes + 16);
  // The product is taken in 64 bits, and entryOffset is tested first so the subtraction cannot
  // wrap.
  if (count > kLargestCount || entryOffset > size || uint64_t{count} * kEntrySize > size - entryOffset) return false;
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = bytes + entryOffset + kEntrySize * i;
    const uint32_t nameOffset = Le32(entry + 4), nameLength = Le32(entry + 8), hashedLength = Le32(entry + 12);
    const uint32_t valueOffset = Le32(entry + 16), valueCount = Le32(entry + 20);
    Entry parsed;
    // The hashed length covers the name without its version, the part Host looks up.
    if (hashedLength > nameLength || !Text(bytes, size, nameOffset, hashedLength, &parsed.name)) return false;
    parsed.name = Folded(parsed.name);
    if (valueCount > kLargestValues || valueOffset > size || uint64_t{valueCount} * kValueSize > size - valueOffset) return false;
    for (uint32_t k = 0; k < valueCount; ++k) {
      const uint8_t* value = bytes + valueOffset + kValueSize * k;
      std::u16string importer, host;
      if (!Text(bytes, size, Le32(value + 4), Le32(value + 8), &importer) ||
          !Text(bytes, size, Le32(value + 12), Le32(value + 16), &host)) {
        return false;
      }
      if (importer.empty()) {
        // A value without an importer is the default; of several, the first with a host is kept.
        if (parsed.defaultHost.empty()) parsed.defaultHost = host;
      } else {
        parsed.exceptions.emplace_back(Folded(importer), host);
      }
    }
    entries.push_back(std::move(parsed));
  }
  // Stored only when every entry passed, so a failure midway leaves the schema empty.
  entries_ = std::move(entries);
  return true;
}

std::u16string ApiSetSchema::Host(std::u16string_view name, std::u16string_view importer) const {
  std::u16string key = Folded(name);
  // For api-ms-win-core-file-l1-1-0.dll the key becomes api-ms-win-core-file-l1-1. A name without
  // a hyphen has no host.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, u".dll") == 0) key.resize(key.size() - 4);
  const std::size_t hyphen = key.rfind(u'-');
  if (hyphen == std::u16string::npos) return {};
  key.resize(hyphen);
  const std::u16string importerKey = Folded(importer);
  for (const Entry& entry : entries_) {
    if (entry.name != key) continue;
    for (const auto& [from, host] : entry.exceptions) {
      if (from == importerKey) return host;
    }
    return entry.defaultHost;
  }
  return {};
}

}  // namespace rkscan::hooks
