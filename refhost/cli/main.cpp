// epsxmp: finds the XMP packets in EPS files through the filter module, as a host does.
#include "console.hpp"
#include "file_report.hpp"
#include "options.hpp"

#include "refhost/bramble/bramble.h"
#include "refhost/hostlib/instance.hpp"
#include "refhost/hostlib/module.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>
#endif

namespace fs = std::filesystem;

namespace epsxmp::cli {

namespace {

constexpr int kExitScanned = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;

std::vector<std::string> Arguments(int argc, char** argv) {
#if defined(_WIN32)
  // The program's arguments as UTF-8, whatever the console's code page.
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(bytes, 1)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), bytes, nullptr, nullptr);
    text.resize(text.size() - 1);
    arguments.push_back(std::move(text));
  }
  LocalFree(wide);
  return arguments;
#else
  return {argv + 1, argv + argc};
#endif
}

fs::path PathOf(const std::string& utf8) { return {reinterpret_cast<const char8_t*>(utf8.c_str())}; }

// The files below a directory, sorted, subdirectories after the files of their parent.
// Symbolic links to directories are not followed (no cycles); only regular files are kept.
// Recursive by design: the depth is the nesting of real directories below the operand.
// NOLINTNEXTLINE(misc-no-recursion)
void Walk(const fs::path& directory, const std::string& name, std::size_t operand, std::vector<Job>& jobs) {
  std::vector<fs::directory_entry> entries;
  std::error_code status;
  for (fs::directory_iterator it(directory, status), end; !status && it != end; it.increment(status)) {
    entries.push_back(*it);
  }
  if (status) {
    jobs.push_back(Job{directory, name, operand, true, false, status.message()});
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  std::vector<fs::directory_entry> directories;
  for (const fs::directory_entry& entry : entries) {
    const std::string entryName = name + "/" + DisplayPath(entry.path().filename());
    std::error_code kind;
    if (entry.is_symlink(kind) && entry.is_directory(kind)) {
      continue;
    }
    if (entry.is_directory(kind)) {
      directories.push_back(entry);
    } else if (entry.is_regular_file(kind)) {
      jobs.push_back(Job{entry.path(), entryName, operand, true, false, {}});
    }
  }
  for (const fs::directory_entry& entry : directories) {
    Walk(entry.path(), name + "/" + DisplayPath(entry.path().filename()), operand, jobs);
  }
}

std::vector<Job> ListJobs(const Options& options) {
  std::vector<Job> jobs;
  for (std::size_t operand = 0; operand < options.files.size(); ++operand) {
    const std::string& name = options.files[operand];
    const fs::path path = PathOf(name);
    std::error_code status;
    if (name == "-") {
      jobs.push_back(Job{path, name, operand, false, true, "reading standard input is not supported"});
      continue;
    }
    if (!fs::is_directory(path, status)) {
      jobs.push_back(Job{path, name, operand, false, true, {}});
      continue;
    }
    if (!options.recursive) {
      jobs.push_back(Job{path, name, operand, false, true, "is a directory (-r scans directories)"});
      continue;
    }
    const std::size_t first = jobs.size();
    std::string shown = name;
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) {
      shown.pop_back();
    }
    Walk(path, shown, operand, jobs);
    if (jobs.size() == first) {
      // An empty directory still gets its turn in the output: "no EPS files".
      jobs.push_back(Job{path, name, operand, true, true, {}});
      jobs.back().path.clear();
    }
    jobs.back().lastOfOperand = true;
  }
  return jobs;
}

struct Result {
  FileStatus status = FileStatus::kSkipped;
  BufferedOutput output;
  bool done = false;
};

// Runs one job on the instance, catching what a job may throw.
FileStatus RunJob(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                  Console& console) {
  if (!job.problem.empty()) {
    output.Err("epsxmp: " + job.name + ": " + job.problem + "\n");
    return FileStatus::kFailed;
  }
  if (job.path.empty()) {
    return FileStatus::kSkipped;
  }
  try {
    return ScanFile(job, instance, options, output, &console.bytesRead());
  } catch (const std::exception& failure) {
    output.Err("epsxmp: " + job.name + ": " + failure.what() + "\n");
    return FileStatus::kFailed;
  }
}

class Run {
 public:
  Run(const Options& options, const refhost::Module& module, Console& console, std::vector<Job> jobs)
      : options_(options), module_(module), console_(console), jobs_(std::move(jobs)) {}

  int Execute() {
    console_.StartProgress(jobs_.size());
    if (options_.jobs <= 1 || jobs_.size() <= 1) {
      // One instance, and each file's text straight to the console.
      refhost::Instance instance(module_);
      for (const Job& job : jobs_) {
        Account(job, RunJob(job, instance, options_, console_, console_));
      }
    } else {
      RunParallel();
    }
    console_.StopProgress();
    return failed_ ? kExitFileFailed : kExitScanned;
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
        if (instance) {
          result.status = RunJob(jobs_[index], *instance, options_, result.output, console_);
        } else {
          result.status = FileStatus::kFailed;
          result.output.Err("epsxmp: " + jobs_[index].name + ": not scanned: no module instance\n");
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
      Account(jobs_[index], result.status);
      result.output = BufferedOutput{};
      {
        const std::lock_guard<std::mutex> hold(lock);
        printed = index + 1;
      }
      changed.notify_all();
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (startFailure) {
      console_.Err("epsxmp: " + *startFailure + "\n");
    }
  }

  // Keeps the exit status, and names a directory operand in which no EPS file was found.
  void Account(const Job& job, FileStatus status) {
    console_.FileDone();
    if (status == FileStatus::kFailed) {
      failed_ = true;
    }
    if (job.operand != operand_) {
      operand_ = job.operand;
      operandHadEps_ = false;
    }
    if (status != FileStatus::kSkipped || !job.problem.empty()) {
      operandHadEps_ = true;
    }
    if (job.fromDirectory && job.lastOfOperand && !operandHadEps_) {
      console_.Err("epsxmp: " + options_.files[job.operand] + ": no EPS files found\n");
      failed_ = true;
    }
  }

  const Options& options_;
  const refhost::Module& module_;
  Console& console_;
  std::vector<Job> jobs_;
  bool failed_ = false;
  std::size_t operand_ = SIZE_MAX;
  bool operandHadEps_ = false;
};

int Main(int argc, char** argv) {
  Options options;
  std::string error;
  switch (ParseOptions(Arguments(argc, argv), &options, &error)) {
    case Parsed::kHelp:
      std::fputs(HelpText().c_str(), stdout);
      return kExitScanned;
    case Parsed::kVersion:
      std::printf("epsxmp %s\n", EPSXMP_VERSION);
      return kExitScanned;
    case Parsed::kUsageError:
      std::fprintf(stderr, "epsxmp: %s\nTry 'epsxmp --help' for more information.\n", error.c_str());
      return kExitUsage;
    case Parsed::kRun:
      break;
  }
  if (options.extractDir) {
    std::error_code status;
    if (!fs::is_directory(PathOf(*options.extractDir), status)) {
      std::fprintf(stderr, "epsxmp: --extract %s: not a directory\n", options.extractDir->c_str());
      return kExitUsage;
    }
  }
  fs::path modulePath;
  if (options.module) {
    modulePath = PathOf(*options.module);
  } else if (const char* fromEnvironment = std::getenv("EPSXMP_MODULE");
             fromEnvironment != nullptr && *fromEnvironment != '\0') {
    modulePath = PathOf(fromEnvironment);
  } else {
    modulePath = refhost::DefaultModulePath();
  }
  std::unique_ptr<refhost::Module> module;
  try {
    module = std::make_unique<refhost::Module>(modulePath);
  } catch (const refhost::HostError& failure) {
    std::fprintf(stderr, "epsxmp: %s\n", failure.what());
    return kExitUsage;
  }
  if (options.bufferKib) {
    BrambleSetBufferKib(*options.bufferKib);
  }
  Console console;
  Run run(options, *module, console, ListJobs(options));
  const int status = run.Execute();
  std::fflush(stdout);
  return status;
}

}  // namespace

}  // namespace epsxmp::cli

int main(int argc, char** argv) {
  try {
    return epsxmp::cli::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "epsxmp: %s\n", failure.what());
    return 2;
  }
}
