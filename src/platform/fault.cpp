/*
 * Decides, call by call, whether an operation must fail on purpose. Each fault kind has its own
 * slot of atomics: arming fills it, and ShouldFail counts the call and steps the countdown. A
 * global flag lets calls return early until some fault is armed.
 */
#include "platform/fault.h"

#include <atomic>

namespace holmvik::platform {
namespace {

struct FaultSlot {
  std::atomic<uint64_t> countdown{0};  // 0: not armed
  std::atomic<bool> persistent{false};
  std::atomic<bool> failing{false};
  std::atomic<uint32_t> error{0};
  std::atomic<uint64_t> calls{0};
};

FaultSlot g_slots[static_cast<int>(Fault::Count)];
// Keeps the unarmed path to a relaxed count and one load; allocation goes through here.
std::atomic<int> g_armed{0};

FaultSlot& Slot(Fault fault) { return g_slots[static_cast<int>(fault)]; }

}  // namespace

void ArmFault(Fault fault, uint32_t nth, uint32_t error, bool persistent) {
  FaultSlot& slot = Slot(fault);
  slot.error.store(error, std::memory_order_relaxed);
  slot.persistent.store(persistent, std::memory_order_relaxed);
  slot.failing.store(false, std::memory_order_relaxed);
  // Stored after the error and the persistent flag, with release order, so a call that sees the
  // new countdown sees its settings too. An nth of 0 counts as 1, since 0 means not armed.
  slot.countdown.store(nth == 0 ? 1 : nth, std::memory_order_release);
  g_armed.store(1, std::memory_order_release);
}

// Leaves g_armed set, because other slots may still be armed; DisarmAllFaults clears it.
void DisarmFault(Fault fault) {
  FaultSlot& slot = Slot(fault);
  slot.countdown.store(0, std::memory_order_relaxed);
  slot.failing.store(false, std::memory_order_relaxed);
}

void DisarmAllFaults() {
  for (int i = 0; i < static_cast<int>(Fault::Count); ++i) DisarmFault(static_cast<Fault>(i));
  g_armed.store(0, std::memory_order_release);
}

uint64_t FaultCallCount(Fault fault) { return Slot(fault).calls.load(std::memory_order_relaxed); }

void ResetFaultCallCounts() {
  for (auto& slot : g_slots) slot.calls.store(0, std::memory_order_relaxed);
}

bool ShouldFail(Fault fault, uint32_t* error) {
  FaultSlot& slot = Slot(fault);
  slot.calls.fetch_add(1, std::memory_order_relaxed);
  if (g_armed.load(std::memory_order_acquire) == 0) return false;
  bool fail = slot.failing.load(std::memory_order_relaxed);
  if (!fail) {
    uint64_t count = slot.countdown.load(std::memory_order_acquire);
    // A failed exchange reloads `count`, so afterwards it holds the value this call itself took
    // down. Armed with 3, successive calls get 3, 2 and 1, and the one that got 1 fails;
    // concurrent calls cannot share a step.
    while (count > 0 && !slot.countdown.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) {
      fail = true;
      if (slot.persistent.load(std::memory_order_relaxed)) slot.failing.store(true);
    }
  }
  // Without a failure `error` keeps the caller's preset value.
  if (fail && error) *error = slot.error.load(std::memory_order_relaxed);
  return fail;
}

}  // namespace holmvik::platform
