#pragma once
// Heap allocation for the whole library. Every allocation goes through here so that a test
// can fail the n-th one (Fault::Memory); containers use Allocator<T>, which throws
// std::bad_alloc on failure, caught at the boundary of each operation.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "platform/fault.h"

namespace holmvik::platform {

void* Allocate(std::size_t bytes);        // null on failure
void* AllocateZeroed(std::size_t bytes);  // null on failure
void* Reallocate(void* block, std::size_t bytes);  // null on failure; the old block stays valid
void Free(void* block);
// Blocks given to Free since the start, null not counted: beside FaultCallCount(Fault::Memory)
// it lets a test see that what it made was given back.
uint64_t FreedBlockCount();

// Owns a block of Allocate, AllocateZeroed or Reallocate and gives it back through Free.
struct FreeBlock {
  void operator()(void* block) const { Free(block); }
};
template <class T>
using UniqueBlock = std::unique_ptr<T, FreeBlock>;

// A block of `count` elements of T, or an empty pointer when memory is exhausted.
template <class T>
UniqueBlock<T> AllocateBlock(std::size_t count) {
  return UniqueBlock<T>(static_cast<T*>(Allocate(count * sizeof(T))));
}

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* block = Allocate(n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { Free(block); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const Allocator<U>&) const noexcept { return false; }
};

}  // namespace holmvik::platform

namespace holmvik {
// UTF-16 text owned by the library.
using String16 = std::basic_string<char16_t, std::char_traits<char16_t>, platform::Allocator<char16_t>>;
template <class T>
using List = std::list<T, platform::Allocator<T>>;
template <class T, class Less = std::less<T>>
using OrderedSet = std::set<T, Less, platform::Allocator<T>>;
}  // namespace holmvik
