// Reports one file with one module instance: opens it, takes it through the module with the
// host library's driver (refhost/hostlib/file_driver.hpp), extracts each packet when asked, and
// hands what is found to the report the options choose.
#pragma once

#include "console.hpp"
#include "file_list.hpp"
#include "options.hpp"
#include "tag_use.hpp"

#include "refhost/hostlib/instance.hpp"

#include <atomic>
#include <cstdint>

namespace epsxmp::cli {

enum class FileStatus {
  kScanned,
  kFailed,   // an error of this file; the others are still scanned
  kSkipped,  // not EPS, found under a directory
  kFatal,    // a failure that ends the run, such as a failed write of an extracted file
};

struct FileResult {
  FileStatus status = FileStatus::kSkipped;
  std::uint32_t packets = 0;  // reported, also of a file that failed later
};

// Writes the file's report and its messages to output. Every byte read is added to *bytesRead.
// A scan cut at 4 GiB is a failure: part of the file was never scanned. tagUse, when not null,
// notes what the file's properties are, for the run's warnings about --tag.
FileResult ReportFile(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                      std::atomic<std::uint64_t>* bytesRead, TagUse* tagUse = nullptr);

}  // namespace epsxmp::cli
