// The files a run scans, in the order of the output: each operand, and with -r the regular
// files below a directory operand in name order.
#pragma once

#include "options.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace epsxmp::cli {

// One file to scan, in the order of the output.
struct Job {
  std::filesystem::path path;
  std::string name;            // the operand, or operand/relative path; shown escaped (shown_text.hpp)
  std::size_t operand = 0;     // the command-line operand it came from
  bool fromDirectory = false;  // found under a directory: skipped when it is not EPS
  bool lastOfOperand = true;
  std::string problem;  // set when the operand cannot be scanned at all
  // With --extract: packet N goes to DIR/extractBase.N.xmp. The base is the file's name, or
  // with -r its path below the operand; when an earlier file (in input order) has the same
  // base, extractTakenBy names it and this file's packets are not extracted.
  std::filesystem::path extractBase;
  std::string extractTakenBy;
  bool standardInput = false;  // the operand "-"
  // Set on the inputs that are one stream (standard input, a pipe, a FIFO, a device) named more
  // than once: read at once, each would take part of the other's bytes, so the jobs with the
  // same number are read one at a time, in their order.
  std::optional<std::size_t> sharedStream{};
};

// The path named by UTF-8 text, and the path as UTF-8 text, for messages and JSON, with the
// platform's own separators (on Windows every "/" shows as "\").
std::filesystem::path PathOf(const std::string& utf8);
std::string DisplayPath(const std::filesystem::path& path);
std::string DisplayPath(const std::u8string& text);
std::string NativeSeparators(std::string path);

// Every file named by the operands (and the --files-from lists, whose names follow them). An operand that
// cannot be scanned still gets a job, with its problem, so that its message comes in its turn; an empty
// directory gets one without a path.
std::vector<Job> ListJobs(const Options& options);

}  // namespace epsxmp::cli
