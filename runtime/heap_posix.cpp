#include "runtime/heap.hpp"

#include <cstdlib>

namespace epsxmp::runtime {

void* HeapAllocate(std::size_t bytes) noexcept {
#if defined(EPSXMP_HEAP_SEAM)
  if (seam::RefusesAllocation()) {
    return nullptr;
  }
#endif
  // malloc(0) may return null; the heap's answer for an empty block is a real block.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);  // NOLINT(cppcoreguidelines-no-malloc)
#if defined(EPSXMP_HEAP_SEAM)
  if (block == nullptr) {
    seam::CountPlatformRefusal();
  }
#endif
  return block;
}

void HeapRelease(void* block) noexcept {
#if defined(EPSXMP_HEAP_SEAM)
  if (block != nullptr) {
    seam::CountRelease();
  }
#endif
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}

}  // namespace epsxmp::runtime
