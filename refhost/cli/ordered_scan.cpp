#include "ordered_scan.hpp"

#include "report.hpp"
#include "report_file.hpp"

#include "refhost/hostlib/instance.hpp"
#include "refhost/hostlib/temp_file.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace epsxmp::cli {

namespace {

// What the parallel run may hold of output not yet written, over all files: a file whose
// output outgrows its share waits until its turn and then writes straight through.
constexpr std::size_t kOutputBudgetBytes = std::size_t{64} << 20;
constexpr std::size_t kMinShareBytes = std::size_t{64} << 10;
// What the module's read buffers may take over all workers (each holds up to --buffer-kib of a
// file): more workers than this allows are not started.
constexpr std::uint64_t kReadBufferBudgetBytes = std::uint64_t{4} << 30;
constexpr std::size_t kSpillPieceBytes = std::size_t{256} << 10;
// Files a worker may run ahead of the output.
constexpr std::size_t kLeadPerWorker = 4;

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
  std::error_code unknown;
  const std::uintmax_t size = std::filesystem::file_size(job.path, unknown);
  const Console::Ticket ticket = console.Track(job.name, unknown ? 0 : size);
  try {
    return ReportFile(job, instance, options, output, &ticket.bytesRead());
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
    const unsigned workers = Workers();
    if (workers <= 1) {
      // One instance, and each file's text straight to the console.
      refhost::Instance instance(module_);
      for (const Job& job : jobs_) {
        // Each file's output is out before the next file is read.
        if (!Account(job, RunJob(job, instance, options_, console_, console_)) || !console_.Flush()) {
          break;
        }
      }
    } else {
      RunParallel(workers);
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
    return RunResult{
        .allScanned = errors_ == 0, .selected = selected_ > 0, .ended = ended_ || console_.failed()};
  }

 private:
  // One file's place in the parallel run, reused round the ring of files in flight. Until the
  // file is done only its worker touches chunks and held; done and the ring's reuse are under
  // lock_.
  struct Slot {
    struct Chunk {
      bool toStderr = false;
      std::string text;
      bool spilled = false;  // the bytes begin .. end-1 of spill, in place of text
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
    };
    // Its output not yet written, in order: the first `used` chunks. Chunks are kept with their
    // memory when the slot is reused, so that a run over many files does not allocate in one
    // thread what another frees.
    std::vector<Chunk> chunks;
    std::size_t used = 0;
    std::size_t held = 0;                      // bytes in the chunks used
    std::unique_ptr<refhost::TempFile> spill;  // standard output beyond the slot's share of the budget
    std::atomic<bool> head{false};             // every file before it is written: it writes straight through
    bool done = false;
    FileResult result;

    Chunk& Next(bool toStderr, bool spilled) {
      if (used == 0 || chunks[used - 1].toStderr != toStderr || chunks[used - 1].spilled != spilled) {
        if (used == chunks.size()) {
          chunks.emplace_back();
        }
        Chunk& chunk = chunks[used++];
        chunk.toStderr = toStderr;
        chunk.text.clear();
        chunk.spilled = spilled;
        chunk.begin = chunk.end = spill ? spill->size() : 0;
      }
      return chunks[used - 1];
    }

    void Append(bool toStderr, std::string_view text) {
      Next(toStderr, false).text.append(text);
      held += text.size();
    }

    // Standard output into the spill file; false when it cannot be made or written.
    bool Spill(std::string_view text) {
      std::string error;
      if (!spill && !(spill = refhost::TempFile::Create(&error))) {
        return false;
      }
      Chunk& chunk = Next(false, true);
      if (!spill->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         &error)) {
        return false;
      }
      chunk.end = spill->size();
      return true;
    }

    void Reset() {
      used = 0;
      held = 0;
      spill.reset();
      head = false;
      done = false;
      result = FileResult{};
    }
  };

  // A file's output in the parallel run: held in its slot until its turn, then written.
  class SlotOutput final : public Output {
   public:
    SlotOutput(Run& run, Slot& slot) : run_(run), slot_(slot) {}
    void Out(std::string_view text) override { Write(false, text); }
    void Err(std::string_view text) override { Write(true, text); }

   private:
    void Write(bool toStderr, std::string_view text) {
      if (!slot_.head && slot_.held + text.size() > run_.share_) {
        // Over its share of the budget: standard output goes on in a temporary file; where that
        // cannot be, the file waits for its turn.
        if (!toStderr && slot_.Spill(text)) {
          return;
        }
        std::unique_lock<std::mutex> hold(run_.lock_);
        run_.headChanged_.wait(hold, [&] { return slot_.head || run_.stopping_; });
        if (!slot_.head) {
          return;  // the run ends before this file's turn: its output is not written
        }
      }
      if (!slot_.head) {
        slot_.Append(toStderr, text);
        return;
      }
      // Its turn: no one else writes now.
      run_.WriteHeld(slot_);
      slot_.used = 0;
      slot_.held = 0;
      run_.WriteChunk(toStderr, text);
    }

    Run& run_;
    Slot& slot_;
  };

  // The workers the options ask for, no more than files, nor than the read buffers allow.
  [[nodiscard]] unsigned Workers() const {
    const std::uint64_t bufferBytes = std::uint64_t{options_.bufferKib.value_or(2)} * 1024;
    const auto affordable =
        static_cast<unsigned>(std::max<std::uint64_t>(1, kReadBufferBudgetBytes / bufferBytes));
    return static_cast<unsigned>(std::min<std::size_t>({options_.jobs, jobs_.size(), affordable}));
  }

  void WriteChunk(bool toStderr, std::string_view text) {
    if (toStderr) {
      console_.Err(text);
    } else {
      console_.Out(text);
    }
  }

  void WriteHeld(const Slot& slot) {
    for (std::size_t i = 0; i < slot.used; ++i) {
      const Slot::Chunk& chunk = slot.chunks[i];
      if (!chunk.spilled) {
        WriteChunk(chunk.toStderr, chunk.text);
        continue;
      }
      std::vector<std::uint8_t> piece(std::min<std::uint64_t>(kSpillPieceBytes, chunk.end - chunk.begin));
      for (std::uint64_t at = chunk.begin; at < chunk.end;) {
        const std::size_t want = std::min<std::uint64_t>(piece.size(), chunk.end - at);
        const std::optional<std::size_t> got = slot.spill->ReadAt(at, std::span(piece.data(), want));
        if (!got || *got == 0) {
          console_.Fatal("cannot read back held output from its temporary file");
          return;
        }
        console_.Out(std::string_view(reinterpret_cast<const char*>(piece.data()), *got));
        at += *got;
      }
    }
  }

  // Writes the files that are done, in order, from the first not yet written, in batches of
  // the done files that follow it; then lets the next file write straight through. One thread
  // at a time writes (writing_); a done slot is not reused before it is written. lock_ is held
  // on entry and on return.
  void WriteInOrder(std::unique_lock<std::mutex>& hold) {
    if (writing_) {
      return;  // that thread will come to this file
    }
    writing_ = true;
    while (!stopping_) {
      std::size_t end = written_;
      while (end < jobs_.size() && end < written_ + ring_.size() && ring_[end % ring_.size()].done) {
        ++end;
      }
      if (end == written_) {
        if (written_ < jobs_.size()) {
          ring_[written_ % ring_.size()].head = true;
          headChanged_.notify_all();
        }
        break;
      }
      hold.unlock();
      bool goOn = true;
      std::size_t index = written_;
      for (; index < end && goOn; ++index) {
        const Slot& slot = ring_[index % ring_.size()];
        WriteHeld(slot);
        goOn = Account(jobs_[index], slot.result);  // false: the files after it are not written
      }
      // Once per batch: a flush per file would make the writing thread the bottleneck of a run
      // over many small files.
      goOn = console_.Flush() && goOn;
      hold.lock();
      for (; written_ < index; ++written_) {
        ring_[written_ % ring_.size()].Reset();
      }
      if (waitingForRoom_ > 0) {
        roomChanged_.notify_all();
      }
      if (!goOn) {
        stopping_ = true;
        headChanged_.notify_all();
      }
    }
    writing_ = false;
  }

  // Takes files in order while there is room in the ring, scans each with its own instance.
  void Work(refhost::Instance& instance) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      while (!stopping_ && next_ < jobs_.size() && next_ >= written_ + ring_.size()) {
        ++waitingForRoom_;
        roomChanged_.wait(hold);
        --waitingForRoom_;
      }
      if (stopping_ || next_ >= jobs_.size()) {
        return;
      }
      const std::size_t index = next_++;
      Slot& slot = ring_[index % ring_.size()];
      const std::optional<std::size_t> stream = jobs_[index].sharedStream;
      if (stream) {
        // The job before it on the same stream was taken before it, and ends without this one.
        streamTurn_.wait(hold, [&] { return streamReadsDone_[*stream] == streamRank_[index]; });
      }
      hold.unlock();
      SlotOutput output(*this, slot);
      const FileResult result = RunJob(jobs_[index], instance, options_, output, console_);
      hold.lock();
      if (stream) {
        ++streamReadsDone_[*stream];
        streamTurn_.notify_all();
      }
      slot.result = result;
      slot.done = true;
      if (result.status == FileStatus::kFatal) {
        // No new file is started; the files before this one are still written.
        next_ = jobs_.size();
      }
      WriteInOrder(hold);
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
    ring_ = std::vector<Slot>(kLeadPerWorker * workers);
    share_ = std::max(kMinShareBytes, kOutputBudgetBytes / ring_.size());
    ring_[0].head = true;  // the first file writes straight through
    refhost::Instance instance(module_);
    std::vector<std::thread> threads;
    std::string notStarted;
    for (unsigned i = 1; i < workers; ++i) {
      try {
        threads.emplace_back([this] {
          std::unique_ptr<refhost::Instance> own;
          try {
            own = std::make_unique<refhost::Instance>(module_);
          } catch (const std::exception&) {
            return;
          }
          Work(*own);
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
    Work(instance);
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Whatever the workers left unwritten when they ended (the run stopped).
    std::unique_lock<std::mutex> hold(lock_);
    WriteInOrder(hold);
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

  // The parallel run, under lock_.
  std::mutex lock_;
  std::condition_variable roomChanged_;  // a file was written: room in the ring
  std::condition_variable headChanged_;  // a file's turn came, or the run stops
  std::vector<Slot> ring_;               // file i in ring_[i % size]; never resized while in use
  // The jobs that read one stream (Job::sharedStream) go in turn: job i when its stream's
  // reads done reach its rank among them.
  std::condition_variable streamTurn_;
  std::vector<std::size_t> streamRank_;
  std::vector<std::size_t> streamReadsDone_;
  std::size_t share_ = 0;    // of the output budget, per file
  std::size_t next_ = 0;     // the next file to start
  std::size_t written_ = 0;  // files whose output is written
  std::size_t waitingForRoom_ = 0;
  bool writing_ = false;
  bool stopping_ = false;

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
