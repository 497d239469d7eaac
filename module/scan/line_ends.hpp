// Vectorised search for line ends (CR and LF) over the reader's buffered block: 16 bytes per
// compare with SSE2, which every x86-64 processor has. No load ever reaches past the bytes given.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace epsxmp::scan {

inline constexpr std::uint8_t kCrByte = 0x0D;
inline constexpr std::uint8_t kLfByte = 0x0A;

inline bool IsLineEndByte(std::uint8_t byte) noexcept { return byte == kCrByte || byte == kLfByte; }

#if defined(__SSE2__)

// Bit j set when bytes[j] is CR or LF, for the 16 bytes at bytes.
inline std::uint32_t LineEndMask16(const std::uint8_t* bytes) noexcept {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(kCrByte)),
                                    _mm_cmpeq_epi8(chunk, _mm_set1_epi8(kLfByte)));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(ends));
}

#else

inline std::uint32_t LineEndMask16(const std::uint8_t* bytes) noexcept {
  std::uint32_t mask = 0;
  for (std::uint32_t j = 0; j < 16; ++j) {
    mask |= std::uint32_t{IsLineEndByte(bytes[j])} << j;
  }
  return mask;
}

#endif

// Bit j set when bytes[j] is CR or LF, for the 64 bytes at bytes.
inline std::uint64_t LineEndMask64(const std::uint8_t* bytes) noexcept {
  return std::uint64_t{LineEndMask16(bytes)} | std::uint64_t{LineEndMask16(bytes + 16)} << 16 |
         std::uint64_t{LineEndMask16(bytes + 32)} << 32 | std::uint64_t{LineEndMask16(bytes + 48)} << 48;
}

// The index of the lowest set bit of a nonzero mask.
inline std::size_t LowestBit(std::uint64_t bits) noexcept {
  return static_cast<unsigned>(std::countr_zero(bits)) & 63U;
}

// Index of the first CR or LF among bytes[0 .. count-1], or count when there is none.
inline std::uint32_t FindLineEnd(const std::uint8_t* bytes, std::uint32_t count) noexcept {
  std::uint32_t at = 0;
  for (; count - at >= 16; at += 16) {
    if (const std::uint32_t mask = LineEndMask16(bytes + at); mask != 0) {
      return at + static_cast<std::uint32_t>(std::countr_zero(mask));
    }
  }
  if (count >= 16) {
    // The last 16 bytes, of which the ones before at were searched already.
    const std::uint32_t mask = LineEndMask16(bytes + count - 16) >> (16 - (count - at));
    return mask != 0 ? at + static_cast<std::uint32_t>(std::countr_zero(mask)) : count;
  }
  for (; at < count; ++at) {
    if (IsLineEndByte(bytes[at])) {
      return at;
    }
  }
  return count;
}

}  // namespace epsxmp::scan
