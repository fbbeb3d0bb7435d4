// Engine start-up and shutdown in the library's own log file, switched on by the switch file
// in the root of a host's current drive (Q: and R: are this file's).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "child_process.h"
#include "holmvik/rkapi.h"
#include "log_capture.h"
#include "platform/module.h"
#include "test_support.h"

namespace {

namespace testing = holmvik::testing;

// A host: two scanners, created and destroyed in turn.
TEST(EngineLogChild, DISABLED_CreatesTwoScanners) {
  if (!testing::IsTestChild()) GTEST_SKIP() << "runs only as a child process";
  RK_SCANNER first = rkAPI_InitScanEngines();
  RK_SCANNER second = rkAPI_InitScanEngines();
  rkAPI_UninitScanEngines(first);
  rkAPI_UninitScanEngines(second);
}

// Runs the host with logging to <drive>\HOLMVIK.log and the fixture scripted by `scenario`;
// the messages of the log, without their heads, in order.
std::vector<std::string> HostLog(const std::u16string& drive, const std::string& scenario) {
  EXPECT_TRUE(testing::EmptyFolder(drive + u"\\"));
  EXPECT_TRUE(testing::MakeDirectory(drive + u"\\host"));
  EXPECT_TRUE(testing::WriteFile(drive + u"\\dbg_trace.ini", "HOLMVIK=2\r\n"));
  std::u16string scenarioFile = drive + u"\\scenario.txt";
  EXPECT_TRUE(testing::WriteFile(scenarioFile, scenario));
  testing::ChildRun child =
      testing::RunTestInChild("EngineLogChild.DISABLED_CreatesTwoScanners", drive + u"\\host",
                              {"HOLMVIK_FIXTURE_SCENARIO=" + testing::NativePath(scenarioFile)});
  EXPECT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0);
  std::string contents;
  EXPECT_TRUE(testing::ReadFile(drive + u"\\HOLMVIK.log", &contents));
  std::vector<std::string> messages;
  for (const std::string& line : testing::SplitLines(contents)) {
    std::size_t head = line.find("] x ");
    if (head != std::string::npos) messages.push_back(line.substr(head + 4));
  }
  return messages;
}

// True when `expected` appear in `messages` in this order, others between them allowed. An
// expected line that ends in "..." matches every line that begins with the rest.
bool InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const std::string& message : messages) {
    if (next == expected.size()) break;
    const std::string& want = expected[next];
    const bool prefix = want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0;
    if (prefix ? message.compare(0, want.size() - 3, want, 0, want.size() - 3) == 0 : message == want) ++next;
  }
  return next == expected.size();
}

// The system directory with its backslash, as the host will be told it: the system's own
// answer, not Wine's usual one.
std::string SystemFolder() {
  char16_t buffer[260];
  const uint32_t length = holmvik::platform::QuerySystemDirectory(buffer, 260);
  std::u16string folder(buffer, length < 260 ? length : 0);
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  return testing::ToUtf8(folder);
}

int Count(const std::vector<std::string>& messages, const std::string& text) {
  int count = 0;
  for (const std::string& message : messages) count += message == text;
  return count;
}

std::string Dump(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& message : messages) text += message + "\n";
  return text;
}

TEST(EngineLog, FailedStartUpSaysWhyThereIsNoScanner) {
  std::vector<std::string> log = HostLog(u"Q:", "initialize -1\n");
  const std::string failed = "[HOLMVIK] :: rkAPI_InitScanEngines() - Failed initializing engines";
  EXPECT_TRUE(InOrder(log, {"[HOLMVIK] :: CRkScanner::InitEngine -> ",
                            "[HOLMVIK] :: StartMorvex() - FilterLoad result: 0x...",
                            "[HOLMVIK] :: CRkScanner::InitEngine() - Calling initialize",
                            "[HOLMVIK] :: CRkScanner::InitEngine() - ArkInitialize returned failure",
                            "[HOLMVIK] :: CRkScanner::InitEngine <- ", failed}))
      << Dump(log);
  EXPECT_EQ(Count(log, failed), 2) << Dump(log);
  EXPECT_EQ(Count(log, "[HOLMVIK] :: CRkScanner::UninitEngine() - Calling ArkUninitialize"), 0) << Dump(log);
}

TEST(EngineLog, TwoScannersInitialiseAndShutDownTheEngineOnce) {
  std::vector<std::string> log = HostLog(u"R:", "initialize 0 0x77\n");
  const std::string initialize = "[HOLMVIK] :: CRkScanner::InitEngine() - Calling initialize";
  const std::string uninitialize = "[HOLMVIK] :: CRkScanner::UninitEngine() - Calling ArkUninitialize";
  EXPECT_EQ(Count(log, initialize), 1) << Dump(log);
  EXPECT_EQ(Count(log, uninitialize), 1) << Dump(log);
  EXPECT_EQ(Count(log, "[HOLMVIK] :: CRkScanner::InitEngine -> "), 2) << Dump(log);
  EXPECT_EQ(Count(log, "[HOLMVIK] :: CRkScanner::UninitEngine -> "), 2) << Dump(log);
  const std::string system = SystemFolder();
  ASSERT_GE(system.size(), 3u);
  const char drive = system[0];
  const std::string driveLetters = {'\'', static_cast<char>(std::toupper(drive)), '\'', ' ', '\'',
                                    static_cast<char>(std::tolower(drive)), '\''};
  EXPECT_TRUE(InOrder(log, {initialize, "[HOLMVIK] :: CRkScanner::InitEngine() - System32 Path: " + system,
                            "[HOLMVIK] :: CRkScanner::InitEngine() - Drivers  Path: " + system + "drivers\\",
                            "[HOLMVIK] :: CRkScanner::InitEngine() - System  Drive: " + driveLetters,
                            "[HOLMVIK] :: CRkScanner::UninitEngine -> ", "[HOLMVIK] :: CRkScanner::UninitEngine -> ",
                            uninitialize}))
      << Dump(log);
  EXPECT_EQ(Count(log, "[HOLMVIK] :: rkAPI_InitScanEngines() - Failed initializing engines"), 0) << Dump(log);
}

}  // namespace
