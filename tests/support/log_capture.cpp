/*
 * Collects the log lines of the process in one shared list. The constructor empties the list and
 * installs Keep as the log's line observer, and Keep appends each line as UTF-8. Keep and the
 * readers take the same mutex, so a test may look at the lines while other threads still log.
 */
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "diag/log.h"
#include "test_support.h"

namespace holmvik::testing {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
std::atomic<bool> g_active{false};

void Keep(const char16_t* wideLine, const char* narrowLine) {
  std::string line = wideLine ? ToUtf8(wideLine) : std::string(narrowLine);
  std::lock_guard<std::mutex> guard(g_mutex);
  g_lines.push_back(std::move(line));
}

}  // namespace

// The old level is read before the new one is set, so the destructor can put it back. The list is
// emptied before Keep is installed, so no line of this capture is lost.
LogCapture::LogCapture(int32_t level) : previousLevel_(diag::DebugLevel()) {
  bool wasActive = g_active.exchange(true);
  if (wasActive) ADD_FAILURE() << "only one LogCapture at a time";
  Clear();
  diag::SetDebugLevelForTesting(level);
  diag::SetLineObserverForTesting(Keep);
}

LogCapture::~LogCapture() {
  diag::SetLineObserverForTesting(nullptr);
  diag::SetDebugLevelForTesting(previousLevel_);
  g_active.store(false);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_lines;
}

bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (const std::string& line : g_lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_lines.clear();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // For "a\r\nb" the line feed is at 2 and the carriage return at 1, so the line is "a". The end
    // > start test keeps an empty line from looking at the character before it.
    std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace holmvik::testing
