#pragma once
// The real readings behind platform/clock.h, one definition per backend.
#include "platform/clock.h"

namespace holmvik::platform::backend {

uint32_t TickCount();
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
LocalDateTime LocalTime();
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

}  // namespace holmvik::platform::backend
