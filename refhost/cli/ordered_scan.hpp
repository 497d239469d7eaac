// Runs the jobs of a run, one after another or on -j workers, and writes each file's output
// in the order of the jobs.
#pragma once

#include "console.hpp"
#include "file_list.hpp"
#include "options.hpp"

#include "refhost/hostlib/module.hpp"

#include <vector>

namespace epsxmp::cli {

// Scans every job and writes its output through the console in job order, then the summary
// when it is asked for. True when every file was scanned; false when any failed or a directory
// operand held no EPS file.
bool ScanInOrder(const Options& options, const refhost::Module& module, Console& console,
                 const std::vector<Job>& jobs);

}  // namespace epsxmp::cli
