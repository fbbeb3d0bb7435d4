/*
 * Loads, queries and frees libraries for the tests through the Win32 loader, and sets environment
 * variables where both Win32 and the C runtime see them.
 */
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture_engine.h"

namespace holmvik::testing {
namespace {
// wchar_t has 16 bits on Windows; the pointer is good only while the text lives.
LPCWSTR Wide(const std::u16string& text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }
}  // namespace

void* OpenLibrary(const std::u16string& path) { return LoadLibraryExW(Wide(path), nullptr, 0); }

void* LibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// GetModuleHandleW adds no reference, so asking does not keep the library loaded.
bool IsLibraryLoaded(const std::u16string& path) { return GetModuleHandleW(Wide(path)) != nullptr; }

void SetEnvironmentPath(const char* name, const std::u16string& path) {
  std::wstring wideName(name, name + strlen(name));
  SetEnvironmentVariableW(wideName.c_str(), path.empty() ? nullptr : Wide(path));
  // The C runtime keeps its own copy, which is what an engine reads with _wgetenv.
  std::wstring assignment = wideName + L"=" + std::wstring(path.begin(), path.end());
  // With an empty path this is "NAME=", which removes the variable here too.
  _wputenv(assignment.c_str());
}

}  // namespace holmvik::testing
