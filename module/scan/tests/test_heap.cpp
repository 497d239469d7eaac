// The log of the scan's direct tests, kept over the module's heap seam (runtime/heap_seam.cpp),
// which the direct test library links in place of the shipped heap: the seam counts and refuses,
// this file numbers the blocks and writes down what happened to them.
#include "module/scan/tests/test_heap.hpp"

#include "module/runtime/heap.hpp"
#include "module/runtime/heap_control.h"

#include <map>
#include <mutex>

namespace epsxmp::testing::heap {

namespace {

std::mutex lock;
std::vector<std::string> log;
std::map<void*, int> numbers;  // live block -> its number
int nextNumber = 1;

void Observe(void* block, std::size_t bytes, bool released) {
  const std::lock_guard<std::mutex> hold(lock);
  if (released) {
    auto found = numbers.find(block);
    log.push_back(found != numbers.end() ? "free(#" + std::to_string(found->second) + ")" : "free(unknown)");
    if (found != numbers.end()) {
      numbers.erase(found);
    }
  } else if (block == nullptr) {
    log.push_back("alloc(" + std::to_string(bytes) + ")=null");
  } else {
    const int number = nextNumber++;
    numbers[block] = number;
    log.push_back("alloc(" + std::to_string(bytes) + ")=#" + std::to_string(number));
  }
}

}  // namespace

void Reset() {
  runtime::ObserveHeap(&Observe);
  EpsxmpHeapControl(kEpsxmpHeapAcceptAll, 0, nullptr);
  const std::lock_guard<std::mutex> hold(lock);
  log.clear();
  nextNumber = 1;
}

void RefuseAllocation(int n) {
  EpsxmpHeapControl(kEpsxmpHeapRefuseNth, static_cast<std::uint64_t>(n), nullptr);
}

void RefuseAbove(std::size_t bytes) { EpsxmpHeapControl(kEpsxmpHeapRefuseAbove, bytes, nullptr); }

int LiveBlocks() {
  EpsxmpHeapCounts counts{};
  EpsxmpHeapControl(kEpsxmpHeapQuery, 0, &counts);
  return static_cast<int>(EpsxmpLiveBlocks(counts));
}

std::vector<std::string> Log() {
  const std::lock_guard<std::mutex> hold(lock);
  return log;
}

}  // namespace epsxmp::testing::heap
