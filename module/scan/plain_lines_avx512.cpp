// The plain-line pass with AVX-512BW: one 64-byte register per window and the line ends as a
// mask register. Bytes are found as in the AVX2 pass, by a shuffle indexed by their low four
// bits that gives a byte looked for back; the marker test runs only where a line end stands.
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
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
#endif

#include "module/scan/plain_lines_pass.hpp"

namespace epsxmp::scan::plain {

namespace {

// Sixteen bytes, given four times (the shuffle works in 16-byte lanes): at the low nibble of
// each byte looked for, that byte; 0xFF, which no byte with that index equals, elsewhere.
constexpr std::array<std::uint8_t, 64> NibbleTable(std::uint8_t low, std::uint8_t high) noexcept {
  std::array<std::uint8_t, 64> table{};
  table.fill(0xFF);
  for (const std::uint8_t byte : {low, high}) {
    for (std::size_t lane = 0; lane < table.size(); lane += 16) {
      table[lane + (byte & 0x0F)] = byte;
    }
  }
  return table;
}
static_assert((kLfByte & 0x0F) != (kCrByte & 0x0F) && (kPercentByte & 0x0F) != (kLessThanByte & 0x0F));
alignas(64) constexpr std::array<std::uint8_t, 64> kEndTable = NibbleTable(kLfByte, kCrByte);
alignas(64) constexpr std::array<std::uint8_t, 64> kMarkerTable = NibbleTable(kPercentByte, kLessThanByte);

inline __m512i Table(const std::array<std::uint8_t, 64>& table) noexcept {
  return _mm512_load_si512(table.data());
}

inline __m512i Load(const std::uint8_t* at) noexcept { return _mm512_loadu_si512(at); }

inline __mmask64 EndMask(const std::uint8_t* window) noexcept {
  const __m512i bytes = Load(window);
  return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(Table(kEndTable), bytes), bytes);
}

struct Avx512Kernel {
  struct Look {
    __mmask64 markersAfterEnds;  // line ends with a byte behind them that may begin a marker
    __mmask64 ends;
  };

  static Look LookAt(const std::uint8_t* window) noexcept {
    const __mmask64 ends = EndMask(window);
    const __m512i after = Load(window + 1);
    return {_mm512_mask_cmpeq_epi8_mask(ends, _mm512_shuffle_epi8(Table(kMarkerTable), after), after), ends};
  }

  static bool MarkerAfterEnd(const Look& look) noexcept { return look.markersAfterEnds != 0; }

  static bool AnyEnd(const Look& look) noexcept { return look.ends != 0; }

  static std::uint64_t Ends(const std::uint8_t* window) noexcept { return EndMask(window); }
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

std::uint8_t* PassPlainLinesAvx512(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                   std::int64_t room, bool& atEnd) noexcept {
  return PassPlainLinesWith<Avx512Kernel>(next, first, end, room, atEnd);
}

}  // namespace epsxmp::scan::EPSXMP_PASS_NAMESPACE
