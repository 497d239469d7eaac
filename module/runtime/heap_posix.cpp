#include "module/runtime/heap.hpp"

#include <cstdlib>

namespace epsxmp::runtime {

void* PlatformAllocate(std::size_t bytes) noexcept {
  // malloc(0) may return null; the heap's answer for an empty block is a real block.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void PlatformRelease(void* block) noexcept { std::free(block); }

}  // namespace epsxmp::runtime
