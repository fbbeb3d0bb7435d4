#pragma once
// The switch file that sets the debug level. Lines are read in pieces of at most 510
// characters, each piece taken as a line. The first piece that begins with "HOLMVIK" (any
// case, only those seven letters compared) or with "*" and holds a "=" decides: its level is
// the decimal run of digits right after the first "=", 0 when none follows.
#include <cstdint>

namespace holmvik::diag {

// In the root of the current drive.
inline constexpr const char16_t* kSwitchFileName = u"\\dbg_trace.ini";

// The level the file names; 0 when it cannot be opened or names none. A run of digits too
// large for 32 bits gives the largest level.
int32_t ReadSwitchFile(const char16_t* path);

}  // namespace holmvik::diag
