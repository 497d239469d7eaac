// Runs the jobs of a run, one after another or on -j workers, and writes each file's output
// in the order of the jobs.
#pragma once

#include "console.hpp"
#include "file_list.hpp"
#include "options.hpp"

#include "refhost/hostlib/module.hpp"

#include <vector>

namespace epsxmp::cli {

// What a run found, for its exit status.
struct RunResult {
  bool allScanned = true;  // false when any file failed or a directory operand held no EPS file
  // Whether -l, -L or -q selected a file: one with a packet (-l, -q; also one that failed after
  // it), or one scanned whole without any (-L).
  bool selected = false;
  bool ended = false;  // a write failed (standard output or an extracted file): the run stopped there
};

// Scans every job and writes its output through the console in job order, then the summary
// when it is asked for.
RunResult ScanInOrder(const Options& options, const refhost::Module& module, Console& console,
                      const std::vector<Job>& jobs);

}  // namespace epsxmp::cli
