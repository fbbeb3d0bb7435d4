#include "diag/trace.h"

#include "diag/level.h"
#include "diag/log.h"
#include "platform/clock.h"

namespace holmvik::diag {
namespace {

// A counter that cannot tell its rate yields 1, so the division never divides by zero.
int64_t ReadFrequency() {
  int64_t frequency = platform::PerformanceFrequency();
  return frequency == 0 ? 1 : frequency;
}

int64_t& Frequency() {
  static int64_t frequency = ReadFrequency();
  return frequency;
}

// Module reference, taken at load.
[[maybe_unused]] const int64_t g_frequencyAtLoad = Frequency();

}  // namespace

int64_t PerfFrequency() { return Frequency(); }

void ReloadPerfFrequencyForTesting() { Frequency() = ReadFrequency(); }

TraceScope::TraceScope(const char* entryText, const char* exit) : exitText(exit) {
  if (internal::debugLevel == 0) return;
  startCount = platform::PerformanceCounter();
  LogMessageA("", nullptr, entryText);
}

TraceScope::~TraceScope() {
  if (internal::debugLevel == 0) return;
  int64_t now = platform::PerformanceCounter();
  double seconds = static_cast<double>(now - startCount) / static_cast<double>(Frequency());
  // Printed at single precision.
  LogMessageA(exitText, "\n[> %.6f <]", static_cast<double>(static_cast<float>(seconds)));
}

}  // namespace holmvik::diag
