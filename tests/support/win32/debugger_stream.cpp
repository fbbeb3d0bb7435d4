/*
 * Collects the debug output of this process by playing the monitor's side of the shared-buffer
 * protocol. The constructor creates or opens the named objects and starts a reader thread, which
 * appends each text to a list under textsMutex. WaitForTexts polls that list from the caller's
 * thread, and the destructor stops the reader before it releases what the reader uses.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "debugger_stream.h"

namespace holmvik::testing {

// The debug monitor protocol: a writer takes DBWinMutex, waits for DBWIN_BUFFER_READY,
// puts its process id and the text into the shared DBWIN_BUFFER and signals
// DBWIN_DATA_READY.
struct DebuggerStreamListener::State {
  HANDLE mutex = nullptr;
  HANDLE mapping = nullptr;
  HANDLE bufferReady = nullptr;
  HANDLE dataReady = nullptr;
  const char* view = nullptr;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::mutex textsMutex;
  std::vector<std::string> texts;
};

bool DebuggerStreamListener::Available() { return true; }

DebuggerStreamListener::DebuggerStreamListener() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.mutex = CreateMutexW(nullptr, FALSE, L"DBWinMutex");
  s.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
  s.bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
  s.dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
  if (s.mapping) s.view = static_cast<const char*>(MapViewOfFile(s.mapping, FILE_MAP_READ, 0, 0, 4096));
  // Without all of the objects no thread starts, which is why the destructor asks whether the
  // reader is joinable.
  if (!Listening()) return;
  s.reader = std::thread([&s] {
    DWORD self = GetCurrentProcessId();
    while (!s.stop.load()) {
      SetEvent(s.bufferReady);
      // The short timeout brings the loop back to the stop flag at least every 50 ms when nobody
      // writes.
      if (WaitForSingleObject(s.dataReady, 50) != WAIT_OBJECT_0) continue;
      DWORD writer = *reinterpret_cast<const DWORD*>(s.view);
      // The buffer is shared with other processes, so texts with a foreign process id are dropped.
      if (writer != self) continue;
      // The text follows the 4-byte id; the bound of 4092 bytes holds even if no null ends it.
      std::string text(s.view + sizeof(DWORD), strnlen(s.view + sizeof(DWORD), 4096 - sizeof(DWORD)));
      std::lock_guard<std::mutex> guard(s.textsMutex);
      s.texts.push_back(std::move(text));
    }
  });
}

DebuggerStreamListener::~DebuggerStreamListener() {
  State& s = *state_;
  s.stop = true;
  // The reader touches the view and the events, so it must have ended before they are unmapped and
  // closed.
  if (s.reader.joinable()) s.reader.join();
  if (s.view) UnmapViewOfFile(s.view);
  for (HANDLE handle : {s.dataReady, s.bufferReady, s.mapping, s.mutex}) {
    if (handle) CloseHandle(handle);
  }
}

bool DebuggerStreamListener::Listening() const {
  return state_ && state_->mutex && state_->view && state_->bufferReady && state_->dataReady;
}

std::vector<std::string> DebuggerStreamListener::WaitForTexts(std::size_t count, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(state_->textsMutex);
      // At the deadline the caller gets what has arrived, which may be fewer than count; a zero
      // timeout still looks once.
      if (state_->texts.size() >= count || std::chrono::steady_clock::now() >= deadline) return state_->texts;
    }
    Sleep(5);
  }
}

}  // namespace holmvik::testing
