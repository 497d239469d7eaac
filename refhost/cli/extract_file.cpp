#include "extract_file.hpp"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace epsxmp::cli {

namespace {

std::string Reason(int code) {
#if !defined(_WIN32)
  if (code == EEXIST) {
    return "it already exists";
  }
#else
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return "it already exists";
  }
#endif
  return std::system_category().message(code);
}

}  // namespace

#if defined(_WIN32)

bool ExtractFile::Create(const std::filesystem::path& path, std::string* error) {
  path_ = path;
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = Reason(static_cast<int>(GetLastError()));
    return false;
  }
  handle_ = handle;
  return true;
}

// Not const: it changes the file this object owns, though no member of its own.
// NOLINTNEXTLINE(readability-make-member-function-const)
bool ExtractFile::Write(std::span<const std::uint8_t> bytes, std::string* error) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(handle_, bytes.data(), want, &wrote, nullptr)) {
      *error = Reason(static_cast<int>(GetLastError()));
      return false;
    }
    bytes = bytes.subspan(wrote);
  }
  return true;
}

bool ExtractFile::Close(std::string* error) {
  if (handle_ != nullptr && !CloseHandle(handle_)) {
    handle_ = nullptr;
    *error = Reason(static_cast<int>(GetLastError()));
    DeleteFileW(path_.c_str());
    return false;
  }
  handle_ = nullptr;
  return true;
}

void ExtractFile::Discard() {
  if (handle_ != nullptr) {
    CloseHandle(handle_);
    handle_ = nullptr;
    DeleteFileW(path_.c_str());
  }
}

ExtractFile::~ExtractFile() { Discard(); }

#else

bool ExtractFile::Create(const std::filesystem::path& path, std::string* error) {
  path_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    *error = Reason(errno);
    return false;
  }
  return true;
}

// Not const: it changes the file this object owns, though no member of its own.
// NOLINTNEXTLINE(readability-make-member-function-const)
bool ExtractFile::Write(std::span<const std::uint8_t> bytes, std::string* error) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = Reason(errno);
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool ExtractFile::Close(std::string* error) {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && close(fd) != 0) {
    *error = Reason(errno);
    unlink(path_.c_str());
    return false;
  }
  return true;
}

void ExtractFile::Discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }
}

ExtractFile::~ExtractFile() { Discard(); }

#endif

}  // namespace epsxmp::cli
