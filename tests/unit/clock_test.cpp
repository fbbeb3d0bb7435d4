// Clocks and identifiers of both backends, and the test replacement of their readings.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/sync.h"

namespace holmvik::platform {
namespace {

TEST(Clock, ReadingsOfTheRealClock) {
  EXPECT_GT(PerformanceFrequency(), 0);
  int64_t before = PerformanceCounter();
  SleepMs(30);
  EXPECT_GT(PerformanceCounter(), before);

  // The tick count moves forward, at a pace of its own: Wine updates it from the server only
  // now and then, so a sleep says nothing about how far it went. It must never go back and
  // must move on eventually; the bound only stops a hang.
  uint32_t previous = TickCount();
  const uint32_t first = previous;
  for (int polls = 0; polls < 100000 && previous == first; ++polls) {
    SleepMs(1);
    const uint32_t now = TickCount();
    ASSERT_LT(now - previous, 0x80000000u) << "the tick count went back from " << previous << " to " << now;
    previous = now;
  }
  EXPECT_NE(previous, first) << "the tick count never moved";

  LocalDateTime now = LocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12);
  EXPECT_TRUE(now.day >= 1 && now.day <= 31);
  EXPECT_TRUE(now.hour >= 0 && now.hour <= 23 && now.minute >= 0 && now.minute <= 59);
  EXPECT_TRUE(now.second >= 0 && now.second <= 60 && now.milliseconds >= 0 && now.milliseconds <= 999);

  uint32_t main = CurrentThreadId();
  uint32_t other = 0;
  std::thread([&other] { other = CurrentThreadId(); }).join();
  EXPECT_NE(main, 0u);
  EXPECT_NE(other, main);
  EXPECT_EQ(CurrentThreadId(), main);
  EXPECT_NE(CurrentProcessId(), 0u);
}

TEST(Clock, TestsReplaceSomeReadings) {
  uint32_t realThread = CurrentThreadId();
  ClockForTesting clock;
  clock.tickCount = [] { return 42u; };
  clock.performanceFrequency = []() -> int64_t { return 0; };
  SetClockForTesting(&clock);
  EXPECT_EQ(TickCount(), 42u);
  EXPECT_EQ(PerformanceFrequency(), 0);
  EXPECT_EQ(CurrentThreadId(), realThread) << "members left null keep the real reading";
  SetClockForTesting(nullptr);
  EXPECT_GT(PerformanceFrequency(), 0);
}

}  // namespace
}  // namespace holmvik::platform
