/*
 * Builds Win32-style waitable handles, recursive locks and thread priorities on pthreads and the
 * C++ library. Each event, thread or timer is a HandleObject whose state changes under WaitMutex;
 * a change that can end a wait is followed by a notify, and WaitAny then tests its handles again.
 * Timers have no thread of their own: they become signalled when a wait looks at them after their
 * due time.
 */
#include "platform/sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/fault.h"

// All waitable objects share one mutex and one condition variable. Waits are rare here
// (pause, stop, the start delay, thread ends), so simplicity wins over per-object queues.
struct holmvik::platform::HandleObject {
  enum class Kind { Event, Thread, Timer } kind;
  bool signalled = false;
  bool timerArmed = false;
  std::chrono::steady_clock::time_point due{};
  int references = 1;  // a thread object is shared by its handle and the running thread
};

namespace holmvik::platform {
namespace {

// Function-local statics are built on first use, so a static initialiser elsewhere can already use
// the mutex and the condition.
std::mutex& WaitMutex() {
  static std::mutex mutex;
  return mutex;
}
std::condition_variable& WaitCondition() {
  static std::condition_variable condition;
  return condition;
}

static_assert(sizeof(pthread_mutex_t) <= 64);
pthread_mutex_t* Native(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }

// Called with WaitMutex held.
bool IsSignalled(HandleObject* object, std::chrono::steady_clock::time_point now) {
  // The state is stored, so an expired timer stays signalled until SetTimerOnce arms it again.
  if (object->kind == HandleObject::Kind::Timer && object->timerArmed && !object->signalled && now >= object->due) {
    object->signalled = true;
  }
  return object->signalled;
}

void Release(HandleObject* object) {
  // Called with WaitMutex held.
  if (--object->references == 0) delete object;
}

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
  HandleObject* object;
};

void* ThreadEntry(void* parameter) {
  ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  start.routine(start.argument);
  std::lock_guard<std::mutex> guard(WaitMutex());
  // Set before Release, which may delete the object if its handle is already closed. Notifying
  // afterwards is fine, as the condition does not belong to the object.
  start.object->signalled = true;
  Release(start.object);
  WaitCondition().notify_all();
  return nullptr;
}

thread_local ThreadPriority t_priority = ThreadPriority::Normal;

}  // namespace

CriticalSection::CriticalSection() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(Native(storage_), &attributes);
  pthread_mutexattr_destroy(&attributes);
}
CriticalSection::~CriticalSection() { pthread_mutex_destroy(Native(storage_)); }
void CriticalSection::Enter() { pthread_mutex_lock(Native(storage_)); }
void CriticalSection::Leave() { pthread_mutex_unlock(Native(storage_)); }

Handle CreateManualResetEvent(bool initiallySignalled) {
  if (ShouldFail(Fault::EventCreate)) return nullptr;
  auto* object = new (std::nothrow) HandleObject{HandleObject::Kind::Event};
  // No lock is needed, since no other thread knows the object yet.
  if (object) object->signalled = initiallySignalled;
  return object;
}

void SetEvent(Handle event) {
  if (!event) return;
  std::lock_guard<std::mutex> guard(WaitMutex());
  event->signalled = true;
  WaitCondition().notify_all();
}

void ResetEvent(Handle event) {
  if (!event) return;
  std::lock_guard<std::mutex> guard(WaitMutex());
  event->signalled = false;
}

WaitResult WaitOne(Handle handle, uint32_t timeoutMs) {
  int result = WaitAny(&handle, 1, timeoutMs);
  if (result == 0) return WaitResult::Signalled;
  return result == -1 ? WaitResult::TimedOut : WaitResult::Failed;
}

// A wait does not reset what it finds, so one event can release several waiters. No reference is
// taken either: the handles must stay open until the call returns.
int WaitAny(const Handle* handles, std::size_t count, uint32_t timeoutMs) {
  if (count == 0 || count > 64) return -2;
  for (std::size_t i = 0; i < count; ++i) {
    if (!handles[i]) return -2;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> guard(WaitMutex());
  for (;;) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    for (std::size_t i = 0; i < count; ++i) {
      // Handles are tested before the time-out, so a timeout of 0 is a poll, and a handle that is
      // ready at the deadline still wins.
      if (IsSignalled(handles[i], now)) return static_cast<int>(i);
      if (handles[i]->kind == HandleObject::Kind::Timer && handles[i]->timerArmed && handles[i]->due < wake) {
        wake = handles[i]->due;
      }
    }
    if (timeoutMs != kInfinite) {
      if (now >= deadline) return -1;
      // The sleep ends at the deadline or the earliest timer, whichever comes first: with a
      // timeout of 500 ms and a timer due in 200, it wakes at 200 and the next pass marks the
      // timer.
      if (deadline < wake) wake = deadline;
    }
    if (wake == Clock::time_point::max()) {
      // With no time limit and no armed timer, only a notify matters; the loop also absorbs
      // spurious wake-ups.
      WaitCondition().wait(guard);
    } else {
      WaitCondition().wait_until(guard, wake);
    }
  }
}

void CloseHandle(Handle handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> guard(WaitMutex());
  Release(handle);
}

Handle StartThread(ThreadRoutine routine, void* argument, std::size_t stackBytes) {
  if (ShouldFail(Fault::ThreadCreate)) return nullptr;
  auto* object = new (std::nothrow) HandleObject{HandleObject::Kind::Thread};
  if (!object) return nullptr;
  // Both references must exist before the thread starts, as it may finish and release its own
  // before pthread_create returns.
  object->references = 2;
  auto* start = new (std::nothrow) ThreadStart{routine, argument, object};
  if (!start) {
    delete object;
    return nullptr;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nobody joins the thread; its end is seen through the handle, so it is detached and frees its
  // own resources.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackBytes) pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, ThreadEntry, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    // No thread ran, so both blocks still belong to this function, and the reference count plays
    // no part.
    delete start;
    delete object;
    return nullptr;
  }
  return object;
}

void SetCurrentThreadPriority(ThreadPriority priority) {
  // Lowering the nice value of one thread is allowed without privileges; raising it back
  // is not, so the wanted priority is remembered as well.
  t_priority = priority;
  // Linux keeps nice values per thread, so the id from gettid limits the change to the caller.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), priority == ThreadPriority::BelowNormal ? 1 : 0);
}

// Answers with the priority last asked for, even if the system refused it.
bool IsCurrentThreadPriority(ThreadPriority priority) { return t_priority == priority; }

Handle CreateTimer() {
  if (ShouldFail(Fault::TimerCreate)) return nullptr;
  return new (std::nothrow) HandleObject{HandleObject::Kind::Timer};
}

bool SetTimerOnce(Handle timer, int64_t dueTime100ns) {
  if (!timer || ShouldFail(Fault::TimerSet)) return false;
  using namespace std::chrono;
  std::lock_guard<std::mutex> guard(WaitMutex());
  // Absolute due times are not used by the library; treat every time as relative.
  int64_t relative = dueTime100ns < 0 ? -dueTime100ns : dueTime100ns;
  // Units of 100 ns become nanoseconds: -10000 gives 1,000,000 ns, or 1 ms from now.
  timer->due = steady_clock::now() + duration_cast<steady_clock::duration>(nanoseconds(relative * 100));
  timer->timerArmed = true;
  timer->signalled = false;
  // Waiters may be asleep until an older due time, or without one, and must work out their wake-up
  // time again.
  WaitCondition().notify_all();
  return true;
}

void SleepMs(uint32_t milliseconds) {
  struct timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into request, so the retry sleeps only
  // for the rest.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace holmvik::platform
