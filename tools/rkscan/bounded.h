#pragma once
// Work that must not hold rkscan up beyond a bound: stopping a scan can wait for as long as an
// engine call lasts, while Windows ends a process soon after its console is closed.
#include <cstdint>
#include <functional>

namespace rkscan {

// Runs `work` on a thread of its own and waits for it at most `milliseconds`. True when it
// finished in that time; otherwise it goes on alone, so it must own what it uses.
bool RunWithin(std::function<void()> work, uint32_t milliseconds);

// How rkscan ends when its console is closed or its user logs off: what was collected is
// written first, then the stop is asked for, bounded by `stopMilliseconds`. True when the
// stop ended in time.
bool EndOnClose(const std::function<void()>& writeReport, std::function<void()> stop, uint32_t stopMilliseconds);

}  // namespace rkscan
