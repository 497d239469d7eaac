#include "interruption.hpp"

#include "progress_line.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#endif

namespace epsxmp::cli::interruption {

namespace {

// The one piece of process-wide state: signals are process-wide too.
struct Registry {
  std::mutex lock;
  std::set<std::filesystem::path> temporaries;
  bool interrupted = false;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Once the run is interrupted, the thread that took the signal ends the process. A thread that
// meets the interruption waits for that end, so that no failure of its own (a file it may no
// longer name) ends the run first with another status.
[[noreturn]] void AwaitTheEnd(std::unique_lock<std::mutex>& hold) {
  hold.unlock();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Removes every temporary file; from then on nothing is made or published.
void RemoveTemporaries() {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  registry.interrupted = true;
  for (const std::filesystem::path& temporary : registry.temporaries) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  registry.temporaries.clear();
}

#if defined(_WIN32)

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  RemoveTemporaries();
  EraseProgressLineOnInterruption();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

#else

void WaitForSignals(sigset_t signals) {
  int taken = 0;
  while (sigwait(&signals, &taken) != 0) {
  }
  RemoveTemporaries();
  EraseProgressLineOnInterruption();
  // Die of the signal itself, so that the caller sees the signal's status.
  std::signal(taken, SIG_DFL);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, taken);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(taken);
  _exit(128 + taken);
}

#endif

}  // namespace

void Install() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
  // A signal that the caller ignored stays ignored and unblocked, as a child would inherit it.
  sigset_t signals{};
  sigemptyset(&signals);
  bool any = false;
  for (const int taken : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (sigaction(taken, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&signals, taken);
    any = true;
  }
  if (!any) {
    return;
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread(WaitForSignals, signals).detach();
  } catch (const std::system_error&) {
    // No thread to take them: the signals keep their default action, which ends the run at
    // once; a named temporary file (where unnamed ones cannot be made) may stay, but never a
    // partial file under a final name.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
#endif
}

bool CreateRegistered(const std::filesystem::path& temporary, const std::function<bool()>& create) {
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> hold(registry.lock);
  if (registry.interrupted) {
    AwaitTheEnd(hold);
  }
  if (!create()) {
    return false;
  }
  registry.temporaries.insert(temporary);
  return true;
}

void Unregister(const std::filesystem::path& temporary) {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  registry.temporaries.erase(temporary);
}

bool Publish(const std::filesystem::path& temporary, const std::function<bool(std::string*)>& name,
             std::string* error) {
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> hold(registry.lock);
  if (registry.interrupted) {
    AwaitTheEnd(hold);
  }
  if (!name(error)) {
    return false;
  }
  if (!temporary.empty()) {
    registry.temporaries.erase(temporary);
  }
  return true;
}

}  // namespace epsxmp::cli::interruption
