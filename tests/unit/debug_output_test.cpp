// The debugger output stream and its test capture.
#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "debugger_stream.h"

namespace holmvik::platform {
namespace {

std::mutex g_mutex;
std::vector<std::u16string> g_wide;
std::vector<std::string> g_narrow;

// Stores copies of the texts, so the vectors do not depend on the writer's buffers. Either pointer
// may be null, and then nothing is added for that width.
void Capture(const char16_t* wide, const char* narrow) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (wide) g_wide.emplace_back(wide);
  if (narrow) g_narrow.emplace_back(narrow);
}

TEST(DebugOutput, TheCaptureSeesEveryText) {
  SetDebugOutputCaptureForTesting(Capture);
  WriteDebugOutput(u"wide \u20AC line\n");
  WriteDebugOutput("narrow line\n");
  // The cast picks the wide overload. A null text must add no entry, as the single expected wide
  // line shows.
  WriteDebugOutput(static_cast<const char16_t*>(nullptr));
  // The capture is removed before the next write, so that text must not reach the vectors.
  SetDebugOutputCaptureForTesting(nullptr);
  WriteDebugOutput(u"not captured\n");
  EXPECT_EQ(g_wide, std::vector<std::u16string>{u"wide \u20AC line\n"});
  EXPECT_EQ(g_narrow, std::vector<std::string>{"narrow line\n"});
}

TEST(DebugOutput, ReachesTheDebuggerStream) {
  if (!testing::DebuggerStreamListener::Available()) GTEST_SKIP() << "only Windows has a debugger stream";
  testing::DebuggerStreamListener listener;
  ASSERT_TRUE(listener.Listening());
  WriteDebugOutput(u"[          ][0456] x wide line\n");
  WriteDebugOutput("[          ][0456] x narrow line\n");
  // Wide and narrow writes share one stream, so both arrive as narrow text and in the order
  // written.
  EXPECT_EQ(listener.WaitForTexts(2),
            (std::vector<std::string>{"[          ][0456] x wide line\n", "[          ][0456] x narrow line\n"}));
}

}  // namespace
}  // namespace holmvik::platform
