#ifndef HOLMVIK_RKCHAR_H
#define HOLMVIK_RKCHAR_H
/* The UTF-16 code unit of every string that crosses the library's interfaces: wchar_t on
   Windows, so hosts pass L"..." literals; a 16-bit unit elsewhere. RK_TEXT("...") spells a
   literal of this type on both. */
#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t rk_char;
#define RK_TEXT(text) L##text
#elif defined(__cplusplus)
typedef char16_t rk_char;
#define RK_TEXT(text) u##text
#else
#include <uchar.h>
typedef char16_t rk_char;
#define RK_TEXT(text) u##text
#endif
#endif
