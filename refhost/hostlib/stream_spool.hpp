// Input that can only be read once, front to back: standard input, a pipe, a FIFO, process
// substitution, a character device. The module seeks back (to offset 0 after the first four
// bytes) and the host reads each packet again, so every byte taken from the input is appended
// to an anonymous temporary file as it arrives, and reads before the bytes received so far are
// served from that file. Memory stays flat whatever the input's size; the temporary file,
// deleted by the system when it is closed, holds what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace epsxmp::refhost {

class TempFile;

class StreamSpool {
 public:
  // Takes over the input descriptor (a HANDLE on Windows) and creates the temporary file in
  // the system's temporary folder (TMPDIR, TEMP). Null with a reason in *error when it cannot;
  // the input is closed then.
  static std::unique_ptr<StreamSpool> Create(std::intptr_t input, std::string* error);

  ~StreamSpool();
  StreamSpool(const StreamSpool&) = delete;
  StreamSpool& operator=(const StreamSpool&) = delete;
  StreamSpool(StreamSpool&&) = delete;
  StreamSpool& operator=(StreamSpool&&) = delete;

  // One read of up to out.size() bytes at offset, as a file read at an offset behaves: fewer
  // bytes at any time, 0 at the end of the input. Offsets past what was received take the
  // input up to them first. Empty on a read error of the input or a failure of the temporary
  // file (failure() says which).
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;

  // Takes the input until limit bytes are received or it ends; the bytes received then. Empty
  // on a failure.
  std::optional<std::uint64_t> ReceiveUpTo(std::uint64_t limit) noexcept;

  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }
  [[nodiscard]] bool inputEnded() const noexcept { return inputEnded_; }
  // What went wrong, once a read has failed.
  [[nodiscard]] const std::string& failure() const noexcept { return failure_; }

 private:
  StreamSpool() = default;
  // One read of the input into out, appended to the temporary file: the count, 0 at its end.
  std::optional<std::size_t> Receive(std::span<std::uint8_t> out) noexcept;
  std::optional<std::size_t> ReadInput(std::span<std::uint8_t> out) noexcept;
  bool AppendToSpool(std::span<const std::uint8_t> bytes) noexcept;
  std::optional<std::size_t> ReadSpool(std::uint64_t offset, std::span<std::uint8_t> out) noexcept;
  bool Fail(std::string what) noexcept;

  std::intptr_t input_ = -1;
  std::unique_ptr<TempFile> spool_;
  std::uint64_t received_ = 0;
  bool inputEnded_ = false;
  std::string failure_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // for input taken up to a later offset
};

}  // namespace epsxmp::refhost
