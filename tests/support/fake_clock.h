#pragma once
// Fixed readings of the platform clock while a FakeClock lives, so that log heads, headers
// and trace times are known. One at a time; tests change the readings through the members.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace holmvik::testing {

class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static inline std::atomic<uint32_t> tickCount{0};
  static inline std::atomic<uint32_t> threadId{456};
  static inline std::atomic<uint32_t> processId{788};
  static inline platform::LocalDateTime localTime{2024, 3, 5, 7, 8, 9, 10};
  // Each reading of the counter returns the next of `counterValues` (the last one repeats).
  static inline int64_t counterValues[8]{};
  static inline std::atomic<int> counterValueCount{1};
  static inline std::atomic<int64_t> frequency{1000000};
  // How often each reading was taken.
  static inline std::atomic<int> tickReads{0};
  static inline std::atomic<int> counterReads{0};

 private:
  platform::ClockForTesting table_;
};

}  // namespace holmvik::testing
