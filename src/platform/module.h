#pragma once
// The library's own module, loading other libraries, and the system directory.
// Paths are Windows-form UTF-16 on both backends.
#include <cstdint>

namespace holmvik::platform {

using ModuleHandle = void*;

// The module the core lives in: set by the DLL's entry point; while unset, the main program.
void SetOwnModule(ModuleHandle module);
ModuleHandle OwnModule();

// Full path of a module (GetModuleFileNameW rules): the length written without the zero,
// `capacity` when the path was cut to fit, 0 on failure (Fault::ModulePath).
uint32_t GetModulePath(ModuleHandle module, char16_t* buffer, uint32_t capacity);
// Tests replace the path that GetModulePath reports for every module; null restores it.
void SetModulePathForTesting(const char16_t* path);

// Loads a library by path (its dependencies from its own, the program's and the system
// folders only), or by bare name through the default search (Fault::LibraryLoad).
ModuleHandle LoadLibraryFile(const char16_t* path);
// Loads a library from the system directory only, never from the program's folder, the
// current folder or the search path, where others could plant a copy (Fault::LibraryLoad).
ModuleHandle LoadSystemLibrary(const char16_t* name);
void* GetSymbol(ModuleHandle module, const char* name);  // Fault::SymbolLookup
void FreeLibraryModule(ModuleHandle module);

// GetSystemDirectoryW rules: the length without the zero when it fits, the size needed
// (with the zero) when it does not, 0 on failure (Fault::SystemDirectory).
uint32_t QuerySystemDirectory(char16_t* buffer, uint32_t capacity);
// Tests replace the system directory that GetSystemDirectory reports; null restores it.
void SetSystemDirectoryForTesting(const char16_t* path);

// The last error code of the calling thread (GetLastError / errno-based).
uint32_t LastError();
void SetLastErrorCode(uint32_t error);

}  // namespace holmvik::platform
