/*
 * Turns a prefix and a printf-style message into one finished line and passes it to the debugger
 * output, the log file and a test observer. The public functions check the level and collect the
 * variable arguments; a template shared by wide and 8-bit text builds the line in a stack buffer.
 * The level is shared by all threads as a plain integer, read from the switch file during load,
 * while the observer is an atomic pointer.
 */
#include "diag/log.h"

#include <atomic>
#include <cstdarg>

#include "diag/level.h"
#include "diag/log_file.h"
#include "diag/switch_file.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "util/format.h"

namespace holmvik::diag {

int32_t internal::debugLevel = 0;

namespace {

constexpr std::size_t kLineUnits = 2048;
// Units left for head, prefix and message, so that line feed and zero always fit.
constexpr std::size_t kTextUnits = kLineUnits - 2;

std::atomic<LineObserver> g_lineObserver{nullptr};

template <class Unit>
const Unit* HeadFormat() {
  if constexpr (sizeof(Unit) == 1) {
    return "[%10.d][%.4d] x ";
  } else {
    return u"[%10.d][%.4d] x ";
  }
}

template <class Unit>
const Unit* NullText() {
  if constexpr (sizeof(Unit) == 1) {
    return "(null)";
  } else {
    return u"(null)";
  }
}

void Observe(const char16_t* line) {
  // Loaded once into a local, so an observer removed by another thread between test and call
  // cannot lead to a call through null.
  if (LineObserver observer = g_lineObserver.load(std::memory_order_acquire)) observer(line, nullptr);
}
void Observe(const char* line) {
  if (LineObserver observer = g_lineObserver.load(std::memory_order_acquire)) observer(nullptr, line);
}

// Assembles one line on the stack and hands it to the sinks of the level.
template <class Unit>
void WriteLine(int32_t level, const Unit* prefix, const Unit* format, va_list args) {
  Unit line[kLineUnits];
  // The capacity includes the terminating zero, hence the + 1. Text stops at 2046 units, so the
  // line feed lands at index 2046 at the latest and the zero at 2047, the last slot.
  std::size_t length = Format(line, kTextUnits + 1, HeadFormat<Unit>(), static_cast<int32_t>(platform::TickCount()),
                              static_cast<int32_t>(platform::CurrentThreadId()));
  if (prefix) length += CopyText(line + length, kTextUnits - length + 1, prefix);
  if (format) {
    length += FormatV(line + length, kTextUnits - length + 1, format, args);
  } else {
    // Copied without formatting, so percent signs in the text stay as they are.
    const Unit* text = va_arg(args, const Unit*);
    length += CopyText(line + length, kTextUnits - length + 1, text ? text : NullText<Unit>());
  }
  line[length++] = '\n';
  line[length] = 0;

  if (level & 1) platform::WriteDebugOutput(line);
  if (level & 2) LogFile::Instance().Write(line);
  Observe(line);
}

}  // namespace

int32_t& DebugLevel() {
  // The static runs the read once, and the comma expression makes its value true. Later calls skip
  // it and so keep a level set in the meantime.
  static const bool read = (internal::debugLevel = ReadSwitchFile(kSwitchFileName), true);
  (void)read;
  return internal::debugLevel;
}

namespace {
// Module references, taken at load: the first reads the switch file, the second creates
// the log and registers its close for unload.
[[maybe_unused]] int32_t& g_levelAtLoad = DebugLevel();
[[maybe_unused]] LogFile& g_logFileAtLoad = LogFile::Instance();
}  // namespace

void LogMessage(const char16_t* prefix, const char16_t* format, ...) {
  int32_t level = internal::debugLevel;
  if (level == 0) return;
  va_list args;
  va_start(args, format);
  WriteLine(level, prefix, format, args);
  va_end(args);
}

void LogMessageA(const char* prefix, const char* format, ...) {
  int32_t level = internal::debugLevel;
  if (level == 0) return;
  va_list args;
  va_start(args, format);
  WriteLine(level, prefix, format, args);
  va_end(args);
}

void LogToDebugger(const char16_t* prefix, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // The fixed level 1 keeps the line away from LogFile. Its Open calls this while holding
  // openLock, and writing to the file from there would wait on that same lock forever.
  WriteLine(1, prefix, format, args);
  va_end(args);
}

void SetDebugLevelForTesting(int32_t level) { DebugLevel() = level; }

void SetLineObserverForTesting(LineObserver observer) {
  g_lineObserver.store(observer, std::memory_order_release);
}

}  // namespace holmvik::diag
