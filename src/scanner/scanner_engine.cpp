// Interim: the engine binding lands with the engine issue.
#include "scanner/scanner.h"

namespace holmvik {

uint32_t CRkScanner::InitEngine() { return 0; }

uint32_t CRkScanner::UninitEngine() {
  StopScan();
  platform::CloseHandle(enumFoldersThread);
  platform::CloseHandle(fileThread);
  platform::CloseHandle(processThread);
  enumFoldersThread = fileThread = processThread = nullptr;
  return 1;
}

}  // namespace holmvik
