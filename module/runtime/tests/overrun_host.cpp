// A host process for the overrun policy: it runs one small EPS file through the module's stream
// entries in range mode while the host's option service (bramble) writes past the 16-byte value
// area of the reader creation, and reports on stdout what reached it. The policy tests start
// it once per scenario and judge its output and how it ended.
//
//   overrun_host raise      juniper answers 1; the host's handler leaves (exit 3)
//   overrun_host resume     juniper answers 1; the host's handler returns or resumes
//   overrun_host report     juniper answers 0; the host's handler is installed all the same
//   overrun_host twice      juniper answers 1, the handler leaves; then 0 for a second file
//   overrun_host blocked    Linux: juniper answers 1, the handler is installed, SIGABRT blocked
//   overrun_host normal     the option fills its area exactly: no overrun (exit 0)
//   overrun_host guard RVA  Windows: prints the stack cookie at RVA in the module, in hex
//
// Lines it prints: "caught <what was received>", "queries <n>" (calls of the juniper query),
// "returned <result>" when VwStreamSection came back, and "resumed" when the host's handler
// returned into the module and the module carried on.
#include "tests/support/eps_text.hpp"
#include "tests/support/recording_host.hpp"
#include "tests/support/scripted_stream.hpp"

#include "refhost/bramble/bramble.h"
#include "refhost/juniper/juniper.h"

#include <epsxmp/epsxmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#include <csetjmp>
#include <csignal>
#endif

namespace {

constexpr int kCaughtExit = 3;
// The 16 bytes of the area, the 8 the compiler leaves beside it and the 8 of the cookie.
constexpr std::uint32_t kOverrunBytes = 32;
constexpr std::uint32_t kAreaBytes = 16;

bool leaveFromHandler = true;
bool escapeFromHandler = false;  // back into main instead of ending the process

void Print(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

#if defined(_WIN32)

void* escape[5];  // __builtin_setjmp's buffer

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  std::printf("caught code=0x%08lX flags=%lu params=%lu\n", record.ExceptionCode, record.ExceptionFlags,
              record.NumberParameters);
  std::printf("queries %u\n", JuniperOverrunQueries());
  std::fflush(stdout);
  if (!leaveFromHandler) {
    leaveFromHandler = true;  // once: what follows is the system's answer to resuming
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (escapeFromHandler) {
    escapeFromHandler = false;
    // A plain jump back to main, past the corrupt frames; nothing on the way is unwound.
    __builtin_longjmp(escape, 1);
  }
  TerminateProcess(GetCurrentProcess(), kCaughtExit);
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallHandler() { AddVectoredExceptionHandler(1, &OnException); }

int PrintGuard(const char* rvaText) {
  const std::uintptr_t rva = std::strtoull(rvaText, nullptr, 16);
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleA("epsxmp.dll"));
  if (base == nullptr || rva == 0) {
    return 2;
  }
  std::uint64_t guard = 0;
  std::memcpy(&guard, base + rva, sizeof guard);
  std::printf("guard %016llX\n", static_cast<unsigned long long>(guard));
  return 0;
}

#else

sigjmp_buf escape;
volatile sig_atomic_t seenSignal = 0;
volatile sig_atomic_t seenCode = 0;
volatile sig_atomic_t seenValue = 0;
volatile sig_atomic_t seenFromSelf = 0;

void PrintCaught() {
  std::printf("caught signal=%s code=%s value=0x%08X sender=%s\n",
              seenSignal == SIGABRT ? "SIGABRT" : "other", seenCode == SI_QUEUE ? "SI_QUEUE" : "other",
              static_cast<unsigned>(seenValue), seenFromSelf != 0 ? "self" : "other");
  std::printf("queries %u\n", JuniperOverrunQueries());
  std::fflush(stdout);
}

void OnAbort(int signal, siginfo_t* info, void* /*context*/) {
  seenSignal = signal;
  seenCode = info->si_code;
  seenValue = info->si_value.sival_int;
  seenFromSelf = info->si_pid == getpid() ? 1 : 0;
  if (leaveFromHandler || escapeFromHandler) {
    escapeFromHandler = false;
    siglongjmp(escape, 1);
  }
  PrintCaught();  // the process is about to end; stdio is good enough for a test's last words
}

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = &OnAbort;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

#endif

// One file with one packet, run through the module as a host does.
int Scan(std::uint32_t optionBytes) {
  epsxmp::testing::Trace trace;
  const std::string text = epsxmp::testing::kProlog + "\n" + epsxmp::testing::Packet() + "\n%%EOF\n";
  epsxmp::testing::ScriptedStream stream(trace, text);
  epsxmp::testing::RecordingHost host(trace);
  ProcBlock* pb = VwAllocProc();
  if (pb == nullptr) {
    return 2;
  }
  void* location = nullptr;
  VwLocalUp(nullptr, &location, pb);
  host.Register(pb);
  OpenInfo info{EPSXMP_OPEN_RANGE, 0};
  VwStreamOpen(nullptr, EPSXMP_TYPE_EPS, nullptr, &info, pb);
  BrambleSetValueBytes(optionBytes);
  const std::uint32_t optionQueries = BrambleOptionQueries();
  const std::int32_t result = VwStreamSection(stream.stream(), pb);
  if (optionBytes > kAreaBytes) {
    Print("resumed");  // the overrun went unnoticed, or the module came back from it
  }
  std::printf("returned %d\nqueries %u\noption queries %u\npackets %zu\n", result, JuniperOverrunQueries(),
              BrambleOptionQueries() - optionQueries, trace.Only("r147").size());
  std::fflush(stdout);
  VwStreamRead(nullptr, pb);
  VwStreamClose(nullptr, pb);
  VwFreeProc(pb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view scenario = argc > 1 ? argv[1] : "";
#if defined(_WIN32)
  if (scenario == "guard" && argc > 2) {
    return PrintGuard(argv[2]);
  }
#endif
  if (scenario == "normal") {
    JuniperSetOverrunAnswer(1);
    return Scan(kAreaBytes);
  }
  if (scenario != "raise" && scenario != "resume" && scenario != "report" && scenario != "twice" &&
      scenario != "blocked") {
    std::fprintf(stderr, "usage: overrun_host raise|resume|report|twice|blocked|normal\n");
    return 2;
  }
  JuniperSetOverrunAnswer(scenario == "report" ? 0 : 1);
  leaveFromHandler = scenario != "resume";
  escapeFromHandler = scenario == "twice";
  InstallHandler();
#if !defined(_WIN32)
  if (scenario == "blocked") {
    sigset_t abortOnly;
    sigemptyset(&abortOnly);
    sigaddset(&abortOnly, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &abortOnly, nullptr);
  }
#endif
#if defined(_WIN32)
  const bool escaped = __builtin_setjmp(escape) != 0;
#else
  const bool escaped = sigsetjmp(escape, 1) != 0;
#endif
  static int escapes = 0;
  if (escaped) {
#if !defined(_WIN32)
    PrintCaught();
#endif
    if (scenario != "twice" || ++escapes > 1) {
      return kCaughtExit;
    }
    // The same process meets a second overrun, now with the host core declining.
    JuniperSetOverrunAnswer(0);
    Print("second file");
    return Scan(kOverrunBytes);
  }
  return Scan(kOverrunBytes);
}
