/*
 * Reads time, tick count and thread and process ids straight from Windows.
 */
#include <windows.h>

#include "platform/clock_backend.h"

namespace holmvik::platform::backend {

// The 32-bit count of milliseconds wraps to 0 after about 49.7 days.
uint32_t TickCount() { return GetTickCount(); }
uint32_t CurrentThreadId() { return GetCurrentThreadId(); }
uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

LocalDateTime LocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return LocalDateTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

int64_t PerformanceCounter() {
  LARGE_INTEGER value;
  return QueryPerformanceCounter(&value) ? value.QuadPart : 0;
}

int64_t PerformanceFrequency() {
  LARGE_INTEGER value;
  // A failed query gives 0, so check before dividing by it.
  return QueryPerformanceFrequency(&value) ? value.QuadPart : 0;
}

}  // namespace holmvik::platform::backend
