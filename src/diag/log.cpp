// Interim: logging switched off until the diagnostics land.
#include "diag/log.h"

namespace holmvik::diag {

int32_t& DebugLevel() {
  static int32_t level = 0;
  return level;
}

void LogMessage(const char16_t*, const char16_t*, ...) {}
void LogMessageA(const char*, const char*, ...) {}

}  // namespace holmvik::diag
