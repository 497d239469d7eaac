#include "console.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#define EPSXMP_ISATTY(f) _isatty(_fileno(f))
#else
#include <fcntl.h>
#include <unistd.h>
#define EPSXMP_ISATTY(f) isatty(fileno(f))
#endif

namespace epsxmp::cli {

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRefresh = std::chrono::milliseconds(250);

std::string Size(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  }
  return text;
}

}  // namespace

bool OpenStandardDescriptors() {
#if defined(_WIN32)
  // Files are opened as handles, never as the C runtime's lowest free descriptor.
  return false;
#else
  bool stdoutClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor: this one.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
      std::abort();  // not even /dev/null: nothing can be reported anywhere
    }
    stdoutClosed = stdoutClosed || fd == 1;
  }
  return stdoutClosed;
#endif
}

Console::Console(bool stdoutClosed)
    : stdoutClosed_(stdoutClosed),
      stdoutIsTerminal_(EPSXMP_ISATTY(stdout) != 0),
      stderrIsTerminal_(EPSXMP_ISATTY(stderr) != 0) {}

void Console::FatalLocked(std::string_view message) {
  if (failed_.exchange(true)) {
    return;
  }
  EraseProgressLocked();
  std::fputs("epsxmp: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void Console::Fatal(std::string_view message) {
  const std::lock_guard<std::mutex> hold(lock_);
  FatalLocked(message);
}

void Console::WriteFailedLocked(int code) {
  // errno values, also on Windows (where the system category means Win32 error codes).
  FatalLocked("write error: " + std::generic_category().message(code));
}

bool Console::Flush() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!failed_ && stdoutOpen_ && std::fflush(stdout) != 0) {
    WriteFailedLocked(errno);
  }
  return !failed_;
}

bool Console::Close() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (stdoutOpen_) {
    stdoutOpen_ = false;
    // Closing reports what a flush may not: a file system that fails the data at close.
    errno = 0;
    if (std::fclose(stdout) != 0 && !failed_) {
      WriteFailedLocked(errno != 0 ? errno : EIO);
    }
  }
  return !failed_;
}

Console::~Console() { StopProgress(); }

void Console::EraseProgressLocked() {
  if (progressShown_) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    progressShown_ = false;
  }
}

void Console::Out(std::string_view text) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (failed_ || !stdoutOpen_ || text.empty()) {
    return;
  }
  if (stdoutClosed_) {
    WriteFailedLocked(EBADF);
    return;
  }
  if (stdoutIsTerminal_) {
    EraseProgressLocked();
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    WriteFailedLocked(errno);
  }
}

void Console::Err(std::string_view text) {
  const std::lock_guard<std::mutex> hold(lock_);
  EraseProgressLocked();
  if (!failed_ && stdoutOpen_ &&
      std::fflush(stdout) != 0) {  // keeps the two in order where they share a file
    WriteFailedLocked(errno);
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Console::StartProgress(std::size_t totalFiles) {
  totalFiles_ = totalFiles;
  if (!stderrIsTerminal_) {
    return;
  }
  ticker_ = std::thread([this] { Tick(); });
}

void Console::Tick() {
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_.wait_for(hold, kRefresh, [this] { return stopping_; })) {
    if (std::chrono::steady_clock::now() - started < kQuietStart) {
      continue;
    }
    if (!failed_ && stdoutOpen_ && std::fflush(stdout) != 0) {
      WriteFailedLocked(errno);
    }
    const std::string line = "epsxmp: " + std::to_string(filesDone_.load()) + " of " +
                             std::to_string(totalFiles_) + " files, " + Size(bytesRead_.load()) + " read";
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    progressShown_ = true;
  }
  EraseProgressLocked();
}

void Console::StopProgress() {
  if (!ticker_.joinable()) {
    return;
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  ticker_.join();
}

}  // namespace epsxmp::cli
