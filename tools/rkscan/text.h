#pragma once
// Text conversions of the scanner's output. Everything the DLL hands over is UTF-16 of any
// content (a hidden file's name is chosen by whoever hid it), so each form here says what it
// does with lone surrogates and control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rkscan {

// UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);

// UTF-16 of UTF-8 text; each ill-formed part becomes U+FFFD, by the rule of unicode/utf.h.
std::u16string FromUtf8(std::string_view text);

// UTF-8 that is safe to show on a terminal: control characters (C0, DEL, C1), the invisible
// formatting characters that can disguise a name (zero-width, bidirectional overrides, BOM)
// and lone surrogates appear as <U+XXXX>; everything else unchanged.
std::string ToDisplayText(std::u16string_view text);

// Appends `text` as a JSON string with its quotes. Valid surrogate pairs become the UTF-8 of
// their code point; a lone surrogate becomes a \uXXXX escape, so that a reader gets back the
// exact UTF-16 units; control characters, quote and backslash are escaped.
void AppendJsonString(std::string& out, std::u16string_view text);

// Number of code points in UTF-8 text (the width a terminal gives it, for most scripts).
std::size_t CountCodePoints(std::string_view utf8);

// The last code points of UTF-8 text that fit in `width`, behind "..." when cut.
std::string KeepTail(std::string_view utf8, std::size_t width);

// "1 key", "2 keys": the count and the noun that fits it.
std::string Plural(uint64_t count, const char* one, const char* many);

}  // namespace rkscan
