// Instance entries: create, bind, configure and end a ProcBlock; the two routines exported
// under several names; routine registration.
#include "module/instance/proc_block.hpp"
#include "module/instance/routine_table.hpp"
#include "module/runtime/export.hpp"
#include "module/runtime/heap.hpp"
#include "module/scan/file_scan.hpp"

#include <cstring>

using epsxmp::instance::HostRoutine;

extern "C" {

// A zeroed block; routine slots stay null until VwLocalUp. One heap allocation per instance.
EPSXMP_EXPORT ProcBlock* VwAllocProc(void) noexcept {
  void* memory = epsxmp::runtime::HeapAllocate(sizeof(ProcBlock));
  if (memory == nullptr) {
    return nullptr;
  }
  std::memset(memory, 0, sizeof(ProcBlock));
  auto* pb = static_cast<ProcBlock*>(memory);  // an implicit-lifetime record
  pb->allocBase = memory;
  return pb;
}

EPSXMP_EXPORT void VwLocalUp(void* value, void** location, ProcBlock* pb) noexcept {
  *location = value;
  if (pb != nullptr) {
    epsxmp::instance::ResetRoutines(*pb);
  }
}

EPSXMP_EXPORT void VwSetUser(void* userContext, void* userData, ProcBlock* pb) noexcept {
  if (pb != nullptr) {
    pb->userContext = userContext;
    pb->userData = userData;
  }
}

EPSXMP_EXPORT void VwLocalDown(void* value, void** location) noexcept { *location = value; }

// Also releases the reader of a file the host did not close, so nothing leaks.
EPSXMP_EXPORT void VwFreeProc(ProcBlock* pb) noexcept {
  if (pb == nullptr) {
    return;
  }
  epsxmp::scan::CloseFile(*pb);
  void* base = pb->allocBase;
  if (base != nullptr) {
    epsxmp::runtime::HeapRelease(base);
  }
}

EPSXMP_EXPORT void VwSetSoRtn(std::int16_t id, void (*routine)(), ProcBlock* pb) noexcept {
  if (pb != nullptr) {
    epsxmp::instance::SetRoutine(*pb, id, routine);
  }
}

EPSXMP_EXPORT void SODummy(void) noexcept {}

EPSXMP_EXPORT std::int32_t VwDoSpecial(void) noexcept { return 0; }

#if !defined(_WIN32)
// One routine under each name; the Windows .def file makes the same aliases.
EPSXMP_EXPORT void VwGetData(void) noexcept __attribute__((alias("SODummy")));
EPSXMP_EXPORT void VwSetData(void) noexcept __attribute__((alias("SODummy")));
EPSXMP_EXPORT void VwGetSectionDataFunc(void) noexcept __attribute__((alias("SODummy")));
EPSXMP_EXPORT void VwSetSectionDataFunc(void) noexcept __attribute__((alias("SODummy")));
EPSXMP_EXPORT void VwStreamReadRecord(void) noexcept __attribute__((alias("SODummy")));
EPSXMP_EXPORT std::int32_t VwStreamSeek(void) noexcept __attribute__((alias("VwDoSpecial")));
EPSXMP_EXPORT std::int32_t VwStreamTell(void) noexcept __attribute__((alias("VwDoSpecial")));
#endif

}  // extern "C"
