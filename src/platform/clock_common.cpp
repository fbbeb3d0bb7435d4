/*
 * Routes each clock reading to a replacement set by a test or, failing that, to the backend. The
 * shared state is one atomic pointer to a table of functions, looked up anew on each call, so a
 * switch takes effect with the next reading.
 */
#include <atomic>

#include "platform/clock.h"
#include "platform/clock_backend.h"

namespace holmvik::platform {
namespace {

std::atomic<const ClockForTesting*> g_clockForTesting{nullptr};

// The installed replacement of one reading, or null.
template <class Member>
Member Replacement(Member ClockForTesting::*member) {
  const ClockForTesting* clock = g_clockForTesting.load(std::memory_order_acquire);
  // Null covers two cases, no table installed and a table that leaves this member null, so a test
  // may replace some readings and keep the others real.
  return clock ? clock->*member : nullptr;
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use. The release store pairs with the
// acquire load in Replacement: a reader that sees the pointer sees the filled table.
void SetClockForTesting(const ClockForTesting* clock) { g_clockForTesting.store(clock, std::memory_order_release); }

uint32_t TickCount() {
  auto replacement = Replacement(&ClockForTesting::tickCount);
  return replacement ? replacement() : backend::TickCount();
}

uint32_t CurrentThreadId() {
  auto replacement = Replacement(&ClockForTesting::threadId);
  return replacement ? replacement() : backend::CurrentThreadId();
}

uint32_t CurrentProcessId() {
  auto replacement = Replacement(&ClockForTesting::processId);
  return replacement ? replacement() : backend::CurrentProcessId();
}

LocalDateTime LocalTime() {
  auto replacement = Replacement(&ClockForTesting::localTime);
  return replacement ? replacement() : backend::LocalTime();
}

int64_t PerformanceCounter() {
  auto replacement = Replacement(&ClockForTesting::performanceCounter);
  return replacement ? replacement() : backend::PerformanceCounter();
}

int64_t PerformanceFrequency() {
  auto replacement = Replacement(&ClockForTesting::performanceFrequency);
  return replacement ? replacement() : backend::PerformanceFrequency();
}

}  // namespace holmvik::platform
