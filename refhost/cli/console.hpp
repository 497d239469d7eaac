// Where the command's text goes: standard output and standard error, written under one lock,
// with an optional progress line on standard error that is erased before anything else is
// written there or to a terminal on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
  // Copied and moved only as the concrete destination (a BufferedOutput is reset by assignment).
  Output() = default;
  Output(const Output&) = default;
  Output& operator=(const Output&) = default;
  Output(Output&&) = default;
  Output& operator=(Output&&) = default;
};

class BufferedOutput final : public Output {
 public:
  void Out(std::string_view text) override { out.append(text); }
  void Err(std::string_view text) override { err.append(text); }
  std::string out;
  std::string err;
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

  // Shows "files done of total, bytes read" on standard error, refreshed a few times a second,
  // once the run has lasted a second, when standard error is a terminal.
  void StartProgress(std::size_t totalFiles);
  void FileDone() noexcept { ++filesDone_; }
  std::atomic<std::uint64_t>& bytesRead() noexcept { return bytesRead_; }
  void StopProgress();
  [[nodiscard]] bool stderrIsTerminal() const noexcept { return stderrIsTerminal_; }

 private:
  void EraseProgressLocked();
  void WriteFailedLocked(int code);
  void FatalLocked(std::string_view message);
  void Tick();

  std::mutex lock_;
  bool stdoutClosed_ = false;
  bool stdoutOpen_ = true;
  std::atomic<bool> failed_{false};
  bool stdoutIsTerminal_ = false;
  bool stderrIsTerminal_ = false;
  bool progressShown_ = false;
  std::size_t totalFiles_ = 0;
  std::atomic<std::size_t> filesDone_{0};
  std::atomic<std::uint64_t> bytesRead_{0};
  std::thread ticker_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

}  // namespace epsxmp::cli
