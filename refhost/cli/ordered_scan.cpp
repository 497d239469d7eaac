#include "ordered_scan.hpp"

#include "held_output.hpp"
#include "report.hpp"
#include "report_file.hpp"

#include "refhost/hostlib/instance.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace epsxmp::cli {

namespace {

// What the module's read buffers may take over all workers (each holds up to --buffer-kib of a
// file): more workers than this allows are not started.
constexpr std::uint64_t kReadBufferBudgetBytes = std::uint64_t{4} << 30;
// Files a worker may run ahead of the output.
constexpr std::size_t kLeadPerWorker = 4;

constexpr FileResult kFailed{FileStatus::kFailed, 0};

// Runs one job on the instance, catching what a job may throw.
FileResult RunJob(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                  Console& console, TagUse* tagUse) {
  if (!job.problem.empty()) {
    ReportFailure(options, output, job.name, job.problem);
    return kFailed;
  }
  if (job.path.empty() && !job.standardInput) {
    return FileResult{};
  }
  std::error_code unknown;
  const std::uintmax_t size = std::filesystem::file_size(job.path, unknown);
  const Console::Ticket ticket = console.Track(job.name, unknown ? 0 : size);
  try {
    return ReportFile(job, instance, options, output, &ticket.bytesRead(), tagUse);
  } catch (const std::exception& failure) {
    ReportFailure(options, output, job.name, failure.what());
    return kFailed;
  }
}

std::string Counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

class Run {
 public:
  Run(const Options& options, const refhost::Module& module, Console& console, const std::vector<Job>& jobs)
      : options_(options), module_(module), console_(console), jobs_(jobs) {
    // Only the listings of properties select with --tag: -l, -L and -q list files.
    if (!options.tags.empty() && options.listing == Listing::kPackets) {
      tagUse_.emplace(options.tags);
    }
  }

  RunResult Execute() {
    if (options_.progress != ProgressWhen::kNever) {
      std::uint64_t totalBytes = 0;
      for (const Job& job : jobs_) {
        std::error_code unknown;
        const std::uintmax_t size = std::filesystem::file_size(job.path, unknown);
        totalBytes += unknown ? 0 : size;
      }
      console_.StartProgress(jobs_.size(), totalBytes, options_.progress == ProgressWhen::kAlways);
    }
    console_.Out(RunHeading(options_));
    const unsigned workers = Workers();
    if (workers <= 1) {
      // One instance, and each file's text straight to the console.
      refhost::Instance instance(module_);
      for (const Job& job : jobs_) {
        // Each file's output is out before the next file is read.
        if (!Account(job, RunJob(job, instance, options_, console_, console_, TagUses())) ||
            !console_.Flush()) {
          break;
        }
      }
    } else {
      RunParallel(workers);
    }
    console_.StopProgress();
    if (tagUse_ && !console_.failed()) {
      console_.Err(tagUse_->Warnings());
    }
    // On request, or for a run of several files watched on a terminal.
    if (options_.summary ||
        (files_ > 1 && console_.stderrIsTerminal() && options_.listing != Listing::kQuiet)) {
      console_.Err("epsxmp: " + Counted(files_, "file", "files") + ", " +
                   Counted(packets_, "packet", "packets") + ", " +
                   Counted(filesWithXmp_, "file with XMP", "files with XMP") + ", " +
                   Counted(errors_, "error", "errors") + "\n");
    }
    return RunResult{
        .allScanned = errors_ == 0, .selected = selected_ > 0, .ended = ended_ || console_.failed()};
  }

 private:
  TagUse* TagUses() { return tagUse_ ? &*tagUse_ : nullptr; }

  // The workers the options ask for, no more than files, nor than the read buffers allow.
  [[nodiscard]] unsigned Workers() const {
    const std::uint64_t bufferBytes = std::uint64_t{options_.bufferKib.value_or(2)} * 1024;
    const auto affordable =
        static_cast<unsigned>(std::max<std::uint64_t>(1, kReadBufferBudgetBytes / bufferBytes));
    return static_cast<unsigned>(std::min<std::size_t>({options_.jobs, jobs_.size(), affordable}));
  }

  // Takes files in order while the ring has room for their output, scans each with its own
  // instance.
  void Work(refhost::Instance& instance, HeldOutputRing& ring) {
    while (const std::optional<std::size_t> index = ring.Take()) {
      const std::optional<std::size_t> stream = jobs_[*index].sharedStream;
      if (stream) {
        // The job before it on the same stream was taken before it, and ends without this one.
        std::unique_lock hold(streamLock_);
        streamTurn_.wait(hold, [&] { return streamReadsDone_[*stream] == streamRank_[*index]; });
      }
      HeldOutputRing::FileOutput output = ring.OutputOf(*index);
      const FileResult result = RunJob(jobs_[*index], instance, options_, output, console_, TagUses());
      if (stream) {
        {
          const std::lock_guard hold(streamLock_);
          ++streamReadsDone_[*stream];
        }
        streamTurn_.notify_all();
      }
      // A fatal failure starts no new file; the files before this one are still written.
      ring.Done(*index, result, result.status == FileStatus::kFatal);
    }
  }

  // The calling thread is one of the workers; the others are started here. A worker that
  // cannot be started (no thread or no module instance) is done without: the run goes on
  // with fewer, and says so.
  void RunParallel(unsigned workers) {
    streamRank_.assign(jobs_.size(), 0);
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (const std::optional<std::size_t> stream = jobs_[i].sharedStream) {
        if (*stream >= streamReadsDone_.size()) {
          streamReadsDone_.resize(*stream + 1);
        }
        streamRank_[i] = streamReadsDone_[*stream]++;
      }
    }
    std::fill(streamReadsDone_.begin(), streamReadsDone_.end(), 0);
    HeldOutputRing ring(
        console_, jobs_.size(), kLeadPerWorker * workers,
        [this](std::size_t file, const FileResult& result) { return Account(jobs_[file], result); });
    refhost::Instance instance(module_);
    std::vector<std::thread> threads;
    std::string notStarted;
    for (unsigned i = 1; i < workers; ++i) {
      try {
        threads.emplace_back([this, &ring] {
          std::unique_ptr<refhost::Instance> own;
          try {
            own = std::make_unique<refhost::Instance>(module_);
          } catch (const std::exception&) {
            return;
          }
          Work(*own, ring);
        });
      } catch (const std::system_error& failure) {
        notStarted = failure.what();
        break;
      }
    }
    if (!notStarted.empty() && options_.listing != Listing::kQuiet) {
      console_.Err("epsxmp: warning: " + std::to_string(threads.size() + 1) + " of " +
                   std::to_string(workers) + " workers started (" + notStarted + ")\n");
    }
    Work(instance, ring);
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Whatever the workers left unwritten when they ended (the run stopped).
    ring.Finish();
  }

  // Counts the file for the exit status and the summary, and names a directory operand in
  // which no EPS file was found. False when the run ends here.
  bool Account(const Job& job, const FileResult& result) {
    const FileStatus status = result.status;
    if (status != FileStatus::kSkipped) {
      ++files_;
      packets_ += result.packets;
      filesWithXmp_ += result.packets > 0 ? 1 : 0;
      errors_ += status == FileStatus::kFailed || status == FileStatus::kFatal ? 1 : 0;
      // As the name listing chooses: -L lists a file only when it was scanned whole.
      selected_ += options_.listing == Listing::kFilesWithoutXmp
                       ? (status == FileStatus::kScanned && result.packets == 0 ? 1 : 0)
                       : (result.packets > 0 ? 1 : 0);
    }
    if (job.operand != operand_) {
      operand_ = job.operand;
      operandHadEps_ = false;
    }
    if (status != FileStatus::kSkipped || !job.problem.empty()) {
      operandHadEps_ = true;
    }
    if (job.fromDirectory && job.lastOfOperand && !operandHadEps_) {
      ReportFailure(options_, console_, NativeSeparators(options_.files[job.operand]), "no EPS files found");
      ++files_;
      ++errors_;
    }
    ended_ = ended_ || status == FileStatus::kFatal;
    return !console_.failed() && status != FileStatus::kFatal;
  }

  const Options& options_;
  const refhost::Module& module_;
  Console& console_;
  const std::vector<Job>& jobs_;
  std::optional<TagUse> tagUse_;  // with --tag: what the patterns selected over the run
  // The jobs that read one stream (Job::sharedStream) go in turn: job i when its stream's
  // reads done reach its rank among them.
  std::mutex streamLock_;
  std::condition_variable streamTurn_;
  std::vector<std::size_t> streamRank_;
  std::vector<std::size_t> streamReadsDone_;

  // Written by one thread at a time (the serial run, or the writing thread).
  std::size_t files_ = 0;
  std::uint64_t packets_ = 0;
  std::size_t filesWithXmp_ = 0;
  std::size_t errors_ = 0;
  std::size_t selected_ = 0;
  bool ended_ = false;
  std::size_t operand_ = SIZE_MAX;
  bool operandHadEps_ = false;
};

}  // namespace

RunResult ScanInOrder(const Options& options, const refhost::Module& module, Console& console,
                      const std::vector<Job>& jobs) {
  return Run(options, module, console, jobs).Execute();
}

}  // namespace epsxmp::cli
