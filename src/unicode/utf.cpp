/*
 * Converts between UTF-8, UTF-16 and single code points, replacing malformed input instead of
 * stopping at it. The decoders read one code point and report its length and whether it was well
 * formed; the string converters advance by that length, which is at least 1, so they reach the
 * end. The decoders read element 0 before they look at size, so they need at least one unit.
 */
#include "unicode/utf.h"

namespace holmvik::unicode {

Decoded DecodeUtf8(const char* text, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned lead = bytes[0];
  if (lead < 0x80) return {lead, 1, true};
  // The lead decides how many bytes follow and the range of the first of them; that range
  // is what rules out overlong forms, surrogates and values above U+10FFFF.
  std::size_t extra;
  char32_t code;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    code = lead & 0x0F;
    // E0 A0 80 is U+0800, the first value that needs three bytes; a smaller second byte would be
    // overlong.
    if (lead == 0xE0) low = 0xA0;
    // ED 9F BF is U+D7FF, the last value before the surrogates.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot lead, and just that one byte is consumed.
    return {kReplacementCharacter, 1, false};
  }
  std::size_t length = 1;
  for (; extra > 0; --extra) {
    if (length >= size) return {kReplacementCharacter, length, false};
    const unsigned next = bytes[length];
    // The offending byte is not counted, so it is decoded next as a lead: E2 82 41 gives one
    // replacement of length 2, then "A".
    if (next < low || next > high) return {kReplacementCharacter, length, false};
    // E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    code = (code << 6) | (next & 0x3F);
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {code, length, true};
}

Decoded DecodeUtf16(const char16_t* text, std::size_t size) {
  const char32_t unit = text[0];
  if (IsHighSurrogate(unit) && size > 1 && IsLowSurrogate(text[1])) {
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return {0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[1]) - 0xDC00), 2, true};
  }
  // A lone surrogate keeps its own value here; EncodeUtf8 is where it becomes the replacement
  // character.
  return {unit, 1, !IsSurrogate(unit)};
}

std::size_t EncodeUtf8(char32_t code, char* out) {
  if (IsSurrogate(code) || code > kLargestCodePoint) code = kReplacementCharacter;
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

std::size_t EncodeUtf16(char32_t code, char16_t* out) {
  // Surrogate values are not replaced here, unlike in EncodeUtf8, and are written as a single
  // unit.
  if (code > kLargestCodePoint) code = kReplacementCharacter;
  if (code < 0x10000) {
    out[0] = static_cast<char16_t>(code);
    return 1;
  }
  // 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
  code -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (code >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  return 2;
}

void AppendUtf8(std::string& out, char32_t code) {
  char units[kMaxUtf8Units];
  out.append(units, EncodeUtf8(code, units));
}

void AppendUtf16(std::u16string& out, char32_t code) {
  char16_t units[kMaxUtf16Units];
  out.append(units, EncodeUtf16(code, units));
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // A lower bound, since each unit yields at least one byte; other than ASCII text may grow the
  // string.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded next = DecodeUtf16(text.data() + i, text.size() - i);
    AppendUtf8(out, next.code);
    i += next.length;
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result, since no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded next = DecodeUtf8(text.data() + i, text.size() - i);
    AppendUtf16(out, next.code);
    i += next.length;
  }
  return out;
}

}  // namespace holmvik::unicode
