/*
 * Runs each piece of work on a detached thread and waits on a condition variable until it reports
 * done or the time is up.
 */
#include "bounded.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace rkscan {

bool RunWithin(std::function<void()> work, uint32_t milliseconds) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
  };
  // Owned by both sides, since after a timeout the caller returns while the thread still needs the
  // mutex.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)] {
      work();
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->done = true;
      shared->condition.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread: the work was not started
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  // The predicate catches work that finished before the wait began.
  return shared->condition.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return shared->done; });
}

bool EndOnClose(const std::function<void()>& writeReport, std::function<void()> stop, uint32_t stopMilliseconds) {
  writeReport();
  return RunWithin(std::move(stop), stopMilliseconds);
}

}  // namespace rkscan
