// The process heap, the module's one source of memory. On Windows it is the real process heap
// (HeapAlloc with no flags, so memory is not cleared); on Linux the C library's malloc and free
// stand in for it.
#pragma once

#include <cstddef>

namespace epsxmp::runtime {

// A block of at least bytes bytes, not cleared, or null when the heap refuses.
void* HeapAllocate(std::size_t bytes) noexcept;

// Returns a block from HeapAllocate. Null is ignored.
void HeapRelease(void* block) noexcept;

}  // namespace epsxmp::runtime
