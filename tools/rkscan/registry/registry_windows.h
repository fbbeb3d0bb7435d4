#pragma once
// The registry and service cross-views on Windows: the Win32 view through advapi32, the
// native view through system calls made from copies of ntdll's stubs (not through ntdll's
// code, which a hider patches). Windows only.
#include <functional>
#include <string>

#include "registry_types.h"

namespace rkscan {

// `interrupted` is asked before each key; when it says yes the scan ends, marked stopped.
RegistryScan ScanRegistry(RegistryScope scope, const std::function<bool()>& interrupted);
ServiceScan ScanServices(const std::function<bool()>& interrupted);

// The Windows folder ("C:\windows"), against which service image paths are resolved.
std::u16string WindowsFolder();

}  // namespace rkscan
