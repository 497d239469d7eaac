// The POSIX half of FileSource: files opened as descriptors, read at offsets with pread.
#include "file_source.hpp"

#include "stream_spool.hpp"  // destroyed with the source

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace epsxmp::refhost {

namespace {

std::int64_t ModificationStamp(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

std::unique_ptr<FileSource> FileSource::Open(const std::filesystem::path& path, std::string* error,
                                             bool listedRegular) {
  // A FIFO is opened waiting for a writer, as any reader of a FIFO does (opened without waiting,
  // it would read as empty until one came, and closing it to open it again could lose what a
  // writer had already sent). Anything else opens with O_NONBLOCK, so that nothing waits before
  // its kind is told. A file just listed as regular is not looked at again: the look would
  // tell no more than the listing did a moment ago.
  struct stat named {};
  const bool fifo = !listedRegular && stat(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK));
  } while (fd < 0 && errno == EINTR);
  return Opened(fd, error);
}

std::unique_ptr<FileSource> FileSource::OpenListed(int directory, const char* name, std::string* error) {
  int fd = -1;
  do {
    fd = openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return Opened(fd, error);
}

std::unique_ptr<FileSource> FileSource::Opened(int fd, std::string* error) {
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
      *error = kPseudoFileRefused;
      close(fd);
      return nullptr;
    }
  }
  if (regular && static_cast<std::uint64_t>(info.st_size) > kBlockBytes) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // more read-ahead; a smaller file is one read
  }
  // The look that told its kind and size gives its stamp too: one look a file at open.
  return Adopt(fd, static_cast<std::uint64_t>(info.st_size), !regular, error, ModificationStamp(info));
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
  return Adopt(fd, static_cast<std::uint64_t>(info.st_size), !atStart, error, ModificationStamp(info));
}

void FileSource::HoldFile(std::intptr_t handle) noexcept { fd_ = static_cast<int>(handle); }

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

}  // namespace epsxmp::refhost
