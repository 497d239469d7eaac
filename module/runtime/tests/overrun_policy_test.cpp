// The overrun policy, end to end: a stack overrun provoked in the reader creation inside
// VwStreamSection (bramble writes past the 16-byte option area) meets the compiler's stack
// check, and the module asks juniper what to do. Each scenario runs in its own host process
// (overrun_host), since most of them end it.
#include "refhost/bramble/bramble.h"
#include "refhost/juniper/juniper.h"
#include "tests/support/recording_host.hpp"
#include "tests/support/scripted_stream.hpp"

#include <epsxmp/epsxmp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kCaughtExit = 3;
#if defined(_WIN32)
constexpr std::uint32_t kStackOverrunStatus = 0xC0000409U;
#endif

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer catches bramble's write into the caller's frame before the stack check can.
#define SKIP_UNDER_ADDRESS_SANITIZER() GTEST_SKIP() << "AddressSanitizer reports the overrun first"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() static_cast<void>(0)
#endif

struct Ended {
  bool signalled = false;    // Linux: ended by a signal
  int signal = 0;            // Linux: which one
  std::uint32_t status = 0;  // the exit status (Windows: the full 32-bit exit code)
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string bytes = text.str();
  std::erase(bytes, '\r');  // Windows text-mode output ends its lines with CR LF
  return bytes;
}

// Runs overrun_host, which sits beside this test, with the given arguments.
Ended RunHost(const std::string& arguments) {
  Ended ended;
#if defined(_WIN32)
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, length);
  dir.resize(dir.find_last_of("\\/") + 1);
  const std::string outPath = dir + "overrun_host." + std::to_string(GetCurrentProcessId()) + ".out";
  const std::string errPath = dir + "overrun_host." + std::to_string(GetCurrentProcessId()) + ".err";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out =
      CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err =
      CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::string command = "\"" + dir + "overrun_host.exe\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(out);
  CloseHandle(err);
  EXPECT_TRUE(started) << command;
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    ended.status = code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  ended.out = Slurp(outPath);
  ended.err = Slurp(errPath);
  DeleteFileA(outPath.c_str());
  DeleteFileA(errPath.c_str());
#else
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
  std::string dir(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  dir.resize(dir.find_last_of('/') + 1);
  const std::string program = dir + "overrun_host";
  char outPath[] = "/tmp/overrun_host.out.XXXXXX";
  char errPath[] = "/tmp/overrun_host.err.XXXXXX";
  const int out = mkstemp(outPath);
  const int err = mkstemp(errPath);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  std::istringstream words(arguments);
  std::vector<std::string> argv{program};
  for (std::string word; words >> word;) {
    argv.push_back(word);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_t child = 0;
  const int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  close(err);
  EXPECT_EQ(failed, 0) << program;
  int wait = 0;
  if (failed == 0 && waitpid(child, &wait, 0) == child) {
    ended.signalled = WIFSIGNALED(wait);
    ended.signal = ended.signalled ? WTERMSIG(wait) : 0;
    ended.status = WIFEXITED(wait) ? static_cast<std::uint32_t>(WEXITSTATUS(wait)) : 0;
  }
  ended.out = Slurp(outPath);
  ended.err = Slurp(errPath);
  unlink(outPath);
  unlink(errPath);
#endif
  return ended;
}

std::string Describe(const Ended& ended) {
  return "signal " + std::to_string(ended.signal) + ", status " + std::to_string(ended.status) +
         "\nstdout:\n" + ended.out + "stderr:\n" + ended.err;
}

TEST(OverrunPolicy, NormalScanNeverAsksTheHostCore) {
  const Ended ended = RunHost("normal");
  EXPECT_FALSE(ended.signalled) << Describe(ended);
  EXPECT_EQ(ended.status, 0U) << Describe(ended);
  // The reader was created (the option was asked, its area filled to the last byte), the
  // packet was delivered, and the juniper query was never made.
  EXPECT_THAT(ended.out, HasSubstr("returned 0\nqueries 0\noption queries 1\npackets 1\n"))
      << Describe(ended);
}

TEST(OverrunPolicy, InProcessScansNeverAskTheHostCore) {
  // Many files, several buffer sizes: still no query.
  const std::uint32_t before = JuniperOverrunQueries();
  for (const std::uint32_t kib : {1U, 2U, 64U}) {
    BrambleSetBufferKib(kib);
    epsxmp::testing::Trace trace;
    epsxmp::testing::ScriptedStream stream(trace, "%!PS-Adobe-3.0 EPSF-3.0\n%%EOF\n");
    epsxmp::testing::RecordingHost host(trace);
    ProcBlock* pb = VwAllocProc();
    ASSERT_NE(pb, nullptr);
    void* location = nullptr;
    VwLocalUp(nullptr, &location, pb);
    host.Register(pb);
    OpenInfo info{EPSXMP_OPEN_RANGE, 0};
    VwStreamOpen(nullptr, EPSXMP_TYPE_EPS, nullptr, &info, pb);
    EXPECT_EQ(VwStreamSection(stream.stream(), pb), 0);
    VwStreamClose(nullptr, pb);
    VwFreeProc(pb);
  }
  BrambleSetBufferKib(2);
  EXPECT_EQ(JuniperOverrunQueries(), before);
}

TEST(OverrunPolicy, RaisedOverrunReachesTheHostsHandler) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const Ended ended = RunHost("raise");
  EXPECT_FALSE(ended.signalled) << Describe(ended);
  EXPECT_EQ(ended.status, kCaughtExit) << Describe(ended);
#if defined(_WIN32)
  // The structured exception: the overrun status, non-continuable, no arguments.
  EXPECT_THAT(ended.out, HasSubstr("caught code=0xC0000409 flags=1 params=0\nqueries 1\n"))
      << Describe(ended);
#else
  // SIGABRT queued to the thread itself, carrying the overrun status.
  EXPECT_THAT(ended.out,
              HasSubstr("caught signal=SIGABRT code=SI_QUEUE value=0xC0000409 sender=self\nqueries 1\n"))
      << Describe(ended);
#endif
  EXPECT_THAT(ended.out, Not(HasSubstr("resumed"))) << Describe(ended);
  EXPECT_THAT(ended.out, Not(HasSubstr("returned"))) << Describe(ended);
}

TEST(OverrunPolicy, RaisedOverrunCannotBeResumed) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const Ended ended = RunHost("resume");
  EXPECT_THAT(ended.out, HasSubstr("caught ")) << Describe(ended);
  // The host's handler returned (Linux) or asked to continue (Windows): the process ends and
  // the filter call never comes back.
  EXPECT_THAT(ended.out, Not(HasSubstr("resumed"))) << Describe(ended);
  EXPECT_THAT(ended.out, Not(HasSubstr("returned"))) << Describe(ended);
#if defined(_WIN32)
  // Wine resumes RaiseException when a vectored handler asks to continue; the module then
  // ends the process through the platform's report.
  EXPECT_THAT(ended.out, HasSubstr("caught code=0xC0000409 flags=1 params=0\n")) << Describe(ended);
  EXPECT_EQ(ended.status, kStackOverrunStatus) << Describe(ended);
#else
  EXPECT_TRUE(ended.signalled) << Describe(ended);
  EXPECT_EQ(ended.signal, SIGABRT) << Describe(ended);
#endif
}

#if !defined(_WIN32)
TEST(OverrunPolicy, RaisedOverrunEndsTheProcessWhenTheThreadBlocksSigabrt) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const Ended ended = RunHost("blocked");
  EXPECT_TRUE(ended.signalled) << Describe(ended);
  EXPECT_EQ(ended.signal, SIGABRT) << Describe(ended);
  EXPECT_THAT(ended.out, Not(HasSubstr("caught"))) << Describe(ended);
  EXPECT_THAT(ended.out, Not(HasSubstr("resumed"))) << Describe(ended);
}
#endif

TEST(OverrunPolicy, DeclinedOverrunEndsWithThePlatformReport) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const Ended ended = RunHost("report");
  // No handler of the host ran, and the filter call did not come back.
  EXPECT_THAT(ended.out, Not(HasSubstr("caught"))) << Describe(ended);
  EXPECT_THAT(ended.out, Not(HasSubstr("resumed"))) << Describe(ended);
  EXPECT_THAT(ended.out, Not(HasSubstr("returned"))) << Describe(ended);
#if defined(_WIN32)
  EXPECT_EQ(ended.status, kStackOverrunStatus) << Describe(ended);
#else
  EXPECT_TRUE(ended.signalled) << Describe(ended);
  EXPECT_EQ(ended.signal, SIGABRT) << Describe(ended);
  EXPECT_THAT(ended.err, HasSubstr("*** stack smashing detected ***")) << Describe(ended);
#endif
}

TEST(OverrunPolicy, TheAnswerIsAskedAtEveryFailure) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // One process, two overruns: the host core first asks for the raise, then declines.
  const Ended ended = RunHost("twice");
  EXPECT_THAT(ended.out, HasSubstr("queries 1\nsecond file\n")) << Describe(ended);
  EXPECT_EQ(ended.out.find("caught"), ended.out.rfind("caught")) << "one raise only\n" << Describe(ended);
  EXPECT_THAT(ended.out, Not(HasSubstr("resumed"))) << Describe(ended);
#if defined(_WIN32)
  EXPECT_EQ(ended.status, kStackOverrunStatus) << Describe(ended);
#else
  EXPECT_EQ(ended.signal, SIGABRT) << Describe(ended);
  EXPECT_THAT(ended.err, HasSubstr("*** stack smashing detected ***")) << Describe(ended);
#endif
}

}  // namespace
