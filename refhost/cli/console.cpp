#include "console.hpp"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define EPSXMP_ISATTY(f) _isatty(_fileno(f))
#else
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

Console::Console()
    : stdoutIsTerminal_(EPSXMP_ISATTY(stdout) != 0), stderrIsTerminal_(EPSXMP_ISATTY(stderr) != 0) {}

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
  if (stdoutIsTerminal_) {
    EraseProgressLocked();
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void Console::Err(std::string_view text) {
  const std::lock_guard<std::mutex> hold(lock_);
  EraseProgressLocked();
  std::fflush(stdout);  // keeps the two in order where they share a terminal or a file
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
    std::fflush(stdout);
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
