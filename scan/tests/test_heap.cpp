/*
 * Replaces the runtime's heap functions with versions over malloc and free that record each
 * allocation and each non-null release. HeapAllocate and HeapRelease update the shared state that
 * the control functions set and read, with one mutex guarding it all. A test sets a refusal, runs
 * code that allocates, then reads the log or the live count.
 */
#include "scan/tests/test_heap.hpp"

#include "runtime/heap.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

namespace epsxmp::testing::heap {

namespace {

std::mutex lock;
std::vector<std::string> log;
std::map<void*, int> live;  // block -> its number
int nextNumber = 1;
int allocations = 0;
int refuseAt = 0;
std::size_t refuseAbove = 0;

}  // namespace

// Blocks still held stay in the live map with their old numbers, so LiveBlocks keeps counting
// them.
void Reset() {
  const std::lock_guard<std::mutex> hold(lock);
  log.clear();
  nextNumber = 1;
  allocations = 0;
  refuseAt = 0;
  refuseAbove = 0;
}

void RefuseAllocation(int n) {
  const std::lock_guard<std::mutex> hold(lock);
  // Stored as an absolute count: after 3 allocations, n = 1 gives 4, so only the fourth is
  // refused.
  refuseAt = allocations + n;
}

void RefuseAbove(std::size_t bytes) {
  const std::lock_guard<std::mutex> hold(lock);
  refuseAbove = bytes;
}

int LiveBlocks() {
  const std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(live.size());
}

std::vector<std::string> Log() {
  const std::lock_guard<std::mutex> hold(lock);
  return log;
}

}  // namespace epsxmp::testing::heap

namespace epsxmp::runtime {

namespace state = epsxmp::testing::heap;

void* HeapAllocate(std::size_t bytes) noexcept {
  const std::lock_guard<std::mutex> hold(state::lock);
  ++state::allocations;
  void* block = nullptr;
  if (state::allocations != state::refuseAt && (state::refuseAbove == 0 || bytes <= state::refuseAbove)) {
    // malloc(0) may return null, which would be logged as a refusal.
    block = std::malloc(bytes == 0 ? 1 : bytes);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  if (block == nullptr) {
    state::log.push_back("alloc(" + std::to_string(bytes) + ")=null");
    return nullptr;
  }
  const int number = state::nextNumber++;
  state::live[block] = number;
  state::log.push_back("alloc(" + std::to_string(bytes) + ")=#" + std::to_string(number));
  return block;
}

void HeapRelease(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  const std::lock_guard<std::mutex> hold(state::lock);
  auto found = state::live.find(block);
  // An unknown pointer is logged but not passed to free.
  state::log.push_back(found != state::live.end() ? "free(#" + std::to_string(found->second) + ")"
                                                  : "free(unknown)");
  if (found != state::live.end()) {
    state::live.erase(found);
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
  }
}

}  // namespace epsxmp::runtime
