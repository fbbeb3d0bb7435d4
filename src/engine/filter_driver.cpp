/*
 * Loads the driver through FilterLoad, looked up at run time in FLTLIB.DLL, after trying to turn
 * on the privilege that loading a driver needs. StartMorvex holds the library only for that call
 * and turns the outcome into one Windows error code, while the privilege step reports only to the
 * log. The privilege is not turned off again afterwards.
 */
#include "engine/filter_driver.h"

#include "diag/log.h"
#include "platform/driver.h"
#include "platform/module.h"
#include "platform/error_codes.h"

namespace holmvik {
namespace {

constexpr const char16_t* kPrefix = u"[HOLMVIK] :: StartMorvex() - ";

using platform::kErrorDllInitFailed;
using platform::kErrorGenFailure;
using platform::kErrorServiceSpecificError;
using platform::kErrorSuccess;

// HRESULT_FROM_WIN32 of ERROR_ALREADY_EXISTS (183) and ERROR_SERVICE_ALREADY_RUNNING (1056).
constexpr uint32_t kAlreadyExists = 0x800700B7u;
// The low 16 bits carry the Win32 code: 183 is 0xB7 and 1056 is 0x420, each under 0x80070000.
constexpr uint32_t kAlreadyRunning = 0x80070420u;

// Enables SeLoadDriverPrivilege in the process token; every failure is only logged, since
// FilterLoad is tried either way.
void EnableLoadDriverPrivilege() {
  platform::TokenHandle token = platform::OpenOwnProcessToken();
  if (!token) {
    diag::LogMessage(kPrefix, u"Failed OpenProcessToken Err:0x%x", platform::LastError());
    return;
  }
  platform::PrivilegeId privilege;
  if (!platform::LookupPrivilegeId(u"SeLoadDriverPrivilege", &privilege)) {
    diag::LogMessage(kPrefix, u"Failed LookupPrivilegeValue Err:0x%x", platform::LastError());
  } else if (!platform::EnableTokenPrivilege(token, privilege)) {
    diag::LogMessage(kPrefix, u"Failed AdjustTokenPrivileges Err:0x%x", platform::LastError());
  } else {
    diag::LogMessage(kPrefix, u"LoadDriver privilege given to default process token");
  }
  platform::CloseToken(token);
}

}  // namespace

uint32_t StartMorvex() {
  // From the system directory only: a FLTLIB.DLL planted beside the host must never run.
  platform::ModuleHandle filterManager = platform::LoadSystemLibrary(u"FLTLIB.DLL");
  if (!filterManager) {
    diag::LogMessage(kPrefix, u"Failed to load FLTLIB.DLL 0x%x", platform::LastError());
    return kErrorDllInitFailed;
  }
  uint32_t result = kErrorSuccess;
  void* filterLoad = platform::GetSymbol(filterManager, "FilterLoad");
  if (!filterLoad) {
    result = kErrorGenFailure;
  } else {
    EnableLoadDriverPrivilege();
    auto status = static_cast<uint32_t>(platform::CallFilterLoad(filterLoad, u"morvex"));
    diag::LogMessage(kPrefix, u"FilterLoad result: 0x%x", status);
    // StartEngine calls this for each scanner, so a driver that is already there must count as
    // success: 0x80070420 gives 0, while 0x80070005 gives 1066.
    if (status != 0 && status != kAlreadyExists && status != kAlreadyRunning) {
      diag::LogMessage(kPrefix, u"Failed to load driver 0x%x", status);
      result = kErrorServiceSpecificError;
    }
  }
  // Both branches arrive here; filterLoad points into this library and must not be called after
  // the release.
  platform::FreeLibraryModule(filterManager);
  return result;
}

}  // namespace holmvik
