// Scans one file with one module instance and writes what it found: per packet its offset,
// length and text (or its properties), as text or as JSON Lines, and extracted files.
#pragma once

#include "console.hpp"
#include "options.hpp"

#include "refhost/hostlib/instance.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace epsxmp::cli {

// One file to scan, in the order of the output.
struct Job {
  std::filesystem::path path;
  std::string name;            // as shown: the operand, or operand/relative path
  std::size_t operand = 0;     // the command-line operand it came from
  bool fromDirectory = false;  // found under a directory: skipped when it is not EPS
  bool lastOfOperand = true;
  std::string problem;  // set when the operand cannot be scanned at all
};

enum class FileStatus { kScanned, kFailed, kSkipped };

// The path as UTF-8 text, for messages and JSON.
std::string DisplayPath(const std::filesystem::path& path);

FileStatus ScanFile(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                    std::atomic<std::uint64_t>* bytesRead);

}  // namespace epsxmp::cli
