// Random sequences of exclusion operations and tests on one scanner's sets, checked after
// every step against a model of the two sets. Values are drawn from a small alphabet of
// ASCII letters, separators, dots and backslashes, so that collisions are frequent and the
// locale's lower-casing is plain A-Z folding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "holmvik/rkapi.h"
#include "options/exclusions.h"

namespace {

std::u16string Fold(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return text;
}

// Both sets hold folded keys, and paths also lose their trailing backslashes, so spellings that
// differ only in these collide as one entry.
struct Model {
  std::set<std::u16string> paths, extensions;

  uint32_t Run(uint32_t operation, const std::u16string* value) {
    // The low four bits pick the path branch first, so 0x11 and 0x35 land here and fail the range
    // test with 87, leaving both sets untouched.
    if (operation & 0x0F) {
      if (operation < 1 || operation > 5) return 87;
      // Only the clearing operation goes without a value; a value given to it, or null given to
      // another, yields 87.
      if ((operation == 3) != (value == nullptr)) return 87;
      if (operation == 3) { paths.clear(); return 0; }
      // Answered before the trimming below, so a lone backslash gives 1168 here but 87 for
      // operations 1, 2 and 4.
      if (operation == 5) return PathExcluded(*value) ? 0 : 1168;
      std::u16string key = *value;
      while (!key.empty() && key.back() == u'\\') key.pop_back();
      if (key.empty()) return 87;
      return Change(paths, operation, Fold(key));
    }
    if (operation & 0xF0) {
      if (operation & ~0xF0u) return 87;
      if (operation < 0x10 || operation > 0x50) return 87;
      if ((operation == 0x30) != (value == nullptr)) return 87;
      if (operation == 0x30) { extensions.clear(); return 0; }
      if (operation == 0x50) return ExtensionExcluded(*value) ? 0 : 1168;
      if (value->empty()) return 87;
      // The shift turns 0x10, 0x20 and 0x40 into the kinds 1, 2 and 4 that Change shares with
      // paths. The value keeps its dots: an entry ".b" is stored but matches no name, since the
      // lookup key starts after the last dot.
      return Change(extensions, operation >> 4, Fold(*value));
    }
    return 87;
  }

  // The key must arrive folded. Adding a duplicate gives 183; kind 4 looks for the exact entry,
  // whereas operation 5 also accepts anything beneath one.
  static uint32_t Change(std::set<std::u16string>& set, uint32_t kind, const std::u16string& key) {
    switch (kind) {
      case 1: return set.insert(key).second ? 0 : 183;
      case 2: return set.erase(key) ? 0 : 1168;
      default: return set.count(key) ? 0 : 1168;
    }
  }

  bool PathExcluded(std::u16string path) const {
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    if (path.empty()) return false;
    for (const std::u16string& entry : paths) {
      if (entry.size() > path.size()) continue;
      // An entry must end where a path component ends: "a" covers "a" and "a\b" but not "ab".
      if (entry.size() < path.size() && path[entry.size()] != u'\\') continue;
      if (Fold(path.substr(0, entry.size())) == entry) return true;
    }
    return false;
  }

  bool ExtensionExcluded(const std::u16string& name) const {
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return false;
    return extensions.count(Fold(name.substr(dot + 1))) != 0;
  }
};

// The separator is outside the input alphabet, so different entries cannot join to the same text.
// Iteration order counts too.
std::u16string EntriesOf(const holmvik::ExclusionSet& set) {
  std::u16string out;
  for (const auto& entry : set) out.append(entry.data(), entry.size()).push_back(u'|');
  return out;
}

std::u16string EntriesOf(const std::set<std::u16string>& set) {
  std::u16string out;
  for (const auto& entry : set) out.append(entry).push_back(u'|');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char16_t kAlphabet[] = u"aAbBcC\\\\\\..;,: Zz";
  // The first ten are valid; the other six must be refused with 87.
  static const uint32_t kOperations[] = {1, 2, 3, 4, 5, 0x10, 0x20, 0x30, 0x40, 0x50, 0, 0x11, 0x60, 0x100, 0x110, 0x35};
  holmvik::ExclusionSets sets;
  Model model;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t control = next();
    const uint32_t operation = kOperations[control & 15];
    // A quarter of the control values pass null, yet the value's bytes are still consumed, so
    // later steps decode alike.
    const bool null = (control & 0x30) == 0x30;
    const size_t length = next() % 12;
    std::u16string value;
    // Leaving out the terminator keeps zero units out of the value, so c_str() hands over its full
    // length.
    for (size_t i = 0; i < length; ++i) value.push_back(kAlphabet[next() % (sizeof kAlphabet / 2 - 1)]);
    const uint32_t result = holmvik::RunExcludeOperation(sets, operation, null ? nullptr : value.c_str());
    const uint32_t expected = model.Run(operation, null ? nullptr : &value);
    if (result != expected) {
      std::fprintf(stderr, "operation 0x%x gives %u, the model %u\n", operation, result, expected);
      abort();
    }
    // Catches a wrong change to either set behind a correct result code.
    if (EntriesOf(sets.excludedPaths) != EntriesOf(model.paths) ||
        EntriesOf(sets.excludedExtensions) != EntriesOf(model.extensions)) {
      std::fprintf(stderr, "sets differ from the model after operation 0x%x\n", operation);
      abort();
    }
    // The scan threads' tests on the same value.
    if (!null) {
      if (holmvik::IsPathExcluded(sets, value.c_str()) != model.PathExcluded(value) ||
          holmvik::IsExtensionExcluded(sets, value.c_str()) != model.ExtensionExcluded(value)) {
        std::fprintf(stderr, "a test differs from the model after operation 0x%x\n", operation);
        abort();
      }
    }
  }
  return 0;
}
