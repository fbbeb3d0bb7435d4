#pragma once
// Clocks and identifiers: the system tick count, the calling thread and process, the local
// date and time, and the high-resolution performance counter.
#include <cstdint>

namespace holmvik::platform {

struct LocalDateTime {
  int32_t year;
  int32_t month;  // 1-12
  int32_t day;    // 1-31
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t milliseconds;
};

// Milliseconds since the system started, wrapping after about 49.7 days (GetTickCount).
uint32_t TickCount();
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
LocalDateTime LocalTime();
// The counter's current value; 0 when it cannot be read.
int64_t PerformanceCounter();
// Counts per second; 0 when it cannot be read.
int64_t PerformanceFrequency();

// Tests replace any of the readings; a null member keeps the real one. The table must stay
// alive while installed; null removes it.
struct ClockForTesting {
  uint32_t (*tickCount)() = nullptr;
  uint32_t (*threadId)() = nullptr;
  uint32_t (*processId)() = nullptr;
  LocalDateTime (*localTime)() = nullptr;
  int64_t (*performanceCounter)() = nullptr;
  int64_t (*performanceFrequency)() = nullptr;
};
void SetClockForTesting(const ClockForTesting* clock);

}  // namespace holmvik::platform
