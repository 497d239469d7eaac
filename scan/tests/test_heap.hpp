// The heap of the scan compiled for direct tests: it counts the blocks it hands out, logs every
// allocation and release, and refuses allocations on request, so that every out-of-memory path
// of the reader can be walked and leaks show on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace epsxmp::testing::heap {

// Forgets the log, the counters and every refusal.
void Reset();
// The n-th allocation from now (1 = the next) returns null.
void RefuseAllocation(int n);
// Allocations of more than bytes return null without asking the system.
void RefuseAbove(std::size_t bytes);
// Blocks handed out and not yet released.
int LiveBlocks();
// "alloc(56)=#1", "alloc(2048)=null", "free(#2)": blocks are numbered in the order given out.
std::vector<std::string> Log();

}  // namespace epsxmp::testing::heap
