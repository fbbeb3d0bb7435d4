// Apart from the rest of the machine's questions, so that a test build of rkscan can take the
// branches of a token that is not elevated, which Wine never gives.
#include <windows.h>

#include "machine.h"

namespace rkscan {

bool TokenIsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

}  // namespace rkscan
