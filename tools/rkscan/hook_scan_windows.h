#pragma once
// The hook scan on Windows: this process, and with `allProcesses` every other one that can be
// opened for reading its memory.
#include <functional>
#include <string>

#include "report.h"

namespace rkscan {

// `interrupted` is asked between processes; when it says yes the scan ends there, marked stopped.
HookScan ScanForHooks(bool allProcesses, const std::function<bool()>& interrupted);

// The file name of the module that an API set name stands for when `importer` (a file name)
// imports it, from the schema mapped into this process; empty when none.
std::u16string ApiSetHost(const std::string& name, const std::u16string& importer);

}  // namespace rkscan
