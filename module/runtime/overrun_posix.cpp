// The overrun policy's Linux half. Linux has no structured exceptions; what stands in for the
// one a Windows host would receive is SIGABRT, queued to the thread whose frame failed the
// check, carrying the Windows status code so that a host's SA_SIGINFO handler can tell it from
// any other abort: si_code == SI_QUEUE, si_value.sival_int == (int)0xC0000409. The handler may
// leave by siglongjmp; the overrun is not continuable, so if the handler returns, the default
// action ends the process.
//
// Linux needs no start-up routine: the C library chooses the stack canary when the process
// starts, before any library is loaded, and the module registers no initialisers of its own.
#include "module/runtime/overrun.hpp"

#include <pthread.h>
#include <csignal>

#include <cstdlib>

#if !defined(__GLIBC__)
#error "the Linux build hands a declined overrun to the GNU C library's stack-smashing report"
#endif

// The C library's own stack-check failure: it prints "*** stack smashing detected ***" and
// aborts. Bound by its symbol version, so the module's hidden __stack_chk_fail of the same
// name does not capture the call, and no lookup is needed.
extern "C" [[noreturn]] void EpsxmpLibcStackChkFail() noexcept;
__asm__(".symver EpsxmpLibcStackChkFail, __stack_chk_fail@GLIBC_2.4");

namespace epsxmp::runtime {
namespace {

// SIGABRT back to its default action, unblocked: whatever comes next ends the process.
__attribute__((no_stack_protector)) void DefaultAbortAction() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
}

}  // namespace

__attribute__((no_stack_protector)) void RaiseStackOverrun() noexcept {
  sigval value{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): POSIX's sigval is a union
  value.sival_int = static_cast<int>(kStackOverrunCode);
  // A signal the thread sends itself is delivered before the call returns, unless the thread
  // blocks it; then it stays pending until DefaultAbortAction unblocks it.
  pthread_sigqueue(pthread_self(), SIGABRT, value);
  DefaultAbortAction();
  std::abort();
}

__attribute__((no_stack_protector)) void ReportStackOverrun() noexcept {
  // The report ends in abort(); no handler of the host may catch that and carry on.
  DefaultAbortAction();
  EpsxmpLibcStackChkFail();
}

}  // namespace epsxmp::runtime
