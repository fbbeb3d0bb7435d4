#pragma once
// Excluded folders and file extensions of one scanner, and the tests the scan threads run.
// Entries are stored lower-cased by the system locale (FoldCase); the tests fold only A-Z.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/memory.h"
#include "platform/sync.h"

namespace holmvik {

// A lookup key that compares as its text with only A-Z folded to a-z. Stored entries never
// hold A-Z (FoldCase lowers them), so finding such a key finds exactly the entries that the
// A-Z-folding comparison of the tests calls equal.
struct AsciiFoldedKey {
  const char16_t* text;
  std::size_t length;
};

// Code-unit order of the entries, with lookups by exact text or by AsciiFoldedKey.
struct ExclusionOrder {
  using is_transparent = void;
  bool operator()(std::u16string_view left, std::u16string_view right) const { return left < right; }
  bool operator()(std::u16string_view entry, AsciiFoldedKey key) const { return Compare(entry, key) < 0; }
  bool operator()(AsciiFoldedKey key, std::u16string_view entry) const { return Compare(entry, key) > 0; }
  static int Compare(std::u16string_view entry, AsciiFoldedKey key);
};

using ExclusionSet = OrderedSet<String16, ExclusionOrder>;

// Each set is guarded by its own re-entrant lock; no code holds both locks at once.
struct ExclusionSets {
  ExclusionSet excludedPaths;
  ExclusionSet excludedExtensions;
  platform::CriticalSection excludedPathsLock;
  platform::CriticalSection excludedExtensionsLock;
};

// The work of rkAPI_SetExcludeOpt once the scanner is known: one of the RK_EXCL_* operations.
// Windows error codes: 0, 31 (no memory, or the case mapping failed), 87 (bad operation or
// value), 183 (already present), 1168 (not found, or not excluded). A failed operation
// leaves the sets unchanged.
uint32_t RunExcludeOperation(ExclusionSets& sets, uint32_t operation, const char16_t* value);

// True when `path` lies at or below an excluded folder (trailing backslashes ignored).
bool IsPathExcluded(ExclusionSets& sets, const char16_t* path);
// True when the text after the last dot of `name` equals an excluded extension.
bool IsExtensionExcluded(ExclusionSets& sets, const char16_t* name);

// A new heap string (platform::Free) with the first `count` units of `text` lower-cased by
// the system locale (`count` 0: all of it); null on failure.
char16_t* FoldCase(const char16_t* text, std::size_t count);

}  // namespace holmvik
