// The heap of the module's test build: counts blocks and refuses allocations as the plan set
// through EpsxmpHeapControl says, in front of the platform's heap. Process-wide and lock-free,
// so instances on many threads can share it.
#include "module/runtime/export.hpp"
#include "module/runtime/heap.hpp"
#include "module/runtime/heap_control.h"

#include <atomic>
#include <cstdint>

namespace epsxmp::runtime {

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> refusals{0};
std::atomic<std::uint64_t> releases{0};
// The allocation number (counted from 1 since the process started) that is refused; 0: none.
std::atomic<std::uint64_t> refusedAllocation{0};
std::atomic<bool> refuseLaterToo{false};
std::atomic<std::uint64_t> refuseAbove{0};  // bytes; 0: no limit
std::atomic<HeapObserver> observer{nullptr};

// Counts an allocation; true when the plan refuses it (the platform is then not asked).
bool RefusesAllocation(std::size_t bytes) noexcept {
  const std::uint64_t number = ++allocations;
  const std::uint64_t refused = refusedAllocation.load();
  const std::uint64_t limit = refuseAbove.load();
  return (refused != 0 && (number == refused || (number > refused && refuseLaterToo.load()))) ||
         (limit != 0 && bytes > limit);
}

}  // namespace

void* HeapAllocate(std::size_t bytes) noexcept {
  void* block = RefusesAllocation(bytes) ? nullptr : PlatformAllocate(bytes);
  if (block == nullptr) {
    ++refusals;  // the plan's refusal or the platform's own
  }
  if (const HeapObserver told = observer.load(); told != nullptr) {
    told(block, bytes, false);
  }
  return block;
}

void HeapRelease(void* block) noexcept {
  if (block != nullptr) {
    ++releases;
    if (const HeapObserver told = observer.load(); told != nullptr) {
      told(block, 0, true);
    }
  }
  PlatformRelease(block);
}

void ObserveHeap(HeapObserver next) noexcept { observer = next; }

}  // namespace epsxmp::runtime

extern "C" EPSXMP_EXPORT void EpsxmpHeapControl(std::int32_t command, std::uint64_t n,
                                                EpsxmpHeapCounts* counts) noexcept {
  namespace seam = epsxmp::runtime;  // the counters above
  switch (command) {
    case kEpsxmpHeapRefuseNth:
    case kEpsxmpHeapRefuseFrom:
      seam::refuseLaterToo = command == kEpsxmpHeapRefuseFrom;
      seam::refusedAllocation = n == 0 ? 0 : seam::allocations.load() + n;
      break;
    case kEpsxmpHeapAcceptAll:
      seam::refusedAllocation = 0;
      seam::refuseAbove = 0;
      break;
    case kEpsxmpHeapRefuseAbove:
      seam::refuseAbove = n;
      break;
    default:
      break;
  }
  if (counts != nullptr) {
    counts->allocations = seam::allocations.load();
    counts->refusals = seam::refusals.load();
    counts->releases = seam::releases.load();
  }
}
