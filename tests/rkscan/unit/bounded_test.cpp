// What rkscan does when its console goes away: the report first, then a stop that cannot
// hold it beyond its bound. The console close itself cannot be made here.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bounded.h"

namespace rkscan {
namespace {

// A gate the test opens; shared, since a call that outlives its bound may still wait on it.
struct Gate {
  std::mutex mutex;
  std::condition_variable condition;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    condition.notify_all();
  }
};

TEST(RkscanBounded, WorkThatEndsInTimeIsWaitedFor) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(RunWithin([done] { done->store(true); }, 60000));
  EXPECT_TRUE(done->load());
}

TEST(RkscanBounded, WorkThatHangsDoesNotHoldTheCaller) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(RunWithin([gate, finished] { gate->Wait(); finished->store(true); }, 10));
  EXPECT_FALSE(finished->load()) << "the bound passed while the work still waited";
  gate->Open();
}

TEST(RkscanBounded, OnCloseTheReportIsWrittenBeforeTheStop) {
  auto gate = std::make_shared<Gate>();
  auto order = std::make_shared<std::vector<std::string>>();
  auto orderLock = std::make_shared<std::mutex>();
  auto note = [order, orderLock](const char* what) {
    std::lock_guard<std::mutex> lock(*orderLock);
    order->push_back(what);
  };
  // A stop that waits on the engine for good: the close path still returns.
  const bool stopped = EndOnClose([&] { note("report"); }, [gate, note] { note("stop"); gate->Wait(); }, 10);
  EXPECT_FALSE(stopped);
  {
    std::lock_guard<std::mutex> lock(*orderLock);
    ASSERT_FALSE(order->empty());
    EXPECT_EQ(order->front(), "report");
  }
  gate->Open();

  EXPECT_TRUE(EndOnClose([] {}, [] {}, 60000)) << "a stop that ends is waited for";
}

}  // namespace
}  // namespace rkscan
