#include "console.hpp"

#include "shown_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#define EPSXMP_ISATTY(f) _isatty(_fileno(f))
#define EPSXMP_WRITE_STDERR(text, size) _write(2, text, static_cast<unsigned>(size))
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#define EPSXMP_ISATTY(f) isatty(fileno(f))
#define EPSXMP_WRITE_STDERR(text, size) write(STDERR_FILENO, text, size)
#endif

namespace epsxmp::cli {

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRefresh = std::chrono::milliseconds(250);
constexpr std::size_t kDefaultColumns = 80;
constexpr std::size_t kMaxColumns = 500;

// The progress line on the terminal, shared with the erase on interruption, which takes no lock
// of the console's (a main thread blocked writing standard output must not hold it up). Its own
// lock is held only while the line is written or erased: the erase waits for a drawing under
// way, and once the run is interrupted no drawing starts again.
struct ShownLine {
  std::mutex lock;
  LineStyle style = LineStyle::kNone;
  std::size_t columns = 0;  // on screen; 0 when no line is
  bool interrupted = false;
};

ShownLine& TheLine() {
  static ShownLine line;
  return line;
}

// Columns on screen of the progress line, whose name is shown escaped.
std::size_t Columns(std::string_view text) { return ShownColumns(text); }

std::size_t TerminalColumns() {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
#else
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) {
    return size.ws_col;
  }
#endif
  return kDefaultColumns;
}

#if defined(_WIN32)
// Whether the console takes escapes: a console that claims to (Wine's does) may still show them
// as text. An attribute reset moves the cursor only where it is shown; then it is blanked again.
bool ConsoleTakesEscapes(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO before;
  CONSOLE_SCREEN_BUFFER_INFO after;
  static constexpr char kProbe[] = "\x1b[0m";
  DWORD written = 0;
  if (GetConsoleScreenBufferInfo(console, &before) == 0 ||
      WriteConsoleA(console, kProbe, sizeof kProbe - 1, &written, nullptr) == 0 ||
      GetConsoleScreenBufferInfo(console, &after) == 0) {
    return false;
  }
  if (after.dwCursorPosition.X == before.dwCursorPosition.X &&
      after.dwCursorPosition.Y == before.dwCursorPosition.Y) {
    return true;
  }
  SetConsoleCursorPosition(console, before.dwCursorPosition);
  WriteConsoleA(console, "    ", sizeof kProbe - 1, &written, nullptr);
  SetConsoleCursorPosition(console, before.dwCursorPosition);
  return false;
}
#endif

// Whether standard error is a terminal the progress line can be drawn on (on Windows a console).
bool StderrIsTerminal() {
#if defined(_WIN32)
  DWORD mode = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  return err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode) != 0;
#else
  return EPSXMP_ISATTY(stderr) != 0;
#endif
}

// How the progress line is drawn on standard error, a terminal: a Windows console is asked to
// take escapes (virtual-terminal processing); one that does not gets lines drawn over with
// blanks after a carriage return. Asked when the line is first drawn, so that a short run
// leaves the console as it was.
LineStyle StderrStyle() {
#if defined(_WIN32)
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == INVALID_HANDLE_VALUE || GetConsoleMode(err, &mode) == 0) {
    return LineStyle::kNone;
  }
  const bool modeSet = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
                       SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  if (((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 || modeSet) && ConsoleTakesEscapes(err)) {
    if (modeSet) {
      std::atexit([] {  // the console is left as it was found
        DWORD now = 0;
        HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
        if (GetConsoleMode(console, &now) != 0) {
          SetConsoleMode(console, now & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING});
        }
      });
    }
    return LineStyle::kEscapes;
  }
  if (modeSet) {
    SetConsoleMode(err, mode);
  }
  return LineStyle::kCarriageReturn;
#else
  return StderrIsTerminal() ? LineStyle::kEscapes : LineStyle::kNone;
#endif
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What erases a line of columns drawn in style; at most kMaxColumns + 2 characters.
std::size_t EraseText(LineStyle style, std::size_t columns, char* text) {
  std::size_t size = 0;
  if (style == LineStyle::kEscapes) {
    for (const char c : {'\r', '\x1b', '[', 'K'}) {
      text[size++] = c;
    }
  } else {
    text[size++] = '\r';
    for (std::size_t i = 0; i < columns && i < kMaxColumns; ++i) {
      text[size++] = ' ';
    }
    text[size++] = '\r';
  }
  return size;
}

// Draws the line of these figures over the one shown; false when standard error turns out to
// be no terminal the line can be drawn on.
bool DrawLine(const ProgressFigures& figures) {
  ShownLine& shown = TheLine();
  const std::lock_guard<std::mutex> hold(shown.lock);
  if (shown.interrupted) {
    return true;
  }
  if (shown.style == LineStyle::kNone) {
    shown.style = StderrStyle();
    if (shown.style == LineStyle::kNone) {
      return false;
    }
  }
  const std::string line = ProgressLine(figures, std::min(TerminalColumns(), kMaxColumns));
  const std::size_t width = Columns(line);
  std::string text = "\r" + line;
  if (shown.style == LineStyle::kEscapes) {
    text += "\x1b[K";
  } else if (width < shown.columns) {
    text += std::string(shown.columns - width, ' ');
  }
  WriteStderr(text);
  shown.columns = std::max<std::size_t>(width, 1);
  return true;
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressLine(const ProgressFigures& figures, std::size_t columns) {
  const std::uint64_t done = std::min(figures.bytesDone, figures.bytesTotal);
  std::string line = "epsxmp: " + FormatBytes(done) + " of " + FormatBytes(figures.bytesTotal);
  if (figures.bytesTotal != 0) {
    line += " (" + std::to_string(done * 100 / figures.bytesTotal) + "%)";
  }
  if (figures.seconds > 0) {
    line +=
        ", " + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(done) / figures.seconds)) + "/s";
  }
  line += ", file " + std::to_string(std::min(figures.filesDone + 1, figures.filesTotal)) + " of " +
          std::to_string(figures.filesTotal);
  const std::size_t room = std::max<std::size_t>(columns, 2) - 1;
  if (!figures.currentFile.empty()) {
    line += ": ";
    const std::size_t used = Columns(line);
    // Escaped before it is cut, so that the cut falls between whole characters and escapes.
    const std::string name = ShownName(figures.currentFile);
    if (used + Columns(name) <= room) {
      line += name;
    } else if (used + 4 <= room) {
      line += "...";
      line += ShownTail(name, room - used - 3);
    }
  }
  // Too narrow even without the name: cut at the end, the figures come first.
  return std::string(ShownHead(line, room));
}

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

// A member all the same: called under lock_, so that the erase keeps its place among the
// console's writes.
void Console::EraseProgressLocked() {  // NOLINT(readability-convert-member-functions-to-static)
  ShownLine& shown = TheLine();
  const std::lock_guard<std::mutex> hold(shown.lock);
  if (shown.columns == 0) {
    return;
  }
  char text[kMaxColumns + 2];
  WriteStderr(std::string_view(text, EraseText(shown.style, shown.columns, text)));
  shown.columns = 0;
}

void Console::EraseProgressOnInterruption() noexcept {
  ShownLine& shown = TheLine();
  const std::lock_guard<std::mutex> hold(shown.lock);
  shown.interrupted = true;
  if (shown.columns == 0) {
    return;
  }
  char text[kMaxColumns + 2];
  // Straight to the descriptor: the main thread may hold standard error's stream. Nothing is
  // left to do when the write fails.
  [[maybe_unused]] const auto written =
      EPSXMP_WRITE_STDERR(text, EraseText(shown.style, shown.columns, text));
  shown.columns = 0;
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
  WriteStderr(text);
}

Console::Ticket::~Ticket() {
  const std::lock_guard<std::mutex> hold(console_.lock_);
  ++console_.filesDone_;
  console_.bytesOfFilesDone_ += open_->size;
  console_.open_.erase(open_);
}

std::atomic<std::uint64_t>& Console::Ticket::bytesRead() const noexcept { return open_->bytesRead; }

Console::Ticket Console::Track(std::string_view name, std::uint64_t size) {
  const std::lock_guard<std::mutex> hold(lock_);
  open_.emplace_back();
  open_.back().name = name;
  open_.back().size = size;
  return {*this, std::prev(open_.end())};
}

void Console::StartProgress(std::size_t totalFiles, std::uint64_t totalBytes, bool atOnce) {
  quietStart_ = atOnce ? std::chrono::steady_clock::duration::zero() : kQuietStart;
  totalFiles_ = totalFiles;
  totalBytes_ = totalBytes;
  started_ = std::chrono::steady_clock::now();
  if (!StderrIsTerminal()) {
    return;
  }
  ticker_ = std::thread([this] { Tick(); });
}

ProgressFigures Console::FiguresLocked(std::chrono::steady_clock::time_point now) const {
  ProgressFigures figures;
  figures.bytesDone = bytesOfFilesDone_;
  for (const Ticket::Open& open : open_) {
    figures.bytesDone += std::min(open.bytesRead.load(), open.size);
  }
  figures.bytesTotal = totalBytes_;
  figures.filesDone = filesDone_;
  figures.filesTotal = totalFiles_;
  figures.seconds = std::chrono::duration<double>(now - started_).count();
  if (!open_.empty()) {
    figures.currentFile = open_.back().name;
  }
  return figures;
}

void Console::Tick() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_.wait_for(hold, kRefresh, [this] { return stopping_; })) {
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < quietStart_) {
      continue;
    }
    if (!failed_ && stdoutOpen_ && std::fflush(stdout) != 0) {
      WriteFailedLocked(errno);
    }
    if (!DrawLine(FiguresLocked(now))) {
      break;
    }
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
