#pragma once
// Starting a file-system filter driver: the load-driver privilege in the process token and
// the Filter Manager's FilterLoad. On the POSIX backend the token is a stand-in whose steps
// succeed, and LoadSystemLibrary finds a stand-in "FLTLIB.DLL" whose FilterLoad reports
// "not supported" (0x80070032), as Wine's does.
#include <cstdint>

namespace holmvik::platform {

using TokenHandle = void*;

// Identifier of a privilege on the local system (a LUID).
struct PrivilegeId {
  uint32_t LowPart = 0;
  int32_t HighPart = 0;
};

// The calling process's token opened for adjusting privileges; null on failure with the
// thread's last error set (Fault::ProcessToken).
TokenHandle OpenOwnProcessToken();
void CloseToken(TokenHandle token);

// The identifier of a named privilege such as u"SeLoadDriverPrivilege" (Fault::PrivilegeLookup).
bool LookupPrivilegeId(const char16_t* name, PrivilegeId* id);

// Enables one privilege and leaves the others as they are. True when the call succeeded,
// also when the token does not hold the privilege (Fault::PrivilegeAdjust).
bool EnableTokenPrivilege(TokenHandle token, const PrivilegeId& id);

// Calls FilterLoad of the Filter Manager's user library ("FLTLIB.DLL", loaded with
// LoadSystemLibrary and resolved with GetSymbol) for the named filter and returns its
// HRESULT. Fault::FilterLoad makes it return the injected code instead.
int32_t CallFilterLoad(void* filterLoad, const char16_t* filterName);

}  // namespace holmvik::platform
