#pragma once
// Asks the Filter Manager to load the engine's file-system filter driver "morvex".
#include <cstdint>

namespace holmvik {

// A Windows error code: 0 when the driver is loaded or was already running; 1114 when the
// Filter Manager library cannot be loaded, 31 when it has no FilterLoad, 1066 when FilterLoad
// fails. Every failure is logged; start-up goes on whatever the result.
uint32_t StartMorvex();

}  // namespace holmvik
