#include "file_source.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace epsxmp::refhost {

namespace {

std::string SystemMessage(int code) { return std::system_category().message(code); }

}  // namespace

#if defined(_WIN32)

std::unique_ptr<FileSource> FileSource::Open(const std::filesystem::path& path, std::string* error) {
  std::error_code status;
  if (std::filesystem::is_directory(path, status)) {
    *error = "is a directory";
    return nullptr;
  }
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = SystemMessage(static_cast<int>(GetLastError()));
    return nullptr;
  }
  LARGE_INTEGER size{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
    CloseHandle(handle);
    *error = "not a regular file";
    return nullptr;
  }
  std::unique_ptr<FileSource> source(new FileSource);
  source->handle_ = handle;
  source->size_ = static_cast<std::uint64_t>(size.QuadPart);
  source->block_ = std::make_unique<std::uint8_t[]>(kBlockBytes);
  return source;
}

FileSource::~FileSource() {
  if (handle_ != nullptr) {
    CloseHandle(handle_);
  }
}

std::optional<std::size_t> FileSource::ReadFromFile(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) noexcept {
  ++systemReads_;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (!ReadFile(handle_, out.data(), want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) {
      return 0;
    }
    return std::nullopt;
  }
  return got;
}

#else

std::unique_ptr<FileSource> FileSource::Open(const std::filesystem::path& path, std::string* error) {
  // O_NONBLOCK: a FIFO must not stall the open; it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = SystemMessage(errno);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = SystemMessage(errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file";
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<FileSource> source(new FileSource);
  source->fd_ = fd;
  source->size_ = static_cast<std::uint64_t>(info.st_size);
  source->block_ = std::make_unique<std::uint8_t[]>(kBlockBytes);
  return source;
}

FileSource::~FileSource() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

std::optional<std::size_t> FileSource::ReadFromFile(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) noexcept {
  for (;;) {
    ++systemReads_;
    const ssize_t got = pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

#endif

std::optional<std::size_t> FileSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    const std::span<std::uint8_t> rest = out.subspan(done);
    if (at >= blockOffset_ && at < blockOffset_ + blockFilled_) {
      const auto inBlock = static_cast<std::size_t>(at - blockOffset_);
      const std::size_t take = std::min(rest.size(), blockFilled_ - inBlock);
      std::memcpy(rest.data(), block_.get() + inBlock, take);
      done += take;
      continue;
    }
    // A read as large as a block goes straight into the caller's memory.
    const bool direct = rest.size() >= kBlockBytes;
    const std::optional<std::size_t> got =
        direct ? ReadFromFile(at, rest) : ReadFromFile(at, std::span(block_.get(), kBlockBytes));
    if (!got) {
      return std::nullopt;
    }
    if (bytesCounter_ != nullptr) {
      bytesCounter_->fetch_add(*got, std::memory_order_relaxed);
    }
    if (*got == 0) {
      break;
    }
    if (direct) {
      done += *got;
    } else {
      blockOffset_ = at;
      blockFilled_ = *got;
    }
  }
  return done;
}

}  // namespace epsxmp::refhost
