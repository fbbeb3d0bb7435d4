/*
 * Brings the shared engine up for the first scanner and down for the last, with the loader's
 * reference count deciding which caller does the work. StartEngine loads the library first because
 * that fills in ArkInitialize, whose returned table UpdateFns then copies into EngineApi. Both
 * entry points read the count and act on it in separate steps, so they depend on the caller
 * holding ApiLock throughout.
 */
#include "engine/engine_startup.h"

#include "diag/log.h"
#include "engine/engine_api.h"
#include "engine/filter_driver.h"
#include "engine/loader.h"
#include "engine/system_paths.h"
#include "platform/module.h"
#include "platform/error_codes.h"

namespace holmvik {

uint32_t sharedEngineContext = 0;

namespace {

constexpr const char16_t* kInitPrefix = u"[HOLMVIK] :: CRkScanner::InitEngine() - ";
constexpr const char16_t* kUninitPrefix = u"[HOLMVIK] :: CRkScanner::UninitEngine() - ";

using platform::kErrorDllInitFailed;
using platform::kErrorGenFailure;
using platform::kErrorSuccess;
constexpr uint32_t kErrorFunctionFailed = 1627;

uint32_t InitializeLoadedEngine(uint32_t& scannerContext) {
  diag::LogMessage(kInitPrefix, u"Calling initialize");
  void** table = nullptr;
  int32_t status = EngineApi.ArkInitialize(0, &table, &scannerContext);
  // An engine that reports being initialised already counts as started, and its context and table
  // are used like fresh ones.
  if (status < 0 && status != RK_ENGINE_STATUS_ALREADY_INITIALIZED) {
    diag::LogMessage(kInitPrefix, u"ArkInitialize returned failure");
    scannerContext = 0;
    return kErrorFunctionFailed;
  }
  sharedEngineContext = scannerContext;
  if (UpdateFns(table) == 0) {
    // UpdateFns has cleared the operations but kept the two exports, so this call is still
    // possible.
    EngineApi.ArkUninitialize(sharedEngineContext);
    scannerContext = sharedEngineContext = 0;
    diag::LogMessage(kInitPrefix, u"UpdateFns returned failure");
    return kErrorGenFailure;
  }
  FixSystemPaths(kInitPrefix);
  return kErrorSuccess;
}

}  // namespace

uint32_t StartEngine(uint32_t& scannerContext) {
  // A driver that cannot be started is logged there; the engine may still work without it.
  StartMorvex();
  if (LoadEngineLibrary(platform::OwnModule()) == 0) {
    diag::LogMessage(kInitPrefix, u"Failed to load functions from morvex.dll");
    return kErrorDllInitFailed;
  }
  // Another scanner has loaded and initialised the engine.
  if (engineRefCount.load() != 1) return kErrorSuccess;
  uint32_t result = InitializeLoadedEngine(scannerContext);
  // Gives back the only reference, which frees the library, so a later StartEngine begins with a
  // new load.
  if (result != kErrorSuccess) UnloadEngineLibrary();
  return result;
}

void ShutDownEngineIfLast(uint32_t& scannerContext) {
  if (engineRefCount.load() != 1 || !EngineApi.ArkUninitialize) return;
  diag::LogMessage(kUninitPrefix, u"Calling ArkUninitialize");
  EngineApi.ArkUninitialize(sharedEngineContext);
  scannerContext = sharedEngineContext = 0;
}

}  // namespace holmvik
