// The output of the files in flight in a parallel run, held until each file's turn and written
// through the console in the order of the files.
#pragma once

#include "console.hpp"
#include "report_file.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#if defined(__GLIBC__)
#include <pthread.h>
#endif
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

// A mutex whose waiter spins a little before it sleeps, where the C library has one (glibc):
// the next file is taken many thousand times a second, each time for a moment, and a sleep and
// wake-up for each would cost more than the taking.
class TakingMutex {
 public:
  TakingMutex();
  ~TakingMutex();
  TakingMutex(const TakingMutex&) = delete;
  TakingMutex& operator=(const TakingMutex&) = delete;
  TakingMutex(TakingMutex&&) = delete;
  TakingMutex& operator=(TakingMutex&&) = delete;
  void lock();
  void unlock();

 private:
#if defined(__GLIBC__)
  pthread_mutex_t mutex_{};
#else
  std::mutex mutex_;
#endif
};

// A ring of slots, one per file in flight: file i holds slot i % slots, and a file starts only
// when its slot is free, so that the workers run at most `slots` files ahead of the output. The
// files are numbered as they are taken, and how many there are is known once the list of them
// ends. Each file's output is kept in its slot, as its worker writes it, and the files done in
// turn are written as one batch, in one write from where they are kept; the first file not yet
// written writes straight through past the first MiB of its output. A file whose held output
// outgrows its share of the budget keeps its standard output in a temporary file, or, where
// that cannot be made, waits for its turn.
class HeldOutputRing {
 public:
  // Called for each file in order once its output is written, by one thread at a time; false
  // ends the run: the files after it are not written.
  // What it writes to output comes after the file's output.
  using Written = std::function<bool(std::size_t file, const FileResult& result, Output& output)>;

  // Lists file `index` into the caller's record of slot index % slots, outside the ring's
  // lock; false when there is no file left.
  using Lister = std::function<bool(std::size_t index)>;

  HeldOutputRing(Console& console, std::size_t slots, Written written);
  ~HeldOutputRing();
  HeldOutputRing(const HeldOutputRing&) = delete;
  HeldOutputRing& operator=(const HeldOutputRing&) = delete;
  HeldOutputRing(HeldOutputRing&&) = delete;
  HeldOutputRing& operator=(HeldOutputRing&&) = delete;

 private:
  struct Slot;

 public:
  // Where one file writes its output, from Take to Done.
  class FileOutput final : public Output {
   public:
    void Out(std::string_view text) override { Write(false, text); }
    void Err(std::string_view text) override { Write(true, text); }

   private:
    friend class HeldOutputRing;
    FileOutput(HeldOutputRing& ring, Slot& slot) : ring_(ring), slot_(slot) {}
    void Write(bool toStderr, std::string_view text);
    HeldOutputRing& ring_;
    Slot& slot_;
  };

  [[nodiscard]] std::size_t slots() const noexcept;
  // The next files to scan, up to `most` consecutive ones whose slots are free (at least one,
  // once its slot is free), listed by list: the first file's number and how many, or empty
  // when every file is started or the run stops. One thread at a time lists, in the order of
  // the files. A run of files taken at once costs the taking of one.
  struct Taken {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::optional<Taken> Take(const Lister& list, std::size_t most = 1);
  // The run stops: the files taken and not yet started are not to be started.
  [[nodiscard]] bool stopping() const noexcept { return stopped_.load(std::memory_order_relaxed); }
  [[nodiscard]] FileOutput OutputOf(std::size_t file);
  // The file is scanned: its output is written in its turn, with the files done after it.
  // lastToStart: no file is started after it.
  void Done(std::size_t file, const FileResult& result, bool lastToStart);
  // Once every worker has ended: writes what is done and not yet written (the run stopped).
  void Finish();

 private:
  void WriteChunk(bool toStderr, std::string_view text);
  void WriteHeld(const Slot& slot);
  void WriteHeld(const Slot& slot, std::vector<std::string_view>& batch);
  void WriteBatch();
  void WriteInOrder(std::unique_lock<std::mutex>& hold);

  Console& console_;
  const Written written_;
  TakingMutex takeLock_;                 // held by the thread that takes the next file, through its listing
  std::vector<std::string_view> batch_;  // of the writing thread: standard output to write at once
  // Where the Written call writes: into the batch, after the file's output.
  struct AfterFile final : public Output {
    explicit AfterFile(HeldOutputRing& ring) : ring(ring) {}
    void Out(std::string_view text) override;
    void Err(std::string_view text) override;
    HeldOutputRing& ring;
    std::deque<std::string> said;  // the text of the batch's views, until it is written
  };
  AfterFile afterFile_{*this};

  // Under lock_.
  std::mutex lock_;
  std::condition_variable roomChanged_;  // a file was written: room in the ring
  std::condition_variable headChanged_;  // a file's turn came, or the run stops
  std::vector<Slot> ring_;               // never resized
  std::size_t files_ = SIZE_MAX;         // how many files there are, once the list has ended
  std::size_t share_ = 0;                // of the output budget, per file
  std::size_t next_ = 0;                 // the next file to start
  std::size_t writtenFiles_ = 0;         // files whose output is written
  std::size_t waitingForRoom_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // stopping_, as the workers read it outside lock_
};

}  // namespace epsxmp::cli
