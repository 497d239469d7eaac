// The module linked into a test program, reached as a host reaches it: its entries fetched
// through VwGetRtns (interface version 30), and the control of the heap seam when the module is
// a test build (null for the shipped module).
#pragma once

#include "module/runtime/heap_control.h"

#include <epsxmp/epsxmp.h>

#include <cstdint>
#include <optional>

namespace epsxmp::testing {

struct LinkedModule {
  decltype(&VwStreamOpen) streamOpen = nullptr;
  decltype(&VwStreamSection) streamSection = nullptr;
  decltype(&VwStreamRead) streamRead = nullptr;
  decltype(&VwLocalUp) localUp = nullptr;
  decltype(&VwAllocProc) allocProc = nullptr;
  decltype(&VwFreeProc) freeProc = nullptr;
  decltype(&VwSetUser) setUser = nullptr;
  decltype(&VwSetSoRtn) setSoRtn = nullptr;
  decltype(&VwStreamClose) streamClose = nullptr;
  decltype(&EpsxmpHeapControl) heapControl = nullptr;

  // Blocks the module's heap holds now; empty without the seam.
  [[nodiscard]] std::optional<std::int64_t> LiveBlocks() const;
};

LinkedModule FetchModule(decltype(&VwGetRtns) getRtns, decltype(&EpsxmpHeapControl) heapControl);

}  // namespace epsxmp::testing
