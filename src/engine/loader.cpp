#include "engine/loader.h"

#include "engine/engine_api.h"

namespace holmvik {

platform::ModuleHandle engineModule = nullptr;
std::atomic<int32_t> engineRefCount{0};

namespace {

constexpr uint32_t kModulePathUnits = 520;
constexpr char16_t kEngineFileName[] = u"morvex.dll";
constexpr uint32_t kEngineFileNameUnits = sizeof kEngineFileName / sizeof kEngineFileName[0] - 1;

void ClearOperations() {
  ArkInitializeFn initialize = EngineApi.ArkInitialize;
  ArkUninitializeFn uninitialize = EngineApi.ArkUninitialize;
  EngineApi = {};
  EngineApi.ArkInitialize = initialize;
  EngineApi.ArkUninitialize = uninitialize;
}

void ForgetLibrary() {
  platform::FreeLibraryModule(engineModule);
  engineModule = nullptr;
  engineRefCount.store(0);
  EngineApi = {};
}

// "<folder of the own module>\morvex.dll" into `path`; false when it does not fit or the
// module path has no folder.
bool BuildEnginePath(platform::ModuleHandle ownModule, char16_t (&path)[kModulePathUnits]) {
  uint32_t length = platform::GetModulePath(ownModule, path, kModulePathUnits);
  // A full buffer means the path was cut: its folder is unknown.
  if (length == 0 || length >= kModulePathUnits) return false;
  path[length] = 0;
  uint32_t slash = length;
  while (slash > 0 && path[slash - 1] != u'\\') --slash;
  // Without a folder the engine could only be found through the search path, where anyone
  // who can write to the current folder or to PATH could plant it. Refuse instead.
  if (slash == 0) return false;
  if (slash + kEngineFileNameUnits + 1 > kModulePathUnits) return false;
  for (uint32_t i = 0; i <= kEngineFileNameUnits; ++i) path[slash + i] = kEngineFileName[i];
  return true;
}

// Takes one operation from its slot; false for a null slot.
template <class Entry>
bool Take(Entry& entry, void** table, int slot) {
  void* address = table[slot];
  if (!address) return false;
  entry = reinterpret_cast<Entry>(address);
  return true;
}

}  // namespace

uint32_t LoadEngineLibrary(platform::ModuleHandle ownModule) {
  if (engineModule) {
    engineRefCount.fetch_add(1);
    return 1;
  }
  char16_t path[kModulePathUnits];
  if (!BuildEnginePath(ownModule, path)) return 0;
  platform::ModuleHandle module = platform::LoadLibraryFile(path);
  if (!module) return 0;
  engineModule = module;
  EngineApi = {};
  EngineApi.ArkInitialize = reinterpret_cast<ArkInitializeFn>(platform::GetSymbol(module, RK_ENGINE_EXPORT_INITIALIZE));
  EngineApi.ArkUninitialize =
      reinterpret_cast<ArkUninitializeFn>(platform::GetSymbol(module, RK_ENGINE_EXPORT_UNINITIALIZE));
  if (!EngineApi.ArkInitialize || !EngineApi.ArkUninitialize) {
    ForgetLibrary();
    return 0;
  }
  engineRefCount.store(1);
  return 1;
}

void UnloadEngineLibrary() {
  if (engineRefCount.fetch_sub(1) - 1 > 0) return;
  ForgetLibrary();
}

uint32_t UpdateFns(void** table) {
  EngineApiTable& api = EngineApi;
  // The order of EngineApi; the first null slot ends the copy, used or not.
  bool complete = table != nullptr &&
                  Take(api.GetHiddenProcesses, table, RK_SLOT_GET_HIDDEN_PROCESSES) &&
                  Take(api.FreeHiddenProcesses, table, RK_SLOT_FREE_HIDDEN_PROCESSES) &&
                  Take(api.BuildInvisibleName, table, RK_SLOT_BUILD_INVISIBLE_NAME) &&
                  Take(api.BuildInvisibleNamePort, table, RK_SLOT_BUILD_INVISIBLE_NAME_PORT) &&
                  Take(api.FreeInvisibleName, table, RK_SLOT_FREE_INVISIBLE_NAME) &&
                  Take(api.RawFindFirstFile, table, RK_SLOT_RAW_FIND_FIRST_FILE) &&
                  Take(api.RawFindNextFile, table, RK_SLOT_RAW_FIND_NEXT_FILE) &&
                  Take(api.RawFindClose, table, RK_SLOT_RAW_FIND_CLOSE) &&
                  Take(api.GetHiddenFiles, table, RK_SLOT_GET_HIDDEN_FILES) &&
                  Take(api.FreeHiddenFiles, table, RK_SLOT_FREE_HIDDEN_FILES) &&
                  Take(api.Slot5, table, 5) && Take(api.Slot6, table, 6) &&
                  Take(api.GetRawHiddenFiles, table, RK_SLOT_GET_RAW_HIDDEN_FILES) &&
                  Take(api.FreeRawHiddenFiles, table, RK_SLOT_FREE_RAW_HIDDEN_FILES) &&
                  Take(api.GetHiddenContentFiles, table, RK_SLOT_GET_HIDDEN_CONTENT_FILES) &&
                  Take(api.FreeHiddenContentFiles, table, RK_SLOT_FREE_HIDDEN_CONTENT_FILES) &&
                  Take(api.Slot16, table, 16) && Take(api.Slot17, table, 17) && Take(api.Slot18, table, 18) &&
                  Take(api.Slot19, table, 19) && Take(api.Slot20, table, 20) && Take(api.Slot21, table, 21);
  if (complete) return 1;
  ClearOperations();
  return 0;
}

}  // namespace holmvik
