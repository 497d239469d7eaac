// The overrun policy's Windows half: the structured exception for the host, or the platform's
// standard report, which ends the process as a failed stack-cookie check of the C runtime
// does.
#include "module/runtime/overrun.hpp"

#include <windows.h>

namespace epsxmp::runtime {
namespace {

// Not in every SDK's headers: the fail-fast feature flag and its stack-cookie reason code.
constexpr DWORD kFastFailAvailable = 23;      // PF_FASTFAIL_AVAILABLE
constexpr unsigned kFastFailStackCookie = 2;  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE

}  // namespace

__attribute__((no_stack_protector)) void RaiseStackOverrun() noexcept {
  RaiseException(kStackOverrunCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  // A handler that tries to resume a non-continuable exception does not bring the call back
  // here on Windows; should it anyway, the process ends as if the host had declined.
  ReportStackOverrun();
}

__attribute__((no_stack_protector)) void ReportStackOverrun() noexcept {
  if (IsProcessorFeaturePresent(kFastFailAvailable) != 0) {
    // __fastfail: the kernel ends the process with 0xC0000409; no handler in the process runs.
    __asm__ volatile("int $0x29" : : "c"(kFastFailStackCookie) : "memory");
  }
  // Without fail-fast: the unhandled-exception report with no filter of the host in the way,
  // then termination with the overrun's status.
  SetUnhandledExceptionFilter(nullptr);
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = kStackOverrunCode;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the context's RIP is the faulting address
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  record.NumberParameters = 1;
  record.ExceptionInformation[0] = kFastFailStackCookie;
  EXCEPTION_POINTERS pointers{&record, &context};
  UnhandledExceptionFilter(&pointers);
  TerminateProcess(GetCurrentProcess(), kStackOverrunCode);
  __builtin_unreachable();
}

}  // namespace epsxmp::runtime
