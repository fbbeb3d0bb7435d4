#include "util/utf16.h"

namespace holmvik {

std::size_t Utf16Length(const char16_t* text) {
  if (!text) return 0;
  const char16_t* end = text;
  while (*end) ++end;
  return static_cast<std::size_t>(end - text);
}

int CompareNoCase(const char16_t* left, const char16_t* right) {
  if (!left) left = u"";
  if (!right) right = u"";
  for (;; ++left, ++right) {
    char16_t a = FoldAsciiLetter(*left);
    char16_t b = FoldAsciiLetter(*right);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

}  // namespace holmvik
