// The heap seam of test builds (EPSXMP_HEAP_SEAM): counts blocks and refuses allocations as
// the plan set through EpsxmpHeapControl says. Process-wide and lock-free, so instances on many
// threads can share it.
#include "runtime/export.hpp"
#include "runtime/heap.hpp"

#include <atomic>

namespace epsxmp::runtime::seam {

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> refusals{0};
std::atomic<std::uint64_t> releases{0};
// The allocation number (counted from 1 since the process started) that is refused; 0: none.
std::atomic<std::uint64_t> refusedAllocation{0};
std::atomic<bool> refuseLaterToo{false};

}  // namespace

bool RefusesAllocation() noexcept {
  const std::uint64_t number = ++allocations;
  const std::uint64_t refused = refusedAllocation.load();
  if (refused != 0 && (number == refused || (number > refused && refuseLaterToo.load()))) {
    ++refusals;
    return true;
  }
  return false;
}

void CountPlatformRefusal() noexcept { ++refusals; }

void CountRelease() noexcept { ++releases; }

}  // namespace epsxmp::runtime::seam

extern "C" EPSXMP_EXPORT void EpsxmpHeapControl(std::int32_t command, std::uint64_t n,
                                                EpsxmpHeapCounts* counts) noexcept {
  namespace seam = epsxmp::runtime::seam;
  switch (command) {
    case kEpsxmpHeapRefuseNth:
    case kEpsxmpHeapRefuseFrom:
      seam::refuseLaterToo = command == kEpsxmpHeapRefuseFrom;
      seam::refusedAllocation = n == 0 ? 0 : seam::allocations.load() + n;
      break;
    case kEpsxmpHeapAcceptAll:
      seam::refusedAllocation = 0;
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
