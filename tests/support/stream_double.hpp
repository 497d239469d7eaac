// What the test host's two streams over bytes in memory share (the scripted stream, which logs
// every operation for the module's unit tests, and the checking stream, which judges the
// module's use of it for the fuzz targets and hostile-input tests): the operations they count
// and make fail by call number, the record a HostStream pointer of theirs points at, and the
// window of its parent's bytes that a sub-stream reads.
#pragma once

#include <epsxmp/host.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace epsxmp::testing {

enum class StreamOp { kRead, kSeek, kSeek64, kTell, kTell64, kGetInfo, kOpenSubStream };
inline constexpr std::size_t kStreamOps = 7;

// The index of op in a table of per-operation counts.
constexpr std::size_t IndexOf(StreamOp op) { return static_cast<std::size_t>(op); }

// The result of a stream operation that failed.
inline constexpr std::int32_t kStreamFailed = 1;

// The calls of each operation so far.
class StreamCalls {
 public:
  // Counts a call of op and answers its number (from 1).
  std::uint32_t Count(StreamOp op) { return ++calls_[IndexOf(op)]; }
  [[nodiscard]] std::uint32_t operator[](StreamOp op) const { return calls_[IndexOf(op)]; }

 private:
  std::array<std::uint32_t, kStreamOps> calls_{};
};

// The record a HostStream pointer of a test stream really points at: the nine slots first,
// then the object that serves them, which the slots' static functions find through it.
template <typename Owner>
struct StreamRecord {
  HostStream ops;
  Owner* owner;
};

// The object behind stream, which must be the ops of a StreamRecord<Owner>.
template <typename Owner>
Owner& OwnerOf(HostStream* stream) {
  return *reinterpret_cast<StreamRecord<Owner>*>(stream)->owner;  // NOLINT: the record begins with ops
}

// The bytes start .. end-1 of its parent that a sub-stream reads, from a position of its own.
// Seek takes mode 0 and a 32-bit offset only, as the property service uses it.
struct SubStreamWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t position = 0;  // relative to start

  // A Read of up to size bytes: copy(parentOffset, count) fills the caller's buffer with the
  // parent's bytes; answers the count and moves the position past them.
  template <typename Copy>
  std::uint32_t Read(std::uint32_t size, Copy copy) {
    const std::uint64_t length = end - start;
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, position < length ? length - position : 0));
    copy(start + position, n);
    position += n;
    return n;
  }
  std::int32_t Seek(std::int32_t mode, std::int32_t offset) {
    if (mode != EPSXMP_SEEK_FROM_START) {
      return kStreamFailed;
    }
    position = static_cast<std::uint32_t>(offset);
    return 0;
  }
  [[nodiscard]] std::uint32_t Tell() const { return static_cast<std::uint32_t>(position); }
};

}  // namespace epsxmp::testing
