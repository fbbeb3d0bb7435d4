#pragma once
// Observes the log lines of this process: while a LogCapture lives, every finished line of
// LogMessage and LogMessageA (trace scopes included) is kept, as UTF-8 with its line feed.
// The default level 4 assembles lines without sending them to the debugger or a file; pass
// 1, 2 or 3 to reach those sinks as well. One capture at a time.
//
//   holmvik::testing::LogCapture log;
//   ... code under test ...
//   EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::StopScan() - Waiting for files thread.."));
#include <cstdint>
#include <string>
#include <vector>

namespace holmvik::testing {

class LogCapture {
 public:
  explicit LogCapture(int32_t level = 4);
  ~LogCapture();  // removes the observer and restores the level
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some line holds `text`.
  bool Contains(const std::string& text) const;
  void Clear();

 private:
  int32_t previousLevel_;
};

// The lines of a text file's contents, split after each "\r\n" or "\n", without them.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace holmvik::testing
