#pragma once
// The debug level as a plain variable for the line writers: constant-initialised to 0, so
// that a line written by a static initialiser that runs before the switch file was read is
// simply dropped. DebugLevel() returns a reference to it.
#include <cstdint>

namespace holmvik::diag::internal {

extern int32_t debugLevel;

}  // namespace holmvik::diag::internal
