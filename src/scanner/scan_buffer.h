#pragma once
// The one buffer of a file scan's recursion: the path of the folder being walked, with room
// for what its listings append. It grows as paths get longer and is given back on every way
// out of the scan.
#include <cstdint>

#include "platform/memory.h"

namespace holmvik {

class ScanBuffer {
 public:
  // A zeroed buffer of `capacity` code units; Data() is null when memory is exhausted.
  explicit ScanBuffer(uint64_t capacity)
      : data_(static_cast<char16_t*>(platform::AllocateZeroed(capacity * sizeof(char16_t)))), capacity_(capacity) {}

  // Moves when the buffer grows.
  char16_t* Data() const { return data_.get(); }
  uint64_t Capacity() const { return capacity_; }

  // Room for `units` code units, keeping the content; false, and nothing changed, without memory.
  bool Grow(uint64_t units) {
    void* grown = platform::Reallocate(data_.get(), units * sizeof(char16_t));
    if (!grown) return false;
    data_.release();
    data_.reset(static_cast<char16_t*>(grown));
    capacity_ = units;
    return true;
  }

 private:
  platform::UniqueBlock<char16_t> data_;
  uint64_t capacity_;
};

}  // namespace holmvik
