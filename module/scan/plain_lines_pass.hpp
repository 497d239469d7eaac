// The fast pass over plain lines, written once over a vector kernel. Each width's source file
// includes this inside the region it compiles for that width, with a kernel of internal linkage:
// every function here is a template of the kernel, so no copy built for wide vectors can stand
// in for another width's at link time.
//
// A kernel offers two looks at a 64-byte window (the byte behind it must be readable):
//   Look LookAt(window), with MarkerAfterEnd(look): a line end in it has a byte behind it that
//                        may begin a marker, and AnyEnd(look): it has a line end at all;
//   std::uint64_t Ends(window): bit j set when window[j] is CR or LF.
#pragma once

#include "module/scan/line_ends.hpp"
#include "module/scan/line_reader.hpp"
#include "module/scan/plain_lines.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace epsxmp::scan::plain {

inline constexpr std::ptrdiff_t kWindow = 64;
inline constexpr std::ptrdiff_t kTextLimit = kLineTextBytes;

// The bytes a line of ordinary text may start with; the others may begin a marker line.
inline constexpr std::array<bool, 256> kPlainFirstBytes = [] {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0; byte < plain.size(); ++byte) {
    plain[byte] = !MayBeMarker(static_cast<std::uint8_t>(byte));
  }
  return plain;
}();

// Whether the line (or piece of one) at line may be a marker, by its first two bytes; one whose
// second byte lies at end, past the block, may be.
inline bool MayBeMarkerLine(const std::uint8_t* line, const std::uint8_t* end) noexcept {
  return !kPlainFirstBytes[*line] && (line + 1 == end || MayBeMarkerSecond(line[1]));
}

// One window, whose line ends are the bits of ends, line by line from the line start next:
// next moves behind the window's last line end, or, with false, to a line that may be a marker.
// The bytes up to end are readable.
template <typename Kernel>
bool PassWindow(std::uint8_t* window, std::uint64_t ends, std::uint8_t*& next,
                const std::uint8_t* end) noexcept {
  if (window - next >= kTextLimit - kWindow) {
    // A long run: 255 bytes with no line end before this window's first one are a piece of
    // their own, and maybe more of them.
    const auto firstEnd = static_cast<std::ptrdiff_t>(std::countr_zero(ends));  // 64 when none
    while (window - next + firstEnd >= kTextLimit) {
      next += kTextLimit;
      if (MayBeMarkerLine(next, end)) {
        return false;
      }
    }
  }
  for (; ends != 0; ends &= ends - 1) {
    next = window + 1 + LowestBit(ends);
    if (MayBeMarkerLine(next, end)) {
      return false;
    }
  }
  return true;
}

// The line start behind the last line end of the window at start + floor - 1, or next itself
// when floor is next's offset (no window with a line end was seen since next was found).
template <typename Kernel>
std::uint8_t* LineStartBehind(std::uint8_t* start, std::ptrdiff_t floor, std::uint8_t* next) noexcept {
  if (start + floor == next) {
    return next;
  }
  std::uint8_t* const window = start + floor - 1;
  return window + kWindow - std::countl_zero(Kernel::Ends(window));
}

// PlainLinesPass over Kernel. A window costs one Look as long as no line end in it is followed by
// a byte that may begin a marker and its lines are shorter than a piece; only such windows are
// taken line by line (PassWindow), and only then is the line start worked out exactly.
//
// ReadLine ends a line at a CR or LF, or after 255 bytes with neither. A CR LF pair is taken here
// as a CR that ends its line and an LF that ends an empty line: both are passed silently either
// way, so every line end makes the byte behind it a line start. Only the pass never stops between
// the two: the line ReadLine or the section test then sees must be the pair's whole line. The
// bytes from a line start up to the next window with a line end hold none, so only a window's
// first line end can lie 255 or more bytes past its line's start.
template <typename Kernel>
std::uint8_t* PassPlainLinesWith(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                 std::int64_t room, bool& atEnd) noexcept {
  // The last window ends before the last byte, so the byte behind each line end can be read.
  const std::int64_t blockRoom = end - first;
  const std::ptrdiff_t reach = (blockRoom < room ? blockRoom : room) - 1;
  if (reach - (next - first) < kWindow || MayBeMarkerLine(next, end)) {
    return next;
  }
  // Windows are counted in bytes from start. The line start is next, or lies in the window
  // before offset floor when that is past next's: at least there, which bounds how long the
  // line in hand can be. From offset floor + kLongRun on, a window may hold a piece's end.
  constexpr std::ptrdiff_t kLongRun = kTextLimit - kWindow;
  std::uint8_t* const start = next;
  const std::ptrdiff_t lastWindow = reach - (next - first) - kWindow;
  std::ptrdiff_t longRunFrom = kLongRun;
  std::ptrdiff_t at = 0;
  for (; at < lastWindow; at += kWindow) {
    const typename Kernel::Look look = Kernel::LookAt(start + at);
    if (Kernel::MarkerAfterEnd(look) || at >= longRunFrom) [[unlikely]] {
      next = LineStartBehind<Kernel>(start, longRunFrom - kLongRun, next);
      if (!PassWindow<Kernel>(start + at, Kernel::Ends(start + at), next, end)) {
        return next;
      }
      longRunFrom = (next - start) + kLongRun;
    } else if (Kernel::AnyEnd(look)) {
      longRunFrom = at + 1 + kLongRun;
    }
  }
  next = LineStartBehind<Kernel>(start, longRunFrom - kLongRun, next);
  std::uint8_t* const window = start + lastWindow;
  // The block's last bytes, in a window that may overlap the one before it: line ends in the
  // overlap are passed once more, which moves next back to where it stands already. A CR as its
  // last byte with an LF behind it is not passed: the pass must not stop between the two, where
  // ReadLine would take the LF as an empty line of its own and not the pair as one line end.
  std::uint64_t lastEnds = Kernel::Ends(window);
  if (window[kWindow - 1] == kCrByte && window[kWindow] == kLfByte) {
    lastEnds &= ~(std::uint64_t{1} << (kWindow - 1));
  }
  if (!PassWindow<Kernel>(window, lastEnds, next, end)) {
    return next;
  }
  atEnd = window + kWindow == end - 1;
  return next;
}

}  // namespace epsxmp::scan::plain
