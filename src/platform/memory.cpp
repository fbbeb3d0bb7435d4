/*
 * Puts the fault check in front of the C heap functions and counts the blocks given back through
 * Free.
 */
#include "platform/memory.h"

#include <atomic>
#include <cstdlib>

namespace holmvik::platform {

void* Allocate(std::size_t bytes) {
  if (ShouldFail(Fault::Memory)) return nullptr;
  // malloc(0) may return null, so at least one byte is requested and null always means failure.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* AllocateZeroed(std::size_t bytes) {
  if (ShouldFail(Fault::Memory)) return nullptr;
  return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void* Reallocate(void* block, std::size_t bytes) {
  // Checked before realloc touches the block, so an injected failure leaves the old block valid.
  if (ShouldFail(Fault::Memory)) return nullptr;
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

namespace {
std::atomic<uint64_t> g_freedBlocks{0};
}  // namespace

void Free(void* block) {
  if (block) g_freedBlocks.fetch_add(1, std::memory_order_relaxed);
  std::free(block);
}

uint64_t FreedBlockCount() { return g_freedBlocks.load(std::memory_order_relaxed); }

}  // namespace holmvik::platform
