#pragma once
// The log file sink. The process-wide log is "\HOLMVIK.log" in the root of the current
// drive, or "\HOLMVIK_<process id>.log" (at least four digits) when that cannot be opened.
// It is opened by the first line written, appended to with deny-write sharing, and begins
// with a separator and a header of start time and system uptime; at unload it gets a closing
// separator. At most five opens are tried in a process's life, each trying both names.
// A name that is a link or no plain file is refused (with a line to the debugger output) and
// the next name tried; a file the log creates is private to the system, the administrators
// and its creator (platform/file_stream.h). Each line is flushed before Write returns. Wide lines are stored as UTF-8; every line feed
// is stored as a carriage return and a line feed.
#include <atomic>
#include <cstdint>

#include "platform/file_stream.h"

namespace holmvik::diag {

inline constexpr const char16_t* kLogFileName = u"\\HOLMVIK.log";
inline constexpr const char16_t* kFallbackLogFormat = u"\\HOLMVIK_%.4d.log";
inline constexpr const char* kLogSeparator = " ----------------------------- \n";
inline constexpr int32_t kMaxOpenAttempts = 5;

class LogFile {
 public:
  // The process-wide log; the first call creates it and registers Close for unload.
  static LogFile& Instance();

  // A log of its own under other names (tests); `fallbackFormat` takes the process id as
  // an int. Both strings must outlive the object.
  constexpr LogFile(const char16_t* fileName, const char16_t* fallbackFormat)
      : fileName_(fileName), fallbackFormat_(fallbackFormat) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // One finished line; safe from any number of threads at once. Never fails to its caller:
  // a line that cannot be stored is dropped.
  void Write(const char16_t* line);
  void Write(const char* line);

  // Writes the closing separator and closes the file. Later lines are dropped: the file is
  // not opened again.
  void Close();

  int32_t OpenAttempts() const { return openAttempts.load(); }

  // Tests: closes the file without the closing separator and forgets the attempts, so that
  // the next line opens it as in a fresh process. No line may be under way.
  void ResetForTesting();

 private:
  platform::FileStream BeginLine();
  void EndLine(platform::FileStream file);
  void Open();
  void WriteHeader(platform::FileStream file);

  const char16_t* fileName_;
  const char16_t* fallbackFormat_;
  std::atomic<platform::FileStream> stream{nullptr};
  std::atomic<int32_t> openAttempts{0};
  std::atomic<int32_t> pendingWrites{0};
  // Serialises the lazy open so that concurrent first lines open the file once.
  std::atomic<int32_t> openLock{0};
  // Lines between BeginLine and EndLine; Close lets them finish before closing.
  std::atomic<int32_t> activeWriters{0};
  std::atomic<int32_t> closed{0};
};

}  // namespace holmvik::diag
