#include "extract_file.hpp"

#include "interruption.hpp"

#include <random>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace epsxmp::cli {

namespace {

std::string Reason(int code) { return std::system_category().message(code); }

// The temporary name beside path: hidden, and never one that the command gives a packet.
std::filesystem::path TemporaryBeside(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path temporary = path.parent_path();
  temporary /= std::filesystem::path(u8".") += path.filename();
  temporary += std::filesystem::path(std::string(suffix));
  return temporary;
}

}  // namespace

#if defined(_WIN32)

bool ExtractFile::Create(const std::filesystem::path& path, std::string* error) {
  path_ = path;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    *error = "it already exists";
    return false;
  }
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = TemporaryBeside(path, "." + std::to_string(seed()) + ".tmp");
    HANDLE handle = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      handle_ = handle;
      interruption::Register(temporary_);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
  *error = Reason(static_cast<int>(GetLastError()));
  temporary_.clear();
  return false;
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

bool ExtractFile::CloseFile(std::string* error) {
  HANDLE handle = handle_;
  handle_ = nullptr;
  if (handle != nullptr && !CloseHandle(handle)) {
    *error = Reason(static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

#else

bool ExtractFile::Create(const std::filesystem::path& path, std::string* error) {
  path_ = path;
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    *error = "it already exists";
    return false;
  }
  // Created with the final file's mode (0666 less the umask); a random name never taken.
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = TemporaryBeside(path, "." + std::to_string(seed()) + ".tmp");
    fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      interruption::Register(temporary_);
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  *error = Reason(errno);
  temporary_.clear();
  return false;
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

bool ExtractFile::CloseFile(std::string* error) {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && close(fd) != 0) {
    *error = Reason(errno);
    return false;
  }
  return true;
}

#endif

bool ExtractFile::Commit(std::string* error, bool* taken) {
  *taken = false;
  if (!CloseFile(error)) {
    Discard();
    return false;
  }
  if (!interruption::Publish(temporary_, path_, error)) {
    *taken = *error == "it already exists";
    Discard();
    return false;
  }
  temporary_.clear();
  return true;
}

void ExtractFile::Discard() {
  std::string ignored;
  CloseFile(&ignored);
  if (!temporary_.empty()) {
    std::error_code status;
    std::filesystem::remove(temporary_, status);
    interruption::Unregister(temporary_);
    temporary_.clear();
  }
}

ExtractFile::~ExtractFile() { Discard(); }

}  // namespace epsxmp::cli
