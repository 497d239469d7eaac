// The plain-line pass with SSE2, which every x86-64 processor has, and the choice of width.
#include "module/scan/plain_lines.hpp"

#include "module/scan/line_ends.hpp"
#include "module/scan/line_reader.hpp"
#include "module/scan/plain_lines_pass.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <cpuid.h>
#include <emmintrin.h>

namespace epsxmp::scan {

namespace plain {

namespace {

inline __m128i Load(const std::uint8_t* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline __m128i Equal(__m128i bytes, std::uint8_t byte) noexcept {
  return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(byte)));
}

struct Sse2Kernel {
  struct Look {
    int markersAfterEnds;  // bit j: a line end at window[j] with a byte behind it that may begin a marker
    int ends;              // nonzero when the window has a line end
  };

  static Look LookAt(const std::uint8_t* window) noexcept {
    __m128i ends = _mm_setzero_si128();
    __m128i markers = _mm_setzero_si128();
    for (std::ptrdiff_t at = 0; at < kWindow; at += 16) {
      const __m128i bytes = Load(window + at);
      const __m128i after = Load(window + at + 1);
      const __m128i endHere = _mm_or_si128(Equal(bytes, kCrByte), Equal(bytes, kLfByte));
      const __m128i markerAfter = _mm_or_si128(Equal(after, kPercentByte), Equal(after, kLessThanByte));
      ends = _mm_or_si128(ends, endHere);
      markers = _mm_or_si128(markers, _mm_and_si128(endHere, markerAfter));
    }
    return {_mm_movemask_epi8(markers), _mm_movemask_epi8(ends)};
  }

  static bool MarkerAfterEnd(const Look& look) noexcept { return look.markersAfterEnds != 0; }

  static bool AnyEnd(const Look& look) noexcept { return look.ends != 0; }

  static std::uint64_t Ends(const std::uint8_t* window) noexcept { return LineEndMask64(window); }
};

}  // namespace

std::uint8_t* PassPlainLinesSse2(std::uint8_t* next, const std::uint8_t* first, const std::uint8_t* end,
                                 std::int64_t room, bool& atEnd) noexcept {
  return PassPlainLinesWith<Sse2Kernel>(next, first, end, room, atEnd);
}

}  // namespace plain

#if defined(EPSXMP_SCAN_TEST_WIDTHS)
namespace {
PlainLinesPass chosenForTest = nullptr;
}  // namespace

void ChoosePlainLinesPass(PlainLinesPass pass) noexcept { chosenForTest = pass; }
#endif

namespace {

// The processor's answer, asked at the first scan and kept (0 until then): a load, not three
// cpuid instructions, which a virtual machine may trap, per file.
std::atomic<std::uint8_t> askedWidth{0};

// The widest vectors the processor offers and the operating system saves on a switch: cpuid
// tells the first, xgetbv the second (XCR0 bits 1-2 for the AVX registers, 5-7 for AVX-512's).
VectorWidth AskProcessor() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned kOsXsave = 1U << 27;
  constexpr unsigned kAvx = 1U << 28;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (kOsXsave | kAvx)) != (kOsXsave | kAvx)) {
    return VectorWidth::kSse2;
  }
  unsigned xcr0Low = 0;
  unsigned xcr0High = 0;
  asm("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  constexpr unsigned kAvxState = 0x06;
  constexpr unsigned kAvx512State = 0xE6;
  if ((xcr0Low & kAvxState) != kAvxState || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return VectorWidth::kSse2;
  }
  constexpr unsigned kAvx2 = 1U << 5;
  constexpr unsigned kAvx512F = 1U << 16;
  constexpr unsigned kAvx512Bw = 1U << 30;
  if ((ebx & (kAvx512F | kAvx512Bw)) == (kAvx512F | kAvx512Bw) && (xcr0Low & kAvx512State) == kAvx512State) {
    return VectorWidth::kAvx512;
  }
  return (ebx & kAvx2) != 0 ? VectorWidth::kAvx2 : VectorWidth::kSse2;
}

}  // namespace

VectorWidth ProcessorVectorWidth() noexcept {
  std::uint8_t width = askedWidth.load(std::memory_order_relaxed);
  if (width == 0) {
    // Threads that ask at once get the same answer and store the same value.
    width = static_cast<std::uint8_t>(AskProcessor());
    askedWidth.store(width, std::memory_order_relaxed);
  }
  return static_cast<VectorWidth>(width);
}

PlainLinesPass PlainLinesPassFor(VectorWidth width) noexcept {
  switch (width) {
    case VectorWidth::kAvx512:
      return &plain::PassPlainLinesAvx512;
    case VectorWidth::kAvx2:
      return &plain::PassPlainLinesAvx2;
    case VectorWidth::kSse2:
      break;
  }
  return &plain::PassPlainLinesSse2;
}

PlainLinesPass ChosenPlainLinesPass() noexcept {
#if defined(EPSXMP_SCAN_TEST_WIDTHS)
  if (chosenForTest != nullptr) {
    return chosenForTest;
  }
#endif
  return PlainLinesPassFor(ProcessorVectorWidth());
}

}  // namespace epsxmp::scan
