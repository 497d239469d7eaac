// The files a run scans, in the order of the output: each operand, and with -r the regular
// files below a directory operand in name order, listed as the scan takes them, so that a
// run over any number of files holds only the files in flight.
#pragma once

#include "files_from.hpp"
#include "options.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace epsxmp::cli {

// A folder held open while the files listed in it are scanned, so that each file is opened by
// its name there, without a walk of its whole path; closed with the last record that holds it.
// A few are held at once over the whole run, fewer where the process may open few files, so
// that the files being scanned always have descriptors to spare (JobSource::HoldFoldersFor).
// None is held on Windows.
class FolderDescriptor {
 public:
  FolderDescriptor() = default;
  ~FolderDescriptor();
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;
  FolderDescriptor(FolderDescriptor&& other) noexcept;
  FolderDescriptor& operator=(FolderDescriptor&& other) noexcept;

  // A descriptor of its own for the folder open as `listing`, or none when `most` are held.
  static FolderDescriptor HoldCopyOf(int listing, int most) noexcept;
  // The open folder, or -1: its files are opened by their paths.
  [[nodiscard]] int get() const noexcept { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// A folder that the walk found files in, as their jobs name it.
struct WalkFolder {
  std::filesystem::path directory{};
  std::filesystem::path relative{};  // below the operand
  std::string name{};                // as the output shows it: operand/relative
  std::string operandName{};
  FolderDescriptor opened{};  // set as it is listed, before any job holds it
};

// One file to scan, in the order of the output.
struct Job {
  std::filesystem::path path{};
  std::string name{};          // the operand, or operand/relative path; shown escaped (shown_text.hpp)
  std::size_t operand = 0;     // the operand it came from, counting the names of the lists after them
  std::string operandName{};   // found under a directory: the operand as given, for "no EPS files found"
  bool fromDirectory = false;  // found under a directory: skipped when it is not EPS
  bool lastOfOperand = true;
  std::string problem{};  // set when the operand cannot be scanned at all
  // With --extract: packet N goes to DIR/extractBase.N.xmp. The base is the file's name, or
  // with -r its path below the operand; when an earlier file (in input order) has the same
  // base, extractTakenBy names it and this file's packets are not extracted.
  std::filesystem::path extractBase{};
  std::string extractTakenBy{};
  bool standardInput = false;  // the operand "-"
  bool listedRegular = false;  // seen as a regular file as it was listed: opened without a second look
  // Set on the inputs that are one stream (standard input, a pipe, a FIFO, a device): read at
  // once, two jobs of one stream would each take part of the other's bytes, so the jobs with
  // the same number are read one at a time, in their order (streamRank: how many come before).
  std::optional<std::size_t> sharedStream{};
  std::size_t streamRank = 0;
  // A file the walk found: its folder and its name there, from which CompleteJob makes its
  // path and name. The one thread that lists files for all the workers gives only these (and
  // with --extract the extractBase); the worker that takes the file makes the rest, and opens
  // it by its name in the folder where the folder is held open.
  std::shared_ptr<const WalkFolder> folder{};
  std::filesystem::path::string_type leaf{};
};

// Makes the path and name of a job the walk gave, once; any other job is left as it is.
void CompleteJob(Job& job);
// The operand a job came from as given, for "no EPS files found".
const std::string& OperandNameOf(const Job& job);

// The path named by UTF-8 text, and the path as UTF-8 text, for messages and JSON, with the
// platform's own separators (on Windows every "/" shows as "\").
std::filesystem::path PathOf(const std::string& utf8);
std::string DisplayPath(const std::filesystem::path& path);
std::string DisplayPath(const std::u8string& text);
std::string NativeSeparators(std::string path);

// Every file named by the operands, then by the --files-from lists, one job at a time in the
// order of the output. An operand that cannot be scanned still gets a job, with its problem,
// so that its message comes in its turn; an empty directory gets one without a path. It holds
// the folders of the walk under way (one folder's entries, and the subfolders still to come of
// the folders above it) and, with --extract, the names of the extracted series so far.
class JobSource {
 public:
  // lists: the --files-from lists, opened, in order. standardInputClosed: the operand "-"
  // names no input.
  JobSource(const Options& options, std::vector<std::unique_ptr<NameListReader>> lists,
            bool standardInputClosed);
  ~JobSource();
  JobSource(const JobSource&) = delete;
  JobSource& operator=(const JobSource&) = delete;
  JobSource(JobSource&&) = delete;
  JobSource& operator=(JobSource&&) = delete;

  // Lets the walk hold its folders open for a run of that many workers, as far as the
  // descriptors the process may open leave room beside their files; none is held until then.
  void HoldFoldersFor(unsigned workers);
  // The next job; empty at the end, or where a list failed (listError()).
  std::optional<Job> Next();
  // "--files-from LIST: reason" once a list could not be read to its end, else empty.
  [[nodiscard]] const std::string& listError() const noexcept { return listError_; }
  // Whether the jobs are the operands alone, one each, known from the start.
  [[nodiscard]] bool operandsOnly() const noexcept { return operandsOnly_; }

 private:
  struct Folder;
  std::optional<Job> NextListed();
  std::optional<Job> JobOf(const std::string& given, std::size_t operand);
  bool StartWalk(const std::filesystem::path& path, const std::string& name, std::size_t operand);
  std::optional<Job> NextOfWalk();
  void Settle(Job& job);

  const Options& options_;
  std::vector<std::unique_ptr<NameListReader>> lists_;
  std::size_t list_ = 0;
  bool standardInputClosed_;
  bool listIsStandardInput_;
  bool operandsOnly_;
  std::size_t operand_ = 0;                           // the next operand
  std::vector<Folder> walk_;                          // the folders open in the walk, the innermost last
  std::optional<Job> walkAhead_;                      // the walk's next job, listed to know which is its last
  bool walkGave_ = false;                             // the walk under way has given a job
  int mostHeldFolders_ = 0;                           // folders the walk may hold open at once
  Job walkRoot_;                                      // the job of an empty directory operand
  std::map<std::string, std::string> extractOwners_;  // with --extract: series name -> its file
  std::map<std::string, std::pair<std::size_t, std::size_t>> streams_;  // identity -> number, jobs
  std::string listError_;
  std::optional<std::string> streamOfListed_;  // the stream JobOf found the job it listed to be
};

}  // namespace epsxmp::cli
