/*
 * Serves blocks from the process heap; with flags 0 a refused HeapAlloc returns null, not an
 * exception.
 */
#include "module/runtime/heap.hpp"

#include <windows.h>

namespace epsxmp::runtime {

void* PlatformAllocate(std::size_t bytes) noexcept { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void PlatformRelease(void* block) noexcept {
  if (block != nullptr) {
    HeapFree(GetProcessHeap(), 0, block);
  }
}

}  // namespace epsxmp::runtime
