#pragma once
// Lower-casing of text by the system locale (LCMapStringW, LOCALE_SYSTEM_DEFAULT,
// LCMAP_LOWERCASE on Windows; the same Unicode mapping elsewhere). Every unit maps to one
// unit and a surrogate pair to a pair, so the result is as long as the text.
#include <cstddef>

namespace holmvik::platform {

// Writes the lower-cased form of the `count` units of `text` to `out`, which has room for
// `count` units (no terminator is written). False on failure (Fault::CaseMapping); `out`
// then holds nothing useful.
bool MapToLowerCase(const char16_t* text, std::size_t count, char16_t* out);

}  // namespace holmvik::platform
