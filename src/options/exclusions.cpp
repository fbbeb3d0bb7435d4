#include "options/exclusions.h"

#include <limits>
#include <new>

#include "holmvik/rkapi.h"
#include "platform/case_map.h"
#include "util/utf16.h"

namespace holmvik {
namespace {

// Up to this many folder entries, walking them beats looking up every prefix of the path.
constexpr std::size_t kWalkLimit = 64;

enum class Action { Add = 1, Remove, Clear, Find, Test };

// Frees a FoldCase result on every path out of an operation.
struct FoldedText {
  platform::UniqueBlock<char16_t> text;
  std::size_t length = 0;
  std::u16string_view View() const { return {text.get(), length}; }
};

std::size_t LengthWithoutTrailingBackslashes(const char16_t* text) {
  std::size_t length = Utf16Length(text);
  while (length > 0 && text[length - 1] == u'\\') --length;
  return length;
}

uint32_t Apply(Action action, ExclusionSet& set, const FoldedText& entry) {
  switch (action) {
    case Action::Add: {
      // Looked up first, so that a duplicate costs no allocation.
      if (set.find(entry.View()) != set.end()) return RK_EXCL_RESULT_ALREADY_PRESENT;
      try {
        // std::set::insert leaves the set as it was when it throws.
        set.insert(String16(entry.text.get(), entry.length));
      } catch (const std::bad_alloc&) {
        return RK_EXCL_RESULT_FAILED;
      }
      return RK_EXCL_RESULT_OK;
    }
    case Action::Remove: {
      auto found = set.find(entry.View());
      if (found == set.end()) return RK_EXCL_RESULT_NOT_FOUND;
      set.erase(found);
      return RK_EXCL_RESULT_OK;
    }
    case Action::Find:
      return set.find(entry.View()) != set.end() ? RK_EXCL_RESULT_OK : RK_EXCL_RESULT_NOT_FOUND;
    case Action::Clear:
    case Action::Test:
      break;
  }
  return RK_EXCL_RESULT_BAD_ARGUMENT;
}

// One group of operations on its set: folders (trailing backslashes dropped from the
// value) or extensions (the value whole).
uint32_t RunGroup(ExclusionSets& sets, bool paths, Action action, const char16_t* value) {
  bool wantsValue = action != Action::Clear;
  if (wantsValue != (value != nullptr)) return RK_EXCL_RESULT_BAD_ARGUMENT;
  ExclusionSet& set = paths ? sets.excludedPaths : sets.excludedExtensions;
  platform::ScopedLock guard(paths ? sets.excludedPathsLock : sets.excludedExtensionsLock);
  switch (action) {
    case Action::Clear:
      set.clear();
      return RK_EXCL_RESULT_OK;
    case Action::Test:
      // Enters the set's lock a second time on this thread; the lock is re-entrant.
      if (paths) return IsPathExcluded(sets, value) ? RK_EXCL_RESULT_OK : RK_EXCL_RESULT_NOT_FOUND;
      return IsExtensionExcluded(sets, value) ? RK_EXCL_RESULT_OK : RK_EXCL_RESULT_NOT_FOUND;
    default:
      break;
  }
  FoldedText entry;
  entry.length = paths ? LengthWithoutTrailingBackslashes(value) : Utf16Length(value);
  if (entry.length == 0) return RK_EXCL_RESULT_BAD_ARGUMENT;
  entry.text.reset(FoldCase(value, entry.length));
  if (!entry.text) return RK_EXCL_RESULT_FAILED;
  return Apply(action, set, entry);
}

}  // namespace

int ExclusionOrder::Compare(std::u16string_view entry, AsciiFoldedKey key) {
  // The same order as the entries' own: code units as unsigned 16-bit numbers, and a
  // prefix before the longer text.
  std::size_t common = entry.size() < key.length ? entry.size() : key.length;
  for (std::size_t i = 0; i < common; ++i) {
    char16_t folded = FoldAsciiLetter(key.text[i]);
    if (entry[i] != folded) return entry[i] < folded ? -1 : 1;
  }
  if (entry.size() == key.length) return 0;
  return entry.size() < key.length ? -1 : 1;
}

char16_t* FoldCase(const char16_t* text, std::size_t count) {
  if (!text) return nullptr;
  if (count == 0) count = Utf16Length(text);
  if (count >= std::numeric_limits<std::size_t>::max() / sizeof(char16_t)) return nullptr;
  auto* folded = static_cast<char16_t*>(platform::AllocateZeroed((count + 1) * sizeof(char16_t)));
  if (!folded) return nullptr;
  if (!platform::MapToLowerCase(text, count, folded)) {
    platform::Free(folded);
    return nullptr;
  }
  folded[count] = 0;
  return folded;
}

uint32_t RunExcludeOperation(ExclusionSets& sets, uint32_t operation, const char16_t* value) {
  // The folder group wins when both groups have bits, so 0x11 is a bad folder operation.
  if (operation & 0x0Fu) {
    if (operation > 5) return RK_EXCL_RESULT_BAD_ARGUMENT;
    return RunGroup(sets, true, static_cast<Action>(operation), value);
  }
  if (operation & 0xF0u) {
    if (operation > 0x50) return RK_EXCL_RESULT_BAD_ARGUMENT;
    return RunGroup(sets, false, static_cast<Action>(operation >> 4), value);
  }
  return RK_EXCL_RESULT_BAD_ARGUMENT;
}

bool IsPathExcluded(ExclusionSets& sets, const char16_t* path) {
  platform::ScopedLock guard(sets.excludedPathsLock);
  const ExclusionSet& entries = sets.excludedPaths;
  if (entries.empty() || !path) return false;
  std::size_t length = LengthWithoutTrailingBackslashes(path);
  if (length == 0) return false;
  // An entry of n units matches when it equals the path's first n units (A-Z folded) and
  // the path ends there or goes on with a backslash.
  if (entries.size() <= kWalkLimit) {
    for (const String16& entry : entries) {
      std::size_t n = entry.size();
      if (n > length || (n < length && path[n] != u'\\')) continue;
      if (ExclusionOrder::Compare(entry, AsciiFoldedKey{path, n}) == 0) return true;
    }
    return false;
  }
  // Many entries: only the prefixes that end at a backslash or at the end can match, so
  // those are looked up, at a cost of the path's depth rather than the number of entries.
  for (std::size_t end = 1; end <= length; ++end) {
    if (end < length && path[end] != u'\\') continue;
    if (entries.find(AsciiFoldedKey{path, end}) != entries.end()) return true;
  }
  return false;
}

bool IsExtensionExcluded(ExclusionSets& sets, const char16_t* name) {
  platform::ScopedLock guard(sets.excludedExtensionsLock);
  if (sets.excludedExtensions.empty() || !name) return false;
  std::size_t length = Utf16Length(name);
  std::size_t dot = length;
  while (dot > 0 && name[dot - 1] != u'.') --dot;
  if (dot == 0) return false;  // no dot
  const char16_t* extension = name + dot;
  AsciiFoldedKey key{extension, length - dot};
  return sets.excludedExtensions.find(key) != sets.excludedExtensions.end();
}

}  // namespace holmvik
