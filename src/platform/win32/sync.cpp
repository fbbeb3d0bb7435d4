/*
 * Puts critical sections, events, waits, threads and waitable timers behind types that do not
 * expose the Windows ones. Handles are cast both ways by Native and Wrap without being copied or
 * counted, so whoever receives one has to close it once with CloseHandle. Creating an event,
 * thread or timer, and setting a timer, can be made to fail through ShouldFail.
 */
#include "platform/sync.h"

#include <windows.h>

#include <new>

#include "platform/fault.h"

namespace holmvik::platform {
namespace {

// The native section is built in place inside the raw bytes of storage_, so its size must stay
// within this bound.
static_assert(sizeof(CRITICAL_SECTION) <= 64);

CRITICAL_SECTION* Native(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
HANDLE Native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle Wrap(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

// Owns the block StartThread allocated. It is copied and freed before the routine runs, so a
// routine that ends the thread without returning does not leak it.
DWORD WINAPI ThreadEntry(void* parameter) {
  ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  return start.routine(start.argument);
}

}  // namespace

CriticalSection::CriticalSection() { InitializeCriticalSection(Native(storage_)); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(Native(storage_)); }
void CriticalSection::Enter() { EnterCriticalSection(Native(storage_)); }
void CriticalSection::Leave() { LeaveCriticalSection(Native(storage_)); }

Handle CreateManualResetEvent(bool initiallySignalled) {
  uint32_t error = ERROR_NOT_ENOUGH_MEMORY;
  if (ShouldFail(Fault::EventCreate, &error)) {
    SetLastError(error);
    return nullptr;
  }
  return Wrap(CreateEventW(nullptr, TRUE, initiallySignalled ? TRUE : FALSE, nullptr));
}

void SetEvent(Handle event) { ::SetEvent(Native(event)); }
void ResetEvent(Handle event) { ::ResetEvent(Native(event)); }

WaitResult WaitOne(Handle handle, uint32_t timeoutMs) {
  if (!handle) return WaitResult::Failed;
  switch (WaitForSingleObject(Native(handle), timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::Signalled;
    case WAIT_TIMEOUT:
      return WaitResult::TimedOut;
    default:
      return WaitResult::Failed;
  }
}

// Returns the index of a signalled handle, -1 on timeout and -2 on failure: with three handles and
// only the second signalled, the result is 1. The count is checked first because it bounds the
// writes to the fixed array.
int WaitAny(const Handle* handles, std::size_t count, uint32_t timeoutMs) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return -2;
  HANDLE native[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < count; ++i) {
    if (!handles[i]) return -2;
    native[i] = Native(handles[i]);
  }
  DWORD result = WaitForMultipleObjects(static_cast<DWORD>(count), native, FALSE, timeoutMs);
  if (result < WAIT_OBJECT_0 + count) return static_cast<int>(result - WAIT_OBJECT_0);
  if (result == WAIT_TIMEOUT) return -1;
  return -2;
}

void CloseHandle(Handle handle) {
  if (handle) ::CloseHandle(Native(handle));
}

Handle StartThread(ThreadRoutine routine, void* argument, std::size_t stackBytes) {
  uint32_t error = ERROR_NOT_ENOUGH_MEMORY;
  if (ShouldFail(Fault::ThreadCreate, &error)) {
    SetLastError(error);
    return nullptr;
  }
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (!start) return nullptr;
  // A nonzero size is the address space to reserve, not the memory to commit; 0 takes the
  // program's default. Once this succeeds the new thread owns the block and may already have freed
  // it, so it is deleted here only on failure.
  HANDLE thread = CreateThread(nullptr, stackBytes, ThreadEntry, start,
                               stackBytes ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (!thread) delete start;
  return Wrap(thread);
}

void SetCurrentThreadPriority(ThreadPriority priority) {
  SetThreadPriority(GetCurrentThread(),
                    priority == ThreadPriority::BelowNormal ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL);
}

bool IsCurrentThreadPriority(ThreadPriority priority) {
  int expected = priority == ThreadPriority::BelowNormal ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL;
  return GetThreadPriority(GetCurrentThread()) == expected;
}

Handle CreateTimer() {
  uint32_t error = ERROR_NOT_ENOUGH_MEMORY;
  if (ShouldFail(Fault::TimerCreate, &error)) {
    SetLastError(error);
    return nullptr;
  }
  return Wrap(CreateWaitableTimerW(nullptr, TRUE, nullptr));
}

// A negative due time is relative, in units of 100 ns: -10000000 means one second from now. Period
// 0 makes it fire once, and the timer then stays signalled until it is set again.
bool SetTimerOnce(Handle timer, int64_t dueTime100ns) {
  uint32_t error = ERROR_INVALID_HANDLE;
  if (ShouldFail(Fault::TimerSet, &error)) {
    SetLastError(error);
    return false;
  }
  LARGE_INTEGER due;
  due.QuadPart = dueTime100ns;
  return SetWaitableTimer(Native(timer), &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

void SleepMs(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace holmvik::platform
