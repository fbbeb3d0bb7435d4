#include "text.h"

#include <cstdint>

namespace rkscan {
namespace {

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Next code point of `text` at `index`; a lone surrogate is returned as itself.
char32_t NextCodePoint(std::u16string_view text, std::size_t& index) {
  char32_t unit = text[index++];
  if (IsHighSurrogate(unit) && index < text.size() && IsLowSurrogate(text[index])) {
    return 0x10000 + ((unit - 0xD800) << 10) + (text[index++] - 0xDC00);
  }
  return unit;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendHex4(std::string& out, char32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Characters that print nothing or reorder what follows: a name made of them can pass for
// another one on screen.
bool IsHiddenFormatting(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0xFEFF || c == 0x061C || c == 0x00AD;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = NextCodePoint(text, i);
    AppendUtf8(out, IsSurrogate(c) ? 0xFFFD : c);
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    bool valid = true;
    for (int k = 0; k < extra; ++k, ++next) {
      if (next >= text.size() || (static_cast<unsigned char>(text[next]) & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[next]) & 0x3F);
    }
    if (!valid || c < minimum || c > 0x10FFFF || IsSurrogate(c)) {
      out += u'\xFFFD';
      i = next;  // past the lead and whatever continuation bytes belonged to it
      continue;
    }
    i = next;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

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

}  // namespace rkscan
