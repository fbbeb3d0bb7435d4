/*
 * Loads, queries and closes shared libraries through the dl functions, and sets path variables in
 * their native form.
 */
#include <dlfcn.h>
#include <stdlib.h>

#include "fixture_engine.h"
#include "test_support.h"

namespace holmvik::testing {

void* OpenLibrary(const std::u16string& path) { return dlopen(NativePath(path).c_str(), RTLD_NOW | RTLD_LOCAL); }

void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

bool IsLibraryLoaded(const std::u16string& path) {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, but that handle counts as a
  // reference, so it is closed again.
  void* library = dlopen(NativePath(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return false;
  dlclose(library);
  return true;
}

void SetEnvironmentPath(const char* name, const std::u16string& path) {
  if (path.empty()) {
    unsetenv(name);
  } else {
    setenv(name, NativePath(path).c_str(), 1);
  }
}

}  // namespace holmvik::testing
