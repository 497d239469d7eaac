#include "interruption.hpp"

#include "console.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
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

// Removes every temporary file; from then on nothing is published.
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
  Console::EraseProgressOnInterruption();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool Rename(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) {
    return true;
  }
  const DWORD code = GetLastError();
  *error = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS
               ? "it already exists"
               : std::system_category().message(static_cast<int>(code));
  return false;
}

#else

void WaitForSignals(sigset_t signals) {
  int taken = 0;
  while (sigwait(&signals, &taken) != 0) {
  }
  RemoveTemporaries();
  Console::EraseProgressOnInterruption();
  // Die of the signal itself, so that the caller sees the signal's status.
  std::signal(taken, SIG_DFL);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, taken);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(taken);
  _exit(128 + taken);
}

bool Rename(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int code = errno;
  if (code == EINVAL || code == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails as well when the name exists.
    if (link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return true;
    }
    code = errno;
  }
  *error = code == EEXIST ? "it already exists" : std::system_category().message(code);
  return false;
}

#endif

}  // namespace

void Install() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
#else
  sigset_t signals{};
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread(WaitForSignals, signals).detach();
  } catch (const std::system_error&) {
    // No thread to take them: the signals keep their default action, which ends the run at
    // once; temporary files may stay, but never a partial file under a final name.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
#endif
}

void Register(const std::filesystem::path& temporary) {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  registry.temporaries.insert(temporary);
}

void Unregister(const std::filesystem::path& temporary) {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  registry.temporaries.erase(temporary);
}

bool Publish(const std::filesystem::path& temporary, const std::filesystem::path& final, std::string* error) {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  if (registry.interrupted) {
    *error = "interrupted";
    return false;
  }
  if (!Rename(temporary, final, error)) {
    return false;
  }
  registry.temporaries.erase(temporary);
  return true;
}

}  // namespace epsxmp::cli::interruption
