// A host stream over bytes in memory that checks how the module uses it and fails, shortens or
// misreports its operations on request, with the one sub-stream the property mode opens over it.
// The host scanning it (a StreamWatcher: the checking host) judges each use by where the module
// stands in its section.
//
// Checks (a breach goes to the watcher, or is kept until one watches):
//   - the stream is never closed by the module; Seek has mode 0, Seek64 a positive offset;
//     Tell and Tell64 get a position preset to 0; GetInfo is asked code 24 with no argument;
//   - every Read ends a refill (GetInfo, Tell or Tell64, a seek when needed, Read) and no refill
//     starts before the last one ended;
//   - OpenSubStream: kind 8, flag 1, this stream as parent, a range inside the file, never two
//     sub-streams open; the sub-stream is read only while open and closed once.
#pragma once

#include "tests/support/line_model.hpp"
#include "tests/support/stream_double.hpp"

#include <epsxmp/host.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace epsxmp::testing {

// What a stream operation can be made to do wrong, at the n-th call (from 1) of its operation
// (StreamOp, counted as the scripted stream counts them).
enum class Fault : std::uint8_t {
  kReadFails,           // result 1, no count stored
  kReadFailsWithCount,  // result 1, yet the count of the bytes it copied is stored
  kReadShort,           // delivers about half of what it could (at least one byte)
  kReadOverstates,      // copies what it can but stores a count above the size asked
  kReadMovesStream,     // after reading, the position jumps to 0, as if someone else used it
  kSeekFails,
  kSeek64Fails,
  kTellFails,  // result 1, position untouched
  kTellLies,   // result 0 and a position the stream is not at
  kTell64Fails,
  kTell64Lies,
  kGetInfoRefuses,  // GetInfo(24) answers 1: 32-bit positioning for that refill
  kOpenSubStreamFails,
  kCount
};

struct FaultAt {
  Fault fault;
  std::uint32_t call;
};

struct StreamShape {
  std::uint32_t readAtMost = 0;  // every Read delivers at most this many bytes; 0: as asked
  bool withoutSeek64 = false;    // slot 7 empty
  bool withoutTell64 = false;    // slot 8 empty
  bool refuseInfo24 = false;     // every GetInfo(24) answers 1
  std::uint64_t startPosition = 0;
  std::vector<FaultAt> faults;
  // No checks, no faults, no sub-streams: the bytes served as asked, for the benchmarks, which
  // measure the scan and not the host.
  bool plain = false;
};

// How the module's refills went, as the stream saw them (a refill: GetInfo, Tell or Tell64, a
// seek when needed, Read).
struct Refills {
  std::uint32_t count = 0;
  std::uint32_t noData = 0;  // refills that gave nothing: each must be one end report
  // The first refill that gave nothing before the true end of the file (a fault, or an empty
  // buffer), and where the reader wanted to read then.
  std::optional<std::uint64_t> firstLossAt;
  // The section ended with the reader moved to offset 0xFFFFFFFF, where it reads nothing and
  // asks the stream nothing: one end report more than the refills show.
  bool endedAtOffsetLimit = false;
};

// The host scanning a checking stream, told of every use that depends on where the module stands.
class StreamWatcher {
 public:
  StreamWatcher() = default;
  StreamWatcher(const StreamWatcher&) = delete;
  StreamWatcher& operator=(const StreamWatcher&) = delete;
  StreamWatcher(StreamWatcher&&) = delete;
  StreamWatcher& operator=(StreamWatcher&&) = delete;

  // A Read, Seek, Seek64, Tell, Tell64 or GetInfo of the file stream.
  virtual void StreamUsed(const char* op) = 0;
  // Whether a sub-stream may be opened now; false once the breach is recorded.
  virtual bool MayOpenSubStream() = 0;
  // The module opened a sub-stream over span, or asked for one that the stream refused.
  virtual void SubStreamOpened(PacketSpan span, bool refused) = 0;
  // The module closed the sub-stream; false when it had not yet ended the delivery.
  virtual bool SubStreamClosed() = 0;
  virtual void Breach(const std::string& what) = 0;

 protected:
  ~StreamWatcher() = default;
};

class CheckingStream {
 public:
  explicit CheckingStream(std::span<const std::uint8_t> bytes, StreamShape shape = {});
  CheckingStream(const CheckingStream&) = delete;
  CheckingStream& operator=(const CheckingStream&) = delete;
  CheckingStream(CheckingStream&&) = delete;
  CheckingStream& operator=(CheckingStream&&) = delete;
  ~CheckingStream() = default;

  [[nodiscard]] HostStream* stream() { return &record_.ops; }
  // The sub-stream the property mode reads a packet through, while open.
  [[nodiscard]] const HostStream* subStream() const { return &sub_.record.ops; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] const Refills& refills() const { return refills_; }
  [[nodiscard]] std::uint32_t operations() const { return operations_; }
  [[nodiscard]] std::uint32_t reads() const { return calls_[StreamOp::kRead]; }
  [[nodiscard]] std::uint32_t seeks() const { return calls_[StreamOp::kSeek] + calls_[StreamOp::kSeek64]; }
  // The offset just past the last byte any Read delivered.
  [[nodiscard]] std::uint64_t farthestRead() const { return farthestRead_; }

  // The host that scans the stream from now on (null: none).
  void Watch(StreamWatcher* watcher) { watcher_ = watcher; }
  // The first breach seen while no host was watching; empty when none.
  [[nodiscard]] const std::string& unwatchedBreach() const { return unwatchedBreach_; }
  // A section begins: its refills are counted afresh.
  void BeginSection();
  // The section returned: no sub-stream may be left open, no refill unfinished.
  void EndSection();

 private:
  friend struct StreamOps;

  struct SubStream {
    StreamRecord<CheckingStream> record;
    SubStreamWindow window;
    bool open = false;
  };

  [[nodiscard]] bool Faulted(StreamOp op, Fault fault) const;
  void Breach(const std::string& what);
  void EndRefill(bool gotData, bool lost, std::uint64_t wanted);

  StreamRecord<CheckingStream> record_{};
  SubStream sub_{};
  std::span<const std::uint8_t> bytes_;
  StreamShape shape_;
  std::uint64_t position_ = 0;
  std::uint64_t farthestRead_ = 0;
  StreamCalls calls_;
  std::uint32_t operations_ = 0;
  bool inRefill_ = false;
  Refills refills_;
  StreamWatcher* watcher_ = nullptr;
  std::string unwatchedBreach_;
};

}  // namespace epsxmp::testing
