// The Windows half of FileSource: files opened as handles, read at offsets with OVERLAPPED.
#include "file_source.hpp"

#include "stream_spool.hpp"  // destroyed with the source
#include "written_path.hpp"

#include <algorithm>

#include <windows.h>

namespace epsxmp::refhost {

namespace {

// Whether a file that reports size 0 gives a byte all the same.
bool HasData(HANDLE handle) {
  std::uint8_t probe = 0;
  DWORD got = 0;
  OVERLAPPED at{};
  return ReadFile(handle, &probe, 1, &got, &at) != 0 && got > 0;
}

}  // namespace

std::unique_ptr<FileSource> FileSource::Open(const std::filesystem::path& path, std::string* error,
                                             bool /*listedRegular*/) {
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
  if (disk && GetFileSizeEx(handle, &size) == 0) {
    *error = SystemMessage(static_cast<int>(GetLastError()));
    CloseHandle(handle);
    return nullptr;
  }
  if (disk && size.QuadPart == 0 && HasData(handle)) {
    CloseHandle(handle);
    *error = kPseudoFileRefused;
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
      DuplicateHandle(process, input, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
    *error = "standard input is closed";
    return nullptr;
  }
  LARGE_INTEGER size{};
  LARGE_INTEGER position{};
  const bool atStart = GetFileType(own) == FILE_TYPE_DISK && GetFileSizeEx(own, &size) != 0 &&
                       SetFilePointerEx(own, LARGE_INTEGER{}, &position, FILE_CURRENT) != 0 &&
                       position.QuadPart == 0;
  return Adopt(reinterpret_cast<std::intptr_t>(own), static_cast<std::uint64_t>(size.QuadPart), !atStart,
               error);
}

void FileSource::HoldFile(std::intptr_t handle) noexcept {
  // The shared part passes a descriptor or a HANDLE as one integer; here it is the HANDLE.
  handle_ = reinterpret_cast<void*>(handle);  // NOLINT(performance-no-int-to-ptr)
}

bool FileSource::Stamp(std::uint64_t* size, std::int64_t* modified) const noexcept {
  LARGE_INTEGER bytes{};
  FILETIME written{};
  if (GetFileSizeEx(handle_, &bytes) == 0 || GetFileTime(handle_, nullptr, nullptr, &written) == 0) {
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
  // The offset's halves are members of an anonymous union in Win32's OVERLAPPED.
  at.Offset = static_cast<DWORD>(offset);            // NOLINT(cppcoreguidelines-pro-type-union-access)
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);  // NOLINT(cppcoreguidelines-pro-type-union-access)
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (ReadFile(handle_, out.data(), want, &got, &at) == 0) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) {
      return 0;
    }
    Record(FailureKind::kRead, offset, static_cast<int>(code));
    return std::nullopt;
  }
  return got;
}

}  // namespace epsxmp::refhost
