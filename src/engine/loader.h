#pragma once
// The engine library, loaded once per process and shared by all scanners. Changed only by
// engine start-up and shutdown, which run under ApiLock; the loader has no lock of its own.
#include <atomic>
#include <cstdint>

#include "platform/module.h"

namespace holmvik {

// The loaded engine library, or null.
extern platform::ModuleHandle engineModule;
// Scanners sharing the loaded library; 0 when none is loaded.
extern std::atomic<int32_t> engineRefCount;

// Takes a reference to morvex.dll from the folder of `ownModule`, loading it and resolving
// ArkInitialize and ArkUninitialize on the first reference. 1 when this caller now holds a
// reference; 0 with nothing loaded and no reference taken.
uint32_t LoadEngineLibrary(platform::ModuleHandle ownModule);
// Drops one reference; the last one frees the library and clears all of EngineApi.
void UnloadEngineLibrary();
// Copies the 22 operations from the table ArkInitialize handed back. 1 when all were
// non-null; otherwise 0 with the operation entries cleared (the two exports stay).
uint32_t UpdateFns(void** table);

}  // namespace holmvik
