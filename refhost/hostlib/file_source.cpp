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

constexpr const char* kPseudoFile = "reports size 0 but has data (a pseudo-file): not scanned";

#if defined(_WIN32)
// Whether a file that reports size 0 gives a byte all the same.
bool HasData(HANDLE handle) {
  std::uint8_t probe = 0;
  DWORD got = 0;
  OVERLAPPED at{};
  return ReadFile(handle, &probe, 1, &got, &at) && got > 0;
}
#else
std::int64_t ModificationStamp(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}
#endif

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
  source->Stamp(&source->size_, &source->modified_);
  if (source->size_ == 0 && HasData(handle)) {
    *error = kPseudoFile;
    return nullptr;
  }
  source->AllocateBlock();
  return source;
}

bool FileSource::Stamp(std::uint64_t* size, std::int64_t* modified) const noexcept {
  LARGE_INTEGER bytes{};
  FILETIME written{};
  if (!GetFileSizeEx(handle_, &bytes) || !GetFileTime(handle_, nullptr, nullptr, &written)) {
    return false;
  }
  *size = static_cast<std::uint64_t>(bytes.QuadPart);
  *modified =
      static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
  return true;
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
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) {
      return 0;
    }
    Record(FailureKind::kRead, offset, static_cast<int>(code));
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
  if (info.st_size == 0) {
    std::uint8_t probe = 0;
    if (pread(fd, &probe, 1, 0) > 0) {
      *error = kPseudoFile;
      close(fd);
      return nullptr;
    }
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<FileSource> source(new FileSource);
  source->fd_ = fd;
  source->size_ = static_cast<std::uint64_t>(info.st_size);
  source->modified_ = ModificationStamp(info);
  source->AllocateBlock();
  return source;
}

bool FileSource::Stamp(std::uint64_t* size, std::int64_t* modified) const noexcept {
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    return false;
  }
  *size = static_cast<std::uint64_t>(info.st_size);
  *modified = ModificationStamp(info);
  return true;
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
      Record(FailureKind::kRead, offset, errno);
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
    const bool direct = rest.size() >= blockBytes_;
    const std::optional<std::size_t> got =
        direct ? ReadFromFile(at, rest) : ReadFromFile(at, std::span(block_.get(), blockBytes_));
    if (!got) {
      return std::nullopt;
    }
    if (bytesCounter_ != nullptr) {
      bytesCounter_->fetch_add(*got, std::memory_order_relaxed);
    }
    if (*got == 0) {
      if (at < size_) {
        Record(FailureKind::kShrank, at, 0);
      }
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

namespace epsxmp::refhost {

void FileSource::AllocateBlock() {
  // A small file needs no more than its own size; the block is filled before it is read.
  blockBytes_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, kMinBlockBytes, kBlockBytes));
  block_ = std::make_unique_for_overwrite<std::uint8_t[]>(blockBytes_);
}

void FileSource::Record(FailureKind kind, std::uint64_t offset, int code) noexcept {
  if (failure_.kind == FailureKind::kNone) {
    failure_ = Failure{kind, offset, code};
  }
}

void FileSource::RecordSeekFailure(std::int64_t offset) noexcept {
  Record(FailureKind::kSeek, static_cast<std::uint64_t>(offset), 0);
}

void FileSource::CheckUnchanged() noexcept {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  if (Stamp(&size, &modified) && (size != size_ || modified != modified_)) {
    Record(FailureKind::kChanged, size, 0);
  }
}

std::string FileSource::failure() const {
  const std::string at = std::to_string(failure_.offset);
  switch (failure_.kind) {
    case FailureKind::kNone:
      return {};
    case FailureKind::kRead:
      return "read error at offset " + at + ": " + SystemMessage(failure_.code);
    case FailureKind::kSeek:
      return "seek to offset " + std::to_string(static_cast<std::int64_t>(failure_.offset)) + " refused";
    case FailureKind::kShrank:
      return "the file shrank while it was read: it ends at offset " + at + ", " + std::to_string(size_) +
             " bytes when opened";
    case FailureKind::kChanged:
      return "the file changed while it was read (" + std::to_string(size_) + " bytes when opened, " + at +
             " now)";
  }
  return {};
}

}  // namespace epsxmp::refhost
