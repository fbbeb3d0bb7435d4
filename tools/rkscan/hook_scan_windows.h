#pragma once
// The hook scan on Windows: this process, and with `allProcesses` every other one that can be
// opened for reading its memory.
#include <functional>

#include "report.h"

namespace rkscan {

// `interrupted` is asked between processes; when it says yes the scan ends there, marked stopped.
HookScan ScanForHooks(bool allProcesses, const std::function<bool()>& interrupted);

}  // namespace rkscan
