// An open file read in large blocks at absolute offsets. The module refills its buffer a few
// KiB at a time; FileSource serves those reads from one read-ahead block, so a file costs one
// system call per block, and never holds more of the file than that block.
//
// Input that cannot be read at offsets (standard input from a pipe, a FIFO, process
// substitution, a character device) is a stream: what is read is kept in a temporary file as it
// arrives (StreamSpool), so it reads at offsets like a file whose size is known once the input
// has ended.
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

class StreamSpool;

class FileSource {
 public:
  // The read-ahead block: this size, or the file's own when it is smaller (kMinBlockBytes at
  // least); a stream's is this size. 64 KiB: blocks of 128 KiB and more were read several times
  // slower on a 15-core machine (the kernel's copy then runs out of the cache before the
  // module's copy reads it).
  static constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kMinBlockBytes = 4096;

  // Opens a file for reading: a regular file, or any other kind that can be read, as a stream.
  // Null with a reason in *error ("No such file or directory", "is a directory", ...) when it
  // cannot. Opening a FIFO waits for a writer, as any reader of a FIFO does. A regular file
  // that reports size 0 but has data (a pseudo-file such as /proc/self/environ) is refused:
  // read by its size it would look empty. listedRegular: the caller has just seen a regular file
  // at path (a directory's listing), so that it need not be looked at before it is opened to
  // tell whether it is a FIFO; what is opened is still told by its own descriptor.
  static std::unique_ptr<FileSource> Open(const std::filesystem::path& path, std::string* error,
                                          bool listedRegular = false);
#if !defined(_WIN32)
  // A file just listed as regular in the open folder `directory`, opened by its name there:
  // the same as Open with listedRegular, without a walk of the file's whole path.
  static std::unique_ptr<FileSource> OpenListed(int directory, const char* name, std::string* error);
#endif
  // Standard input: read at offsets when it is a regular file at its start, else as a stream.
  static std::unique_ptr<FileSource> OpenStandardInput(std::string* error);
#if defined(_WIN32)
  // Takes over a HANDLE opened for reading that no one else reads through (a reopened or
  // duplicated handle): a disk file is read at offsets, anything else as a stream. Null with a
  // reason in *error when it cannot; the handle is closed then.
  static std::unique_ptr<FileSource> OpenHandle(void* handle, std::string* error);
#endif

  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  FileSource(FileSource&&) = delete;
  FileSource& operator=(FileSource&&) = delete;

  // A regular file: its size when it was opened. A stream: the bytes received so far, its size
  // once it has ended.
  [[nodiscard]] std::uint64_t size() const noexcept;
  [[nodiscard]] bool isStream() const noexcept { return spool_ != nullptr; }
  // The size if it is below limit, else limit; a stream is read up to limit to tell. Empty on a
  // read error.
  std::optional<std::uint64_t> SizeUpTo(std::uint64_t limit) noexcept;

  // Copies up to out.size() bytes from offset; fewer only at the end of the file. Empty on a
  // read error. A read error, and a file found to end before the size it had at open, are
  // recorded (see failure()).
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;
  // The end of the furthest range that ReadAt has served: how far the file has been read.
  [[nodiscard]] std::uint64_t readExtent() const noexcept { return readExtent_; }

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
  enum class FailureKind { kNone, kRead, kSeek, kShrank, kChanged, kStream };
  struct Failure {
    FailureKind kind = FailureKind::kNone;
    std::uint64_t offset = 0;  // of the read or seek; where a shrunk file ended
    int code = 0;              // the system's error code of a failed read
  };

  // Why a regular file that reports size 0 but has data is not read.
  static constexpr const char* kPseudoFileRefused =
      "reports size 0 but has data (a pseudo-file): not scanned";

  FileSource() = default;
  // The system's words for an error code (errno; on Windows GetLastError()).
  static std::string SystemMessage(int code);
  // Over an open descriptor (a HANDLE on Windows) that is taken over: a regular file of size
  // bytes, or, when stream is set, a stream. modified: the regular file's modification stamp
  // when the caller has it from the look that gave its size, else it is looked up.
  static std::unique_ptr<FileSource> Adopt(std::intptr_t handle, std::uint64_t size, bool stream,
                                           std::string* error, std::optional<std::int64_t> modified = {});
#if !defined(_WIN32)
  // What Open makes of the descriptor it opened (-1: the open failed, errno says why).
  static std::unique_ptr<FileSource> Opened(int fd, std::string* error);
#endif
  // Keeps the open descriptor (a HANDLE on Windows) of a regular file, closed with the source.
  void HoldFile(std::intptr_t handle) noexcept;
  // One read at offset, from the file or through the spool.
  std::optional<std::size_t> Fetch(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;
  void AllocateBlock();
  void Record(FailureKind kind, std::uint64_t offset, int code) noexcept;
  // The modification stamp and size of the open file, from the system; false when unknown.
  bool Stamp(std::uint64_t* size, std::int64_t* modified) const noexcept;
  // One system read of up to out.size() bytes at offset; empty on error, 0 at the end.
  std::optional<std::size_t> ReadFromFile(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

  // The open file: opened, read, stamped and closed in file_source_posix.cpp and
  // file_source_win32.cpp.
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  std::int64_t modified_ = 0;  // at open, in the system's units
  Failure failure_{};
  std::unique_ptr<StreamSpool> spool_;
  std::uint64_t readExtent_ = 0;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t blockBytes_ = 0;
  std::uint64_t blockOffset_ = 0;
  std::size_t blockFilled_ = 0;
  std::uint64_t systemReads_ = 0;
  std::atomic<std::uint64_t>* bytesCounter_ = nullptr;
};

}  // namespace epsxmp::refhost
