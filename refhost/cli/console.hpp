// Where the command's text goes: standard output and standard error, written under one lock,
// with an optional progress line on standard error (progress_line.hpp) that is erased before
// anything else is written there or to a terminal on standard output, at the end of the run,
// and when the run is stopped by a signal.
#pragma once

#include "progress_line.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace epsxmp::cli {

// A destination for one file's text: the console itself, or a buffer that keeps the text
// until the file's turn comes (parallel scans print in the order of the files).
class Output {
 public:
  virtual ~Output() = default;
  virtual void Out(std::string_view text) = 0;
  virtual void Err(std::string_view text) = 0;

 protected:
  // Copied and moved only as the concrete destination.
  Output() = default;
  Output(const Output&) = default;
  Output& operator=(const Output&) = default;
  Output(Output&&) = default;
  Output& operator=(Output&&) = default;
};

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were closed), so that
// no file the command opens takes their place and receives its output. Returns whether
// standard output was closed: writing to it is then an error.
bool OpenStandardDescriptors();

// The writer that every write to standard output and standard error goes through. A failed
// write to standard output is reported once as "epsxmp: write error: REASON" and ends the run
// (failed()); later writes are dropped.
class Console final : public Output {
 public:
  explicit Console(bool stdoutClosed = false);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  Console(Console&&) = delete;
  Console& operator=(Console&&) = delete;
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;

  // Flushes standard output, after each file, so that what was reported is out before the next
  // file is read; false once any write failed.
  bool Flush();
  // Flushes and closes standard output at the end of the run; false once any write failed.
  bool Close();
  // Reports a failure that ends the run (the first one only): "epsxmp: " + message.
  void Fatal(std::string_view message);
  [[nodiscard]] bool failed() const noexcept { return failed_.load(); }

  // A file being scanned: its bytes read count towards the progress line until the ticket
  // ends, when the file counts as done with all of its bytes (the scan may stop before the end).
  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket(Ticket&&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    [[nodiscard]] std::atomic<std::uint64_t>& bytesRead() const noexcept;

   private:
    friend class Console;
    struct Open;
    Ticket(Console& console, std::list<Open>::iterator open) : console_(console), open_(open) {}
    Console& console_;
    std::list<Open>::iterator open_;
  };

  // Shows the progress of a run of totalFiles files of totalBytes on standard error, refreshed
  // a few times a second once the run has lasted a second (atOnce: from the start), when
  // standard error is a terminal.
  // totalsKnown false: the totals are those of the files listed so far (Listed), growing until
  // ListingEnded.
  void StartProgress(std::size_t totalFiles, std::uint64_t totalBytes, bool atOnce = false,
                     bool totalsKnown = true);
  void Listed(std::uint64_t size);
  void ListingEnded();
  [[nodiscard]] Ticket Track(std::string_view name, std::uint64_t size);
  void StopProgress();
  // Whether the progress line is drawn: only then are files tracked.
  [[nodiscard]] bool progressDrawn() const noexcept { return ticker_.joinable(); }

  // Writes the pieces to standard output in order, in as few system calls as the system takes,
  // straight from where they are (the output of the files of a batch, as the workers wrote it).
  void OutPieces(std::span<const std::string_view> pieces);
  [[nodiscard]] bool stderrIsTerminal() const noexcept { return stderrIsTerminal_; }

 private:
  void WriteFailedLocked(int code);
  // Whether standard output takes a write now (it has not failed, is open and not closed under
  // the run, which is a failure), the progress line erased first; under lock_.
  [[nodiscard]] bool ReadyToWriteLocked();
  void FatalLocked(std::string_view message);
  void Tick();
  [[nodiscard]] ProgressFigures FiguresLocked(std::chrono::steady_clock::time_point now) const;

  // Held for every write, and for every drawing and erasing of the progress line, so that these
  // keep their order.
  std::mutex lock_;
  bool stdoutClosed_ = false;
  bool stdoutOpen_ = true;
  std::atomic<bool> failed_{false};
  bool stdoutIsTerminal_ = false;
  bool stderrIsTerminal_ = false;
  std::size_t totalFiles_ = 0;
  std::uint64_t totalBytes_ = 0;
  bool totalsKnown_ = true;
  std::size_t filesDone_ = 0;
  std::uint64_t bytesOfFilesDone_ = 0;
  std::list<Ticket::Open> open_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration quietStart_{};
  std::thread ticker_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

struct Console::Ticket::Open {
  std::string name;
  std::uint64_t size = 0;
  std::atomic<std::uint64_t> bytesRead{0};
};

}  // namespace epsxmp::cli
