// The library's own log, switched on by the switch file in the root of the current drive.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "holmvik/rkapi.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

namespace testing = holmvik::testing;

// A host process: loads the library, which reads the switch file, and works with it.
TEST(DiagnosticsChild, DISABLED_HostsTheLibrary) {
  if (!testing::IsTestChild()) GTEST_SKIP() << "runs only as a child process";
  RK_SCANNER scanner = rkAPI_InitScanEngines();
  if (scanner) {
    rkAPI_StopScan(scanner);
    rkAPI_UninitScanEngines(scanner);
  }
}

TEST(Diagnostics, TheSwitchFileTurnsOnTheLibrarysLogFile) {
  ASSERT_TRUE(testing::EmptyFolder(u"N:\\"));
  ASSERT_TRUE(testing::MakeDirectory(u"N:\\host"));
  ASSERT_TRUE(testing::WriteFile(u"N:\\dbg_trace.ini", "HOLMVIK=2\r\n"));
  testing::ChildRun child = testing::RunTestInChild("DiagnosticsChild.DISABLED_HostsTheLibrary", u"N:\\host");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0);

  std::string contents;
  ASSERT_TRUE(testing::ReadFile(u"N:\\HOLMVIK.log", &contents));
  std::vector<std::string> lines = testing::SplitLines(contents);
  ASSERT_GE(lines.size(), 5u) << contents;
  EXPECT_EQ(lines[0], " ----------------------------- ");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(">Started at : \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(">UpTime     : \\d+ Days \\d\\dh \\d\\dm \\d\\ds :: \\d+ ms")))
      << lines[2];
  EXPECT_EQ(lines.back(), " ----------------------------- ") << "closed when the library was unloaded";
  const std::regex head("\\[[ 0-9-]{10,11}\\]\\[\\d{4,10}\\] x .*");
  const std::regex elapsed("\\[> -?\\d+\\.\\d{6} <\\]");
  int fromTheLibrary = 0;
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], head) || std::regex_match(lines[i], elapsed)) << lines[i];
    if (lines[i].find("] x [HOLMVIK] :: ") != std::string::npos) ++fromTheLibrary;
  }
  EXPECT_GT(fromTheLibrary, 0) << contents;
  EXPECT_EQ(contents.find("\n\n"), std::string::npos) << "every line feed is stored as CR LF";
  EXPECT_FALSE(testing::PathExists(u"N:\\host\\HOLMVIK.log"));
  // Made by the library in a drive's root, the log is private: no entry for everyone, whatever
  // the root would pass on (the exact list is checked beside the stream, platform tests).
  const std::string access = testing::AccessListOf(u"N:\\HOLMVIK.log");
  EXPECT_EQ(access.find("S-1-1-0"), std::string::npos) << access;
  if (testing::CurrentUserSid().empty()) {
    EXPECT_EQ(access, "mode 0600");
  }
}

}  // namespace
