// Engine start-up and shutdown of one scanner; the process-wide work is in src/engine.
#include "diag/trace.h"
#include "engine/engine_startup.h"
#include "engine/loader.h"
#include "scanner/scanner.h"

namespace holmvik {

uint32_t CRkScanner::InitEngine() {
  diag::TraceScope trace("[HOLMVIK] :: CRkScanner::InitEngine -> ", "[HOLMVIK] :: CRkScanner::InitEngine <- ");
  return StartEngine(engineContext);
}

uint32_t CRkScanner::UninitEngine() {
  diag::TraceScope trace("[HOLMVIK] :: CRkScanner::UninitEngine -> ", "[HOLMVIK] :: CRkScanner::UninitEngine <- ");
  // The threads must be gone before the engine they call is shut down or unloaded.
  StopScan();
  ShutDownEngineIfLast(engineContext);
  enumFoldersThread.Reset();
  fileThread.Reset();
  processThread.Reset();
  UnloadEngineLibrary();
  return 1;
}

}  // namespace holmvik
