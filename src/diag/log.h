#pragma once
// Diagnostic lines. DebugLevel is read once from the switch file "\dbg_trace.ini" when the
// library loads: 0 off, bit 0 debugger output, bit 1 the log file "\HOLMVIK.log".
// Every line: "[tick][thread] x " + prefix + message + line feed, at most 2048 units.
#include <cstdint>

namespace holmvik::diag {

// The process-wide level; the first call reads the switch file.
int32_t& DebugLevel();

// Wide line: `format` follows printf rules with %s taking a wide string. A null format
// writes the first variable argument (a wide string) unchanged. Never fails.
void LogMessage(const char16_t* prefix, const char16_t* format, ...);
// The 8-bit twin, used by trace scopes.
void LogMessageA(const char* prefix, const char* format, ...);

}  // namespace holmvik::diag
