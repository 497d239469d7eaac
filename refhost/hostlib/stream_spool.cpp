#include "stream_spool.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <vector>
#endif

namespace epsxmp::refhost {

namespace {

// Input taken only to reach a later offset passes through this much memory at a time.
constexpr std::size_t kScratchBytes = std::size_t{64} * 1024;

std::string SystemMessage(int code) { return std::system_category().message(code); }

}  // namespace

#if defined(_WIN32)

namespace {

HANDLE HandleOf(std::intptr_t value) noexcept { return reinterpret_cast<HANDLE>(value); }

// A file in the temporary folder that the system deletes when its last handle is closed.
HANDLE CreateSpoolFile(std::string* error) {
  wchar_t folder[MAX_PATH + 1] = {};
  wchar_t name[MAX_PATH + 1] = {};
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"eps", 0, name) == 0) {
    *error = "cannot create a temporary file: " + SystemMessage(static_cast<int>(GetLastError()));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, TRUNCATE_EXISTING,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot create a temporary file: " + SystemMessage(static_cast<int>(GetLastError()));
    DeleteFileW(name);
  }
  return file;
}

}  // namespace

std::unique_ptr<StreamSpool> StreamSpool::Create(std::intptr_t input, std::string* error) {
  HANDLE spool = CreateSpoolFile(error);
  if (spool == INVALID_HANDLE_VALUE) {
    CloseHandle(HandleOf(input));
    return nullptr;
  }
  std::unique_ptr<StreamSpool> made(new StreamSpool);
  made->input_ = input;
  made->spool_ = reinterpret_cast<std::intptr_t>(spool);
  return made;
}

StreamSpool::~StreamSpool() {
  CloseHandle(HandleOf(input_));
  CloseHandle(HandleOf(spool_));
}

std::optional<std::size_t> StreamSpool::ReadInput(std::span<std::uint8_t> out) noexcept {
  ++systemCalls_;
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (!ReadFile(HandleOf(input_), out.data(), want, &got, nullptr)) {
    const DWORD code = GetLastError();
    // The writer's end of a pipe closed: the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      return 0;
    }
    Fail("read error: " + SystemMessage(static_cast<int>(code)));
    return std::nullopt;
  }
  return got;
}

bool StreamSpool::AppendToSpool(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    ++systemCalls_;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(received_);
    at.OffsetHigh = static_cast<DWORD>(received_ >> 32);
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(HandleOf(spool_), bytes.data(), want, &wrote, &at) || wrote == 0) {
      return Fail("cannot keep the input in a temporary file: " +
                  SystemMessage(static_cast<int>(GetLastError())));
    }
    received_ += wrote;
    bytes = bytes.subspan(wrote);
  }
  return true;
}

std::optional<std::size_t> StreamSpool::ReadSpool(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) noexcept {
  ++systemCalls_;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (!ReadFile(HandleOf(spool_), out.data(), want, &got, &at) || got == 0) {
    Fail("cannot read the input back from its temporary file: " +
         SystemMessage(static_cast<int>(GetLastError())));
    return std::nullopt;
  }
  return got;
}

#else

namespace {

// An unnamed file in TMPDIR (or /tmp): O_TMPFILE where the file system has it, else a named
// file removed at once.
int CreateSpoolFile(std::string* error) {
  const char* fromEnvironment = std::getenv("TMPDIR");
  const std::string folder =
      fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "/tmp";
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
  if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
    *error = "cannot create a temporary file in " + folder + ": " + SystemMessage(errno);
    return -1;
  }
  std::string name = folder + "/epsxmp-spool-XXXXXX";
  std::vector<char> writable(name.begin(), name.end());
  writable.push_back('\0');
  fd = mkostemp(writable.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a temporary file in " + folder + ": " + SystemMessage(errno);
    return -1;
  }
  unlink(writable.data());
  return fd;
}

}  // namespace

std::unique_ptr<StreamSpool> StreamSpool::Create(std::intptr_t input, std::string* error) {
  const int spool = CreateSpoolFile(error);
  if (spool < 0) {
    close(static_cast<int>(input));
    return nullptr;
  }
  std::unique_ptr<StreamSpool> made(new StreamSpool);
  made->input_ = input;
  made->spool_ = spool;
  return made;
}

StreamSpool::~StreamSpool() {
  close(static_cast<int>(input_));
  close(static_cast<int>(spool_));
}

std::optional<std::size_t> StreamSpool::ReadInput(std::span<std::uint8_t> out) noexcept {
  for (;;) {
    ++systemCalls_;
    const ssize_t got = read(static_cast<int>(input_), out.data(), out.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      Fail("read error: " + SystemMessage(errno));
      return std::nullopt;
    }
  }
}

bool StreamSpool::AppendToSpool(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    ++systemCalls_;
    const ssize_t wrote =
        pwrite(static_cast<int>(spool_), bytes.data(), bytes.size(), static_cast<off_t>(received_));
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return Fail("cannot keep the input in a temporary file: " + SystemMessage(wrote < 0 ? errno : ENOSPC));
    }
    received_ += static_cast<std::uint64_t>(wrote);
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::optional<std::size_t> StreamSpool::ReadSpool(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) noexcept {
  for (;;) {
    ++systemCalls_;
    const ssize_t got = pread(static_cast<int>(spool_), out.data(), out.size(), static_cast<off_t>(offset));
    if (got > 0) {
      return static_cast<std::size_t>(got);
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Every byte asked for was written there: no data is a failure too.
    Fail("cannot read the input back from its temporary file: " + SystemMessage(got < 0 ? errno : EIO));
    return std::nullopt;
  }
}

#endif

bool StreamSpool::Fail(std::string what) noexcept {
  if (failure_.empty()) {
    failure_ = std::move(what);
  }
  return false;
}

std::optional<std::size_t> StreamSpool::Receive(std::span<std::uint8_t> out) noexcept {
  const std::optional<std::size_t> got = ReadInput(out);
  if (!got) {
    return std::nullopt;
  }
  if (*got == 0) {
    inputEnded_ = true;
    return 0;
  }
  if (!AppendToSpool(out.first(*got))) {
    return std::nullopt;
  }
  return got;
}

std::optional<std::uint64_t> StreamSpool::ReceiveUpTo(std::uint64_t limit) noexcept {
  if (!failure_.empty()) {
    return std::nullopt;
  }
  while (received_ < limit && !inputEnded_) {
    if (!scratch_) {
      scratch_.reset(new (std::nothrow) std::uint8_t[kScratchBytes]);
      if (!scratch_) {
        Fail("out of memory");
        return std::nullopt;
      }
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kScratchBytes, limit - received_));
    if (!Receive(std::span(scratch_.get(), want))) {
      return std::nullopt;
    }
  }
  return received_;
}

std::optional<std::size_t> StreamSpool::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  if (!failure_.empty()) {
    return std::nullopt;
  }
  if (out.empty()) {
    return 0;
  }
  if (offset < received_) {
    const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), received_ - offset));
    return ReadSpool(offset, out.first(held));
  }
  if (offset > received_ && !ReceiveUpTo(offset)) {
    return std::nullopt;
  }
  if (offset > received_ || inputEnded_) {
    return 0;
  }
  // Straight from the input into the caller's memory, and from there into the spool.
  return Receive(out);
}

}  // namespace epsxmp::refhost
