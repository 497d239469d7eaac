#include "ordered_scan.hpp"

#include "report.hpp"
#include "scan_file.hpp"

#include "refhost/hostlib/instance.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace epsxmp::cli {

namespace {

struct Result {
  FileResult file;
  BufferedOutput output;
  bool done = false;
};

constexpr FileResult kFailed{FileStatus::kFailed, 0};

// Runs one job on the instance, catching what a job may throw.
FileResult RunJob(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                  Console& console) {
  if (!job.problem.empty()) {
    ReportFailure(options, output, job.name, job.problem);
    return kFailed;
  }
  if (job.path.empty() && !job.standardInput) {
    return FileResult{};
  }
  try {
    return ScanFile(job, instance, options, output, &console.bytesRead());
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
      : options_(options), module_(module), console_(console), jobs_(jobs) {}

  bool Execute() {
    console_.StartProgress(jobs_.size());
    if (options_.jobs <= 1 || jobs_.size() <= 1) {
      // One instance, and each file's text straight to the console.
      refhost::Instance instance(module_);
      for (const Job& job : jobs_) {
        if (!Account(job, RunJob(job, instance, options_, console_, console_))) {
          break;
        }
      }
    } else {
      RunParallel();
    }
    console_.StopProgress();
    // On request, or for a run of several files watched on a terminal.
    if (options_.summary ||
        (files_ > 1 && console_.stderrIsTerminal() && options_.listing != Listing::kQuiet)) {
      console_.Err("epsxmp: " + Counted(files_, "file", "files") + ", " +
                   Counted(packets_, "packet", "packets") + ", " +
                   Counted(filesWithXmp_, "file with XMP", "files with XMP") + ", " +
                   Counted(errors_, "error", "errors") + "\n");
    }
    return errors_ == 0;
  }

 private:
  // Workers take files in order, each with an instance of its own, and keep their text until
  // the file's turn; at most a few files per worker run ahead of the output.
  void RunParallel() {
    const unsigned workers = std::min<std::size_t>(options_.jobs, jobs_.size());
    const std::size_t lead = std::size_t{4} * workers;
    std::vector<Result> results(jobs_.size());
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t printed = 0;
    std::atomic<bool> stopping{false};
    std::optional<std::string> startFailure;
    auto work = [&] {
      std::unique_ptr<refhost::Instance> instance;
      try {
        instance = std::make_unique<refhost::Instance>(module_);
      } catch (const std::exception& failure) {
        const std::lock_guard<std::mutex> hold(lock);
        startFailure = failure.what();
      }
      for (;;) {
        std::size_t index = 0;
        {
          std::unique_lock<std::mutex> hold(lock);
          changed.wait(hold, [&] { return next >= jobs_.size() || next < printed + lead; });
          if (next >= jobs_.size()) {
            return;
          }
          index = next++;
        }
        Result& result = results[index];
        if (stopping) {
          result.file = FileResult{FileStatus::kFatal, 0};  // not scanned: the run is ending
        } else if (instance) {
          result.file = RunJob(jobs_[index], *instance, options_, result.output, console_);
          if (result.file.status == FileStatus::kFatal) {
            stopping = true;
          }
        } else {
          result.file = kFailed;
          ReportFailure(options_, result.output, jobs_[index].name, "not scanned: no module instance");
        }
        {
          const std::lock_guard<std::mutex> hold(lock);
          result.done = true;
        }
        changed.notify_all();
      }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back(work);
    }
    for (std::size_t index = 0; index < jobs_.size(); ++index) {
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return results[index].done; });
      }
      Result& result = results[index];
      console_.Out(result.output.out);
      if (!result.output.err.empty()) {
        console_.Err(result.output.err);
      }
      const bool goOn = Account(jobs_[index], result.file);
      result.output = BufferedOutput{};
      {
        const std::lock_guard<std::mutex> hold(lock);
        printed = index + 1;
        if (!goOn) {
          stopping = true;
          next = jobs_.size();  // no file is started any more
        }
      }
      changed.notify_all();
      if (!goOn) {
        break;
      }
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (startFailure) {
      console_.Err("epsxmp: " + *startFailure + "\n");
    }
  }

  // Counts the file for the exit status and the summary, and names a directory operand in
  // which no EPS file was found. The file's output is flushed; false when the run ends here.
  bool Account(const Job& job, const FileResult& result) {
    console_.FileDone();
    const FileStatus status = result.status;
    if (status != FileStatus::kSkipped) {
      ++files_;
      packets_ += result.packets;
      filesWithXmp_ += result.packets > 0 ? 1 : 0;
      errors_ += status == FileStatus::kFailed || status == FileStatus::kFatal ? 1 : 0;
    }
    if (job.operand != operand_) {
      operand_ = job.operand;
      operandHadEps_ = false;
    }
    if (status != FileStatus::kSkipped || !job.problem.empty()) {
      operandHadEps_ = true;
    }
    if (job.fromDirectory && job.lastOfOperand && !operandHadEps_) {
      ReportFailure(options_, console_, options_.files[job.operand], "no EPS files found");
      ++files_;
      ++errors_;
    }
    return console_.Flush() && status != FileStatus::kFatal;
  }

  const Options& options_;
  const refhost::Module& module_;
  Console& console_;
  const std::vector<Job>& jobs_;
  std::size_t files_ = 0;
  std::uint64_t packets_ = 0;
  std::size_t filesWithXmp_ = 0;
  std::size_t errors_ = 0;
  std::size_t operand_ = SIZE_MAX;
  bool operandHadEps_ = false;
};

}  // namespace

bool ScanInOrder(const Options& options, const refhost::Module& module, Console& console,
                 const std::vector<Job>& jobs) {
  return Run(options, module, console, jobs).Execute();
}

}  // namespace epsxmp::cli
