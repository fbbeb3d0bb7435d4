#pragma once
// printf-style formatting into a caller's buffer, with the conventions of the Windows C
// runtime on every build:
//   - %s and %c take the format's own width (a UTF-16 string in a UTF-16 format, an 8-bit
//     string in an 8-bit format); %S and %C, or %hs/%hc and %ls/%ws/%lc, take the other width.
//     8-bit text is UTF-8 when it is widened, and UTF-16 becomes UTF-8 when it is narrowed.
//   - %p prints 16 upper-case hex digits; a null %s prints "(null)", cut by the precision.
//   - the 0 flag pads every conversion with zeros, strings and characters included.
//   - l is 32 bits (as long is on Windows); ll, I64, I, z, j and t are 64 bits; I32 is 32.
//   - %e and %g print at least two exponent digits; infinity and NaN print as inf and nan.
//   - %n writes nothing; an unknown conversion is copied as it stands.
// Output longer than capacity - 1 units is cut there; a UTF-16 surrogate pair or a UTF-8
// sequence made by a conversion is never split. The result is zero-terminated whenever
// capacity > 0. Nothing is allocated.
#include <cstdarg>
#include <cstddef>

namespace holmvik {

// The number of units stored, without the terminating zero. A null format stores "".
std::size_t Format(char16_t* buffer, std::size_t capacity, const char16_t* format, ...);
std::size_t FormatV(char16_t* buffer, std::size_t capacity, const char16_t* format, va_list args);
std::size_t Format(char* buffer, std::size_t capacity, const char* format, ...);
std::size_t FormatV(char* buffer, std::size_t capacity, const char* format, va_list args);

// Copies zero-terminated text, cut like the formatter; null copies as "". The number of
// units stored, without the terminating zero.
std::size_t CopyText(char16_t* buffer, std::size_t capacity, const char16_t* text);
std::size_t CopyText(char* buffer, std::size_t capacity, const char* text);

// Zero-terminated UTF-16 as UTF-8; a lone surrogate becomes U+FFFD. 3 bytes per unit plus
// the zero always suffice. The number of bytes stored, without the terminating zero.
std::size_t ConvertToUtf8(const char16_t* text, char* buffer, std::size_t capacity);

}  // namespace holmvik
