// The plain-line pass with AVX2: two 32-byte registers per window. A byte is a line end when a
// shuffle indexed by its low four bits gives the byte back (CR and LF have distinct low bits, and
// a byte with the high bit set shuffles to zero); the same with a second table for the bytes
// that may begin a marker, looked at one byte further on.
#include "module/scan/line_ends.hpp"
#include "module/scan/line_reader.hpp"
#include "module/scan/plain_lines.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "module/scan/vector_intrinsics.hpp"

#if defined(EPSXMP_VECTORS_OVER_SIMDE)
// Plain x86-64 code: SIMDe carries the wide intrinsics out with the baseline's instructions.
#elif defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "module/scan/plain_lines_pass.hpp"

namespace epsxmp::scan::plain {

namespace {

// Sixteen bytes, given twice (the shuffle works in 16-byte lanes): at the low nibble of each byte
// looked for, that byte; 0xFF, which no byte with that index equals, elsewhere.
constexpr std::array<std::uint8_t, 32> NibbleTable(std::uint8_t low, std::uint8_t high) noexcept {
  std::array<std::uint8_t, 32> table{};
  table.fill(0xFF);
  for (const std::uint8_t byte : {low, high}) {
    table[byte & 0x0F] = byte;
    table[16 + (byte & 0x0F)] = byte;
  }
  return table;
}
static_assert((kLfByte & 0x0F) != (kCrByte & 0x0F) && (kPercentByte & 0x0F) != (kLessThanByte & 0x0F));
alignas(32) constexpr std::array<std::uint8_t, 32> kEndTable = NibbleTable(kLfByte, kCrByte);
alignas(32) constexpr std::array<std::uint8_t, 32> kMarkerTable = NibbleTable(kPercentByte, kLessThanByte);

inline __m256i Table(const std::array<std::uint8_t, 32>& table) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(table.data()));
}

// 0xFF in each byte of bytes that is low or high.
inline __m256i Matches(__m256i table, __m256i bytes) noexcept {
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes);
}

inline __m256i Load(const std::uint8_t* at) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

struct Avx2Kernel {
  struct Look {
    __m256i markersAfterEnds;  // 0xFF where a line end has a byte behind it that may begin a marker
    __m256i ends;              // 0xFF where either half has a line end
  };

  static Look LookAt(const std::uint8_t* window) noexcept {
    const __m256i endTable = Table(kEndTable);
    const __m256i markerTable = Table(kMarkerTable);
    const __m256i ends0 = Matches(endTable, Load(window));
    const __m256i ends1 = Matches(endTable, Load(window + 32));
    const __m256i after0 = _mm256_and_si256(ends0, Matches(markerTable, Load(window + 1)));
    const __m256i after1 = _mm256_and_si256(ends1, Matches(markerTable, Load(window + 33)));
    return {_mm256_or_si256(after0, after1), _mm256_or_si256(ends0, ends1)};
  }

  // A byte mask tested in a general register: a branch or a conditional move on it costs less
  // than on a vector test's flags, which compilers first copy into a register.
  static bool MarkerAfterEnd(const Look& look) noexcept {
    return _mm256_movemask_epi8(look.markersAfterEnds) != 0;
  }

  static bool AnyEnd(const Look& look) noexcept { return _mm256_movemask_epi8(look.ends) != 0; }

  static std::uint64_t Ends(const std::uint8_t* window) noexcept {
    const __m256i endTable = Table(kEndTable);
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(Matches(endTable, Load(window))));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(Matches(endTable, Load(window + 32))));
    return std::uint64_t{low} | std::uint64_t{high} << 32;
  }
};

}  // namespace

}  // namespace epsxmp::scan::plain

#if defined(EPSXMP_VECTORS_OVER_SIMDE)
#elif defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace epsxmp::scan::EPSXMP_PASS_NAMESPACE {

std::uint8_t* PassPlainLinesAvx2(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                 std::int64_t room, bool& atEnd) noexcept {
  return PassPlainLinesWith<Avx2Kernel>(next, first, end, room, atEnd);
}

}  // namespace epsxmp::scan::EPSXMP_PASS_NAMESPACE
