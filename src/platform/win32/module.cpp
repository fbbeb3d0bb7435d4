#include "platform/module.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "platform/fault.h"

namespace holmvik::platform {
namespace {

std::mutex g_overrideMutex;
std::u16string g_systemDirectoryOverride;
bool g_hasOverride = false;

LPCWSTR Wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }

}  // namespace

uint32_t GetModulePath(ModuleHandle module, char16_t* buffer, uint32_t capacity) {
  uint32_t error = ERROR_MOD_NOT_FOUND;
  if (ShouldFail(Fault::ModulePath, &error)) {
    SetLastError(error);
    return 0;
  }
  return GetModuleFileNameW(static_cast<HMODULE>(module), reinterpret_cast<LPWSTR>(buffer), capacity);
}

ModuleHandle LoadLibraryFile(const char16_t* path) {
  uint32_t error = ERROR_MOD_NOT_FOUND;
  if (ShouldFail(Fault::LibraryLoad, &error)) {
    SetLastError(error);
    return nullptr;
  }
  return LoadLibraryExW(Wide(path), nullptr, 0);
}

ModuleHandle LoadSystemLibrary(const char16_t* name) {
  uint32_t error = ERROR_MOD_NOT_FOUND;
  if (ShouldFail(Fault::LibraryLoad, &error)) {
    SetLastError(error);
    return nullptr;
  }
  return LoadLibraryExW(Wide(name), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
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
