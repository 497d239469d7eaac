// The module's policy on a detected stack overrun. The compiler's stack protector guards every
// function whose frame holds a buffer and calls __stack_chk_fail when a frame's cookie was
// overwritten; the module's own (stack_check.cpp) asks the host core what to do, at that
// moment and every time: raise the overrun so the host can receive it, or end the process
// through the platform's standard report. The platform halves live in overrun_win32.cpp and
// overrun_posix.cpp. None of this code may be stack-protected itself: it runs on a thread
// whose stack is already corrupt, and must never re-enter the check.
#pragma once

#include <cstdint>

namespace epsxmp::runtime {

// The platform's status code for a failed stack-buffer check.
inline constexpr std::uint32_t kStackOverrunCode = 0xC0000409U;

// The host core asked for the overrun to be raised. Windows: the non-continuable structured
// exception kStackOverrunCode with no arguments. Linux: SIGABRT queued to the calling thread
// with si_code SI_QUEUE and si_value.sival_int (int)kStackOverrunCode. Should a handler resume
// (Windows) or return (Linux), the process ends: the filter call in progress never resumes.
[[noreturn]] void RaiseStackOverrun() noexcept;

// The host core declined: the platform's standard stack-overrun report, and the process ends
// without running any handler of the host. Windows: fail-fast, else the unhandled-exception
// report and termination with kStackOverrunCode. Linux: the C library's stack-smashing report.
[[noreturn]] void ReportStackOverrun() noexcept;

}  // namespace epsxmp::runtime
