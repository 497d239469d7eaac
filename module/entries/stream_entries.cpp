// The four stream entries: open a file, scan it, report that there is no further content,
// close it. Each is a thin shim over scan/file_scan.cpp; like the instance entries, they do
// nothing without an instance.
#include "module/runtime/export.hpp"
#include "module/scan/file_scan.hpp"

extern "C" {

EPSXMP_EXPORT std::int32_t VwStreamOpen(void* /*unused1*/, std::uint16_t typeId, void* /*unused2*/,
                                        OpenInfo* info, ProcBlock* pb) noexcept {
  if (pb == nullptr) {
    return 0;
  }
  return epsxmp::scan::ResetForFile(*pb, typeId, *info);
}

EPSXMP_EXPORT std::int32_t VwStreamSection(HostStream* stream, ProcBlock* pb) noexcept {
  if (pb == nullptr) {
    return epsxmp::scan::kNotScanned;
  }
  return epsxmp::scan::SectionFile(*pb, *stream);
}

EPSXMP_EXPORT std::int32_t VwStreamRead(void* /*unused*/, ProcBlock* pb) noexcept {
  if (pb == nullptr) {
    return -1;
  }
  return epsxmp::scan::ReadContent(*pb);
}

EPSXMP_EXPORT void VwStreamClose(void* /*unused*/, ProcBlock* pb) noexcept {
  if (pb != nullptr) {
    epsxmp::scan::CloseFile(*pb);
  }
}

}  // extern "C"
