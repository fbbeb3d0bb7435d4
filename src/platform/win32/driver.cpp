/*
 * Wraps the process token and privilege calls, plus a call through a filter-loading function
 * pointer. A caller opens the token, looks up a privilege's id by name, enables it using both, and
 * closes the token at the end. Except for the closing call, each function first asks ShouldFail,
 * which can make it fail with a chosen error before the system is called.
 */
#include "platform/driver.h"

#include <windows.h>

#include "platform/fault.h"

namespace holmvik::platform {

TokenHandle OpenOwnProcessToken() {
  uint32_t error = ERROR_ACCESS_DENIED;
  if (ShouldFail(Fault::ProcessToken, &error)) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return nullptr;
  return token;
}

void CloseToken(TokenHandle token) {
  if (token) ::CloseHandle(token);
}

bool LookupPrivilegeId(const char16_t* name, PrivilegeId* id) {
  uint32_t error = ERROR_NO_SUCH_PRIVILEGE;
  if (ShouldFail(Fault::PrivilegeLookup, &error)) {
    SetLastError(error);
    return false;
  }
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, reinterpret_cast<LPCWSTR>(name), &luid)) return false;
  id->LowPart = luid.LowPart;
  id->HighPart = luid.HighPart;
  return true;
}

bool EnableTokenPrivilege(TokenHandle token, const PrivilegeId& id) {
  uint32_t error = ERROR_ACCESS_DENIED;
  if (ShouldFail(Fault::PrivilegeAdjust, &error)) {
    SetLastError(error);
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid.LowPart = id.LowPart;
  privileges.Privileges[0].Luid.HighPart = id.HighPart;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Success without the privilege assigned (ERROR_NOT_ALL_ASSIGNED) still returns TRUE.
  return AdjustTokenPrivileges(static_cast<HANDLE>(token), FALSE, &privileges, 0, nullptr, nullptr) != FALSE;
}

// The pointer must be non-null and lead to a WINAPI function that takes one wide string and
// returns an HRESULT. An injected failure comes back as the result itself; the last error is not
// set.
int32_t CallFilterLoad(void* filterLoad, const char16_t* filterName) {
  uint32_t error = 0x80070005u;
  if (ShouldFail(Fault::FilterLoad, &error)) return static_cast<int32_t>(error);
  using FilterLoadFn = HRESULT(WINAPI*)(LPCWSTR);
  return static_cast<int32_t>(reinterpret_cast<FilterLoadFn>(filterLoad)(reinterpret_cast<LPCWSTR>(filterName)));
}

}  // namespace holmvik::platform
