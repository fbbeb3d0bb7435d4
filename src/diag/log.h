#pragma once
// Diagnostic lines. DebugLevel is read once from the switch file "\dbg_trace.ini" when the
// library loads: 0 off, bit 0 debugger output, bit 1 the log file "\HOLMVIK.log" (both in
// the root of the current drive); any other non-zero level assembles lines for no sink.
// Every line: "[tick][thread] x " + prefix + message + line feed, at most 2048 units with
// its terminating zero; longer ones are cut before the line feed. With level 0 a call costs
// one integer test. Lines are built on the stack, without heap allocation.
#include <cstdint>

namespace holmvik::diag {

// The process-wide level; the first call reads the switch file.
int32_t& DebugLevel();

// Wide line: `format` follows printf rules with %s taking a wide string (util/format.h). A
// null format writes the first variable argument (a wide string) unchanged. Never fails.
void LogMessage(const char16_t* prefix, const char16_t* format, ...);
// The 8-bit twin, used by trace scopes.
void LogMessageA(const char* prefix, const char* format, ...);
// A line of the same form for the debugger output alone, whatever the level: what the log's
// own files refuse to do cannot be written to them.
void LogToDebugger(const char16_t* prefix, const char16_t* format, ...);

// ---- For tests only ----
// Sets the level of this process in place of the switch file's. Set it before other threads
// log; it never changes by itself after load.
void SetDebugLevelForTesting(int32_t level);

// Receives every finished line (head, prefix, message and line feed) while the level is
// not 0, whichever sinks it selects: set the level to 4 to observe lines without writing
// them anywhere. Exactly one pointer is set: `wideLine` for LogMessage, `narrowLine` for
// LogMessageA and trace scopes. Called on the logging thread, from several threads at once;
// null removes it. tests/support/log_capture.h wraps this for tests.
using LineObserver = void (*)(const char16_t* wideLine, const char* narrowLine);
void SetLineObserverForTesting(LineObserver observer);

}  // namespace holmvik::diag
