#include "extract_file.hpp"

#include "interruption.hpp"

#include "refhost/hostlib/temp_file.hpp"
#include "refhost/hostlib/written_path.hpp"

#include <random>
#include <system_error>
#include <vector>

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

constexpr const char* kExists = "it already exists";

// The temporary name beside path: hidden, and never one that the command gives a packet.
std::filesystem::path TemporaryBeside(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path temporary = path.parent_path();
  temporary /= std::filesystem::path(u8".") += path.filename();
  temporary += std::filesystem::path(std::string(suffix));
  return temporary;
}

std::filesystem::path RandomTemporaryBeside(const std::filesystem::path& path) {
  static thread_local std::random_device seed;
  return TemporaryBeside(path, "." + std::to_string(seed()) + ".tmp");
}

}  // namespace

#if defined(_WIN32)

namespace {

std::string LastReason() { return Reason(static_cast<int>(GetLastError())); }

bool SetDeletePending(HANDLE handle, bool pending) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(pending ? TRUE : FALSE)};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// Renames the open file to path, never replacing a file: false with ERROR_ALREADY_EXISTS and
// the like in GetLastError().
bool RenameOpenFile(HANDLE handle, const std::filesystem::path& path) {
  // A \\?\ path is absolute and written as it must stay (aux.eps.1.xmp is no device there);
  // made absolute again, it would go through the rewriting of names that it exists to avoid.
  std::wstring name = path.native();
  if (!name.starts_with(L"\\\\?\\")) {
    std::error_code status;
    name = std::filesystem::absolute(path, status).wstring();
    if (status) {
      SetLastError(static_cast<DWORD>(status.value()));
      return false;
    }
  }
  const std::size_t nameBytes = name.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::copy(name.begin(), name.end(), &rename->FileName[0]);
  return SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) !=
         FALSE;
}

bool Taken(DWORD code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

}  // namespace

bool ExtractFile::Create(const std::filesystem::path& path, std::string* error) {
  path_ = path;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    *error = kExists;
    return false;
  }
  return CreateNamed(error);
}

bool ExtractFile::CreateNamed(std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = RandomTemporaryBeside(path_);
    DWORD code = 0;
    const bool made = interruption::CreateRegistered(candidate, [&] {
      HANDLE handle = CreateFileW(candidate.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      code = GetLastError();
      if (handle == INVALID_HANDLE_VALUE) {
        return false;
      }
      handle_ = handle;
      // Marked for deletion at once: gone when the handle closes, also when the process is
      // killed. Where the file system refuses, the registration removes it on an interruption.
      deletePending_ = SetDeletePending(handle, true);
      return true;
    });
    if (made) {
      temporary_ = candidate;
      return true;
    }
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      *error = Reason(static_cast<int>(code));
      return false;
    }
  }
  *error = Reason(ERROR_FILE_EXISTS);
  return false;
}

// Not const: it changes the file this object owns, though no member of its own.
// NOLINTNEXTLINE(readability-make-member-function-const)
bool ExtractFile::Write(std::span<const std::uint8_t> bytes, std::string* error) {
  return refhost::WriteAll(handle_, bytes, error);
}

bool ExtractFile::CloseFile(std::string* error) {
  HANDLE handle = handle_;
  handle_ = nullptr;
  if (handle != nullptr && !CloseHandle(handle)) {
    *error = LastReason();
    return false;
  }
  return true;
}

bool ExtractFile::Commit(std::string* error, bool* taken) {
  *taken = false;
  const bool named = interruption::Publish(
      temporary_,
      [this](std::string* reason) {
        if (deletePending_ && !SetDeletePending(handle_, false)) {
          *reason = LastReason();
          return false;
        }
        if (RenameOpenFile(handle_, path_)) {
          deletePending_ = false;
          return true;
        }
        DWORD code = GetLastError();
        if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
            code == ERROR_INVALID_FUNCTION) {
          // No rename through the handle here: closed, then renamed by name.
          if (!CloseFile(reason)) {
            return false;
          }
          if (MoveFileExW(temporary_.c_str(), path_.c_str(), 0)) {
            return true;
          }
          code = GetLastError();
        }
        *reason = Taken(code) ? kExists : Reason(static_cast<int>(code));
        if (handle_ != nullptr && deletePending_ == false) {
          deletePending_ = SetDeletePending(handle_, true);  // gone again when closed
        }
        return false;
      },
      error);
  if (!named) {
    *taken = *error == kExists;
    Discard();
    return false;
  }
  temporary_.clear();
  if (!CloseFile(error)) {
    DeleteFileW(path_.c_str());
    return false;
  }
  return true;
}

void ExtractFile::Discard() {
  std::string ignored;
  CloseFile(&ignored);
  deletePending_ = false;
  if (!temporary_.empty()) {
    DeleteFileW(temporary_.c_str());
    interruption::Unregister(temporary_);
    temporary_.clear();
  }
}

#else

namespace {

// Whether an unnamed file can be given a name: through its link in /proc/self/fd.
bool CanNameUnnamedFiles() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

bool LinkUnnamed(int fd, const std::filesystem::path& path, std::string* error) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  *error = errno == EEXIST ? kExists : Reason(errno);
  return false;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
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
  *error = code == EEXIST ? kExists : Reason(code);
  return false;
}

}  // namespace

bool ExtractFile::Create(const std::filesystem::path& path, std::string* error) {
  path_ = path;
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    *error = kExists;
    return false;
  }
  if (CanNameUnnamedFiles()) {
    // With the final file's mode (0666 less the umask).
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    fd_ = open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      *error = Reason(errno);
      return false;
    }
  }
  return CreateNamed(error);
}

bool ExtractFile::CreateNamed(std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = RandomTemporaryBeside(path_);
    int code = 0;
    const bool made = interruption::CreateRegistered(candidate, [&] {
      fd_ = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      code = errno;
      return fd_ >= 0;
    });
    if (made) {
      temporary_ = candidate;
      return true;
    }
    if (code != EEXIST) {
      *error = Reason(code);
      return false;
    }
  }
  *error = Reason(EEXIST);
  return false;
}

// Not const: it changes the file this object owns, though no member of its own.
// NOLINTNEXTLINE(readability-make-member-function-const)
bool ExtractFile::Write(std::span<const std::uint8_t> bytes, std::string* error) {
  return refhost::WriteAll(fd_, bytes, error);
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

bool ExtractFile::Commit(std::string* error, bool* taken) {
  *taken = false;
  if (temporary_.empty()) {
    // Unnamed: linked while open; a close that reports a lost write takes the name back.
    if (!interruption::Publish(
            {}, [this](std::string* reason) { return LinkUnnamed(fd_, path_, reason); }, error)) {
      *taken = *error == kExists;
      Discard();
      return false;
    }
    if (!CloseFile(error)) {
      unlink(path_.c_str());
      return false;
    }
    return true;
  }
  if (!CloseFile(error)) {
    Discard();
    return false;
  }
  if (!interruption::Publish(
          temporary_, [this](std::string* reason) { return RenameNoReplace(temporary_, path_, reason); },
          error)) {
    *taken = *error == kExists;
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
    unlink(temporary_.c_str());
    interruption::Unregister(temporary_);
    temporary_.clear();
  }
}

#endif

ExtractFile::~ExtractFile() { Discard(); }

void PacketExtraction::Start(std::uint32_t index) {
  std::filesystem::path target = PathOf(directory_);
  target /= job_.extractBase;
  target += "." + std::to_string(index) + ".xmp";
  name_ = DisplayPath(target);
  index_ = index;
  open_ = false;
  writeFailed_ = false;
  error_.clear();
  if (!job_.extractTakenBy.empty()) {
    error_ = "the name is " + job_.extractTakenBy + "'s, an earlier file of the same name";
    return;
  }
  // "aux.eps.1.xmp" is the AUX device to Win32: the file is made by its verbatim path.
  std::error_code status;
  refhost::CreateDirectories(target.parent_path(), status);
  if (status) {
    error_ = "cannot make its folder: " + status.message();
    return;
  }
  open_ = file_.Create(refhost::AsWritten(target), &error_);
}

void PacketExtraction::Write(std::span<const std::uint8_t> piece) {
  if (open_ && !file_.Write(piece, &error_)) {
    file_.Discard();
    open_ = false;
    writeFailed_ = true;
  }
}

std::optional<std::string> PacketExtraction::Finish(std::string* error) {
  bool written = false;
  if (open_) {
    open_ = false;
    bool taken = false;
    written = file_.Commit(&error_, &taken);
    writeFailed_ = !written && !taken;
  }
  if (writeFailed_) {
    throw RunEnded("write error: " + name_ + ": " + error_);
  }
  if (!written) {
    *error = "cannot extract packet " + std::to_string(index_) + " to " + name_ + ": " + error_;
    return std::nullopt;
  }
  return name_;
}

}  // namespace epsxmp::cli
