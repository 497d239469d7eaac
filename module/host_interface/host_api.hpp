// The host's side of the module boundary: the stream object, the routine ids the filter calls
// and the three imported services, with the layout hosts compile against pinned down.
#pragma once

#include <epsxmp/host.h>

#include <cstddef>
#include <cstdint>

namespace epsxmp::host {

// Host routines the filter calls, by the id the host registers them under.
enum class Routine : std::int16_t {
  kInputEnded = EPSXMP_ROUTINE_INPUT_ENDED,
  kSectionStart = EPSXMP_ROUTINE_SECTION_START,
  kPropertiesBegin = EPSXMP_ROUTINE_PROPERTIES_BEGIN,
  kPropertiesEnd = EPSXMP_ROUTINE_PROPERTIES_END,
  kRangeOpen = EPSXMP_ROUTINE_RANGE_OPEN,
  kRange = EPSXMP_ROUTINE_RANGE,
  kRangeDone = EPSXMP_ROUTINE_RANGE_DONE,
  kRangeClose = EPSXMP_ROUTINE_RANGE_CLOSE,
};

// Codes the filter passes to the host as they stand (host.h); their meaning is the host's.
// Typed here with the widths the calls pass.
inline constexpr std::int32_t kInputEndedCode = EPSXMP_INPUT_ENDED_CODE;
inline constexpr std::int32_t kRangeKind = EPSXMP_RANGE_KIND;
inline constexpr std::uint32_t kPropertiesClass = EPSXMP_PROPERTIES_CLASS;
inline constexpr std::uint32_t kPropertiesGroup = EPSXMP_PROPERTIES_GROUP;
inline constexpr std::int32_t kSubStreamKind = EPSXMP_SUBSTREAM_KIND;
inline constexpr std::int32_t kSubStreamFlag = EPSXMP_SUBSTREAM_FLAG;
inline constexpr std::int32_t kInfo64BitPositions = EPSXMP_STREAM_INFO_64BIT;
inline constexpr std::int32_t kSeekFromStart = EPSXMP_SEEK_FROM_START;

inline constexpr std::int32_t kBufferOption = EPSXMP_OPTION_BUFFER_KIB;
inline constexpr std::uint32_t kOptionValueBytes = EPSXMP_OPTION_VALUE_BYTES;
inline constexpr std::uint32_t kDefaultBufferKib = EPSXMP_DEFAULT_BUFFER_KIB;

}  // namespace epsxmp::host

// A host's stream object is called straight through these nine slots.
static_assert(offsetof(HostStream, Close) == 0 * sizeof(void*),
              "HostStream slot 0 moved: hosts' Close would be missed");
static_assert(offsetof(HostStream, Read) == 1 * sizeof(void*),
              "HostStream slot 1 moved: hosts' Read would be missed");
static_assert(offsetof(HostStream, slot2) == 2 * sizeof(void*), "HostStream slot 2 moved");
static_assert(offsetof(HostStream, Seek) == 3 * sizeof(void*),
              "HostStream slot 3 moved: hosts' Seek would be missed");
static_assert(offsetof(HostStream, Tell) == 4 * sizeof(void*),
              "HostStream slot 4 moved: hosts' Tell would be missed");
static_assert(offsetof(HostStream, GetInfo) == 5 * sizeof(void*),
              "HostStream slot 5 moved: hosts' GetInfo would be missed");
static_assert(offsetof(HostStream, OpenSubStream) == 6 * sizeof(void*),
              "HostStream slot 6 moved: hosts' OpenSubStream would be missed");
static_assert(offsetof(HostStream, Seek64) == 7 * sizeof(void*),
              "HostStream slot 7 moved: hosts' Seek64 would be missed");
static_assert(offsetof(HostStream, Tell64) == 8 * sizeof(void*),
              "HostStream slot 8 moved: hosts' Tell64 would be missed");
static_assert(sizeof(HostStream) == 9 * sizeof(void*), "HostStream must be exactly its nine slots");
static_assert(sizeof(SubStreamRange) == 24 && offsetof(SubStreamRange, start) == 8 &&
                  offsetof(SubStreamRange, end) == 16,
              "SubStreamRange is three 8-byte fields: hosts read start and end at 8 and 16");
