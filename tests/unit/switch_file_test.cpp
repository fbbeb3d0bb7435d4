// The switch file: its parsing rules, and its reading once at load from the root of the
// current drive.
#include "diag/switch_file.h"

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "diag/log.h"
#include "test_support.h"

namespace holmvik::diag {
namespace {

TEST(SwitchFile, ContentsAndTheirLevels) {
  std::u16string folder = testing::MakeTestFolder();
  const std::string longLine(510, 'a');
  const struct {
    std::string contents;
    int32_t level;
  } rows[] = {
      {"HOLMVIK=3\n", 3},
      {"*=1\n", 1},
      {"holmvik=2;file\n", 2},
      {"HOLMVIK = 2\n", 0},  // a blank follows the "="
      {"hOlMvIk=7", 7},
      {"HOLMVIK=2\r\n", 2},
      {"HOLMVIK=12abc\n", 12},
      {"HOLMVIKEXTRA=2\n", 2},  // only seven letters are compared
      {"HOLMVI=2\n", 0},
      {" HOLMVIK=2\n", 0},
      {"*HOLMVIK=5\n", 5},
      {"[trace]\nHOLMVIK=2\n", 2},
      {"=2\nHOLMVIK=4\n", 4},
      {"HOLMVIK\nHOLMVIK=2\n", 2},  // a considered line without "=" is skipped
      {"* no equals\n*=6\n", 6},
      {"HOLMVIK=\nHOLMVIK=3\n", 0},  // the first considered line with "=" decides
      {"HOLMVIK=1\nHOLMVIK=2\n", 1},
      {"HOLMVIK==2\n", 0},
      {"HOLMVIK=-1\n", 0},
      {"HOLMVIK=0\nHOLMVIK=3\n", 0},
      {"HOLMVIK=99999999999\n", 2147483647},
      {"x=1\nHOLMVIK=2 # x=3\n", 2},
      {longLine + "HOLMVIK=2\n", 2},             // the rest of a long line is a piece of its own
      {longLine.substr(1) + "HOLMVIK=2\n", 0},  // here the piece starts with "OLMVIK"
      {longLine + "\nHOLMVIK=9\n", 9},
      {"HOLMVIK\n\x1AHOLMVIK=2\n", 0},  // Ctrl-Z ends a text file
      {"", 0},
  };
  int index = 0;
  for (const auto& row : rows) {
    std::u16string path = folder + u"\\" + testing::FromUtf8(std::to_string(index++)) + u".ini";
    ASSERT_TRUE(testing::WriteFile(path, row.contents));
    EXPECT_EQ(ReadSwitchFile(path.c_str()), row.level) << "contents \"" << row.contents << "\"";
  }
  EXPECT_EQ(ReadSwitchFile((folder + u"\\missing.ini").c_str()), 0);
}

// A fresh process reports the level it read at load and logs one line.
TEST(SwitchFileChild, DISABLED_ReportsTheLevelReadAtLoad) {
  if (!testing::IsTestChild()) GTEST_SKIP() << "runs only as a child process";
  EXPECT_EQ(std::to_string(DebugLevel()), testing::EnvironmentValue("HOLMVIK_EXPECTED_LEVEL"));
  // Changing the file now changes nothing: it was read once.
  ASSERT_TRUE(testing::WriteFile(u"\\dbg_trace.ini", "HOLMVIK=0\n"));
  LogMessage(u"[HOLMVIK] :: child() - ", u"level %d", DebugLevel());
}

TEST(SwitchFile, IsReadAtLoadFromTheRootOfTheCurrentDrive) {
  ASSERT_TRUE(testing::EmptyFolder(u"M:\\"));
  ASSERT_TRUE(testing::MakeDirectory(u"M:\\deep\\folder"));
  ASSERT_TRUE(testing::WriteFile(u"M:\\dbg_trace.ini", "[diagnostics]\r\nholmvik=3\r\n"));
  ASSERT_TRUE(testing::WriteFile(u"M:\\deep\\folder\\dbg_trace.ini", "HOLMVIK=1\r\n"));
  testing::ChildRun child = testing::RunTestInChild("SwitchFileChild.DISABLED_ReportsTheLevelReadAtLoad",
                                                    u"M:\\deep\\folder", {"HOLMVIK_EXPECTED_LEVEL=3"});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0);
  std::string log;
  ASSERT_TRUE(testing::ReadFile(u"M:\\HOLMVIK.log", &log));
  EXPECT_NE(log.find("] x [HOLMVIK] :: child() - level 3\r\n"), std::string::npos);
  EXPECT_FALSE(testing::PathExists(u"M:\\deep\\folder\\HOLMVIK.log"));

  // Without a switch file logging is off, and no log file appears.
  ASSERT_TRUE(testing::EmptyFolder(u"M:\\"));
  ASSERT_TRUE(testing::MakeDirectory(u"M:\\deep"));
  child = testing::RunTestInChild("SwitchFileChild.DISABLED_ReportsTheLevelReadAtLoad", u"M:\\deep",
                                  {"HOLMVIK_EXPECTED_LEVEL=0"});
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_FALSE(testing::PathExists(u"M:\\HOLMVIK.log"));
}

}  // namespace
}  // namespace holmvik::diag
