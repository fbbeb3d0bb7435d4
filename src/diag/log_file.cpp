#include "diag/log_file.h"

#include <cstdlib>

#include "diag/log.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "util/format.h"

namespace holmvik::diag {
namespace {

constexpr std::size_t kLineUnits = 2048;
// A UTF-16 unit becomes at most three bytes of UTF-8.
constexpr std::size_t kUtf8LineBytes = 3 * kLineUnits + 1;
constexpr std::size_t kFallbackNameUnits = 1024;
// How long Close waits for lines being written. At process exit on Windows the other
// threads are already gone, and one killed inside a write must not hang the exit.
constexpr int kCloseWaitMs = 1000;

// The open happens once or a few times in a process's life, so a sleeping spin is enough;
// unlike a critical section it needs no destruction at unload, while other threads may
// still log.
class OpenGuard {
 public:
  explicit OpenGuard(std::atomic<int32_t>& flag) : flag_(flag) {
    while (flag_.exchange(1, std::memory_order_acquire) != 0) platform::SleepMs(1);
  }
  ~OpenGuard() { flag_.store(0, std::memory_order_release); }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;

 private:
  std::atomic<int32_t>& flag_;
};

void CloseAtUnload() { LogFile::Instance().Close(); }

// A link planted at the log's name would make a privileged host append to a file of
// someone else's choosing: the name is refused, and the next one tried.
platform::FileStream OpenNotFollowing(const char16_t* name) {
  platform::OpenOutcome outcome = platform::OpenOutcome::Failed;
  platform::FileStream file = platform::OpenForAppend(name, &outcome);
  if (outcome == platform::OpenOutcome::Refused) {
    LogToDebugger(u"[HOLMVIK] :: LogFile::Open() - ", u"'%s' is a link or no plain file, not opened", name);
  }
  return file;
}

}  // namespace

LogFile& LogFile::Instance() {
  // Trivially destructible, so it stays usable until the unload hook has closed it.
  static LogFile instance(kLogFileName, kFallbackLogFormat);
  static const bool closeRegistered = std::atexit(CloseAtUnload) == 0;
  (void)closeRegistered;
  return instance;
}

void LogFile::Write(const char* line) {
  platform::FileStream file = BeginLine();
  if (!file) return;
  platform::WriteText(file, line);
  EndLine(file);
}

void LogFile::Write(const char16_t* line) {
  platform::FileStream file = BeginLine();
  if (!file) return;
  // UTF-8 keeps every character, which the runtime's code page would not.
  char utf8[kUtf8LineBytes];
  ConvertToUtf8(line, utf8, sizeof utf8);
  platform::WriteText(file, utf8);
  EndLine(file);
}

// The stream to write one line to, opening the file when needed; null drops the line.
// Counted in activeWriters until EndLine.
platform::FileStream LogFile::BeginLine() {
  activeWriters.fetch_add(1);
  if (closed.load() == 0) {
    platform::FileStream file = stream.load();
    if (!file) {
      Open();
      file = stream.load();
    }
    if (file) return file;
  }
  activeWriters.fetch_sub(1);
  return nullptr;
}

void LogFile::EndLine(platform::FileStream file) {
  // A writer that finds others between their increment and their reset leaves the flush to
  // them: it comes after this line was written.
  if (pendingWrites.fetch_add(1) + 1 == 1) {
    pendingWrites.exchange(0);
    platform::FlushStream(file);
  }
  activeWriters.fetch_sub(1);
}

void LogFile::Open() {
  if (openAttempts.load() >= kMaxOpenAttempts) return;
  OpenGuard guard(openLock);
  // Another thread may have opened the file, or used up the attempts, meanwhile.
  if (stream.load() || closed.load() != 0 || openAttempts.load() >= kMaxOpenAttempts) return;
  platform::FileStream file = OpenNotFollowing(fileName_);
  if (!file) {
    char16_t fallbackName[kFallbackNameUnits];
    Format(fallbackName, kFallbackNameUnits, fallbackFormat_, static_cast<int>(platform::CurrentProcessId()));
    file = OpenNotFollowing(fallbackName);
  }
  // The header goes in before any other thread can see the stream.
  if (file) WriteHeader(file);
  openAttempts.fetch_add(1);
  if (file) stream.store(file);
}

void LogFile::WriteHeader(platform::FileStream file) {
  uint32_t uptime = platform::TickCount();
  uint32_t milliseconds = uptime % 1000;
  uint32_t seconds = uptime / 1000 % 60;
  uint32_t minutes = uptime / 60000 % 60;
  uint32_t hours = uptime / 3600000 % 24;
  uint32_t days = uptime / 86400000;
  platform::LocalDateTime now = platform::LocalTime();
  char header[256];
  Format(header, sizeof header,
         ">Started at : %.4d-%.2d-%.2d %.2d:%.2d:%.2d\n>UpTime     : %d Days %.2dh %.2dm %.2ds :: %d ms\n", now.year,
         now.month, now.day, now.hour, now.minute, now.second, static_cast<int>(days), static_cast<int>(hours),
         static_cast<int>(minutes), static_cast<int>(seconds), static_cast<int>(milliseconds));
  platform::WriteText(file, kLogSeparator);
  platform::WriteText(file, header);
}

void LogFile::Close() {
  closed.store(1);
  for (int waited = 0; activeWriters.load() != 0 && waited < kCloseWaitMs; ++waited) platform::SleepMs(1);
  platform::FileStream file = stream.exchange(nullptr);
  if (!file) return;
  platform::WriteText(file, kLogSeparator);
  platform::CloseStream(file);
}

void LogFile::ResetForTesting() {
  platform::FileStream file = stream.exchange(nullptr);
  if (file) platform::CloseStream(file);
  openAttempts.store(0);
  pendingWrites.store(0);
  closed.store(0);
}

}  // namespace holmvik::diag
