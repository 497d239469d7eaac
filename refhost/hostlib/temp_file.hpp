// An anonymous temporary file: made in the temporary directory ($TMPDIR, else /tmp; on Windows
// the user's temporary folder) with no name left behind, removed by the system when it is
// closed or the process ends. It holds what is too large to keep in memory: standard input
// kept for reading back, output not yet due.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace epsxmp::refhost {

class TempFile {
 public:
  // Null with the reason in *error ("cannot create a temporary file in FOLDER: ...") when no
  // such file can be made.
  static std::unique_ptr<TempFile> Create(std::string* error);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&&) = delete;
  TempFile& operator=(TempFile&&) = delete;

  // Appends bytes at the end; false with the system's reason in *error (a full disk, say). A
  // write that takes no byte counts as a full disk.
  bool Append(std::span<const std::uint8_t> bytes, std::string* error);
  // Reads up to out.size() bytes from offset: the count, 0 at the end; empty on an error, with
  // the system's reason in *error when error is given.
  [[nodiscard]] std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out,
                                                  std::string* error = nullptr) const;
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
#if defined(_WIN32)
  // A second handle on the file, for a reader that takes it over (FileSource::OpenHandle): the
  // file goes when both are closed. Null with the system's reason in *error.
  [[nodiscard]] void* ReaderHandle(std::string* error) const;
#endif

 private:
  TempFile() = default;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
};

// Writes every byte at the file's own position: a descriptor on Linux, a HANDLE on Windows.
// False with the system's reason in *error; a write that takes no byte counts as a full disk,
// as in TempFile::Append.
#if defined(_WIN32)
bool WriteAll(void* handle, std::span<const std::uint8_t> bytes, std::string* error);
#else
bool WriteAll(int fd, std::span<const std::uint8_t> bytes, std::string* error);
#endif

}  // namespace epsxmp::refhost
