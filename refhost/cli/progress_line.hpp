// The progress line on standard error: what it says, and how it is drawn over itself and
// erased on a terminal. The console (console.hpp) decides when: it draws the line a few times a
// second and erases it before anything else is written there or to a terminal on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace epsxmp::cli {

// What the progress line reports.
struct ProgressFigures {
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::size_t filesDone = 0;
  std::size_t filesTotal = 0;
  double seconds = 0;            // since the run started
  std::string_view currentFile;  // the file most recently started, empty when none is open
  bool totalsKnown = true;       // false while the files are still being listed: no totals shown
};

// "1.5 KiB", "3.1 GiB": binary units, one decimal.
std::string FormatBytes(std::uint64_t bytes);

// "epsxmp: 3.1 of 5.0 GiB (62%), 812.4 MiB/s, file 1 of 1: big.eps" ("epsxmp: 3.1 GiB,
// 812.4 MiB/s, file 1: big.eps" while the totals are not known), cut to fit in columns - 1
// (a line that fills the last column wraps on some terminals); a long file name loses its start.
// The name is shown escaped (shown_text.hpp) and cut between whole characters and escapes; wide
// characters count two columns.
std::string ProgressLine(const ProgressFigures& figures, std::size_t columns);

// How the progress line is drawn over itself: by an erase-line escape, or, on a Windows
// console that takes no escapes, by writing blanks over it after a carriage return.
enum class LineStyle { kNone, kEscapes, kCarriageReturn };

// Whether standard error is a terminal the progress line can be drawn on (on Windows a console).
bool StderrIsTerminal();

// Draws the line of these figures over the one shown; false when standard error turns out to
// be no terminal the line can be drawn on. Nothing is drawn once the run is interrupted.
bool DrawProgressLine(const ProgressFigures& figures);

// Erases the line shown, if any, through standard error's stream.
void EraseProgressLine();

// Erases the line shown when the run is interrupted, from the thread that takes the signal
// (interruption.hpp), and keeps it from being drawn again. It takes none of the console's
// locks, so that a main thread blocked writing standard output cannot hold it up, and writes
// straight to the descriptor, which that thread may not hold; it waits only for a drawing of
// the line under way.
void EraseProgressLineOnInterruption() noexcept;

}  // namespace epsxmp::cli
