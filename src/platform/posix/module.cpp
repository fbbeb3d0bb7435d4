/*
 * Answers the Windows module calls with dlopen, dlsym, dladdr and /proc, and keeps a last-error
 * number for each thread. Handles come in two kinds: those of dlopen, and pointers to built-in
 * library records from LoadSystemLibrary; GetSymbol and FreeLibraryModule tell them apart before
 * using them. The two path queries can be overridden for tests, with the override state shared by
 * all threads under g_overrideMutex.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/fault.h"
#include "platform/posix/path_map.h"
#include "platform/posix/system_libraries.h"
#include "unicode/utf.h"

namespace holmvik::platform {
namespace {

std::mutex g_overrideMutex;
std::u16string g_systemDirectoryOverride;
// A flag apart from the string keeps an empty override distinct from none: an empty module path
// makes GetModulePath fail with kErrorModNotFound, while null restores the real lookup.
bool g_hasOverride = false;
std::u16string g_modulePathOverride;
bool g_hasModulePathOverride = false;
thread_local uint32_t t_lastError = 0;

constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorInsufficientBuffer = 122;

// The module's file in Windows form, or empty when it cannot be found. A module is named by
// any address inside it (see the entry point); null is the main program.
std::u16string ModuleFilePath(ModuleHandle module) {
  char resolved[PATH_MAX];
  if (module) {
    Dl_info info{};
    if (!dladdr(module, &info) || !info.dli_fname) return std::u16string();
    // When realpath fails, the name the loader recorded is used as it stands.
    return posix::FromNative(realpath(info.dli_fname, resolved) ? resolved : info.dli_fname);
  }
  ssize_t length = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (length <= 0) return std::u16string();
  // readlink writes no terminating null, so the string is built from the returned length.
  return posix::FromNative(std::string(resolved, static_cast<std::size_t>(length)));
}

}  // namespace

uint32_t GetModulePath(ModuleHandle module, char16_t* buffer, uint32_t capacity) {
  if (ShouldFail(Fault::ModulePath, &t_lastError) || capacity == 0) return 0;
  std::u16string path;
  bool overridden;
  {
    // The override is copied under the lock, and the file lookup then runs without it.
    std::lock_guard<std::mutex> guard(g_overrideMutex);
    overridden = g_hasModulePathOverride;
    if (overridden) path = g_modulePathOverride;
  }
  if (!overridden) path = ModuleFilePath(module);
  if (path.empty()) {
    t_lastError = kErrorModNotFound;
    return 0;
  }
  // A path that does not fit is cut and still terminated: 10 units with capacity 8 store 7 and a
  // null, and return 8. A full success returns less than the capacity, so a result equal to it
  // means truncation.
  if (path.size() + 1 > capacity) {
    path.copy(buffer, capacity - 1);
    buffer[capacity - 1] = 0;
    t_lastError = kErrorInsufficientBuffer;
    return capacity;
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = 0;
  return static_cast<uint32_t>(path.size());
}

void SetModulePathForTesting(const char16_t* path) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  g_hasModulePathOverride = path != nullptr;
  g_modulePathOverride = path ? path : u"";
}

ModuleHandle LoadLibraryFile(const char16_t* path) {
  if (ShouldFail(Fault::LibraryLoad, &t_lastError)) return nullptr;
  std::u16string text(path ? path : u"");
  // Text without a backslash goes to dlopen unmapped, so "/opt/a.so" stays as it is; ToNative
  // would put it on the current drive.
  std::string native = text.find(u'\\') == std::u16string::npos ? unicode::Utf16ToUtf8(text) : posix::ToNative(path);
  void* module = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) t_lastError = kErrorModNotFound;
  return module;
}

ModuleHandle LoadSystemLibrary(const char16_t* name) {
  if (ShouldFail(Fault::LibraryLoad, &t_lastError)) return nullptr;
  // The only system libraries here are the built-in stand-ins.
  const posix::SystemLibrary* library = posix::FindSystemLibrary(name);
  if (!library) t_lastError = kErrorModNotFound;
  return const_cast<posix::SystemLibrary*>(library);
}

void* GetSymbol(ModuleHandle module, const char* name) {
  if (ShouldFail(Fault::SymbolLookup, &t_lastError)) return nullptr;
  void* symbol = nullptr;
  // This test must come first, since dlsym accepts only real loader handles and a built-in handle
  // points to a SystemLibrary.
  if (posix::IsSystemLibrary(module)) {
    const auto* library = static_cast<const posix::SystemLibrary*>(module);
    for (std::size_t i = 0; i < library->symbolCount && name; ++i) {
      if (std::string(library->symbols[i].name) == name) symbol = library->symbols[i].address;
    }
  } else if (module) {
    symbol = dlsym(module, name);
  }
  if (!symbol) t_lastError = kErrorProcNotFound;
  return symbol;
}

void FreeLibraryModule(ModuleHandle module) {
  // Built-in records are static and have nothing to unload.
  if (module && !posix::IsSystemLibrary(module)) dlclose(module);
}

uint32_t QuerySystemDirectory(char16_t* buffer, uint32_t capacity) {
  if (ShouldFail(Fault::SystemDirectory, &t_lastError)) return 0;
  std::u16string path = u"C:\\windows\\system32";
  {
    std::lock_guard<std::mutex> guard(g_overrideMutex);
    if (g_hasOverride) path = g_systemDirectoryOverride;
  }
  uint32_t length = static_cast<uint32_t>(path.size());
  // Here the result is the size needed, null included, and the buffer stays untouched. The default
  // path has 19 units: capacity 19 returns 20, capacity 20 stores it and returns 19.
  if (length + 1 > capacity) return length + 1;
  path.copy(buffer, length);
  buffer[length] = 0;
  return length;
}

void SetSystemDirectoryForTesting(const char16_t* path) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  g_hasOverride = path != nullptr;
  g_systemDirectoryOverride = path ? path : u"";
}

uint32_t LastError() { return t_lastError; }
void SetLastErrorCode(uint32_t error) { t_lastError = error; }

}  // namespace holmvik::platform
