#pragma once
// The engine's strings are rk_char (wchar_t on Windows), the core's char16_t: both are
// UTF-16 code units, so the pointers convert without a copy.
#include "holmvik/rkchar.h"

namespace holmvik {

inline const rk_char* EngineText(const char16_t* text) { return reinterpret_cast<const rk_char*>(text); }
inline rk_char** EngineTextOut(char16_t** text) { return reinterpret_cast<rk_char**>(text); }
inline rk_char* EngineTextMutable(char16_t* text) { return reinterpret_cast<rk_char*>(text); }
inline const char16_t* CoreText(const rk_char* text) { return reinterpret_cast<const char16_t*>(text); }

}  // namespace holmvik
