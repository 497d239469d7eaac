// The heap of the scan compiled for direct tests: the module's heap seam, which counts the
// blocks it hands out and refuses allocations on request, with a log of every allocation and
// release, so that every out-of-memory path of the reader can be walked and leaks show on every
// platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace epsxmp::testing::heap {

// Forgets the log and every refusal; blocks are numbered from 1 again.
void Reset();
// The n-th allocation from now (1 = the next) returns null.
void RefuseAllocation(int n);
// Allocations of more than bytes return null without asking the system.
void RefuseAbove(std::size_t bytes);
// Blocks handed out and not yet released, since the process started.
int LiveBlocks();
// "alloc(56)=#1", "alloc(2048)=null", "free(#2)": blocks are numbered in the order given out.
std::vector<std::string> Log();

}  // namespace epsxmp::testing::heap
