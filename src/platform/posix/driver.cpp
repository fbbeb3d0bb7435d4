/*
 * Plays through the steps of enabling a privilege without changing any, so that callers run the
 * same sequence as on Windows: open the token, look up the identifier, enable it, close the token.
 * Only CallFilterLoad calls out, through the pointer it is given.
 */
#include "platform/driver.h"

#include "platform/fault.h"
#include "platform/module.h"

namespace holmvik::platform {
namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNoSuchPrivilege = 1313;
constexpr uint32_t kLoadDriverPrivilegeLow = 10;  // the LUID Windows gives SeLoadDriverPrivilege

// The stand-in token: there is no token to open, but the steps must look like Windows.
int g_token;

}  // namespace

TokenHandle OpenOwnProcessToken() {
  uint32_t error = kErrorAccessDenied;
  if (ShouldFail(Fault::ProcessToken, &error)) {
    SetLastErrorCode(error);
    return nullptr;
  }
  return &g_token;
}

void CloseToken(TokenHandle) {}

bool LookupPrivilegeId(const char16_t* name, PrivilegeId* id) {
  uint32_t error = kErrorNoSuchPrivilege;
  // ShouldFail comes first, so calls with null arguments are counted too. They report the preset
  // 1313 unless an armed fault has replaced it.
  if (ShouldFail(Fault::PrivilegeLookup, &error) || !name || !id) {
    SetLastErrorCode(error);
    return false;
  }
  // The name is checked only for null; its text does not affect the identifier.
  id->LowPart = kLoadDriverPrivilegeLow;
  id->HighPart = 0;
  return true;
}

bool EnableTokenPrivilege(TokenHandle token, const PrivilegeId&) {
  uint32_t error = kErrorAccessDenied;
  if (ShouldFail(Fault::PrivilegeAdjust, &error) || !token) {
    SetLastErrorCode(error);
    return false;
  }
  return true;
}

int32_t CallFilterLoad(void* filterLoad, const char16_t* filterName) {
  uint32_t error = 0x80070005u;
  if (ShouldFail(Fault::FilterLoad, &error)) return static_cast<int32_t>(error);
  using FilterLoadFn = int32_t (*)(const char16_t*);
  // The pointer is called unchecked, so the caller must have resolved it successfully; the result
  // is passed on unchanged.
  return reinterpret_cast<FilterLoadFn>(filterLoad)(filterName);
}

}  // namespace holmvik::platform
