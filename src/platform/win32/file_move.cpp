/*
 * Moves or renames a file, returning 0 on success and a nonzero error otherwise; a failure that
 * reports code 0 is replaced, so it cannot pass for success.
 */
#include "platform/file_move.h"

#include <windows.h>

#include "platform/fault.h"

namespace holmvik::platform {

uint32_t MoveFileTo(const char16_t* source, const char16_t* target) {
  uint32_t error = ERROR_ACCESS_DENIED;
  if (ShouldFail(Fault::FileMove, &error)) return error != 0 ? error : ERROR_ACCESS_DENIED;
  if (MoveFileW(reinterpret_cast<LPCWSTR>(source), reinterpret_cast<LPCWSTR>(target))) return 0;
  DWORD failure = GetLastError();
  return failure != 0 ? failure : ERROR_GEN_FAILURE;
}

}  // namespace holmvik::platform
