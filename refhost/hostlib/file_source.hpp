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
  // The read-ahead block: this size, or the file's own when it is smaller (kMinBlockBytes at least).
  // 64 KiB: blocks of 128 KiB and more were read several times slower on a 15-core machine (the
  // kernel's copy then runs out of the cache before the module's copy reads it).
  static constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kMinBlockBytes = 4096;

  // Opens a regular file for reading. Null with a reason in *error ("No such file or
  // directory", "is a directory", "not a regular file", ...) when it cannot. Opening never
  // blocks, also on a FIFO. A file that reports size 0 but has data (a pseudo-file such as
  // /proc/self/environ) is refused: read by its size it would look empty.
  static std::unique_ptr<FileSource> Open(const std::filesystem::path& path, std::string* error);

  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  FileSource(FileSource&&) = delete;
  FileSource& operator=(FileSource&&) = delete;

  // The size when the file was opened.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // Copies up to out.size() bytes from offset; fewer only at the end of the file. Empty on a
  // read error. A read error, and a file found to end before the size it had at open, are
  // recorded (see failure()).
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

  // Records a seek that a stream over this file refused.
  void RecordSeekFailure(std::int64_t offset) noexcept;
  // Compares the file's size and modification time with those at open and records a change:
  // a file changed while it was read may have been read half old, half new.
  void CheckUnchanged() noexcept;
  // The first failure recorded: a failed read or seek, the file shorter than at open, or
  // changed since. Empty while there is none; a host that sees one fails the file, whatever
  // the module made of the input it got.
  [[nodiscard]] std::string failure() const;
  [[nodiscard]] bool failed() const noexcept { return failure_.kind != FailureKind::kNone; }
  // System read calls made so far, and a counter (shared by many sources, e.g. for a progress
  // line) that every byte read from the file is added to.
  [[nodiscard]] std::uint64_t systemReads() const noexcept { return systemReads_; }
  void CountBytesInto(std::atomic<std::uint64_t>* counter) noexcept { bytesCounter_ = counter; }

 private:
  enum class FailureKind { kNone, kRead, kSeek, kShrank, kChanged };
  struct Failure {
    FailureKind kind = FailureKind::kNone;
    std::uint64_t offset = 0;  // of the read or seek; where a shrunk file ended
    int code = 0;              // the system's error code of a failed read
  };

  FileSource() = default;
  void AllocateBlock();
  void Record(FailureKind kind, std::uint64_t offset, int code) noexcept;
  // The modification stamp and size of the open file, from the system; false when unknown.
  bool Stamp(std::uint64_t* size, std::int64_t* modified) const noexcept;
  // One system read of up to out.size() bytes at offset; empty on error, 0 at the end.
  std::optional<std::size_t> ReadFromFile(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  std::int64_t modified_ = 0;  // at open, in the system's units
  Failure failure_{};
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t blockBytes_ = 0;
  std::uint64_t blockOffset_ = 0;
  std::size_t blockFilled_ = 0;
  std::uint64_t systemReads_ = 0;
  std::atomic<std::uint64_t>* bytesCounter_ = nullptr;
};

}  // namespace epsxmp::refhost
