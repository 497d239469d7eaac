// The process heap, the module's one source of memory. On Windows it is the real process heap
// (HeapAlloc with no flags, so memory is not cleared); on Linux the C library's malloc and free
// stand in for it.
//
// HeapAllocate and HeapRelease are defined once per build of the module: the shipped module
// (heap.cpp) passes straight to the platform; its test build epsxmp_faulty (heap_seam.cpp)
// counts every block and refuses allocations on request, through the one extra export
// EpsxmpHeapControl (runtime/heap_control.h). The shipped module exports only its 21 entries.
#pragma once

#include <cstddef>

namespace epsxmp::runtime {

// A block of at least bytes bytes, not cleared, or null when the heap refuses.
void* HeapAllocate(std::size_t bytes) noexcept;

// Returns a block from HeapAllocate. Null is ignored.
void HeapRelease(void* block) noexcept;

// The platform's heap itself (heap_posix.cpp, heap_win32.cpp), behind the two above.
void* PlatformAllocate(std::size_t bytes) noexcept;
void PlatformRelease(void* block) noexcept;

// The seam only (heap_seam.cpp), for tests linked with it directly: next, when set, is told
// of every allocation after it (block null when refused) and of every release of a block before
// it. It must be safe to call from any thread. Null stops the calls.
using HeapObserver = void (*)(void* block, std::size_t bytes, bool released);
void ObserveHeap(HeapObserver next) noexcept;

}  // namespace epsxmp::runtime
