// The fast pass over lines of ordinary text inside the reader's buffered block, with vectors of
// the widest kind the processor offers: SSE2 (every x86-64 processor), AVX2 or AVX-512BW,
// picked once by asking the processor. Every width passes exactly the same lines.
#pragma once

#include <cstdint>

namespace epsxmp::scan {

// Bytes per vector register of each kind the pass is built for.
enum class VectorWidth : std::uint8_t { kSse2 = 16, kAvx2 = 32, kAvx512 = 64 };

// Every marker line starts with one of these; any other first byte makes a line ordinary text.
inline constexpr std::uint8_t kPercentByte = '%';
inline constexpr std::uint8_t kLessThanByte = '<';

constexpr bool MayBeMarker(std::uint8_t firstByte) noexcept {
  return firstByte == kPercentByte || firstByte == kLessThanByte;
}

// And every marker line's second byte is one of these ("%%", "<?"): a line such as "% note",
// a comment of the page description, is ordinary text.
inline constexpr std::uint8_t kQuestionByte = '?';

constexpr bool MayBeMarkerSecond(std::uint8_t secondByte) noexcept {
  return secondByte == kPercentByte || secondByte == kQuestionByte;
}

// From the line start next, passes every line that lies in the block first .. end-1 and starts
// with bytes that no marker starts with. Returns the start of the first line not passed: one
// that may be a marker, or the one that reaches the last byte of the block or room (so every
// line passed leaves the reader less than room past first); atEnd tells the latter, when the
// line has no end before the block's last byte. Never stops between the CR and the LF of a pair.
using PlainLinesPass = std::uint8_t* (*)(std::uint8_t* next, const std::uint8_t* first,
                                         const std::uint8_t* end, std::int64_t room, bool& atEnd) noexcept;

// The widest vectors this processor and its operating system support; asked once, then kept.
VectorWidth ProcessorVectorWidth() noexcept;

// The pass built for width; the processor must support it.
PlainLinesPass PlainLinesPassFor(VectorWidth width) noexcept;

// The pass for ProcessorVectorWidth().
PlainLinesPass ChosenPlainLinesPass() noexcept;

namespace plain {
// The pass of each width, in a source of its own built for that width.
std::uint8_t* PassPlainLinesSse2(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                 std::int64_t room, bool& atEnd) noexcept;
std::uint8_t* PassPlainLinesAvx2(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                 std::int64_t room, bool& atEnd) noexcept;
std::uint8_t* PassPlainLinesAvx512(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                   std::int64_t room, bool& atEnd) noexcept;
}  // namespace plain

#if defined(EPSXMP_SCAN_TEST_WIDTHS)
namespace plain::portable {
// Test builds only: the AVX2 and AVX-512 passes from the same sources, built over SIMDe's
// portable intrinsics (vector_intrinsics.hpp), so that they run on any x86-64 processor.
std::uint8_t* PassPlainLinesAvx2(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                 std::int64_t room, bool& atEnd) noexcept;
std::uint8_t* PassPlainLinesAvx512(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                   std::int64_t room, bool& atEnd) noexcept;
}  // namespace plain::portable

// Test builds only: from now on ChosenPlainLinesPass gives pass; null gives the processor's again.
void ChoosePlainLinesPass(PlainLinesPass pass) noexcept;
#endif

}  // namespace epsxmp::scan
