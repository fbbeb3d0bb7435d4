#pragma once
// The hook scan on Windows: this process, and with `allProcesses` every other one that can be
// opened for reading its memory.
#include <functional>
#include <string>

#include "report.h"

namespace rkscan {

// Fills `scan` as it goes, so that what was found stays when an exception ends the scan.
// `interrupted` is asked as each process is scanned; when it says yes the scan ends there, marked
// stopped. A process whose scan runs out of memory is named as not scanned and the scan goes on.
void ScanForHooks(bool allProcesses, const std::function<bool()>& interrupted, HookScan* scan);

// The file name of the module that an API set name stands for when `importer` (a file name)
// imports it, from the schema mapped into this process; empty when none.
std::u16string ApiSetHost(const std::string& name, const std::u16string& importer);

}  // namespace rkscan
