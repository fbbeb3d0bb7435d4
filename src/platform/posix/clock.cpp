/*
 * Takes the clock readings from Linux system calls and the C library, shaping them to the units
 * and field ranges of the Windows-style interface. No state is kept between calls.
 */
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock_backend.h"

namespace holmvik::platform::backend {

// CLOCK_BOOTTIME counts suspended time too, as the Windows tick count does.
uint32_t TickCount() {
  struct timespec now {};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  uint64_t milliseconds = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // The cut to 32 bits makes the count wrap to 0 after 2^32 ms, about 49.7 days; unsigned
  // subtraction still gives the right span across one wrap.
  return static_cast<uint32_t>(milliseconds);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

LocalDateTime LocalTime() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1.
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec,
                       static_cast<int32_t>(now.tv_nsec / 1000000)};
}

int64_t PerformanceCounter() {
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Must match PerformanceCounter, which counts nanoseconds.
int64_t PerformanceFrequency() { return 1000000000; }

}  // namespace holmvik::platform::backend
