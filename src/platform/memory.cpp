#include "platform/memory.h"

#include <cstdlib>

namespace holmvik::platform {

void* Allocate(std::size_t bytes) {
  if (ShouldFail(Fault::Memory)) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* AllocateZeroed(std::size_t bytes) {
  if (ShouldFail(Fault::Memory)) return nullptr;
  return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void* Reallocate(void* block, std::size_t bytes) {
  if (ShouldFail(Fault::Memory)) return nullptr;
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void Free(void* block) { std::free(block); }

}  // namespace holmvik::platform
