#include "rkscan_fixture.h"

#include "log_capture.h"
#include "test_support.h"

namespace holmvik::testing {

using rkscan::testing::JsonValue;

std::u16string RkscanProgram() { return ExecutableFolder() + u"rkscan.exe"; }
std::u16string UnelevatedRkscanProgram() { return ExecutableFolder() + u"rkscan_unelevated.exe"; }

void RkscanFixture::SetUp() {
  folder_ = MakeTestFolder();
  demo_ = folder_ + u"\\demo";
  ASSERT_TRUE(MakeDirectory(demo_));
  scenario_ = folder_ + u"\\scenario.txt";
  callLog_ = folder_ + u"\\calls.log";
}

void RkscanFixture::TearDown() { SetEnvironment(u"HOLMVIK_FIXTURE_SCENARIO", nullptr); }

void RkscanFixture::Script(const std::string& text) {
  std::string expanded;
  for (char c : text) expanded += c == '$' ? ToUtf8(demo_) : std::string(1, c);
  // The text must be empty or end in a newline, or this directive would run into its last line.
  expanded += "log \"" + ToUtf8(callLog_) + "\"\n";
  ASSERT_TRUE(WriteFile(scenario_, expanded));
  SetEnvironment(u"HOLMVIK_FIXTURE_SCENARIO", scenario_.c_str());
}

ChildResult RkscanFixture::Run(const std::vector<std::u16string>& arguments) {
  ChildResult result = RunChild(program_, arguments);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  return result;
}

JsonValue RkscanFixture::RunJson(std::vector<std::u16string> arguments, uint32_t expectedExit, std::string* err) {
  arguments.insert(arguments.begin(), u"--json");
  const ChildResult result = Run(arguments);
  EXPECT_EQ(result.exitCode, expectedExit) << result.out << result.err;
  if (err) *err = result.err;
  JsonValue document;
  std::string error;
  EXPECT_TRUE(rkscan::testing::ParseJson(result.out, &document, &error)) << error << "\n" << result.out;
  EXPECT_EQ(document["exitCode"].integer, expectedExit);
  return document;
}

int RkscanFixture::CallsOf(const std::string& call, const std::u16string& text) {
  std::string log;
  // No log yet counts as no calls, which lets a test poll while the engine is still starting.
  if (!ReadFile(callLog_, &log)) return 0;
  const std::string tail = ToUtf8(text);
  int count = 0;
  for (const std::string& line : SplitLines(log)) {
    // The tabs keep a longer call name from matching, and an empty `text` matches whatever the
    // argument is.
    count += line.find("\t" + call + "\t") != std::string::npos && line.size() >= tail.size() &&
             line.compare(line.size() - tail.size(), std::string::npos, tail) == 0;
  }
  return count;
}

}  // namespace holmvik::testing
