/*
 * Each path is kept twice, in a list that holds arrival order and in a hash set that answers
 * membership; hash and equality fold letters alike, so spellings that differ only in ASCII case
 * meet.
 */
#include "scanner/port_name_files.h"

#include <cstdint>

namespace holmvik {

void PortNameFiles::Add(const char16_t* path, std::size_t length) {
  inOrder_.emplace_back(path, length);
  try {
    // A path already present, in whatever case, leaves the set unchanged but stays in the list
    // again, so Size() counts it twice.
    lookup_.insert(inOrder_.back());
  } catch (...) {
    inOrder_.pop_back();
    throw;
  }
}

std::size_t PortNameFiles::FoldedHash::operator()(std::u16string_view path) const {
  // FNV-1a over the folded units.
  uint64_t hash = 14695981039346656037ull;
  for (char16_t unit : path) hash = (hash ^ FoldAsciiLetter(unit)) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}

bool PortNameFiles::FoldedEqual::operator()(std::u16string_view left, std::u16string_view right) const {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (FoldAsciiLetter(left[i]) != FoldAsciiLetter(right[i])) return false;
  }
  return true;
}

bool PortNameFiles::Contains(const char16_t* path) const {
  return lookup_.find(std::u16string_view(path, Utf16Length(path))) != lookup_.end();
}

void PortNameFiles::Clear() {
  lookup_.clear();
  inOrder_.clear();
}

}  // namespace holmvik
