/*
 * Replaces the platform clock, until destruction, with functions that read FakeClock's statics,
 * which the constructor first resets because they would otherwise carry one test's values into the
 * next.
 */
#include "fake_clock.h"

namespace holmvik::testing {

FakeClock::FakeClock() {
  tickCount = 0;
  threadId = 456;
  processId = 788;
  localTime = platform::LocalDateTime{2024, 3, 5, 7, 8, 9, 10};
  for (int64_t& value : counterValues) value = 0;
  counterValueCount = 1;
  frequency = 1000000;
  tickReads = 0;
  counterReads = 0;
  table_.tickCount = [] {
    ++tickReads;
    return tickCount.load();
  };
  table_.threadId = [] { return threadId.load(); };
  table_.processId = [] { return processId.load(); };
  table_.localTime = [] { return localTime; };
  table_.performanceCounter = [] {
    int read = counterReads++;
    int count = counterValueCount.load();
    // With three values, reads 0 to 2 return them in turn and later reads repeat index 2.
    return counterValues[read < count ? read : count - 1];
  };
  table_.performanceFrequency = [] { return frequency.load(); };
  platform::SetClockForTesting(&table_);
}

FakeClock::~FakeClock() { platform::SetClockForTesting(nullptr); }

}  // namespace holmvik::testing
