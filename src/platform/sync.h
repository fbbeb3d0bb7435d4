#pragma once
// Locks, events, threads and timers. Events, threads and timers are waitable handles with
// the semantics of their Win32 counterparts: a thread handle is signalled once its routine
// has returned; a timer once its due time has passed.
#include <cstddef>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace holmvik::platform {

// Re-entrant lock: the owning thread may enter it again.
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() ACQUIRE();
  void Leave() RELEASE();

 private:
  alignas(16) unsigned char storage_[64];
};

class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& lock) ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
  ~ScopedLock() RELEASE() { lock_.Leave(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& lock_;
};

struct HandleObject;
using Handle = HandleObject*;  // null: no object

void CloseHandle(Handle handle);

// Owns one event, thread or timer handle and closes it when it goes.
class ScopedHandle {
 public:
  explicit ScopedHandle(Handle handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() { CloseHandle(handle_); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  Handle Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes the handle held, if any, and takes `handle`.
  void Reset(Handle handle = nullptr) {
    if (handle_ == handle) return;
    CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_;
};

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signalled, TimedOut, Failed };

// Manual-reset event; null when it cannot be created (Fault::EventCreate).
Handle CreateManualResetEvent(bool initiallySignalled);
void SetEvent(Handle event);
void ResetEvent(Handle event);

WaitResult WaitOne(Handle handle, uint32_t timeoutMs);
// Waits until any handle is signalled: its index (the lowest when several are), -1 on
// time-out, -2 on failure (a null handle, or more than 64 handles).
int WaitAny(const Handle* handles, std::size_t count, uint32_t timeoutMs);

// Closes an event, thread or timer handle; null is ignored. Closing a thread handle does
// not stop the thread.
void CloseHandle(Handle handle);

using ThreadRoutine = uint32_t (*)(void* argument);
// Starts a thread at once at normal priority; null when it cannot be created
// (Fault::ThreadCreate). stackBytes 0 takes the default stack size.
Handle StartThread(ThreadRoutine routine, void* argument, std::size_t stackBytes = 0);

enum class ThreadPriority { BelowNormal, Normal };
void SetCurrentThreadPriority(ThreadPriority priority);
bool IsCurrentThreadPriority(ThreadPriority priority);

// One-shot manual-reset waitable timer; null on failure (Fault::TimerCreate).
Handle CreateTimer();
// dueTime100ns < 0: relative to now; false on failure (Fault::TimerSet).
bool SetTimerOnce(Handle timer, int64_t dueTime100ns);

void SleepMs(uint32_t milliseconds);

}  // namespace holmvik::platform
