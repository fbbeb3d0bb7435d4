#include "text.h"

#include <cstdint>

#include "unicode/utf.h"

namespace rkscan {
namespace {

using holmvik::unicode::AppendUtf8;
using holmvik::unicode::IsSurrogate;

// Next code point of `text` at `index`; a lone surrogate is returned as itself.
char32_t NextCodePoint(std::u16string_view text, std::size_t& index) {
  const holmvik::unicode::Decoded next = holmvik::unicode::DecodeUtf16(text.data() + index, text.size() - index);
  index += next.length;
  return next.code;
}

void AppendHex4(std::string& out, char32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// Characters that print nothing or reorder what follows: a name made of them can pass for
// another one on screen.
bool IsHiddenFormatting(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0xFEFF || c == 0x061C || c == 0x00AD;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) { return holmvik::unicode::Utf16ToUtf8(text); }

std::u16string FromUtf8(std::string_view text) { return holmvik::unicode::Utf8ToUtf16(text); }

std::string ToDisplayText(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = NextCodePoint(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsSurrogate(c) || IsHiddenFormatting(c)) {
      out += "<U+";
      AppendHex4(out, c);
      out += '>';
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::u16string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = NextCodePoint(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Lone surrogates have no UTF-8 form; the escape keeps the unit. U+2028 and U+2029 end
    // lines in JavaScript, so they are escaped too.
    if (c < 0x20 || c == 0x7F || IsSurrogate(c) || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      AppendHex4(out, c);
    } else {
      AppendUtf8(out, c);
    }
  }
  out += '"';
}

std::size_t CountCodePoints(std::string_view utf8) {
  std::size_t count = 0;
  for (char byte : utf8) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string KeepTail(std::string_view utf8, std::size_t width) {
  const std::size_t length = CountCodePoints(utf8);
  if (length <= width) return std::string(utf8);
  static constexpr std::string_view kEllipsis = "...";
  if (width <= kEllipsis.size()) return std::string(kEllipsis.substr(0, width));
  std::size_t skip = length - (width - kEllipsis.size());
  std::size_t start = 0;
  while (start < utf8.size()) {
    if ((static_cast<unsigned char>(utf8[start]) & 0xC0) != 0x80) {
      if (skip == 0) break;
      --skip;
    }
    ++start;
  }
  return std::string(kEllipsis) + std::string(utf8.substr(start));
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace rkscan
