// The failure routine of the compiler's stack protector, with the host core's say on what
// happens next. It is the module's own and hidden: every guarded function of the module calls
// this one, whatever the process has loaded besides.
#include "module/runtime/overrun.hpp"

#include <epsxmp/host.h>

#if defined(_WIN32)
#define EPSXMP_HIDDEN  // a DLL exports only what its .def file lists
#else
#define EPSXMP_HIDDEN __attribute__((visibility("hidden")))
#endif

// The name the compiler's stack check calls on a mismatch; the C runtime's own, if any, stays
// untouched for the rest of the process.
extern "C" [[noreturn]] EPSXMP_HIDDEN __attribute__((no_stack_protector)) void __stack_chk_fail(
    void) noexcept {
  // Asked at every failure and never remembered: the host core may change its mind.
  if (Win32VGetUseNewSBOHandler() != 0) {
    epsxmp::runtime::RaiseStackOverrun();
  }
  epsxmp::runtime::ReportStackOverrun();
}
