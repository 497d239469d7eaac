/*
 * Wraps a temporary file that the system removes once it is closed, with one implementation for
 * Windows and one for POSIX. Append writes at size_ and ReadAt reads at a given offset, so neither
 * relies on a shared file position. Append and the free function WriteAll both go through
 * WriteEvery, which repeats partial writes until the bytes are gone or an error occurs.
 */
#include "temp_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace epsxmp::refhost {

namespace {

std::string Reason(int code) { return std::system_category().message(code); }

#if defined(_WIN32)

// Hands bytes to writeSome (WriteFile at some place) until all are taken.
template <typename WriteSome>
bool WriteEvery(std::span<const std::uint8_t> bytes, std::string* error, WriteSome writeSome) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit count, so a larger span goes out in steps of at most 1 GiB.
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    if (!writeSome(bytes.data(), want, &wrote)) {
      *error = Reason(static_cast<int>(GetLastError()));
      return false;
    }
    // A write that succeeds without taking anything would repeat forever, so it is reported as a
    // full disk.
    if (wrote == 0) {
      *error = Reason(ERROR_DISK_FULL);
      return false;
    }
    bytes = bytes.subspan(wrote);
  }
  return true;
}

#else

// Hands bytes to writeSome (write or pwrite) until all are taken.
template <typename WriteSome>
bool WriteEvery(std::span<const std::uint8_t> bytes, std::string* error, WriteSome writeSome) {
  while (!bytes.empty()) {
    const ssize_t wrote = writeSome(bytes);
    // Interrupted before anything was written: the same bytes are offered again.
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    // Zero bytes written sets no errno and would loop without end, so it counts as no space left.
    if (wrote <= 0) {
      *error = Reason(wrote < 0 ? errno : ENOSPC);
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

#endif

}  // namespace

#if defined(_WIN32)

std::unique_ptr<TempFile> TempFile::Create(std::string* error) {
  wchar_t folder[MAX_PATH + 1] = {};
  wchar_t name[MAX_PATH + 1] = {};
  // With 0 as its number, GetTempFileNameW picks a unique name and creates the file, which is why
  // the open below uses CREATE_ALWAYS on a file that exists.
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"eps", 0, name) == 0) {
    *error = "cannot create a temporary file: " + Reason(static_cast<int>(GetLastError()));
    return nullptr;
  }
  // Deleted when closed, also when the process ends however it ends.
  HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // The empty file made with the name is still there and has to be removed by hand. The message is
  // built first, since DeleteFileW can change the last error.
  if (handle == INVALID_HANDLE_VALUE) {
    *error = "cannot create a temporary file: " + Reason(static_cast<int>(GetLastError()));
    DeleteFileW(name);
    return nullptr;
  }
  std::unique_ptr<TempFile> file(new TempFile);
  file->handle_ = handle;
  return file;
}

TempFile::~TempFile() { CloseHandle(handle_); }

bool TempFile::Append(std::span<const std::uint8_t> bytes, std::string* error) {
  return WriteEvery(bytes, error, [this](const std::uint8_t* data, DWORD want, DWORD* wrote) {
    // The offset is split into two 32-bit halves: a size_ of 0x100000005 gives Offset 5 and
    // OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size_);
    at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
    const BOOL done = WriteFile(handle_, data, want, wrote, &at);
    // Advanced after each partial write, so the next one continues where this ended, and after a
    // failure size_ still counts what was written.
    size_ += done ? *wrote : 0;
    return done != FALSE;
  });
}

// The copy refers to the same open file and has to be closed by the caller. The file is deleted
// only when the last handle to it is closed, so the copy may outlive this object.
void* TempFile::ReaderHandle(std::string* error) const {
  HANDLE process = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(process, handle_, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    *error = Reason(static_cast<int>(GetLastError()));
    return nullptr;
  }
  return copy;
}

// Writes at the handle's current position, unlike Append.
bool WriteAll(void* handle, std::span<const std::uint8_t> bytes, std::string* error) {
  return WriteEvery(bytes, error, [handle](const std::uint8_t* data, DWORD want, DWORD* wrote) {
    return WriteFile(handle, data, want, wrote, nullptr) != FALSE;
  });
}

std::optional<std::size_t> TempFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out,
                                            std::string* error) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (!ReadFile(handle_, out.data(), want, &got, &at)) {
    const DWORD code = GetLastError();
    // A read at an offset at or past the end is reported as an error, which is turned into 0 bytes
    // here.
    if (code == ERROR_HANDLE_EOF) {
      return 0;
    }
    if (error != nullptr) {
      *error = Reason(static_cast<int>(code));
    }
    return std::nullopt;
  }
  return got;
}

#else

std::unique_ptr<TempFile> TempFile::Create(std::string* error) {
  const char* fromEnvironment = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string folder =
      fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "/tmp";
  // O_TMPFILE opens a file that has no name in the folder, so nothing is left behind however the
  // process ends.
  int fd = open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  // These codes mean that the kernel or file system does not know O_TMPFILE. Others, such as a
  // missing folder, would fail for a named file too and are reported.
  if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL)) {
    // A file system without unnamed files: a named one, removed at once.
    std::string name = folder + "/epsxmp-XXXXXX";
    // Replaces the X characters in name itself, so unlink below gets the real name.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      // Only the name goes; the data stays until the descriptor is closed.
      unlink(name.c_str());
    }
  }
  if (fd < 0) {
    *error = "cannot create a temporary file in " + folder + ": " + Reason(errno);
    return nullptr;
  }
  std::unique_ptr<TempFile> file(new TempFile);
  file->fd_ = fd;
  return file;
}

TempFile::~TempFile() { close(fd_); }

bool TempFile::Append(std::span<const std::uint8_t> bytes, std::string* error) {
  return WriteEvery(bytes, error, [this](std::span<const std::uint8_t> rest) {
    const ssize_t wrote = pwrite(fd_, rest.data(), rest.size(), static_cast<off_t>(size_));
    // Only a positive count moves size_, so a retry after an interruption writes at the same
    // place.
    size_ += wrote > 0 ? static_cast<std::uint64_t>(wrote) : 0;
    return wrote;
  });
}

// Continues from the descriptor's current position, which also lets it serve pipes, where pwrite
// fails.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes, std::string* error) {
  return WriteEvery(bytes, error,
                    [fd](std::span<const std::uint8_t> rest) { return write(fd, rest.data(), rest.size()); });
}

// One read, possibly shorter than out, and 0 at the end of the file. pread leaves the descriptor's
// position alone. error may be null here, unlike in Append.
std::optional<std::size_t> TempFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out,
                                            std::string* error) const {
  for (;;) {
    const ssize_t got = pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      if (error != nullptr) {
        *error = Reason(errno);
      }
      return std::nullopt;
    }
  }
}

#endif

}  // namespace epsxmp::refhost
