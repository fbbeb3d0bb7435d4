#pragma once
// The UTF-8 <-> UTF-16 codec of the whole tree: the core's layers (the platform layer
// included), the engines, the tools and the tests all convert through it.
//
// One policy for ill-formed input, in every direction:
//   - UTF-8: each maximal subpart of an ill-formed sequence decodes to one U+FFFD. A maximal
//     subpart is the longest start of a well-formed sequence, or else a single byte, so
//     overlong forms, encoded surrogates, values above U+10FFFF, the bytes C0, C1 and F5-FF,
//     stray continuation bytes and sequences cut short all decode to U+FFFD and decoding
//     goes on right after the subpart.
//   - UTF-16: a lone surrogate decodes to itself, marked ill-formed. Into UTF-16 it is
//     written as it is (a Windows name may hold one); UTF-8 has no form for it, so there it
//     becomes U+FFFD.
// Everything well-formed passes unchanged, U+0000 and noncharacters included.
#include <cstddef>
#include <string>
#include <string_view>

namespace holmvik::unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr char32_t kLargestCodePoint = 0x10FFFF;
// Units one code point needs at most.
inline constexpr std::size_t kMaxUtf8Units = 4;
inline constexpr std::size_t kMaxUtf16Units = 2;
// A size for zero-terminated text: a zero unit never continues a sequence, so the decoders
// read nothing past it.
inline constexpr std::size_t kUpToZero = static_cast<std::size_t>(-1);

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

struct Decoded {
  char32_t code;       // U+FFFD for ill-formed UTF-8, the unit itself for a lone surrogate
  std::size_t length;  // units consumed, at least 1
  bool wellFormed;
};

// The code point at the start of `text`, which holds `size` >= 1 units.
Decoded DecodeUtf8(const char* text, std::size_t size);
Decoded DecodeUtf16(const char16_t* text, std::size_t size);

// Writes `code` and returns the number of units written. Surrogates and values above
// U+10FFFF are written as U+FFFD in UTF-8; in UTF-16 a surrogate is written as itself.
std::size_t EncodeUtf8(char32_t code, char* out);
std::size_t EncodeUtf16(char32_t code, char16_t* out);

void AppendUtf8(std::string& out, char32_t code);
void AppendUtf16(std::u16string& out, char32_t code);

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace holmvik::unicode
