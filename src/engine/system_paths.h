#pragma once
// Process-wide system paths, fixed by engine start-up and read by the file scan.
namespace holmvik {

constexpr int kSystemPathUnits = 260;
extern char16_t System32Path[kSystemPathUnits];  // always ends in a backslash
extern char16_t DriversPath[kSystemPathUnits];   // System32Path + "drivers\"
extern char16_t SystemDriveLower;
extern char16_t SystemDriveUpper;

}  // namespace holmvik
