#include "progress_line.hpp"

#include "shown_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace epsxmp::cli {

namespace {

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
  const std::uint64_t done =
      figures.totalsKnown ? std::min(figures.bytesDone, figures.bytesTotal) : figures.bytesDone;
  std::string line = "epsxmp: " + FormatBytes(done);
  if (figures.totalsKnown) {
    line += " of " + FormatBytes(figures.bytesTotal);
    if (figures.bytesTotal != 0) {
      line += " (" + std::to_string(done * 100 / figures.bytesTotal) + "%)";
    }
  }
  if (figures.seconds > 0) {
    line +=
        ", " + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(done) / figures.seconds)) + "/s";
  }
  if (figures.totalsKnown) {
    line += ", file " + std::to_string(std::min(figures.filesDone + 1, figures.filesTotal)) + " of " +
            std::to_string(figures.filesTotal);
  } else {
    line += ", file " + std::to_string(figures.filesDone + 1);
  }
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

bool StderrIsTerminal() {
#if defined(_WIN32)
  DWORD mode = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  return err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

bool DrawProgressLine(const ProgressFigures& figures) {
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

void EraseProgressLine() {
  ShownLine& shown = TheLine();
  const std::lock_guard<std::mutex> hold(shown.lock);
  if (shown.columns == 0) {
    return;
  }
  char text[kMaxColumns + 2];
  WriteStderr(std::string_view(text, EraseText(shown.style, shown.columns, text)));
  shown.columns = 0;
}

void EraseProgressLineOnInterruption() noexcept {
  ShownLine& shown = TheLine();
  const std::lock_guard<std::mutex> hold(shown.lock);
  shown.interrupted = true;
  if (shown.columns == 0) {
    return;
  }
  char text[kMaxColumns + 2];
  const std::size_t size = EraseText(shown.style, shown.columns, text);
  // Nothing is left to do when the write fails.
#if defined(_WIN32)
  [[maybe_unused]] const int written = _write(2, text, static_cast<unsigned>(size));
#else
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, size);
#endif
  shown.columns = 0;
}

}  // namespace epsxmp::cli
