#pragma once
// Stand-ins for the Windows system libraries that the library loads with LoadSystemLibrary.
// Their handles are not dlopen handles: GetSymbol and FreeLibraryModule recognise them.
#include <cstddef>

namespace holmvik::platform::posix {

struct SystemSymbol {
  const char* name;
  void* address;
};

struct SystemLibrary {
  const char16_t* name;
  const SystemSymbol* symbols;
  std::size_t symbolCount;
};

// The stand-in of that name (letter case of A to Z ignored), or null.
const SystemLibrary* FindSystemLibrary(const char16_t* name);
// True for a handle that FindSystemLibrary gave.
bool IsSystemLibrary(const void* module);

}  // namespace holmvik::platform::posix
