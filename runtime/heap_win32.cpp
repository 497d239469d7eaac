/*
 * Backs HeapAllocate and HeapRelease with the process heap; a zero-byte request goes through
 * unchanged, since HeapAlloc answers it with a real block.
 */
#include "runtime/heap.hpp"

#include <windows.h>

namespace epsxmp::runtime {

void* HeapAllocate(std::size_t bytes) noexcept {
#if defined(EPSXMP_HEAP_SEAM)
  if (seam::RefusesAllocation()) {
    return nullptr;
  }
#endif
  void* block = HeapAlloc(GetProcessHeap(), 0, bytes);
#if defined(EPSXMP_HEAP_SEAM)
  if (block == nullptr) {
    // A planned refusal has already returned above, so none is counted twice.
    seam::CountPlatformRefusal();
  }
#endif
  return block;
}

void HeapRelease(void* block) noexcept {
  if (block != nullptr) {
#if defined(EPSXMP_HEAP_SEAM)
    seam::CountRelease();
#endif
    HeapFree(GetProcessHeap(), 0, block);
  }
}

}  // namespace epsxmp::runtime
