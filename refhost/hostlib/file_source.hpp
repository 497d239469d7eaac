// An open file read in large blocks at absolute offsets. The module refills its buffer a few
// KiB at a time; FileSource serves those reads from one read-ahead block, so a file costs one
// system call per block, and never holds more of the file than that block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace epsxmp::refhost {

class FileSource {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{256} * 1024;

  // Opens a regular file for reading. Null with a reason in *error ("No such file or
  // directory", "is a directory", "not a regular file", ...) when it cannot. Opening never
  // blocks, also on a FIFO.
  static std::unique_ptr<FileSource> Open(const std::filesystem::path& path, std::string* error);

  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  FileSource(FileSource&&) = delete;
  FileSource& operator=(FileSource&&) = delete;

  // The size when the file was opened.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // Copies up to out.size() bytes from offset; fewer only at the end of the file. Empty on a
  // read error.
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

  // System read calls made so far, and a counter (shared by many sources, e.g. for a progress
  // line) that every byte read from the file is added to.
  [[nodiscard]] std::uint64_t systemReads() const noexcept { return systemReads_; }
  void CountBytesInto(std::atomic<std::uint64_t>* counter) noexcept { bytesCounter_ = counter; }

 private:
  FileSource() = default;
  // One system read of up to out.size() bytes at offset; empty on error, 0 at the end.
  std::optional<std::size_t> ReadFromFile(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  std::unique_ptr<std::uint8_t[]> block_;
  std::uint64_t blockOffset_ = 0;
  std::size_t blockFilled_ = 0;
  std::uint64_t systemReads_ = 0;
  std::atomic<std::uint64_t>* bytesCounter_ = nullptr;
};

}  // namespace epsxmp::refhost
