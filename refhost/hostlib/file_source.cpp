#include "file_source.hpp"

#include "stream_spool.hpp"
#include "written_path.hpp"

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
  // "aux.eps" and "dot.eps." name those files, not the AUX device and "dot.eps".
  const std::filesystem::path named = AsWritten(path);
  if (IsDirectory(named)) {
    *error = "is a directory";
    return nullptr;
  }
  HANDLE handle =
      CreateFileW(named.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = SystemMessage(static_cast<int>(GetLastError()));
    return nullptr;
  }
  return OpenHandle(handle, error);
}

std::unique_ptr<FileSource> FileSource::OpenHandle(void* handle, std::string* error) {
  LARGE_INTEGER size{};
  const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  if (disk && !GetFileSizeEx(handle, &size)) {
    *error = SystemMessage(static_cast<int>(GetLastError()));
    CloseHandle(handle);
    return nullptr;
  }
  if (disk && size.QuadPart == 0 && HasData(handle)) {
    CloseHandle(handle);
    *error = kPseudoFile;
    return nullptr;
  }
  return Adopt(reinterpret_cast<std::intptr_t>(handle), static_cast<std::uint64_t>(size.QuadPart), !disk,
               error);
}

std::unique_ptr<FileSource> FileSource::OpenStandardInput(std::string* error) {
  HANDLE process = GetCurrentProcess();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE own = nullptr;
  if (input == nullptr || input == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(process, input, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    *error = "standard input is closed";
    return nullptr;
  }
  LARGE_INTEGER size{};
  LARGE_INTEGER position{};
  const bool atStart = GetFileType(own) == FILE_TYPE_DISK && GetFileSizeEx(own, &size) &&
                       SetFilePointerEx(own, LARGE_INTEGER{}, &position, FILE_CURRENT) &&
                       position.QuadPart == 0;
  return Adopt(reinterpret_cast<std::intptr_t>(own), static_cast<std::uint64_t>(size.QuadPart), !atStart,
               error);
}

std::unique_ptr<FileSource> FileSource::Adopt(std::intptr_t handle, std::uint64_t size, bool stream,
                                              std::string* error) {
  std::unique_ptr<FileSource> source(new FileSource);
  if (stream) {
    source->spool_ = StreamSpool::Create(handle, error);
    if (!source->spool_) {
      return nullptr;
    }
  } else {
    source->handle_ = reinterpret_cast<void*>(handle);
    source->size_ = size;
    source->Stamp(&source->size_, &source->modified_);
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
  // A FIFO is opened waiting for a writer, as any reader of a FIFO does (opened without waiting,
  // it would read as empty until one came, and closing it to open it again could lose what a
  // writer had already sent). Anything else opens with O_NONBLOCK, so that nothing waits before
  // its kind is told.
  struct stat named {};
  const bool fifo = stat(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK));
  } while (fd < 0 && errno == EINTR);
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
  if (S_ISDIR(info.st_mode)) {
    *error = "is a directory";
    close(fd);
    return nullptr;
  }
  const bool regular = S_ISREG(info.st_mode);
  if (!regular) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // a stream is read as it comes
  }
  if (regular && info.st_size == 0) {
    std::uint8_t probe = 0;
    if (pread(fd, &probe, 1, 0) > 0) {
      *error = kPseudoFile;
      close(fd);
      return nullptr;
    }
  }
  if (regular && static_cast<std::uint64_t>(info.st_size) > kBlockBytes) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // more read-ahead; a smaller file is one read
  }
  return Adopt(fd, static_cast<std::uint64_t>(info.st_size), !regular, error);
}

std::unique_ptr<FileSource> FileSource::OpenStandardInput(std::string* error) {
  const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno == EBADF ? "standard input is closed" : SystemMessage(errno);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = SystemMessage(errno);
    close(fd);
    return nullptr;
  }
  if (S_ISDIR(info.st_mode)) {
    *error = "is a directory";
    close(fd);
    return nullptr;
  }
  // A regular file read from where standard input stands would shift every offset: one at its
  // start is read at offsets, any other as a stream from where it stands.
  const bool atStart = S_ISREG(info.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
  return Adopt(fd, static_cast<std::uint64_t>(info.st_size), !atStart, error);
}

std::unique_ptr<FileSource> FileSource::Adopt(std::intptr_t handle, std::uint64_t size, bool stream,
                                              std::string* error) {
  std::unique_ptr<FileSource> source(new FileSource);
  if (stream) {
    source->spool_ = StreamSpool::Create(handle, error);
    if (!source->spool_) {
      return nullptr;
    }
  } else {
    source->fd_ = static_cast<int>(handle);
    source->size_ = size;
    source->Stamp(&source->size_, &source->modified_);
  }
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

std::uint64_t FileSource::size() const noexcept { return spool_ ? spool_->received() : size_; }

std::optional<std::uint64_t> FileSource::SizeUpTo(std::uint64_t limit) noexcept {
  if (!spool_) {
    return std::min(size_, limit);
  }
  const std::optional<std::uint64_t> received = spool_->ReceiveUpTo(limit);
  if (!received) {
    Record(FailureKind::kStream, spool_->received(), 0);
    return std::nullopt;
  }
  return std::min(*received, limit);
}

std::optional<std::size_t> FileSource::Fetch(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  if (!spool_) {
    return ReadFromFile(offset, out);
  }
  const std::optional<std::size_t> got = spool_->ReadAt(offset, out);
  if (!got) {
    Record(FailureKind::kStream, offset, 0);
  }
  return got;
}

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
        direct ? Fetch(at, rest) : Fetch(at, std::span(block_.get(), blockBytes_));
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
  readExtent_ = std::max(readExtent_, offset + done);
  return done;
}

}  // namespace epsxmp::refhost

namespace epsxmp::refhost {

void FileSource::AllocateBlock() {
  // A small file needs no more than its own size; the block is filled before it is read. A
  // stream's size is not known.
  blockBytes_ = spool_
                    ? kBlockBytes
                    : static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, kMinBlockBytes, kBlockBytes));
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
    case FailureKind::kStream:
      return spool_->failure() + " (at offset " + at + ")";
  }
  return {};
}

}  // namespace epsxmp::refhost
