// The module's build stamps, answered by information ids 8 and 9. Fixed when the module is
// built: from SOURCE_DATE_EPOCH (in UTC) when the build environment sets it, else the
// compiler's own date and time.
#pragma once

#include <epsxmp/epsxmp.h>

#include <array>

namespace epsxmp::filter {

// "Mmm dd yyyy" and a NUL: English month abbreviation, day padded with a space ("Jan  1 2026").
extern const std::array<char, EPSXMP_BUILD_DATE_BYTES> kBuildDate;
// "hh:mm:ss" and a NUL, 24-hour clock.
extern const std::array<char, EPSXMP_BUILD_TIME_BYTES> kBuildTime;

}  // namespace epsxmp::filter
