// Line assembly of LogMessage and LogMessageA, and the sinks the debug level selects.
#include "diag/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "diag/log_file.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/debug_output.h"
#include "platform/fault.h"
#include "test_support.h"

namespace holmvik::diag {
namespace {

using testing::FakeClock;
using testing::FileContents;
using testing::LogCapture;

// Follows a line from LogMessage or LogMessageA to its sinks: a head with tick count and thread id
// goes before prefix and text, the line is cut to a fixed length, and the bits of the debug level
// choose the debugger stream, the log file or both. LogCapture sets the level and keeps the
// finished lines, KeepDebugOutput collects what reaches the debugger stream, and FakeClock fixes
// the values in the head. The fixture resets the process-wide LogFile and the collected output
// around each test, since both would otherwise carry over.
constexpr char kHead[] = "[          ][0456] x ";

// What reached the debugger stream, as UTF-8.
std::mutex g_debugMutex;
// Guarded by g_debugMutex: appending, copying and clearing all take the lock first.
std::vector<std::string> g_debugOutput;
// Takes the wide text if there is one and the narrow text otherwise. Wide text is turned into
// UTF-8, so that lines of both kinds can be compared with those of LogCapture.
void KeepDebugOutput(const char16_t* wide, const char* narrow) {
  std::lock_guard<std::mutex> guard(g_debugMutex);
  g_debugOutput.push_back(wide ? testing::ToUtf8(wide) : std::string(narrow));
}
// Returns a copy made under the lock, so the caller can compare it without holding the mutex.
std::vector<std::string> DebugOutput() {
  std::lock_guard<std::mutex> guard(g_debugMutex);
  return g_debugOutput;
}

// Each test meets the process-wide log as a fresh process would, and leaves nothing behind.
class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // A failed ASSERT leaves the test body early, so the capture hook and the faults are removed
  // here even though some tests also do so themselves.
  void TearDown() override {
    platform::SetDebugOutputCaptureForTesting(nullptr);
    platform::DisarmAllFaults();
    Reset();
  }
  static void Reset() {
    LogFile::Instance().ResetForTesting();
    std::lock_guard<std::mutex> guard(g_debugMutex);
    g_debugOutput.clear();
  }
};

TEST_F(DebugLog, TheHeadHoldsTickCountAndThread) {
  FakeClock clock;
  LogCapture log;
  // The tick count is right-aligned in ten places and zero prints as blanks; the thread id is
  // filled with zeros to four digits, so 456 gives 0456 while 78901 keeps all five.
  const struct {
    uint32_t tick, thread;
    const char* head;
  } rows[] = {
      {0, 456, "[          ][0456] x "},
      {123, 78901, "[       123][78901] x "},
      {2147483647u, 7, "[2147483647][0007] x "},
      {0xFFFFFFFFu, 0, "[        -1][0000] x "},  // 32 bits printed signed
  };
  for (const auto& row : rows) {
    FakeClock::tickCount = row.tick;
    FakeClock::threadId = row.thread;
    log.Clear();
    LogMessage(u"[HOLMVIK] :: scan_process_thread() - ", u"Hidden Process '%s'", u"evil.exe");
    // The text begins with a line feed of its own, so one call gives one captured entry that spans
    // two lines.
    LogMessageA("[HOLMVIK] :: CRkScanner::StopScan <- ", "\n[> %.6f <]", 0.5);
    std::string head = row.head;
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               head + "[HOLMVIK] :: scan_process_thread() - Hidden Process 'evil.exe'\n",
                               head + "[HOLMVIK] :: CRkScanner::StopScan <- \n[> 0.500000 <]\n"}));
  }
}

TEST_F(DebugLog, NullPrefixAndNullFormat) {
  FakeClock clock;
  LogCapture log;
  LogMessage(nullptr, u"Scan aborted");
  // With a null format the next argument is taken as finished text: its percent signs stay as they
  // are and the 5 is ignored.
  LogMessage(u"[HOLMVIK] :: CRkScanner::StopScan() - ", nullptr, u"100% %s %d done", 5);
  // Format and text are both null here; the line is still written, with "(null)" as its text.
  LogMessage(u"P - ", nullptr, static_cast<const char16_t*>(nullptr));
  LogMessageA(nullptr, "%d%%", 50);
  LogMessageA("", nullptr, "[HOLMVIK] :: CRkScanner::StopScan -> ");
  std::string head = kHead;
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             head + "Scan aborted\n",
                             head + "[HOLMVIK] :: CRkScanner::StopScan() - 100% %s %d done\n",
                             head + "P - (null)\n",
                             head + "50%\n",
                             head + "[HOLMVIK] :: CRkScanner::StopScan -> \n",
                         }));
}

TEST_F(DebugLog, LongLinesAreCutSoThatLineFeedAndZeroFit) {
  FakeClock clock;
  LogCapture log;
  const std::u16string longWide(3000, u'w');
  const std::string longNarrow(3000, 'n');
  // 21 units, the terminating zero taken off.
  const std::size_t head = sizeof kHead - 1;
  LogMessage(u"prefix ", u"%s", longWide.c_str());
  LogMessage(u"prefix ", nullptr, longWide.c_str());
  LogMessage(longWide.c_str(), u"message %d", 1);
  LogMessageA("prefix ", "%s", longNarrow.c_str());
  LogMessageA("prefix ", nullptr, longNarrow.c_str());
  // A surrogate pair that would end on the last free unit is left out whole.
  std::u16string pairAtTheEnd = std::u16string(2046 - head - 1, u'a') + u"\U0001D11E";
  // The head takes 21 units and the letters 2024, which leaves one of the 2046 units before the
  // line feed. The pair needs two, and half a pair would not be valid text.
  LogMessage(nullptr, u"%s", pairAtTheEnd.c_str());

  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  // 2046 less 21 for the head and 7 for "prefix " leaves 2018 letters; the line feed then makes
  // 2047 units.
  const std::string wideCut = std::string(kHead) + "prefix " + std::string(2046 - head - 7, 'w') + "\n";
  const std::string narrowCut = std::string(kHead) + "prefix " + std::string(2046 - head - 7, 'n') + "\n";
  EXPECT_EQ(lines[0], wideCut);
  EXPECT_EQ(lines[0].size(), 2047u) << "2048 units with the terminating zero";
  EXPECT_EQ(lines[1], wideCut);
  EXPECT_EQ(lines[2], std::string(kHead) + std::string(2046 - head, 'w') + "\n") << "a long prefix is cut too";
  EXPECT_EQ(lines[3], narrowCut);
  EXPECT_EQ(lines[4], narrowCut);
  EXPECT_EQ(testing::FromUtf8(lines[5]), std::u16string(u"[          ][0456] x ") + std::u16string(2046 - head - 1, u'a') + u"\n");
}

// Level 0 formats nothing and writes nothing; 1 reaches only the debugger stream; a level
// without bits 0 and 1 assembles lines for no sink. No level here creates a file.
TEST_F(DebugLog, SinksFollowTheLevelBits) {
  ASSERT_TRUE(testing::SetWorkingFolder(u"P:\\"));
  // The drive is emptied first, so that a log file found there later can only come from this test.
  ASSERT_TRUE(testing::EmptyFolder(u"P:\\"));
  FakeClock clock;
  platform::SetDebugOutputCaptureForTesting(KeepDebugOutput);
  const struct {
    int32_t level;
    std::size_t observed, debugOutput;
  } rows[] = {{0, 0, 0}, {1, 2, 2}, {4, 2, 0}, {8, 2, 0}, {0, 0, 0}};
  for (const auto& row : rows) {
    {
      std::lock_guard<std::mutex> guard(g_debugMutex);
      g_debugOutput.clear();
    }
    // Set back for each row, so that the check for level 0 sees only the reads of its own two
    // calls.
    FakeClock::tickReads = 0;
    LogCapture log(row.level);
    LogMessage(u"[HOLMVIK] :: x() - ", u"wide %d", row.level);
    LogMessageA("[HOLMVIK] :: x <- ", "narrow %d", row.level);
    EXPECT_EQ(log.Lines().size(), row.observed) << "level " << row.level;
    EXPECT_EQ(DebugOutput().size(), row.debugOutput) << "level " << row.level;
    if (row.level == 0) {
      EXPECT_EQ(FakeClock::tickReads, 0) << "level 0 does not even read the clock";
    }
    // Only the row for level 1 gets in here, which is why the expected text can end in a fixed
    // "wide 1".
    if (row.debugOutput > 0) {
      EXPECT_EQ(DebugOutput(), log.Lines()) << "the debugger stream gets the finished lines";
      EXPECT_EQ(DebugOutput()[0], std::string(kHead) + "[HOLMVIK] :: x() - wide 1\n");
    }
    EXPECT_FALSE(testing::PathExists(u"P:\\HOLMVIK.log")) << "level " << row.level;
  }
  platform::SetDebugOutputCaptureForTesting(nullptr);
  EXPECT_EQ(LogFile::Instance().OpenAttempts(), 0);
}

TEST_F(DebugLog, LevelTwoWritesHeaderAndEveryLineBeforeReturning) {
  ASSERT_TRUE(testing::EmptyFolder(u"O:\\"));
  ASSERT_TRUE(testing::MakeDirectory(u"O:\\work"));
  // The working folder lies below the root, so that a log in the root can be told from one in the
  // current folder.
  ASSERT_TRUE(testing::SetWorkingFolder(u"O:\\work"));
  FakeClock clock;
  FakeClock::tickCount = 90061001;  // 1 day, 1 hour, 1 minute, 1 second and 1 millisecond
  platform::SetDebugOutputCaptureForTesting(KeepDebugOutput);
  // Level 2 has bit 1 alone, so the file gets the lines and the debugger stream gets none.
  LogCapture log(2);

  LogMessage(u"[HOLMVIK] :: CRkScanner::StopScan() - ", u"Waiting for files thread..");
  const std::string header =
      " ----------------------------- \r\n"
      ">Started at : 2024-03-05 07:08:09\r\n"
      ">UpTime     : 1 Days 01h 01m 01s :: 1 ms\r\n";
  std::string head = "[  90061001][0456] x ";
  std::string first = head + "[HOLMVIK] :: CRkScanner::StopScan() - Waiting for files thread..\r\n";
  // The file is read while the log is still open, so the line can only be there if it was flushed
  // before the call returned.
  EXPECT_EQ(FileContents(u"O:\\HOLMVIK.log"), header + first) << "in the root of the current drive";

  LogMessageA("[HOLMVIK] :: CRkScanner::StopScan <- ", "\n[> %.6f <]", 0.25);
  // The line feed inside the text is widened as well, not just the one that ends the line.
  std::string second = head + "[HOLMVIK] :: CRkScanner::StopScan <- \r\n[> 0.250000 <]\r\n";
  EXPECT_EQ(FileContents(u"O:\\HOLMVIK.log"), header + first + second);

  // Text no code page holds is kept, as UTF-8.
  LogMessage(nullptr, u"Hidden file found '%s'", u"C:\\\u0444\u0430\u0439\u043B \U0001D11E.sys");
  // Each Cyrillic letter takes two bytes, and the surrogate pair for U+1D11E becomes a single
  // sequence of four.
  std::string third = head + "Hidden file found 'C:\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB \xF0\x9D\x84\x9E.sys'\r\n";
  EXPECT_EQ(FileContents(u"O:\\HOLMVIK.log"), header + first + second + third);

  EXPECT_TRUE(DebugOutput().empty()) << "bit 0 is not set";
  EXPECT_FALSE(testing::PathExists(u"O:\\work\\HOLMVIK.log"));
  EXPECT_EQ(LogFile::Instance().OpenAttempts(), 1);
  platform::SetDebugOutputCaptureForTesting(nullptr);
}

TEST_F(DebugLog, AfterFiveFailedOpensNoMoreAreTried) {
  ASSERT_TRUE(testing::EmptyFolder(u"S:\\"));
  ASSERT_TRUE(testing::SetWorkingFolder(u"S:\\"));
  platform::SetDebugOutputCaptureForTesting(KeepDebugOutput);
  LogCapture log(3);
  platform::ResetFaultCallCounts();
  // Fails each open from the first one on, as the final true keeps the fault armed. The 5 is the
  // error code handed back and has nothing to do with the limit of five attempts.
  platform::ArmFault(platform::Fault::FileOpen, 1, 5, true);
  // Seven lines are two more than the limit, so the last two show that no further open is tried.
  for (int i = 0; i < 7; ++i) LogMessage(u"P - ", u"line %d", i);
  EXPECT_EQ(platform::FaultCallCount(platform::Fault::FileOpen), 10u) << "five attempts, each trying both names";
  EXPECT_EQ(LogFile::Instance().OpenAttempts(), 5);
  EXPECT_EQ(DebugOutput().size(), 7u) << "the debugger stream still gets every line";

  platform::DisarmAllFaults();
  LogMessageA("P - ", "after the faults");
  // The fault is gone by now, so the unchanged count shows that the limit holds by itself.
  EXPECT_EQ(platform::FaultCallCount(platform::Fault::FileOpen), 10u);
  EXPECT_EQ(DebugOutput().size(), 8u);
  EXPECT_FALSE(testing::PathExists(u"S:\\HOLMVIK.log"));
  platform::SetDebugOutputCaptureForTesting(nullptr);
}

}  // namespace
}  // namespace holmvik::diag
