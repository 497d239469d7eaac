#include "ordered_scan.hpp"

#include "held_output.hpp"
#include "report.hpp"
#include "report_file.hpp"
#include "shown_text.hpp"

#include "refhost/hostlib/instance.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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
constexpr std::size_t kLeadPerWorker = 16;
// A worker takes at most this many files at once, those it scans in about this time: up to its
// whole lead, so that workers over many small files take turns at the list half as often.
constexpr std::uint64_t kMostBatch = 16;
constexpr std::uint64_t kBatchNanoseconds = 200000;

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
  try {
    if (!console.progressDrawn()) {
      return ReportFile(job, instance, options, output, nullptr, tagUse);
    }
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(job.path, unknown);
    const Console::Ticket ticket = console.Track(job.name, unknown ? 0 : size);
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
  Run(const Options& options, const refhost::Module& module, Console& console, JobSource& source)
      : options_(options), module_(module), console_(console), source_(source) {
    // Only the listings of properties select with --tag: -l, -L and -q list files.
    if (!options.tags.empty() && options.listing == Listing::kPackets) {
      tagUse_.emplace(options.tags);
    }
  }

  RunResult Execute() {
    if (options_.progress != ProgressWhen::kNever && console_.stderrIsTerminal()) {
      StartProgress();
    }
    console_.Out(RunHeading(options_));
    workers_ = Workers();
    source_.HoldFoldersFor(workers_);
    if (workers_ <= 1) {
      // One instance, and each file's text straight to the console.
      refhost::Instance instance(module_);
      Job job;
      while (List(&job)) {
        CompleteJob(job);
        // Each file's output is out before the next file is read.
        if (!Account(job, RunJob(job, instance, options_, console_, console_, TagUses()), console_) ||
            !console_.Flush()) {
          break;
        }
      }
    } else {
      RunParallel();
    }
    console_.StopProgress();
    if (!source_.listError().empty() && !console_.failed()) {
      console_.Err(MessageLine(source_.listError()));
    }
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
    return RunResult{.allScanned = errors_ == 0,
                     .selected = selected_ > 0,
                     .ended = ended_ || console_.failed(),
                     .listFailed = !source_.listError().empty()};
  }

 private:
  TagUse* TagUses() { return tagUse_ ? &*tagUse_ : nullptr; }

  // The operands alone are counted at the start; a walk or a list adds its files to the totals
  // as they are listed, which the line shows as still growing until the list ends.
  void StartProgress() {
    const bool atOnce = options_.progress == ProgressWhen::kAlways;
    if (!source_.operandsOnly()) {
      countListed_ = true;
      console_.StartProgress(0, 0, atOnce, /*totalsKnown=*/false);
      return;
    }
    std::uint64_t totalBytes = 0;
    for (const std::string& name : options_.files) {
      std::error_code unknown;
      const std::uintmax_t size = std::filesystem::file_size(PathOf(NativeSeparators(name)), unknown);
      totalBytes += unknown ? 0 : size;
    }
    console_.StartProgress(options_.files.size(), totalBytes, atOnce);
  }

  // The next job into *job; false at the end of the list.
  bool List(Job* job) {
    std::optional<Job> next = source_.Next();
    if (!next) {
      if (countListed_) {
        console_.ListingEnded();
      }
      return false;
    }
    if (countListed_) {
      CompleteJob(*next);
      std::error_code unknown;
      const std::uintmax_t size = std::filesystem::file_size(next->path, unknown);
      console_.Listed(unknown ? 0 : size);
    }
    *job = std::move(*next);
    return true;
  }

  // The workers the options ask for, no more than the operands when they are all the files,
  // nor than the read buffers allow.
  [[nodiscard]] unsigned Workers() const {
    const std::uint64_t bufferBytes = std::uint64_t{options_.bufferKib.value_or(2)} * 1024;
    const auto affordable =
        static_cast<unsigned>(std::max<std::uint64_t>(1, kReadBufferBudgetBytes / bufferBytes));
    std::size_t files = SIZE_MAX;
    if (source_.operandsOnly()) {
      files = options_.files.size();
    }
    return static_cast<unsigned>(std::min<std::size_t>({options_.jobs, files, affordable}));
  }

  // Takes files in order while the ring has room for their output, scans each with its own
  // instance. Each run of files taken while workers are still to be started starts one more,
  // so that a run has no more workers than files whatever the length of its list. A worker
  // takes as many files at once as it scans in about kBatchNanoseconds, going by the files it
  // has scanned, so that small files do not make the taking the bound and a large file is
  // still taken alone.
  void Work(refhost::Instance& instance, HeldOutputRing& ring) {
    const auto list = [&](std::size_t index) { return List(&inFlight_[index % inFlight_.size()]); };
    std::uint64_t nanosecondsPerFile = 0;  // unknown until a file is scanned: one at a time
    while (const std::optional<HeldOutputRing::Taken> taken = ring.Take(list, BatchFor(nanosecondsPerFile))) {
      StartWorker(ring);
      const auto start = std::chrono::steady_clock::now();
      std::size_t scanned = 0;
      for (std::size_t index = taken->first; index < taken->first + taken->count; ++index) {
        // A run that stops starts none of the files still taken.
        if (index > taken->first && ring.stopping()) {
          break;
        }
        ++scanned;
        if (!ScanTaken(index, instance, ring)) {
          break;  // fatal: none of the rest is started
        }
      }
      const auto spent =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      nanosecondsPerFile = static_cast<std::uint64_t>(spent.count()) / std::max<std::size_t>(scanned, 1);
    }
  }

  static std::size_t BatchFor(std::uint64_t nanosecondsPerFile) {
    if (nanosecondsPerFile == 0) {
      return 1;
    }
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(kBatchNanoseconds / nanosecondsPerFile, 1, kMostBatch));
  }

  // Scans file `index` of the ring; false when it failed fatally.
  bool ScanTaken(std::size_t index, refhost::Instance& instance, HeldOutputRing& ring) {
    Job& job = inFlight_[index % inFlight_.size()];
    CompleteJob(job);  // here, not while the worker holds the taking for all
    const std::optional<std::size_t> stream = job.sharedStream;
    if (stream) {
      // The job before it on the same stream was taken before it, and ends without this one.
      std::unique_lock hold(streamLock_);
      if (*stream >= streamReadsDone_.size()) {
        streamReadsDone_.resize(*stream + 1);
      }
      streamTurn_.wait(hold, [&] { return streamReadsDone_[*stream] == job.streamRank; });
    }
    HeldOutputRing::FileOutput output = ring.OutputOf(index);
    const FileResult result = RunJob(job, instance, options_, output, console_, TagUses());
    // Given back by the thread that made them (CompleteJob above), into its own share of the
    // heap: the writing thread, which frees the rest, takes no lock that this worker's
    // allocations hold.
    job.path = std::filesystem::path();
    job.name = std::string();
    if (stream) {
      {
        const std::lock_guard hold(streamLock_);
        ++streamReadsDone_[*stream];
      }
      streamTurn_.notify_all();
    }
    // A fatal failure starts no new file; the files before this one are still written.
    const bool fatal = result.status == FileStatus::kFatal;
    ring.Done(index, result, fatal);
    return !fatal;
  }

  // One more worker, while fewer than asked for have started. One that cannot be started (no
  // thread or no module instance) is done without: the run goes on with fewer, and says so.
  void StartWorker(HeldOutputRing& ring) {
    if (allStarted_.load(std::memory_order_relaxed)) {
      return;
    }
    const std::lock_guard hold(threadsLock_);
    if (started_ >= workers_ || !notStarted_.empty()) {
      allStarted_ = true;
      return;
    }
    try {
      threads_.emplace_back([this, &ring] {
        std::unique_ptr<refhost::Instance> own;
        try {
          own = std::make_unique<refhost::Instance>(module_);
        } catch (const std::exception&) {
          return;
        }
        Work(*own, ring);
      });
      ++started_;
    } catch (const std::system_error& failure) {
      notStarted_ = failure.what();
      if (options_.listing != Listing::kQuiet) {
        console_.Err("epsxmp: warning: " + std::to_string(started_) + " of " + std::to_string(workers_) +
                     " workers started (" + notStarted_ + ")\n");
      }
    }
  }

  // The calling thread is the first worker; the others start as files are taken.
  void RunParallel() {
    HeldOutputRing ring(console_, kLeadPerWorker * workers_,
                        [this](std::size_t file, const FileResult& result, Output& output) {
                          Job& job = inFlight_[file % inFlight_.size()];
                          const bool goOn = Account(job, result, output);
                          // Freed here rather than by the thread that lists the next job into
                          // the slot, which all the workers wait for.
                          job = Job{};
                          return goOn;
                        });
    inFlight_.resize(ring.slots());
    refhost::Instance instance(module_);
    Work(instance, ring);
    // A worker starts another only while it has a file, so the last to be started is in the
    // list before the last one started is joined.
    for (;;) {
      std::thread thread;
      {
        const std::lock_guard hold(threadsLock_);
        if (threads_.empty()) {
          break;
        }
        thread = std::move(threads_.back());
        threads_.pop_back();
      }
      thread.join();
    }
    // Whatever the workers left unwritten when they ended (the run stopped).
    ring.Finish();
  }

  // Counts the file for the exit status and the summary, and names a directory operand in
  // which no EPS file was found. False when the run ends here.
  bool Account(const Job& job, const FileResult& result, Output& output) {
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
      ReportFailure(options_, output, OperandNameOf(job), "no EPS files found");
      ++files_;
      ++errors_;
    }
    ended_ = ended_ || status == FileStatus::kFatal;
    return !console_.failed() && status != FileStatus::kFatal;
  }

  const Options& options_;
  const refhost::Module& module_;
  Console& console_;
  JobSource& source_;             // listed by one thread at a time: the serial run, or the ring's taker
  std::optional<TagUse> tagUse_;  // with --tag: what the patterns selected over the run
  bool countListed_ = false;      // the progress line's totals grow as the files are listed
  unsigned workers_ = 1;
  // The jobs in flight of a parallel run, job i at i % size, as the ring's slots hold them.
  std::vector<Job> inFlight_;
  std::mutex threadsLock_;
  std::vector<std::thread> threads_;
  unsigned started_ = 1;                 // the calling thread is one
  std::atomic<bool> allStarted_{false};  // no more to start: taking a file need not look
  std::string notStarted_;
  // The jobs that read one stream (Job::sharedStream) go in turn: a job when its stream's
  // reads done reach its rank among them.
  std::mutex streamLock_;
  std::condition_variable streamTurn_;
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
                      JobSource& source) {
  return Run(options, module, console, source).Execute();
}

}  // namespace epsxmp::cli
