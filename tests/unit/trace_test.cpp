// Trace scopes: entry and exit lines, the elapsed time, every way out of a method.
#include "diag/trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "diag/log.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/debug_output.h"

namespace holmvik::diag {
namespace {

using testing::FakeClock;
using testing::LogCapture;

// Neither text has a line end: the scope adds it, and puts the time on a second line after the
// exit text.
constexpr char kEntry[] = "[HOLMVIK] :: CRkScanner::StopScan -> ";
constexpr char kExit[] = "[HOLMVIK] :: CRkScanner::StopScan <- ";
const std::string kHead = "[          ][0456] x ";

// Declared before a test's FakeClock, so that it ends after it: the trace scopes take up the
// real counter's frequency again, as a fresh process has it, for the tests that follow.
struct RealFrequencyAtEnd {
  ~RealFrequencyAtEnd() { ReloadPerfFrequencyForTesting(); }
};

// Scripts the counter readings in the order they will be taken: for one trace scope, the start and
// then the end. The read count restarts too, so a test can call this again for its next scope.
void SetCounter(std::initializer_list<int64_t> values) {
  int count = 0;
  for (int64_t value : values) FakeClock::counterValues[count++] = value;
  FakeClock::counterValueCount = count;
  FakeClock::counterReads = 0;
}

int Traced(bool leaveEarly) {
  TraceScope trace(kEntry, kExit);
  // Leaves before the message is logged; the exit line then comes from the scope's destructor
  // alone.
  if (leaveEarly) return 1;
  LogMessage(u"[HOLMVIK] :: CRkScanner::StopScan() - ", u"work");
  return 0;
}

void TracedThrow() {
  TraceScope trace(kEntry, kExit);
  // The caller must catch this, since the unwinding that ends the scope is certain only for an
  // exception that is caught.
  throw std::runtime_error("failed");
}

TEST(TraceScope, LevelZeroReadsNoCounterAndWritesNothing) {
  FakeClock clock;
  LogCapture log(0);
  SetCounter({5, 9});
  Traced(false);
  // With logging off, a scope must not even read the counter.
  EXPECT_EQ(FakeClock::counterReads, 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(TraceScope, EntryLineAndExitLineWithTheElapsedSeconds) {
  RealFrequencyAtEnd restore;
  FakeClock clock;
  FakeClock::frequency = 1000000;
  // The frequency is kept from an earlier read, so a new fake value counts only after a reload.
  ReloadPerfFrequencyForTesting();
  LogCapture log;
  // (2234 - 1000) / 1,000,000 gives the 0.001234 seconds expected below.
  SetCounter({1000, 2234});
  EXPECT_EQ(Traced(false), 0);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             kHead + kEntry + "\n",
                             kHead + "[HOLMVIK] :: CRkScanner::StopScan() - work\n",
                             kHead + kExit + "\n[> 0.001234 <]\n",
                         }));
  EXPECT_EQ(FakeClock::counterReads, 2);
}

TEST(TraceScope, EveryWayOutWritesTheExitLine) {
  RealFrequencyAtEnd restore;
  FakeClock clock;
  ReloadPerfFrequencyForTesting();
  LogCapture log;
  SetCounter({0, 500000});
  EXPECT_EQ(Traced(true), 1);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{kHead + kEntry + "\n", kHead + kExit + "\n[> 0.500000 <]\n"}));

  log.Clear();
  SetCounter({0, 250000});
  EXPECT_THROW(TracedThrow(), std::runtime_error);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{kHead + kEntry + "\n", kHead + kExit + "\n[> 0.250000 <]\n"}));
}

TEST(TraceScope, ZeroFrequencyIsStoredAsOneAndTimesAreRoundedToSinglePrecision) {
  RealFrequencyAtEnd restore;
  FakeClock clock;
  FakeClock::frequency = 0;
  ReloadPerfFrequencyForTesting();
  // The 1 keeps the division for the elapsed time defined, and makes the seconds equal to the
  // plain count difference.
  EXPECT_EQ(PerfFrequency(), 1);
  LogCapture log;
  const struct {
    int64_t start, end;
    const char* seconds;
  } rows[] = {
      {100, 600, "500.000000"},             // the raw count difference
      {0, 16777217, "16777216.000000"},     // 2^24 + 1 has no float
      {3, 0, "-3.000000"},                  // a failed counter read yields 0
  };
  // The second row shows the rounding: 16777217 - 0 lies between two floats and is printed as
  // 16777216. The third shows that an end below the start gives a negative time, not a clamped
  // one.
  for (const auto& row : rows) {
    log.Clear();
    SetCounter({row.start, row.end});
    Traced(true);
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[1], kHead + kExit + "\n[> " + row.seconds + " <]\n");
  }
}

TEST(TraceScope, FrequencyIsReadAtLoad) {
  FakeClock clock;
  FakeClock::frequency = 0;
  // The fake frequency of 0 is set but not reloaded, so the stored rate must be untouched. This
  // holds after the other tests only because each one that reloads also restores the real rate.
  EXPECT_GT(PerfFrequency(), 1) << "the real counter's rate, read before any test ran";
}

// The capture hook is a plain function and cannot carry state, so the lines are gathered in a
// global that the test empties first.
std::vector<std::string> g_debugLines;
void KeepDebugLine(const char16_t*, const char* narrow) {
  if (narrow) g_debugLines.emplace_back(narrow);
}

TEST(TraceScope, LevelOneSendsTheLinesToTheDebugger) {
  RealFrequencyAtEnd restore;
  FakeClock clock;
  ReloadPerfFrequencyForTesting();
  g_debugLines.clear();
  platform::SetDebugOutputCaptureForTesting(KeepDebugLine);
  LogCapture log(1);
  SetCounter({0, 1000});
  Traced(true);
  // Removed before the comparison, so that later output no longer lands in the list.
  platform::SetDebugOutputCaptureForTesting(nullptr);
  EXPECT_EQ(g_debugLines, (std::vector<std::string>{kHead + kEntry + "\n", kHead + kExit + "\n[> 0.001000 <]\n"}));
}

}  // namespace
}  // namespace holmvik::diag
