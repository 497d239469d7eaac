// The process heap, the module's one source of memory. On Windows it is the real process heap
// (HeapAlloc with no flags, so memory is not cleared); on Linux the C library's malloc and free
// stand in for it.
//
// Test builds of the module (the target epsxmp_faulty, compiled with EPSXMP_HEAP_SEAM) put a
// seam in front of the platform heap: it counts every block given and returned and refuses
// allocations on request, through the one extra export EpsxmpHeapControl below. The shipped
// module has no seam and exports only its 21 entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace epsxmp::runtime {

// A block of at least bytes bytes, not cleared, or null when the heap refuses.
void* HeapAllocate(std::size_t bytes) noexcept;

// Returns a block from HeapAllocate. Null is ignored.
void HeapRelease(void* block) noexcept;

#if defined(EPSXMP_HEAP_SEAM)
namespace seam {
// Counts an allocation; true when the plan refuses it (the platform is then not asked).
bool RefusesAllocation() noexcept;
// The platform itself answered null: counted as a refusal.
void CountPlatformRefusal() noexcept;
// Counts a block returned.
void CountRelease() noexcept;
}  // namespace seam
#endif

}  // namespace epsxmp::runtime

// The control of the seam, exported by test builds only. The counters are process-wide and
// safe to update from many threads; a plan applies to whichever allocation comes n-th.
extern "C" {

struct EpsxmpHeapCounts {
  std::uint64_t allocations;  // HeapAllocate calls, refused ones included
  std::uint64_t refusals;     // of those, the ones answered with null
  std::uint64_t releases;     // HeapRelease calls with a block
};

enum EpsxmpHeapCommand : std::int32_t {
  kEpsxmpHeapQuery = 0,       // change nothing
  kEpsxmpHeapRefuseNth = 1,   // refuse the n-th allocation from now (1 = the next), only that one
  kEpsxmpHeapRefuseFrom = 2,  // refuse the n-th allocation from now and every one after it
  kEpsxmpHeapAcceptAll = 3,   // refuse nothing (n is ignored)
};

// Applies command, then stores the counters in *counts unless counts is null. A plan replaces
// the previous one; n = 0 with a refusing command accepts everything.
void EpsxmpHeapControl(std::int32_t command, std::uint64_t n, EpsxmpHeapCounts* counts) noexcept;

}  // extern "C"

namespace epsxmp::runtime {

// Blocks given and not yet returned when the counters were read.
inline std::int64_t LiveBlocks(const EpsxmpHeapCounts& counts) noexcept {
  return static_cast<std::int64_t>(counts.allocations - counts.refusals - counts.releases);
}

}  // namespace epsxmp::runtime
