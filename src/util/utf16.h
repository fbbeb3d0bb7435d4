#pragma once
// Zero-terminated UTF-16 helpers.
#include <cstddef>

namespace holmvik {

// The longest path Windows can open, in code units without the terminator.
constexpr std::size_t kLongestPathUnits = 32767;

// True for the names "." and "..".
inline bool IsDotName(const char16_t* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// Length in code units without the terminator; 0 for null.
std::size_t Utf16Length(const char16_t* text);

// Compares code unit by code unit after folding only A-Z to a-z; the first differing pair
// decides as unsigned 16-bit numbers, and a string that ends first is the smaller.
// Negative, zero or positive. Null sorts as the empty string.
int CompareNoCase(const char16_t* left, const char16_t* right);

inline char16_t FoldAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Ordering by CompareNoCase, for ordered sets of names.
struct NoCaseLess {
  template <class S>
  bool operator()(const S& left, const S& right) const {
    return CompareNoCase(left.c_str(), right.c_str()) < 0;
  }
};

}  // namespace holmvik
