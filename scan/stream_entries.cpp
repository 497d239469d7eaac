// Stream entries: open a file, scan it, report that there is no further content, close it.
#include "scan/stream_entries.hpp"

#include "filter/routine_table.hpp"
#include "runtime/export.hpp"

#include <cstring>

namespace epsxmp::scan {

void CloseFile(ProcBlock& /*pb*/) noexcept {}

}  // namespace epsxmp::scan

using epsxmp::filter::CallRoutine;
using epsxmp::host::Routine;

extern "C" {

EPSXMP_EXPORT std::int32_t VwStreamOpen(void* /*unused1*/, std::uint16_t typeId, void* /*unused2*/,
                                        OpenInfo* info, ProcBlock* pb) noexcept {
  std::memset(&pb->state, 0, sizeof(pb->state));
  info->openReply = EPSXMP_OPEN_REPLY;
  pb->state.fileId = typeId;
  if ((info->openFlags & EPSXMP_OPEN_PROPERTIES) != 0) {
    pb->state.propertyMode = 1;
  } else if ((info->openFlags & EPSXMP_OPEN_RANGE) != 0) {
    pb->state.rangeMode = 1;
  }
  return 0;
}

EPSXMP_EXPORT std::int32_t VwStreamSection(HostStream* /*stream*/, ProcBlock* pb) noexcept {
  CallRoutine<Routine::kSectionStart>(*pb, std::int32_t{0}, std::int32_t{0}, std::int32_t{0});
  return 0;
}

EPSXMP_EXPORT std::int32_t VwStreamRead(void* /*unused*/, ProcBlock* pb) noexcept {
  CallRoutine<Routine::kInputEnded>(*pb, epsxmp::host::kInputEndedCode, std::int32_t{0});
  return -1;
}

EPSXMP_EXPORT void VwStreamClose(void* /*unused*/, ProcBlock* pb) noexcept { epsxmp::scan::CloseFile(*pb); }

}  // extern "C"
