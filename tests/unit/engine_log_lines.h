#pragma once
// Log lines of the engine tests, without their "[tick][thread] x " head.
#include <string>
#include <vector>

#include "log_capture.h"

namespace holmvik::testing {

// The captured lines that begin with `prefix` after their head, with head, prefix and the
// final line feed removed. An empty prefix keeps every line, prefix included.
inline std::vector<std::string> Messages(const LogCapture& log, const std::string& prefix) {
  std::vector<std::string> messages;
  for (std::string line : log.Lines()) {
    std::size_t head = line.find("] x ");
    if (head == std::string::npos) continue;
    line.erase(0, head + 4);
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    line.erase(0, prefix.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    messages.push_back(line);
  }
  return messages;
}

}  // namespace holmvik::testing
