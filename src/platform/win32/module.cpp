#include "platform/module.h"

#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>

#include "platform/fault.h"

namespace holmvik::platform {
namespace {

std::mutex g_overrideMutex;
std::u16string g_systemDirectoryOverride;
bool g_hasOverride = false;
std::u16string g_modulePathOverride;
bool g_hasModulePathOverride = false;

LPCWSTR Wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }

}  // namespace

uint32_t GetModulePath(ModuleHandle module, char16_t* buffer, uint32_t capacity) {
  uint32_t error = ERROR_MOD_NOT_FOUND;
  if (ShouldFail(Fault::ModulePath, &error)) {
    SetLastError(error);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(g_overrideMutex);
    if (g_hasModulePathOverride) {
      if (capacity == 0) return 0;
      uint32_t length = static_cast<uint32_t>(g_modulePathOverride.size());
      // GetModuleFileNameW: a path that does not fit is cut and the capacity returned.
      uint32_t copied = length < capacity ? length : capacity - 1;
      g_modulePathOverride.copy(buffer, copied);
      buffer[copied] = 0;
      if (length >= capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return capacity;
      }
      return length;
    }
  }
  return GetModuleFileNameW(static_cast<HMODULE>(module), reinterpret_cast<LPWSTR>(buffer), capacity);
}

void SetModulePathForTesting(const char16_t* path) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  g_hasModulePathOverride = path != nullptr;
  g_modulePathOverride = path ? path : u"";
}

ModuleHandle LoadLibraryFile(const char16_t* path) {
  uint32_t error = ERROR_MOD_NOT_FOUND;
  if (ShouldFail(Fault::LibraryLoad, &error)) {
    SetLastError(error);
    return nullptr;
  }
  // A library given by its full path takes its own dependencies from its folder, the
  // program's folder and the system folders, never from the current folder or PATH, where
  // others could plant them. Systems without these flags refuse them; load as before there.
  std::u16string text(path ? path : u"");
  if (text.find(u'\\') != std::u16string::npos) {
    HMODULE module = LoadLibraryExW(Wide(path), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  }
  return LoadLibraryExW(Wide(path), nullptr, 0);
}

ModuleHandle LoadSystemLibrary(const char16_t* name) {
  uint32_t error = ERROR_MOD_NOT_FOUND;
  if (ShouldFail(Fault::LibraryLoad, &error)) {
    SetLastError(error);
    return nullptr;
  }
  HMODULE module = LoadLibraryExW(Wide(name), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  // Windows 7 without the search-flag update refuses the flag: name the file by its full
  // path in the real system directory instead, never by the search order.
  wchar_t path[MAX_PATH];
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  std::size_t nameLength = wcslen(Wide(name));
  if (length == 0 || length + 1 + nameLength + 1 > MAX_PATH) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  path[length] = L'\\';
  wcscpy(path + length + 1, Wide(name));
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* GetSymbol(ModuleHandle module, const char* name) {
  uint32_t error = ERROR_PROC_NOT_FOUND;
  if (ShouldFail(Fault::SymbolLookup, &error)) {
    SetLastError(error);
    return nullptr;
  }
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeLibraryModule(ModuleHandle module) {
  if (module) FreeLibrary(static_cast<HMODULE>(module));
}

uint32_t QuerySystemDirectory(char16_t* buffer, uint32_t capacity) {
  uint32_t error = ERROR_PATH_NOT_FOUND;
  if (ShouldFail(Fault::SystemDirectory, &error)) {
    SetLastError(error);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(g_overrideMutex);
    if (g_hasOverride) {
      uint32_t length = static_cast<uint32_t>(g_systemDirectoryOverride.size());
      if (length + 1 > capacity) return length + 1;
      g_systemDirectoryOverride.copy(buffer, length);
      buffer[length] = 0;
      return length;
    }
  }
  return GetSystemDirectoryW(reinterpret_cast<LPWSTR>(buffer), capacity);
}

void SetSystemDirectoryForTesting(const char16_t* path) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  g_hasOverride = path != nullptr;
  g_systemDirectoryOverride = path ? path : u"";
}

uint32_t LastError() { return GetLastError(); }
void SetLastErrorCode(uint32_t error) { SetLastError(error); }

}  // namespace holmvik::platform
