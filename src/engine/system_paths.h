#pragma once
// The system folders that the file scan treats specially. Fixed by the scanner that
// initialises the engine, while no other scanner holds it, and never cleared; read by the
// scan threads without a lock.
#include <cstdint>

namespace holmvik {

constexpr uint32_t kSystemPathUnits = 260;

// The system directory, ending in a backslash.
extern char16_t System32Path[kSystemPathUnits];
// System32Path followed by "drivers\".
extern char16_t DriversPath[kSystemPathUnits];
// The first character of System32Path in lower and in upper case; 'c' and 'C' until set.
extern char16_t SystemDriveLower;
extern char16_t SystemDriveUpper;

// Sets the four from the system directory, or to C:\Windows\system32\ when it cannot be
// read or is too long for the two paths; logs them under `logPrefix`.
void FixSystemPaths(const char16_t* logPrefix);

}  // namespace holmvik
