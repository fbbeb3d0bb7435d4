#pragma once
// Writes an entry line when a traced method begins and an exit line with the elapsed
// seconds when it ends, by any return or exception. Costs two integer tests when logging is off.
#include <cstdint>

namespace holmvik::diag {

// Counts per second of the performance counter, read once at load; never 0.
int64_t PerfFrequency();

// Construct first thing in the traced method with the entry and exit texts (static strings).
class TraceScope {
 public:
  TraceScope(const char* entryText, const char* exitText);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  int64_t startCount = 0;
  const char* exitText;
};

// ---- For tests only ----
// Reads the frequency again, from the platform clock as it is now (which a test may have
// replaced), by the same rule as at load.
void ReloadPerfFrequencyForTesting();

}  // namespace holmvik::diag
