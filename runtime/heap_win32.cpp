#include "runtime/heap.hpp"

#include <windows.h>

namespace epsxmp::runtime {

void* HeapAllocate(std::size_t bytes) noexcept { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void HeapRelease(void* block) noexcept {
  if (block != nullptr) {
    HeapFree(GetProcessHeap(), 0, block);
  }
}

}  // namespace epsxmp::runtime
