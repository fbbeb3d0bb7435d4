/*
 * Serves built-in replacements for system libraries from constant tables. FindSystemLibrary gives
 * out the address of a table entry as the handle, and IsSystemLibrary later recognises it by that
 * address.
 */
#include "platform/posix/system_libraries.h"

#include <cstdint>

namespace holmvik::platform::posix {
namespace {

// Wine's FilterLoad answers every filter with HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
int32_t FilterLoadStandIn(const char16_t*) { return static_cast<int32_t>(0x80070032u); }

const SystemSymbol kFilterManagerSymbols[] = {
    {"FilterLoad", reinterpret_cast<void*>(&FilterLoadStandIn)},
};

const SystemLibrary kLibraries[] = {
    {u"FLTLIB.DLL", kFilterManagerSymbols, sizeof kFilterManagerSymbols / sizeof kFilterManagerSymbols[0]},
};

char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameName(const char16_t* left, const char16_t* right) {
  for (; *left && *right; ++left, ++right) {
    if (Fold(*left) != Fold(*right)) return false;
  }
  // The loop stops at the shorter name's end, so equality here means both ended: "FLTLIB" does not
  // match "FLTLIB.DLL".
  return *left == *right;
}

}  // namespace

const SystemLibrary* FindSystemLibrary(const char16_t* name) {
  if (!name) return nullptr;
  for (const SystemLibrary& library : kLibraries) {
    if (SameName(library.name, name)) return &library;
  }
  return nullptr;
}

bool IsSystemLibrary(const void* module) {
  for (const SystemLibrary& library : kLibraries) {
    // Only addresses are compared, so a handle of another kind is never read through.
    if (module == &library) return true;
  }
  return false;
}

}  // namespace holmvik::platform::posix
