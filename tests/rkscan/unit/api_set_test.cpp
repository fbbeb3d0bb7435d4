// The API set schema: names mapped to hosts, per importer exceptions, damaged schemas.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api_set.h"

namespace rkscan::hooks {
namespace {

// A version 6 schema: entries, then values, then the strings.
struct SchemaEntry {
  std::u16string name;  // without ".dll"
  std::vector<std::pair<std::u16string, std::u16string>> values;  // importer ("" for the default), host
};

// Build lays the schema out in the order header, entries, value arrays, strings. The space for
// entries and values is reserved before the first string is added, so strings can be appended at
// the end without moving anything an offset already points at.
class SchemaBuilder {
 public:
  std::vector<uint8_t> Build(const std::vector<SchemaEntry>& entries) {
    bytes_.assign(28, 0);
    Put32(0, 6);
    Put32(12, static_cast<uint32_t>(entries.size()));
    Put32(16, 28);
    bytes_.resize(28 + 24 * entries.size(), 0);
    // Start of each entry's value array. For kEntries the entries end at 28 + 3 * 24 = 100, so the
    // arrays start at 100, 120 and 160; the third is empty, and the strings begin at 160 too.
    std::vector<uint32_t> valueAt;
    for (const SchemaEntry& entry : entries) {
      valueAt.push_back(static_cast<uint32_t>(bytes_.size()));
      bytes_.resize(bytes_.size() + 20 * entry.values.size(), 0);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const SchemaEntry& entry = entries[i];
      const uint32_t at = static_cast<uint32_t>(28 + 24 * i);
      const uint32_t name = String(entry.name);
      Put32(at + 4, name);
      Put32(at + 8, static_cast<uint32_t>(2 * entry.name.size()));
      // Length in bytes of the part before the last hyphen, the part that is compared. For
      // api-ms-win-core-file-l1-1-0 the hyphen is at index 25, which gives 50 of the name's 54
      // bytes. A name given to the builder must contain a hyphen.
      Put32(at + 12, static_cast<uint32_t>(2 * entry.name.rfind(u'-')));
      Put32(at + 16, valueAt[i]);
      Put32(at + 20, static_cast<uint32_t>(entry.values.size()));
      for (std::size_t k = 0; k < entry.values.size(); ++k) {
        const uint32_t value = static_cast<uint32_t>(valueAt[i] + 20 * k);
        const uint32_t importer = String(entry.values[k].first), host = String(entry.values[k].second);
        Put32(value + 4, importer);
        Put32(value + 8, static_cast<uint32_t>(2 * entry.values[k].first.size()));
        Put32(value + 12, host);
        Put32(value + 16, static_cast<uint32_t>(2 * entry.values[k].second.size()));
      }
    }
    // The total size goes in last, because each string above makes the buffer longer.
    Put32(4, static_cast<uint32_t>(bytes_.size()));
    return bytes_;
  }

 private:
  void Put32(std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  // Appends the text as little-endian UTF-16 with no terminator and returns its offset. Readers
  // depend on the byte length stored beside the offset; an empty text adds nothing and its offset
  // is where the next string starts.
  uint32_t String(const std::u16string& text) {
    const uint32_t at = static_cast<uint32_t>(bytes_.size());
    for (char16_t c : text) {
      bytes_.push_back(static_cast<uint8_t>(c));
      bytes_.push_back(static_cast<uint8_t>(c >> 8));
    }
    return at;
  }
  std::vector<uint8_t> bytes_;
};

// One name with a default host, one with a default and an exception for a single importer, and one
// that is present but has no host.
const std::vector<SchemaEntry> kEntries = {
    {u"api-ms-win-core-file-l1-1-0", {{u"", u"kernelbase.dll"}}},
    {u"api-ms-win-core-synch-l1-2-0", {{u"", u"kernel32.dll"}, {u"kernel32.dll", u"kernelbase.dll"}}},
    {u"ext-ms-win-absent-l1-1-0", {}},
};

TEST(ApiSetSchema, NamesMapToTheirHostsAsTheLoaderMapsThem) {
  const std::vector<uint8_t> bytes = SchemaBuilder().Build(kEntries);
  ApiSetSchema schema;
  ASSERT_TRUE(schema.Parse(bytes.data(), bytes.size()));
  const struct {
    const char16_t* name;
    const char16_t* importer;
    const char16_t* host;
  } cases[] = {
      {u"api-ms-win-core-file-l1-1-0.dll", u"app.exe", u"kernelbase.dll"},
      {u"API-MS-Win-Core-File-L1-1-0.DLL", u"app.exe", u"kernelbase.dll"},
      {u"api-ms-win-core-file-l1-1-0", u"app.exe", u"kernelbase.dll"},
      {u"api-ms-win-core-file-l1-1-7.dll", u"app.exe", u"kernelbase.dll"},  // the last number is not compared
      {u"api-ms-win-core-file-l1-2-0.dll", u"app.exe", u""},
      {u"api-ms-win-core-synch-l1-2-0.dll", u"app.exe", u"kernel32.dll"},
      {u"api-ms-win-core-synch-l1-2-0.dll", u"KERNEL32.DLL", u"kernelbase.dll"},  // the exception for kernel32 itself
      {u"ext-ms-win-absent-l1-1-0.dll", u"app.exe", u""},
      {u"api-ms-win-core-unknown-l1-1-0.dll", u"app.exe", u""},
      {u"nohyphen.dll", u"app.exe", u""},
  };
  // The trace shows the first ten characters of the name, so a name added to the table needs at
  // least ten.
  for (const auto& c : cases) EXPECT_EQ(schema.Host(c.name, c.importer), c.host) << std::string(c.name, c.name + 10);
}

// Each case overwrites one 32-bit field of a good schema at a fixed offset. The host case, for
// example, hits 28 + 3 * 24 + 12 = 112, the host offset of the first value.
TEST(ApiSetSchema, DamagedSchemasAreRefused) {
  const std::vector<uint8_t> good = SchemaBuilder().Build(kEntries);
  const struct {
    const char* name;
    std::size_t at;
    uint32_t value;
    std::size_t size;  // 0: whole
  } cases[] = {
      {"version 2", 0, 2, 0},
      {"too short", 0, 6, 20},
      {"count past the end", 12, 1000, 0},
      {"entries past the end", 16, 0xFFFFFFF0, 0},
      {"name past the end", 28 + 4, 0xFFFFFFF0, 0},
      {"hashed part longer than the name", 28 + 12, 1000, 0},
      {"odd name length", 28 + 12, 5, 0},
      {"values past the end", 28 + 16, 0x7FFFFFFF, 0},
      {"too many values", 28 + 20, 100000, 0},
      {"host past the end", 28 + 3 * 24 + 12, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    for (int i = 0; i < 4; ++i) bytes[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
    // The cut comes after the write. The "too short" case writes back the version that was there,
    // so its damage is the length alone: 20 bytes, less than the 28 of the header.
    if (c.size) bytes.resize(c.size);
    ApiSetSchema schema;
    EXPECT_FALSE(schema.Parse(bytes.data(), bytes.size()));
    // A refused schema must keep nothing of what was read before the damage was met, and a lookup
    // in it must still answer with an empty host.
    EXPECT_TRUE(schema.Empty());
    EXPECT_EQ(schema.Host(u"api-ms-win-core-file-l1-1-0.dll", u"app.exe"), u"");
  }
}

}  // namespace
}  // namespace rkscan::hooks
