// Interim: the file scan lands with the file-scan issue.
#include "scanner/scanner.h"

namespace holmvik {

uint32_t scan_file_thread(void* argument) {
  auto* scanner = static_cast<CRkScanner*>(argument);
  if (scanner) scanner->fileScanState.store(RK_STATE_FILES_DONE);
  return 0;
}

uint32_t enum_folders_thread(void*) { return 0; }

}  // namespace holmvik
