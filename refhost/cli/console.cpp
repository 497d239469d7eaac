/*
 * Puts the output of several threads on stdout and stderr in order under one mutex, while a ticker
 * thread redraws a progress line from the same state. The first failure sets failed_ and prints
 * one message; from then on stdout gets no more text, and Flush and Close return false. Methods
 * ending in Locked need lock_ held by the caller. StartProgress starts the ticker, tickets from
 * Track feed its figures, and StopProgress, which the destructor also calls, joins it.
 */
#include "console.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#define EPSXMP_ISATTY(f) _isatty(_fileno(f))
#else
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#define EPSXMP_ISATTY(f) isatty(fileno(f))
#endif

namespace epsxmp::cli {

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRefresh = std::chrono::milliseconds(250);

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool OpenStandardDescriptors() {
#if defined(_WIN32)
  // Files are opened as handles, never as the C runtime's lowest free descriptor.
  return false;
#else
  // A descriptor left closed would be given to the next file opened, and text meant for stdout or
  // stderr would then land in that file. Going upwards from 0 makes each closed one the lowest
  // free when its turn comes.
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
  // The exchange lets only the first failure print, so a broken pipe gives one line and not one
  // for each later write.
  if (failed_.exchange(true)) {
    return;
  }
  EraseProgressLine();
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

// The result covers earlier failures as well, not just this flush.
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
    // Cleared before the close, so that later calls leave the stream alone: using it after fclose
    // is undefined.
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

bool Console::ReadyToWriteLocked() {
  if (failed_ || !stdoutOpen_) {
    return false;
  }
  // /dev/null now stands in for the closed stdout and would swallow the text without an error. The
  // failure is raised only when there is something to write, so a run without output is not
  // affected.
  if (stdoutClosed_) {
    WriteFailedLocked(EBADF);
    return false;
  }
  if (stdoutIsTerminal_) {
    EraseProgressLine();
  }
  return true;
}

void Console::Out(std::string_view text) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (text.empty() || !ReadyToWriteLocked()) {
    return;
  }
  // Success may only mean that the text is buffered; a full disk can show as late as Flush or
  // Close.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    WriteFailedLocked(errno);
  }
}

void Console::OutPieces(std::span<const std::string_view> pieces) {
#if defined(_WIN32)
  // The C runtime's text mode makes each LF a CR LF on the way out: written through it.
  for (const std::string_view piece : pieces) {
    Out(piece);
  }
#else
  const std::lock_guard<std::mutex> hold(lock_);
  if (pieces.empty() || !ReadyToWriteLocked()) {
    return;
  }
  // What went through the stream before (the run's heading, a file written straight through)
  // comes first.
  if (std::fflush(stdout) != 0) {
    WriteFailedLocked(errno);
    return;
  }
  constexpr std::size_t kMostAtOnce = 512;  // within every system's IOV_MAX
  std::array<iovec, kMostAtOnce> vectors{};
  std::size_t next = 0;
  std::size_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kMostAtOnce; ++i) {
      // Only the first piece of a round can have been written in part, so only that one is cut.
      const std::string_view piece = pieces[i].substr(i == next ? skip : 0);
      if (!piece.empty()) {
        // iovec serves reads and writes alike; writev only reads the bytes.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
        vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
      }
    }
    // Only empty pieces are left.
    if (count == 0) {
      break;
    }
    const ssize_t wrote = writev(STDOUT_FILENO, vectors.data(), static_cast<int>(count));
    // An interrupted call wrote nothing, so the same pieces are gathered again.
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    // Zero bytes for a request that is not empty counts as an error too, or the loop might never
    // end.
    if (wrote <= 0) {
      WriteFailedLocked(wrote < 0 ? errno : EIO);
      return;
    }
    // Past the pieces written whole, into the one written in part.
    auto left = static_cast<std::size_t>(wrote);
    // With pieces of 5, 0 and 8 bytes and 7 written, left goes from 7 to 2, the empty piece is
    // passed, and the third stays with skip = 2.
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    // Added, not assigned: a long piece may be written in part several times over.
    skip += left;
  }
#endif
}

// The text goes to stderr even after a failure or once stdout is closed.
void Console::Err(std::string_view text) {
  const std::lock_guard<std::mutex> hold(lock_);
  EraseProgressLine();
  if (!failed_ && stdoutOpen_ &&
      std::fflush(stdout) != 0) {  // keeps the two in order where they share a file
    WriteFailedLocked(errno);
  }
  WriteStderr(text);
}

Console::Ticket::~Ticket() {
  // The file leaves open_ and joins the finished ones under one lock, so the figures never count
  // it twice or miss it. Its full size is added, even if fewer bytes were read.
  const std::lock_guard<std::mutex> hold(console_.lock_);
  ++console_.filesDone_;
  console_.bytesOfFilesDone_ += open_->size;
  console_.open_.erase(open_);
}

// The counter is atomic, so a reader can advance it without the lock. The reference is valid only
// as long as the ticket lives.
std::atomic<std::uint64_t>& Console::Ticket::bytesRead() const noexcept { return open_->bytesRead; }

Console::Ticket Console::Track(std::string_view name, std::uint64_t size) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Built in place, as an entry holds an atomic and can be neither copied nor moved.
  open_.emplace_back();
  open_.back().name = name;
  open_.back().size = size;
  return {*this, std::prev(open_.end())};
}

void Console::StartProgress(std::size_t totalFiles, std::uint64_t totalBytes, bool atOnce, bool totalsKnown) {
  // These fields are set without the lock, so this call has to come before other threads use
  // Listed, ListingEnded or Track. The ticker starts last and so sees them set.
  quietStart_ = atOnce ? std::chrono::steady_clock::duration::zero() : kQuietStart;
  totalFiles_ = totalFiles;
  totalBytes_ = totalBytes;
  totalsKnown_ = totalsKnown;
  started_ = std::chrono::steady_clock::now();
  if (!StderrIsTerminal()) {
    return;
  }
  ticker_ = std::thread([this] { Tick(); });
}

void Console::Listed(std::uint64_t size) {
  const std::lock_guard<std::mutex> hold(lock_);
  ++totalFiles_;
  totalBytes_ += size;
}

void Console::ListingEnded() {
  const std::lock_guard<std::mutex> hold(lock_);
  totalsKnown_ = true;
}

ProgressFigures Console::FiguresLocked(std::chrono::steady_clock::time_point now) const {
  ProgressFigures figures;
  figures.bytesDone = bytesOfFilesDone_;
  for (const Ticket::Open& open : open_) {
    // Capped at the file's size, so that bytes read twice do not push the sum past the total.
    figures.bytesDone += std::min(open.bytesRead.load(), open.size);
  }
  figures.bytesTotal = totalBytes_;
  figures.filesDone = filesDone_;
  figures.filesTotal = totalFiles_;
  figures.totalsKnown = totalsKnown_;
  figures.seconds = std::chrono::duration<double>(now - started_).count();
  if (!open_.empty()) {
    // The file tracked last among those still open.
    figures.currentFile = open_.back().name;
  }
  return figures;
}

void Console::Tick() {
  std::unique_lock<std::mutex> hold(lock_);
  // The wait gives up the lock and takes it back before returning, so the drawing below runs with
  // it held.
  while (!stop_.wait_for(hold, kRefresh, [this] { return stopping_; })) {
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < quietStart_) {
      continue;
    }
    // Text still in stdout's buffer goes out before the line is drawn; flushed later, it could
    // land in the middle of it.
    if (!failed_ && stdoutOpen_ && std::fflush(stdout) != 0) {
      WriteFailedLocked(errno);
    }
    if (!DrawProgressLine(FiguresLocked(now))) {
      break;
    }
  }
  EraseProgressLine();
}

void Console::StopProgress() {
  // Makes a second call harmless. A ticker that ended by itself is still joinable and is joined
  // here.
  if (!ticker_.joinable()) {
    return;
  }
  {
    // Set under the lock, so the ticker cannot miss it between testing stopping_ and going to
    // sleep. The block ends before the join because the ticker needs the lock to finish.
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  ticker_.join();
}

}  // namespace epsxmp::cli
