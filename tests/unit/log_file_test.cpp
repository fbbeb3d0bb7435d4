// The log file: header, fallback name, flushing, closing, concurrent first writers, and a
// second process that finds the file held.
#include "diag/log_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "diag/log.h"
#include "diag/switch_file.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/file_stream.h"
#include "test_support.h"
#include "util/format.h"
#include "required_skip.h"

namespace holmvik::diag {
namespace {

using testing::FakeClock;
using testing::FileContents;

// Checks LogFile by the bytes it leaves on disk: the first Write opens the file and puts a
// separator and two header lines before the text, later writes append, and Close adds the
// separator again. If the normal name is held or is a link, a name carrying the process id is used
// instead. Most tests own a TestLog in a test folder and set FakeClock where times or ids matter;
// one starts a child process to see the process-wide log of a second process.
constexpr char kSeparator[] = " ----------------------------- \r\n";

struct TestLog {
  explicit TestLog(const std::u16string& folder)
      : path(folder + u"\\HOLMVIK.log"), fallbackFormat(folder + u"\\HOLMVIK_%.4d.log"), log(path.c_str(), fallbackFormat.c_str()) {}
  std::u16string path;
  std::u16string fallbackFormat;
  // Must stay the last member: members are built in the order of declaration, and this one is
  // given pointers into the two strings above.
  LogFile log;
};

TEST(LogFile, HeaderLinesFlushAndClosingSeparator) {
  FakeClock clock;
  // 86400000 + 3600000 + 60000 + 1000 + 1 ms, which the header has to show as 1 day, 1 hour, 1
  // minute, 1 second and 1 ms.
  FakeClock::tickCount = 90061001;
  TestLog file(testing::MakeTestFolder());

  // Wide text reaches the file as UTF-8, two bytes for U+00FC and three for U+20AC, and the line
  // feed becomes a carriage return and line feed.
  file.log.Write(u"wide \u00FC \u20AC\n");
  const std::string header = std::string(kSeparator) +
                             ">Started at : 2024-03-05 07:08:09\r\n"
                             ">UpTime     : 1 Days 01h 01m 01s :: 1 ms\r\n";
  EXPECT_EQ(FileContents(file.path), header + "wide \xC3\xBC \xE2\x82\xAC\r\n") << "flushed before Write returns";
  file.log.Write("narrow\n");
  EXPECT_EQ(FileContents(file.path), header + "wide \xC3\xBC \xE2\x82\xAC\r\nnarrow\r\n");

  file.log.Close();
  const std::string closed = header + "wide \xC3\xBC \xE2\x82\xAC\r\nnarrow\r\n" + kSeparator;
  EXPECT_EQ(FileContents(file.path), closed);
  file.log.Write("after the close\n");
  file.log.Close();
  EXPECT_EQ(FileContents(file.path), closed) << "a closed log is not opened again";
  EXPECT_EQ(file.log.OpenAttempts(), 1);
}

TEST(LogFile, UptimeInTheHeader) {
  FakeClock clock;
  std::u16string folder = testing::MakeTestFolder();
  const struct {
    uint32_t tick;
    int32_t year, month, day, hour, minute, second;
    const char* lines;
  } rows[] = {
      {0, 1999, 12, 31, 23, 59, 58,
       ">Started at : 1999-12-31 23:59:58\r\n>UpTime     : 0 Days 00h 00m 00s :: 0 ms\r\n"},
      {90061001, 2024, 1, 2, 3, 4, 5,
       ">Started at : 2024-01-02 03:04:05\r\n>UpTime     : 1 Days 01h 01m 01s :: 1 ms\r\n"},
      {4294967295u, 2100, 10, 20, 12, 30, 0,
       ">Started at : 2100-10-20 12:30:00\r\n>UpTime     : 49 Days 17h 02m 47s :: 295 ms\r\n"},
  };
  int index = 0;
  // The last row is the largest 32-bit tick count: 4294967295 ms less 49 days (4233600000) leaves
  // 61367295, less 17 hours (61200000) leaves 167295, which is 2 minutes, 47 seconds and 295 ms.
  for (const auto& row : rows) {
    FakeClock::tickCount = row.tick;
    FakeClock::localTime = platform::LocalDateTime{row.year, row.month, row.day, row.hour, row.minute, row.second, 0};
    // Each row gets a subfolder of its own, since a second log on the same path would append to
    // the first one's text.
    TestLog file(folder + u"\\" + testing::FromUtf8(std::to_string(index++)));
    // The folder can still be made after the log object exists, because nothing is opened before
    // the first Write.
    ASSERT_TRUE(testing::MakeDirectory(file.path.substr(0, file.path.rfind(u'\\'))));
    file.log.Write("x\n");
    file.log.Close();
    EXPECT_EQ(FileContents(file.path), std::string(kSeparator) + row.lines + "x\r\n" + kSeparator);
  }
}

TEST(LogFile, FallbackNameCarriesTheProcessId) {
  FakeClock clock;
  std::u16string folder = testing::MakeTestFolder();
  // Holding the normal name open makes the log's own open fail, which is what sends it to the
  // fallback name.
  platform::FileStream holder = platform::OpenForAppend((folder + u"\\HOLMVIK.log").c_str());
  ASSERT_NE(holder, nullptr);
  // The precision in "%.4d" is a minimum number of digits: 5 becomes 0005 and 788 becomes 0788,
  // while 123456 keeps all six.
  const struct {
    uint32_t processId;
    const char16_t* name;
  } rows[] = {{788, u"\\HOLMVIK_0788.log"}, {5, u"\\HOLMVIK_0005.log"}, {123456, u"\\HOLMVIK_123456.log"}};
  for (const auto& row : rows) {
    FakeClock::processId = row.processId;
    TestLog file(folder);
    file.log.Write("line\n");
    file.log.Close();
    std::string contents = FileContents(folder + row.name);
    EXPECT_NE(contents.find("line\r\n"), std::string::npos) << testing::ToUtf8(row.name);
    // sizeof counts the terminating zero, so one is taken off; a last match at this offset means
    // that the file ends with the separator.
    EXPECT_EQ(contents.rfind(kSeparator), contents.size() - (sizeof kSeparator - 1));
  }
  platform::CloseStream(holder);
  EXPECT_EQ(FileContents(folder + u"\\HOLMVIK.log"), "") << "the held file is left alone";
}

TEST(LogFile, ClosingAnUnopenedLogCreatesNothing) {
  TestLog file(testing::MakeTestFolder());
  // Close counts even when nothing was opened: the write that follows is dropped without an open
  // attempt.
  file.log.Close();
  file.log.Write("late\n");
  EXPECT_FALSE(testing::PathExists(file.path));
  EXPECT_EQ(file.log.OpenAttempts(), 0);
}

TEST(LogFile, ConcurrentFirstWritersOpenOnceAndWriteOneHeader) {
  TestLog file(testing::MakeTestFolder());
  constexpr int kThreads = 16;
  constexpr int kLines = 50;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, &ready, t] {
      // Each thread waits here until all sixteen have started, so that their first writes really
      // compete to open the file.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // Even lines take the wide overload and odd ones the narrow, so that both compete for the
        // same file.
        if (i % 2 == 0) {
          char16_t line[64];
          Format(line, 64, u"thread %d line %d\n", t, i);
          file.log.Write(line);
        } else {
          char line[64];
          Format(line, sizeof line, "thread %d line %d\n", t, i);
          file.log.Write(line);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  file.log.Close();

  std::vector<std::string> lines = testing::SplitLines(FileContents(file.path));
  // Three header lines, 16 * 50 = 800 text lines and the closing separator, 804 in all.
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines + 1u);
  EXPECT_EQ(lines[0] + "\r\n", kSeparator);
  EXPECT_EQ(lines[1].rfind(">Started at : ", 0), 0u);
  EXPECT_EQ(lines[2].rfind(">UpTime     : ", 0), 0u);
  EXPECT_EQ(lines.back() + "\r\n", kSeparator);
  // A set drops duplicates, so 800 distinct entries out of 800 lines leave no room for a repeat;
  // the loop below then looks up each expected text.
  std::set<std::string> body(lines.begin() + 3, lines.end() - 1);
  EXPECT_EQ(body.size(), static_cast<std::size_t>(kThreads * kLines)) << "every line once, none torn";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(body.count("thread " + std::to_string(t) + " line " + std::to_string(i)), 1u);
    }
  }
  EXPECT_EQ(file.log.OpenAttempts(), 1);
}

// The second process: logs one line with the level its switch file gave it at load.
TEST(LogFileChild, DISABLED_WritesOneLine) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the check covers runs that include
  // disabled tests.
  if (!testing::IsTestChild()) GTEST_SKIP() << "runs only as a child process";
  // The level comes from the dbg_trace.ini that the parent test writes before it starts this
  // process.
  ASSERT_EQ(DebugLevel(), 2);
  LogMessage(u"[HOLMVIK] :: child() - ", u"second process");
}

TEST(LogFile, ASecondProcessFallsBackWhileTheFileIsHeld) {
  ASSERT_TRUE(testing::EmptyFolder(u"L:\\"));
  ASSERT_TRUE(testing::WriteFile(u"L:\\dbg_trace.ini", "HOLMVIK=2\r\n"));
  platform::FileStream holder = platform::OpenForAppend(u"L:\\HOLMVIK.log");
  ASSERT_NE(holder, nullptr);

  testing::ChildRun child = testing::RunTestInChild("LogFileChild.DISABLED_WritesOneLine", u"L:\\");
  // Released only once the child has ended, because the child opens its log no earlier than its
  // first message and must find the name held then.
  platform::CloseStream(holder);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0);

  char16_t name[64];
  // The name is formed from the child's real process id, so the test can't know it before the run.
  Format(name, 64, u"L:\\HOLMVIK_%.4d.log", static_cast<int>(child.processId));
  std::vector<std::string> lines = testing::SplitLines(FileContents(name));
  ASSERT_EQ(lines.size(), 5u) << testing::ToUtf8(name);
  EXPECT_EQ(lines[0] + "\r\n", kSeparator);
  EXPECT_EQ(lines[1].rfind(">Started at : ", 0), 0u);
  EXPECT_EQ(lines[2].rfind(">UpTime     : ", 0), 0u);
  EXPECT_NE(lines[3].find("] x [HOLMVIK] :: child() - second process"), std::string::npos);
  EXPECT_EQ(lines[4] + "\r\n", kSeparator) << "closed when the child ended";
  EXPECT_EQ(FileContents(u"L:\\HOLMVIK.log"), "");
}

TEST(LogFile, LinkAtTheLogNameIsRefusedAndTheFallbackUsed) {
  FakeClock clock;
  FakeClock::processId = 4321;
  int checked = 0;
  for (bool hard : {true, false}) {
    TestLog file(testing::MakeTestFolder() + (hard ? u"" : u"\\symbolic"));
    const std::u16string folder = file.path.substr(0, file.path.rfind(u'\\'));
    ASSERT_TRUE(testing::MakeDirectory(folder));
    const std::u16string victim = folder + u"\\someone-elses.txt";
    ASSERT_TRUE(testing::WriteFile(victim, "theirs\r\n"));
    if (!testing::MakeFileLink(file.path, victim, hard)) continue;  // Wine makes no symbolic file links
    ++checked;
    testing::LogCapture capture;
    file.log.Write("secret path\n");
    file.log.Close();
    EXPECT_EQ(FileContents(victim), "theirs\r\n") << hard;
    const std::string fallback = FileContents(folder + u"\\HOLMVIK_4321.log");
    EXPECT_NE(fallback.find("secret path\r\n"), std::string::npos) << hard;
    EXPECT_TRUE(capture.Contains("] x [HOLMVIK] :: LogFile::Open() - '" + testing::ToUtf8(file.path) +
                                 "' is a link or no plain file, not opened\n"))
        << hard;
  }
  if (checked == 0) HOLMVIK_SKIP_OR_FAIL("file links cannot be made here");
}

TEST(LogFile, SwitchFileIsNotReadThroughALink) {
  std::u16string folder = testing::MakeTestFolder();
  ASSERT_TRUE(testing::WriteFile(folder + u"\\elsewhere.ini", "HOLMVIK=3\r\n"));
  const std::u16string link = folder + u"\\dbg_trace.ini";
  if (!testing::MakeFileLink(link, folder + u"\\elsewhere.ini", false)) {
    // Not the machine's lack but Wine's: it makes no symbolic link to a file, and shows a
    // host one as the file itself. The Linux builds run this test.
    if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine makes no symbolic links to files";
    HOLMVIK_SKIP_OR_FAIL("file links cannot be made here");
  }
  testing::LogCapture capture;
  EXPECT_EQ(ReadSwitchFile(link.c_str()), 0);
  EXPECT_EQ(ReadSwitchFile((folder + u"\\elsewhere.ini").c_str()), 3);
  EXPECT_TRUE(capture.Contains("] x [HOLMVIK] :: ReadSwitchFile() - '" + testing::ToUtf8(link) +
                               "' is a link or no plain file, not read\n"));
}

}  // namespace
}  // namespace holmvik::diag
