// Runs the jobs of a run, one after another or on -j workers, and writes each file's output
// in the order of the jobs.
#pragma once

#include "console.hpp"
#include "file_list.hpp"
#include "options.hpp"

#include "refhost/hostlib/module.hpp"

namespace epsxmp::cli {

// What a run found, for its exit status.
struct RunResult {
  bool allScanned = true;  // false when any file failed or a directory operand held no EPS file
  // Whether -l, -L or -q selected a file: one with a packet (-l, -q; also one that failed after
  // it), or one scanned whole without any (-L).
  bool selected = false;
  bool ended = false;       // a write failed (standard output or an extracted file): the run stopped there
  bool listFailed = false;  // a --files-from list could not be read to its end (said after its files)
};

// Scans every job of the source, as it lists them, and writes its output through the console
// in job order, then what stopped a list, and the summary when it is asked for.
RunResult ScanInOrder(const Options& options, const refhost::Module& module, Console& console,
                      JobSource& source);

}  // namespace epsxmp::cli
