#include "module/entries/build_stamp.hpp"

#include <cstddef>

// Defines EPSXMP_BUILD_DATE and EPSXMP_BUILD_TIME when SOURCE_DATE_EPOCH was set at configure
// time (build_stamp.cmake). Otherwise __DATE__ and __TIME__ serve, which GCC also derives from
// SOURCE_DATE_EPOCH, in UTC, when that is set at build time.
#include "build_stamp_config.h"

#ifndef EPSXMP_BUILD_DATE
#define EPSXMP_BUILD_DATE __DATE__
#endif
#ifndef EPSXMP_BUILD_TIME
#define EPSXMP_BUILD_TIME __TIME__
#endif

namespace epsxmp::filter {
namespace {

// The literal with its NUL; a literal of any other length does not compile.
template <std::size_t N>
constexpr std::array<char, N> StampFrom(const char (&text)[N]) {
  std::array<char, N> stamp{};
  for (std::size_t k = 0; k < N; ++k) {
    stamp.at(k) = text[k];
  }
  return stamp;
}

}  // namespace

constexpr std::array<char, EPSXMP_BUILD_DATE_BYTES> kBuildDate =
    StampFrom<EPSXMP_BUILD_DATE_BYTES>(EPSXMP_BUILD_DATE);
constexpr std::array<char, EPSXMP_BUILD_TIME_BYTES> kBuildTime =
    StampFrom<EPSXMP_BUILD_TIME_BYTES>(EPSXMP_BUILD_TIME);

static_assert(kBuildDate[3] == ' ' && kBuildDate[6] == ' ' && kBuildDate[11] == '\0',
              "the build date reads \"Mmm dd yyyy\"");
static_assert(kBuildTime[2] == ':' && kBuildTime[5] == ':' && kBuildTime[8] == '\0',
              "the build time reads \"hh:mm:ss\"");

}  // namespace epsxmp::filter
