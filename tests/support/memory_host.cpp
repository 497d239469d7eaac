/*
 * Plays the host to a module: it serves the file, receives the deliveries and records the first
 * breach of the calling rules. Host::Scan attaches a stream, opens the file, runs the sections,
 * then reads and closes, while the module calls back into the stream functions and the numbered
 * routines. Both kinds of callback share the host's phase_, which says what may come next; a
 * delivery moves it from reading through its steps and back to reading. Stream functions find
 * their object through the record around the HostStream, routines through the ctx registered with
 * the instance. CompareWithModel then holds the recorded deliveries against the line model, with
 * some latitude once data was lost.
 */
#include "tests/support/memory_host.hpp"

#include "refhost/thistle/thistle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace epsxmp::testing {

namespace {

constexpr std::int32_t kFailed = 1;
constexpr std::size_t kEntrySlots = 64;  // more than the EPSXMP_ENTRY_SLOTS the module may write

// Hosts alive in this process: a ctx the module passes is looked up here before it is used.
std::mutex hostsLock;
// Holds addresses only. A host enters once its instance exists and leaves after that instance is
// freed.
std::unordered_set<const Host*> liveHosts;

// The cast serves the lookup alone; nothing is read through the pointer, so a stale or foreign
// address can be asked about.
bool IsLive(const void* host) {
  const std::lock_guard<std::mutex> hold(hostsLock);
  return liveHosts.contains(static_cast<const Host*>(host));
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The caller names the type, so the slot and the field it fills must be paired correctly in
// FetchModule; the compiler cannot check it.
template <typename Fn>
Fn EntryAt(void* const* table, std::size_t slot) {
  return reinterpret_cast<Fn>(table[slot]);  // the table holds entries by slot
}

}  // namespace

// Without the heap control the result is empty, not 0: CheckHeap relies on the difference to skip
// its comparison.
std::optional<std::int64_t> Module::LiveBlocks() const {
  if (heapControl == nullptr) {
    return std::nullopt;
  }
  EpsxmpHeapCounts counts{};
  heapControl(kEpsxmpHeapQuery, 0, &counts);
  return EpsxmpLiveBlocks(counts);
}

Module FetchModule(decltype(&VwGetRtns) getRtns, decltype(&EpsxmpHeapControl) heapControl) {
  // Starts out as nulls, so an entry the module does not provide is null in the Module rather than
  // a stray address.
  std::array<void*, kEntrySlots> table{};
  getRtns(table.data(), EPSXMP_INTERFACE_VERSION);
  Module module;
  module.streamOpen = EntryAt<decltype(module.streamOpen)>(table.data(), EPSXMP_ENTRY_STREAM_OPEN);
  module.streamSection = EntryAt<decltype(module.streamSection)>(table.data(), EPSXMP_ENTRY_STREAM_SECTION);
  module.streamRead = EntryAt<decltype(module.streamRead)>(table.data(), EPSXMP_ENTRY_STREAM_READ);
  module.localUp = EntryAt<decltype(module.localUp)>(table.data(), EPSXMP_ENTRY_LOCAL_UP);
  module.allocProc = EntryAt<decltype(module.allocProc)>(table.data(), EPSXMP_ENTRY_ALLOC_PROC);
  module.freeProc = EntryAt<decltype(module.freeProc)>(table.data(), EPSXMP_ENTRY_FREE_PROC);
  module.setUser = EntryAt<decltype(module.setUser)>(table.data(), EPSXMP_ENTRY_SET_USER);
  module.setSoRtn = EntryAt<decltype(module.setSoRtn)>(table.data(), EPSXMP_ENTRY_SET_SO_RTN);
  module.streamClose = EntryAt<decltype(module.streamClose)>(table.data(), EPSXMP_ENTRY_STREAM_CLOSE);
  module.heapControl = heapControl;
  return module;
}

// --- The stream --------------------------------------------------------------------------------

struct StreamOps {
  using Sub = MemoryStream::SubStream;

  // The stream behind a HostStream of ours; a pointer that is not ours is a breach.
  static MemoryStream& Parent(HostStream* s) {
    return *reinterpret_cast<MemoryStream::Record*>(s)->owner;  // the record begins with ops
  }

  // Runs before an operation checks its arguments, so operations_ also counts calls that are then
  // refused. The host judges the moment by its phase; with no host attached the use itself is the
  // breach.
  static void Used(MemoryStream& self, const char* op) {
    ++self.operations_;
    if (self.host_ != nullptr) {
      self.host_->StreamUsed(op);
    } else {
      self.Breach(std::string(op) + " while no host was scanning the stream");
    }
  }

  static std::int32_t Close(HostStream* s) {
    MemoryStream& self = Parent(s);
    self.Breach("the module closed the stream it was given");
    return kFailed;
  }

  static std::int32_t Read(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    MemoryStream& self = Parent(s);
    Used(self, "Read");
    // Counted before the fault checks, which compare with the number of the current call: the
    // first Read is call 1.
    ++self.calls_[IndexOf(StreamOp::kRead)];
    const std::uint64_t wanted = self.position_;
    const bool refill = self.inRefill_;
    // Cleared before the arguments are checked, so that a refused Read still ends its refill and
    // the next GetInfo does not report it as unfinished.
    self.inRefill_ = false;
    if (!refill) {
      self.Breach("Read without GetInfo(24) and a position check before it");
    }
    if (count == nullptr || (buffer == nullptr && size != 0)) {
      self.Breach("Read without a buffer or a count");
      return kFailed;
    }
    // A position past the end gives 0 available bytes; the plain subtraction would wrap to a huge
    // count.
    const std::uint64_t available =
        self.position_ < self.bytes_.size() ? self.bytes_.size() - self.position_ : 0;
    std::uint64_t n = std::min<std::uint64_t>(size, available);
    if (self.shape_.readAtMost != 0) {
      n = std::min<std::uint64_t>(n, self.shape_.readAtMost);
    }
    // Halves what the other limits left: 100 bytes asked with readAtMost 64 become 32. A single
    // byte is kept, so this fault does not look like the end of the data.
    if (self.Faulted(StreamOp::kRead, Fault::kReadShort) && n > 1) {
      n /= 2;
    }
    // Leaves before anything is copied: count, position_ and farthestRead_ stay as they were, and
    // the loss is noted at the offset wanted.
    if (self.Faulted(StreamOp::kRead, Fault::kReadFails)) {
      self.EndRefill(false, true, wanted);
      return kFailed;
    }
    // With 0 bytes to copy the buffer may be null, which memcpy does not allow.
    if (n != 0) {
      std::memcpy(buffer, self.bytes_.data() + self.position_, static_cast<std::size_t>(n));
    }
    self.position_ += n;
    self.farthestRead_ = std::max(self.farthestRead_, self.position_);
    // By now the bytes are copied and the position has moved on. The stored count is at least 1,
    // so that it contradicts the failing result even at the end of the file.
    if (self.Faulted(StreamOp::kRead, Fault::kReadFailsWithCount)) {
      *count = static_cast<std::uint32_t>(n == 0 ? 1 : n);
      self.EndRefill(false, true, wanted);
      return kFailed;
    }
    // For a size of 10 the count becomes 10 + 1 + (10 & 7) = 13. Sizes from 0xFFFFFFF0 up take the
    // largest count instead, because the sum could wrap to a small one. The refill is recorded as
    // giving nothing, although bytes were copied.
    if (self.Faulted(StreamOp::kRead, Fault::kReadOverstates)) {
      // The copied bytes stay within size; only the count lies.
      *count = size >= 0xFFFFFFF0U ? 0xFFFFFFFFU : size + 1 + (size & 7);
      self.EndRefill(false, true, wanted);
    } else {
      *count = static_cast<std::uint32_t>(n);
      // A Read that gives nothing before the end of the file (a buffer of 0 bytes) loses data.
      self.EndRefill(n != 0, n == 0 && wanted < self.bytes_.size(), wanted);
    }
    // Comes last, so what this Read delivered is unaffected; the jump can be seen at the next
    // position check.
    if (self.Faulted(StreamOp::kRead, Fault::kReadMovesStream)) {
      self.position_ = 0;
    }
    return 0;
  }

  // Common end of Seek and Seek64. Within a refill a successful seek leaves inRefill_ set, since
  // the Read is still to come.
  static std::int32_t SeekTo(MemoryStream& self, std::int32_t mode, std::uint64_t target, bool fails) {
    if (mode != EPSXMP_SEEK_FROM_START) {
      self.Breach("a seek with mode " + std::to_string(mode));
    }
    const bool refill = self.inRefill_;
    // A seek outside a refill sets this mark anew, so the last such seek decides: a target of
    // 0xFFFFFFFF sets it, 0xFFFFFFFE clears it. GetInfo clears it too, so it survives only if no
    // refill follows.
    if (!refill) {
      self.refills_.endedAtOffsetLimit = target >= 0xFFFFFFFFU;
    }
    // A failed seek leaves position_ alone. Inside a refill it takes the place of the Read, so it
    // must close the refill here, with the target as the offset where data was lost.
    if (fails || mode != EPSXMP_SEEK_FROM_START) {
      if (refill) {
        self.inRefill_ = false;
        self.EndRefill(false, true, target);  // a refill whose seek fails reads nothing
      }
      return kFailed;
    }
    self.position_ = target;
    return 0;
  }

  // The cast to unsigned undoes the sign: an offset of -256 means 0xFFFFFF00, not a step
  // backwards.
  static std::int32_t Seek(HostStream* s, std::int32_t mode, std::int32_t offset) {
    MemoryStream& self = Parent(s);
    Used(self, "Seek");
    ++self.calls_[IndexOf(StreamOp::kSeek)];
    // The module passes the low 32 bits of an unsigned offset.
    return SeekTo(self, mode, static_cast<std::uint32_t>(offset),
                  self.Faulted(StreamOp::kSeek, Fault::kSeekFails));
  }

  static std::int32_t Seek64(HostStream* s, std::int32_t mode, std::int64_t offset) {
    MemoryStream& self = Parent(s);
    Used(self, "Seek64");
    ++self.calls_[IndexOf(StreamOp::kSeek64)];
    // The breach is followed by a failing seek, so position_ does not take the huge value that the
    // cast makes of a negative offset.
    if (offset < 0) {
      self.Breach("Seek64 to a negative offset");
    }
    return SeekTo(self, mode, static_cast<std::uint64_t>(offset),
                  offset < 0 || self.Faulted(StreamOp::kSeek64, Fault::kSeek64Fails));
  }

  // The plain stream: the bytes, the position and the shape's 64-bit choice, nothing checked.
  static std::int32_t PlainRead(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    // The plain functions bypass Used and the call counters, so a plain stream leaves operations_,
    // refills_ and farthestRead_ untouched.
    MemoryStream& self = Parent(s);
    const std::uint64_t available =
        self.position_ < self.bytes_.size() ? self.bytes_.size() - self.position_ : 0;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, available));
    if (n != 0) {
      std::memcpy(buffer, self.bytes_.data() + self.position_, n);
    }
    self.position_ += n;
    *count = n;
    return 0;
  }
  static std::int32_t PlainSeek(HostStream* s, std::int32_t /*mode*/, std::int32_t offset) {
    // Read as unsigned, as in Seek, so that offsets from 0x80000000 up can be reached.
    Parent(s).position_ = static_cast<std::uint32_t>(offset);
    return 0;
  }
  static std::int32_t PlainSeek64(HostStream* s, std::int32_t /*mode*/, std::int64_t offset) {
    Parent(s).position_ = static_cast<std::uint64_t>(offset);
    return 0;
  }
  static std::int32_t PlainTell(HostStream* s, std::uint32_t* position) {
    *position = static_cast<std::uint32_t>(Parent(s).position_);
    return 0;
  }
  static std::int32_t PlainTell64(HostStream* s, std::uint64_t* position) {
    *position = Parent(s).position_;
    return 0;
  }
  static std::int32_t PlainGetInfo(HostStream* s, std::int32_t /*code*/, void* /*arg*/) {
    // The one choice kept from the checked GetInfo: a benchmark can still make the stream refuse
    // 64-bit positioning.
    return Parent(s).shape_.refuseInfo24 ? kFailed : 0;
  }

  // A position the stream is not at, and not one a small file's reader could want.
  static std::uint64_t Lie(const MemoryStream& self) { return 0xFFFFFF00U + (self.position_ & 0x7F); }

  static std::int32_t Tell(HostStream* s, std::uint32_t* position) {
    MemoryStream& self = Parent(s);
    Used(self, "Tell");
    ++self.calls_[IndexOf(StreamOp::kTell)];
    // The preset is checked before the faults, so that an injected failure does not hide a breach.
    if (position == nullptr || *position != 0) {
      self.Breach("Tell without a position preset to 0");
      return kFailed;
    }
    if (self.Faulted(StreamOp::kTell, Fault::kTellFails)) {
      return kFailed;
    }
    // The lie lies between 0xFFFFFF00 and 0xFFFFFF7F and so fits 32 bits: at position 300 it is
    // 0xFFFFFF00 + (300 & 0x7F) = 0xFFFFFF2C.
    const std::uint64_t told = self.Faulted(StreamOp::kTell, Fault::kTellLies) ? Lie(self) : self.position_;
    *position = static_cast<std::uint32_t>(told);
    return 0;
  }

  static std::int32_t Tell64(HostStream* s, std::uint64_t* position) {
    MemoryStream& self = Parent(s);
    Used(self, "Tell64");
    // Counted apart from Tell: a fault at call 2 of Tell64 is not moved by calls of Tell.
    ++self.calls_[IndexOf(StreamOp::kTell64)];
    if (position == nullptr || *position != 0) {
      self.Breach("Tell64 without a position preset to 0");
      return kFailed;
    }
    if (self.Faulted(StreamOp::kTell64, Fault::kTell64Fails)) {
      return kFailed;
    }
    *position = self.Faulted(StreamOp::kTell64, Fault::kTell64Lies) ? Lie(self) : self.position_;
    return 0;
  }

  static std::int32_t GetInfo(HostStream* s, std::int32_t code, void* arg) {
    MemoryStream& self = Parent(s);
    Used(self, "GetInfo");
    ++self.calls_[IndexOf(StreamOp::kGetInfo)];
    // A call refused here begins no refill, so it does not entitle the module to a Read.
    if (code != EPSXMP_STREAM_INFO_64BIT || arg != nullptr) {
      self.Breach("GetInfo(" + std::to_string(code) + ") with an argument");
      return kFailed;
    }
    // An unfinished refill is reported, yet the new one still begins and is counted.
    if (self.inRefill_) {
      self.Breach("a refill that did not end in a Read or a failed seek");
    }
    self.inRefill_ = true;
    self.refills_.endedAtOffsetLimit = false;
    ++self.refills_.count;
    // Decided after the bookkeeping: a refused GetInfo begins a refill like an accepted one, and a
    // Read has to end it.
    const bool refuse = self.shape_.refuseInfo24 || self.Faulted(StreamOp::kGetInfo, Fault::kGetInfoRefuses);
    return refuse ? kFailed : 0;
  }

  // A request is recorded as a packet only after passing all the checks on caller, phase,
  // arguments and range, so a refused one leaves just a breach behind.
  static std::int32_t OpenSubStream(HostStream** out, std::int32_t kind, SubStreamRange* range,
                                    std::int32_t flag) {
    if (range == nullptr || range->parent == nullptr) {
      return kFailed;  // nothing of ours to report to; the host test sees no delivery
    }
    MemoryStream& self = Parent(range->parent);
    // The sub-stream's record names this same object as owner, so Parent accepts both; comparing
    // addresses tells the file stream from the sub-stream.
    if (range->parent != self.stream()) {
      self.Breach("OpenSubStream with a sub-stream as parent");
      return kFailed;
    }
    ++self.operations_;
    ++self.calls_[IndexOf(StreamOp::kOpenSubStream)];
    Host* host = self.host_;
    if (host == nullptr) {
      self.Breach("OpenSubStream while no host was scanning the stream");
      return kFailed;
    }
    if (host->phase_ != Host::Phase::kReading) {
      host->Breach("OpenSubStream outside the reading of a section, or during a delivery");
      return kFailed;
    }
    if (kind != EPSXMP_SUBSTREAM_KIND || flag != EPSXMP_SUBSTREAM_FLAG || out == nullptr) {
      host->Breach("OpenSubStream(" + std::to_string(kind) + ", " + std::to_string(flag) + ")");
      return kFailed;
    }
    // SubRead and Service take their bytes by these bounds without testing them again, so a range
    // outside the file must stop here. The end is exclusive, and start equal to end gives an empty
    // sub-stream.
    if (range->start > range->end || range->end > self.bytes_.size()) {
      host->Breach("a sub-stream over " + Number(range->start) + "-" + Number(range->end) + " of a file of " +
                   Number(self.bytes_.size()) + " bytes");
      return kFailed;
    }
    if (self.sub_.open) {
      host->Breach("a second sub-stream opened while one is open");
      return kFailed;
    }
    const PacketSpan span{static_cast<std::uint32_t>(range->start), static_cast<std::uint32_t>(range->end)};
    // The packet is kept as skipped and the phase stays kReading: no delivery has begun, and the
    // module may go on with its scan.
    if (self.Faulted(StreamOp::kOpenSubStream, Fault::kOpenSubStreamFails)) {
      host->RecordPacket(span, true, false);
      return kFailed;
    }
    // Recording the packet also sets pending_, which Service later compares with. The new phase
    // admits routine 49 next and makes any use of the file stream a breach.
    host->RecordPacket(span, false, false);
    host->phase_ = Host::Phase::kSubOpen;
    self.sub_.start = range->start;
    self.sub_.end = range->end;
    self.sub_.position = 0;
    self.sub_.open = true;
    *out = &self.sub_.record.ops;
    return 0;
  }

  // Sub-streams: a view of the parent's bytes start .. end-1 with a position of its own.
  static MemoryStream& SubParent(HostStream* s) { return Parent(s); }

  static std::int32_t SubClose(HostStream* s) {
    MemoryStream& self = SubParent(s);
    if (!self.sub_.open) {
      self.Breach("a sub-stream closed twice");
      return kFailed;
    }
    // Marked closed before the order is judged, so a Close at the wrong time is reported as such
    // and not again by Scan as a sub-stream left open.
    self.sub_.open = false;
    Host* host = self.host_;
    if (host == nullptr || host->phase_ != Host::Phase::kPropsEnded) {
      self.Breach("a sub-stream closed before routine 50");
    } else {
      // Ends the delivery: the file stream may be read again and the next packet delivered.
      host->phase_ = Host::Phase::kReading;
    }
    return 0;
  }

  static std::int32_t SubRead(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    MemoryStream& self = SubParent(s);
    Sub& sub = self.sub_;
    if (!sub.open) {
      self.Breach("a sub-stream read after its Close");
      return kFailed;
    }
    const std::uint64_t length = sub.end - sub.start;
    // For the range 100-140 with position 30, a request for 64 bytes gets the 10 that remain. A
    // position at or past the length gives 0 bytes, with result 0.
    const std::uint64_t n = std::min<std::uint64_t>(size, sub.position < length ? length - sub.position : 0);
    if (n != 0) {
      std::memcpy(buffer, self.bytes_.data() + sub.start + sub.position, static_cast<std::size_t>(n));
    }
    sub.position += n;
    *count = static_cast<std::uint32_t>(n);
    return 0;
  }

  static std::int32_t SubSeek(HostStream* s, std::int32_t mode, std::int32_t offset) {
    Sub& sub = SubParent(s).sub_;
    if (mode != EPSXMP_SEEK_FROM_START) {
      return kFailed;
    }
    // Counted from the start of the range, not of the file. A position past the end is accepted,
    // and SubRead then gives nothing.
    sub.position = static_cast<std::uint32_t>(offset);
    return 0;
  }

  static std::int32_t SubTell(HostStream* s, std::uint32_t* position) {
    *position = static_cast<std::uint32_t>(SubParent(s).sub_.position);
    return 0;
  }

  // Refusing every code agrees with the two empty 64-bit slots of the sub-stream's table: it is
  // positioned through Seek and Tell.
  static std::int32_t SubGetInfo(HostStream* /*s*/, std::int32_t /*code*/, void* /*arg*/) { return kFailed; }

  static std::int32_t SubOpenSubStream(HostStream** /*out*/, std::int32_t /*kind*/, SubStreamRange* /*range*/,
                                       std::int32_t /*flag*/) {
    return kFailed;
  }
};

// The bytes are viewed, not copied, so they must outlive the stream. position_ is set from shape_
// and not from the parameter, which has been moved from, so shape_ must be declared first.
MemoryStream::MemoryStream(std::span<const std::uint8_t> bytes, StreamShape shape)
    : bytes_(bytes), shape_(std::move(shape)), position_(shape_.startPosition) {
  // The records hold this object's address, so the stream must stay where it was built.
  record_.owner = this;
  record_.ops = HostStream{&StreamOps::Close,
                           &StreamOps::Read,
                           nullptr,
                           &StreamOps::Seek,
                           &StreamOps::Tell,
                           &StreamOps::GetInfo,
                           &StreamOps::OpenSubStream,
                           shape_.withoutSeek64 ? nullptr : &StreamOps::Seek64,
                           shape_.withoutTell64 ? nullptr : &StreamOps::Tell64};
  // Replaces the whole table. Its slots for Close and OpenSubStream are empty, so it suits only
  // scans that open no sub-stream.
  if (shape_.plain) {
    record_.ops = HostStream{nullptr,
                             &StreamOps::PlainRead,
                             nullptr,
                             &StreamOps::PlainSeek,
                             &StreamOps::PlainTell,
                             &StreamOps::PlainGetInfo,
                             nullptr,
                             shape_.withoutSeek64 ? nullptr : &StreamOps::PlainSeek64,
                             shape_.withoutTell64 ? nullptr : &StreamOps::PlainTell64};
  }
  // The same owner as the file stream's record, which lets Parent serve both kinds of HostStream.
  sub_.record.owner = this;
  sub_.record.ops = HostStream{&StreamOps::SubClose,
                               &StreamOps::SubRead,
                               nullptr,
                               &StreamOps::SubSeek,
                               &StreamOps::SubTell,
                               &StreamOps::SubGetInfo,
                               &StreamOps::SubOpenSubStream,
                               nullptr,
                               nullptr};
}

// The operation must have counted the current call already. Scan does not reset the counts between
// sections, so a fault at Read 3 strikes the third Read of the stream's life, whichever section
// makes it.
bool MemoryStream::Faulted(StreamOp op, Fault fault) const {
  const std::uint32_t call = calls_[IndexOf(op)];
  return std::any_of(shape_.faults.begin(), shape_.faults.end(),
                     [&](const FaultAt& f) { return f.fault == fault && f.call == call; });
}

// With no host attached the first breach waits in violation_ until Scan passes it on.
void MemoryStream::Breach(const std::string& what) {
  if (host_ != nullptr) {
    host_->Breach(what);
  } else if (violation_.empty()) {
    violation_ = what;
  }
}

// A plain end of file counts in noData with lost false. Only the first loss is kept, because from
// there on the module can no longer be expected to follow the model.
void MemoryStream::EndRefill(bool gotData, bool lost, std::uint64_t wanted) {
  if (gotData) {
    return;
  }
  ++refills_.noData;
  if (lost && !refills_.firstLossAt) {
    refills_.firstLossAt = wanted;
  }
}

// --- The host ----------------------------------------------------------------------------------

struct Host::Routines {
  // A wrong data value is a breach but does not stop the routine: the ctx has already identified
  // the host, so the call can still be recorded.
  static Host* From(void* ctx, void* data, const char* routine) {
    if (!IsLive(ctx)) {
      return nullptr;  // not a host of ours: nothing to record into
    }
    auto* host = static_cast<Host*>(ctx);
    if (data != &host->dataMarker_) {
      host->Breach(std::string(routine) + " with another data value than registered");
    }
    return host;
  }

  static void InputEnded(std::int32_t code, std::int32_t zero, void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 5");
    if (host == nullptr) {
      return;
    }
    if (code != EPSXMP_INPUT_ENDED_CODE || zero != 0) {
      host->Breach("routine 5(" + std::to_string(code) + ", " + std::to_string(zero) + ")");
    }
    // Tested before the phase, because VwStreamRead runs outside any section. While the phase is
    // kReading, section_ points at the running section.
    if (host->inRead_) {
      ++host->file_->readEndReports;
    } else if (host->phase_ == Phase::kReading) {
      ++host->section_->endReports;
    } else {
      host->Breach("routine 5 outside the reading of a section or a VwStreamRead");
    }
  }

  static void SectionStart(std::int32_t a, std::int32_t b, std::int32_t c, void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 18");
    if (host == nullptr) {
      return;
    }
    if (a != 0 || b != 0 || c != 0) {
      host->Breach("routine 18 with arguments other than (0, 0, 0)");
    }
    // Returns without touching the phase, so a stray routine 18 during a delivery does not put the
    // host back to reading.
    if (host->phase_ != Phase::kSectionStart) {
      host->Breach("routine 18 other than first in a section");
      return;
    }
    host->phase_ = Phase::kReading;
  }

  static void PropertiesBegin(std::uint32_t a, std::uint32_t b, std::int32_t c, void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 49");
    if (host == nullptr) {
      return;
    }
    if (a != EPSXMP_PROPERTIES_CLASS || b != EPSXMP_PROPERTIES_GROUP || c != 0) {
      host->Breach("routine 49 with other arguments");
    }
    host->Step(Phase::kSubOpen, Phase::kPropsBegun, "routine 49");
  }

  static void PropertiesEnd(std::uint32_t a, std::uint32_t b, void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 50");
    if (host == nullptr) {
      return;
    }
    if (a != EPSXMP_PROPERTIES_CLASS || b != EPSXMP_PROPERTIES_GROUP) {
      host->Breach("routine 50 with other arguments");
    }
    // Expects the property service to have run, so a delivery that skips it shows up here as out
    // of order.
    host->Step(Phase::kServiceDone, Phase::kPropsEnded, "routine 50");
  }

  static void RangeOpen(std::uint32_t* value, void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 96");
    if (host == nullptr) {
      return;
    }
    if (value == nullptr || *value != 0) {
      host->Breach("routine 96 without a value preset to 0");
      return;
    }
    if (!host->Step(Phase::kReading, Phase::kRangeOpened, "routine 96")) {
      return;
    }
    // Each range gets a new value, 0x5EED0001 and then 0x5EED0002, so that routine 123 cannot pass
    // with one left from an earlier range.
    host->rangeValue_ = 0x5EED0000U + ++host->rangeCalls_;
    *value = host->rangeValue_;
  }

  static void Range(std::int32_t kind, std::uint32_t start, std::uint32_t length, void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 147");
    if (host == nullptr) {
      return;
    }
    if (kind != EPSXMP_RANGE_KIND) {
      host->Breach("routine 147 of kind " + std::to_string(kind));
    }
    if (!host->Step(Phase::kRangeOpened, Phase::kRangeGiven, "routine 147")) {
      return;
    }
    // Added in 64 bits: start 0xFFFFFFF0 with length 0x20 gives 0x100000010, which is found past
    // the end, where a 32-bit sum would wrap to 0x10.
    const std::uint64_t end = std::uint64_t{start} + length;
    if (end > host->stream_->bytes().size()) {
      host->Breach("a range " + Number(start) + "+" + Number(length) + " past the end of a file of " +
                   Number(host->stream_->bytes().size()) + " bytes");
    }
    host->RecordPacket({start, static_cast<std::uint32_t>(end)}, false, true);
  }

  static void RangeDone(void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 148");
    if (host != nullptr) {
      host->Step(Phase::kRangeGiven, Phase::kRangeDone, "routine 148");
    }
  }

  static void RangeClose(std::uint32_t value, std::int32_t zero, void* ctx, void* data) {
    Host* host = From(ctx, data, "routine 123");
    if (host == nullptr) {
      return;
    }
    // The value is judged apart from the order: a wrong one is a breach, yet the phase still
    // returns to kReading when the steps before it were right.
    if (value != host->rangeValue_ || zero != 0) {
      host->Breach("routine 123 without the value routine 96 left");
    }
    host->Step(Phase::kRangeDone, Phase::kReading, "routine 123");
  }

  // The property service's sink: XMPSPutDocPropsImp read the sub-stream and hands over what
  // it saw, with the instance's ctx.
  static void Service(void* /*sinkContext*/, const ThistlePacket* packet) {
    if (!IsLive(packet->ctx)) {
      return;
    }
    auto* host = static_cast<Host*>(packet->ctx);
    if (packet->data != &host->dataMarker_) {
      host->Breach("the property service got another data value than registered");
    }
    // Has to succeed before pending_ is used, since only then does pending_ describe the delivery
    // being served.
    if (!host->Step(Phase::kPropsBegun, Phase::kServiceDone, "XMPSPutDocPropsImp")) {
      return;
    }
    MemoryStream& stream = *host->stream_;
    if (packet->stream != &stream.sub_.record.ops) {
      host->Breach("the property service got another stream than the sub-stream");
    }
    // The routine table begins EPSXMP_STATE_BYTES bytes into the instance; the cast makes the
    // addition count bytes.
    if (packet->routines != reinterpret_cast<std::uint8_t*>(host->block_) + EPSXMP_STATE_BYTES) {
      host->Breach("the property service got another address than the instance's routine table");
    }
    const auto expected =
        stream.bytes().subspan(host->pending_.start, host->pending_.end - host->pending_.start);
    // The sizes are compared first, so memcmp stays within both buffers, and an empty packet is
    // not compared at all. A packet 100-140 must arrive as exactly 40 bytes.
    if (packet->readResult != 0 || packet->size != expected.size() ||
        (packet->size != 0 && std::memcmp(packet->bytes, expected.data(), packet->size) != 0)) {
      host->Breach("the sub-stream did not give the packet's bytes");
    }
  }
};

// The one gate for the steps of a delivery. In range mode routines 96, 147, 148 and 123 follow one
// another; in property mode routine 49, the service and routine 50 run between the sub-stream's
// opening and its Close. A call out of order leaves the phase as it was, and false tells the
// caller to record nothing.
bool Host::Step(Phase from, Phase to, const char* what) {
  if (phase_ != from) {
    Breach(std::string(what) + " out of its order");
    return false;
  }
  phase_ = to;
  return true;
}

Host::Host(const Module& module) : module_(module) {
  // Runs once per process, at the first Host. The hosts share this sink, which needs no context of
  // its own because Service finds its host through the packet's ctx.
  static const bool sinkInstalled = [] {
    const ThistleSink sink{&Routines::Service, nullptr};
    ThistleSetSink(&sink);
    return true;
  }();
  static_cast<void>(sinkInstalled);
  const std::int64_t before = Blocks();
  block_ = module_.allocProc();
  // The host stays unlisted and without a block, so Scan gives back an empty run and Free does
  // nothing.
  if (block_ == nullptr) {
    CheckHeap(before, 0, "after VwAllocProc answered null");
    return;
  }
  CheckHeap(before, 1, "after VwAllocProc");
  {
    // The scope releases the lock before the module is called again: a routine called back looks
    // its host up under the same lock, which is not recursive.
    const std::lock_guard<std::mutex> hold(hostsLock);
    liveHosts.insert(this);
  }
  module_.localUp(nullptr, &localValue_, block_);
  const auto offer = [this](std::int16_t id, auto routine) {
    // The signature is lost in the cast, so each routine must be offered under the id whose
    // arguments it takes.
    module_.setSoRtn(id, reinterpret_cast<void (*)()>(routine), block_);  // stored untyped
  };
  offer(EPSXMP_ROUTINE_INPUT_ENDED, &Routines::InputEnded);
  offer(EPSXMP_ROUTINE_SECTION_START, &Routines::SectionStart);
  offer(EPSXMP_ROUTINE_PROPERTIES_BEGIN, &Routines::PropertiesBegin);
  offer(EPSXMP_ROUTINE_PROPERTIES_END, &Routines::PropertiesEnd);
  offer(EPSXMP_ROUTINE_RANGE_OPEN, &Routines::RangeOpen);
  offer(EPSXMP_ROUTINE_RANGE, &Routines::Range);
  offer(EPSXMP_ROUTINE_RANGE_DONE, &Routines::RangeDone);
  offer(EPSXMP_ROUTINE_RANGE_CLOSE, &Routines::RangeClose);
  // Of dataMarker_ only the address matters: routines get it back as data, and From compares it.
  module_.setUser(this, &dataMarker_, block_);
  // Still measured from before VwAllocProc, so binding and registering must not add a lasting
  // block of their own.
  CheckHeap(before, 1, "after binding and registering");
}

Host::~Host() { Free(); }

// Clearing block_ makes a second call return at once, so the destructor may follow an earlier
// Free.
void Host::Free() {
  if (block_ == nullptr) {
    return;
  }
  const std::int64_t before = Blocks();
  // Freed while the host is still listed, so a routine called during the release finds it and any
  // breach is recorded.
  module_.freeProc(block_);
  block_ = nullptr;
  {
    const std::lock_guard<std::mutex> hold(hostsLock);
    liveHosts.erase(this);
  }
  // The instance, and a reader the host left unclosed.
  CheckHeap(before, readerHeld_ ? -3 : -1, "after VwFreeProc");
  readerHeld_ = false;
}

// Keeps the first breach, since later ones may be mere consequences of it.
void Host::Breach(const std::string& what) {
  if (violation_.empty()) {
    violation_ = what;
  }
}

// The 0 given without a heap control is not compared with anything, because CheckHeap then skips
// the test.
std::int64_t Host::Blocks() const { return module_.LiveBlocks().value_or(0); }

// The change must match exactly, so a block released too many counts as much as one leaked: with 5
// before and 7 now, only a change of 2 passes.
void Host::CheckHeap(std::int64_t before, std::int64_t change, const char* when) {
  const std::optional<std::int64_t> live = module_.LiveBlocks();
  if (live && *live - before != change) {
    Breach("the module's blocks changed by " + std::to_string(*live - before) + " " + when + ", not by " +
           std::to_string(change));
  }
}

void Host::StreamUsed(const char* op) {
  switch (phase_) {
    case Phase::kReading:
      return;
    case Phase::kSectionStart:
      Breach(std::string(op) + " before routine 18");
      return;
    case Phase::kOutside:
      Breach(std::string(op) + " outside VwStreamSection");
      return;
    // What remains are the phases of a delivery. The sub-stream's own functions do not come
    // through here, so a packet can be read while the file stream is off limits.
    default:
      Breach(std::string(op) + " of the file during a delivery");
      return;
  }
}

void Host::RecordPacket(PacketSpan span, bool skipped, bool viaRange) {
  if (span.start > span.end) {
    Breach("a packet from " + Number(span.start) + " to " + Number(span.end));
  }
  // Only the ends must rise. Starts may repeat, because a second end marker after one begin marker
  // gives a packet from the same start, such as 100-140 and then 100-180.
  if (!section_->packets.empty() && span.end <= section_->packets.back().span.end) {
    Breach("a packet ending at " + Number(span.end) + " after one ending at " +
           Number(section_->packets.back().span.end));
  }
  // Property mode wins when both flags are set: a range delivery is right only with the properties
  // flag off, a sub-stream only with it on.
  if ((openFlags_ & (EPSXMP_OPEN_RANGE | EPSXMP_OPEN_PROPERTIES)) == 0) {
    Breach("a delivery with neither delivery mode");
  } else if (((openFlags_ & EPSXMP_OPEN_PROPERTIES) != 0) == viaRange) {
    Breach("a delivery in the other mode than the open flags chose");
  }
  section_->packets.push_back({span, skipped});
  pending_ = span;
}

FileRun Host::Scan(MemoryStream& stream, const FilePlan& plan) {
  FileRun run;
  if (block_ == nullptr) {
    return run;
  }
  // The callbacks work through these pointers, so they are set before the first call into the
  // module. file_ points at the local run and has to be cleared before the return.
  stream_ = &stream;
  stream.host_ = this;
  file_ = &run;
  openFlags_ = plan.openFlags;
  // The reply starts as a value other than the expected one, so an open that does not write it is
  // caught below.
  OpenInfo info{plan.openFlags, 0xDEADBEEFU};
  const std::int64_t beforeOpen = Blocks();
  if (module_.streamOpen(nullptr, plan.typeId, nullptr, &info, block_) != 0) {
    Breach("VwStreamOpen did not return 0");
  }
  if (info.openReply != EPSXMP_OPEN_REPLY || info.openFlags != plan.openFlags) {
    Breach("VwStreamOpen did not answer 0x30100 or changed the flags");
  }
  // A reader is two blocks, its record and its buffer; an open releases one left unclosed.
  CheckHeap(beforeOpen, readerHeld_ ? -2 : 0, "after VwStreamOpen");
  readerHeld_ = false;
  run.sections.reserve(static_cast<std::size_t>(plan.sections));
  for (int i = 0; i < plan.sections; ++i) {
    SectionRun& section = run.sections.emplace_back();
    section_ = &section;
    // Only the refill accounts start afresh. The position and the call counts carry on, so a
    // section finds the stream where the one before left it.
    stream.refills_ = {};
    stream.inRefill_ = false;
    const std::uint32_t operationsBefore = stream.operations_;
    // Until routine 18 moves the phase on, any use of the stream is a breach.
    phase_ = Phase::kSectionStart;
    // Success with no reader before must add 2 blocks, and success that replaces one 0; failure
    // must give back the 2 of an old reader, or change nothing.
    const std::int64_t beforeSection = Blocks();
    section.result = module_.streamSection(stream.stream(), block_);
    // Each section replaces the reader it finds; -1: none could be made.
    CheckHeap(beforeSection, (section.result == 0 ? 2 : 0) - (readerHeld_ ? 2 : 0), "after VwStreamSection");
    readerHeld_ = section.result == 0;
    if (phase_ == Phase::kSectionStart) {
      Breach("a section without routine 18");
    } else if (phase_ != Phase::kReading) {
      Breach("a section that returned in the middle of a delivery");
    }
    if (stream.sub_.open) {
      Breach("a sub-stream left open when the section returned");
      // Marked closed so that the next section's sub-stream is judged on its own.
      stream.sub_.open = false;
    }
    if (stream.inRefill_) {
      Breach("a refill that did not end in a Read or a failed seek");
    }
    phase_ = Phase::kOutside;
    section.refills = stream.refills_;
    section.streamOperations = stream.operations_ - operationsBefore;
  }
  // Sends routine 5 to the file's count instead of a section's; three reads must bring three
  // reports.
  inRead_ = true;
  for (int i = 0; i < plan.reads; ++i) {
    if (module_.streamRead(nullptr, block_) != -1) {
      Breach("VwStreamRead did not return -1");
    }
  }
  inRead_ = false;
  if (run.readEndReports != static_cast<std::uint32_t>(plan.reads)) {
    Breach("VwStreamRead did not call routine 5 once per call");
  }
  // Without a close the reader stays held, and readerHeld_ carries that to the next open or to
  // Free, whose block checks allow for it.
  if (plan.close) {
    const std::int64_t beforeClose = Blocks();
    module_.streamClose(nullptr, block_);
    CheckHeap(beforeClose, readerHeld_ ? -2 : 0, "after VwStreamClose");
    readerHeld_ = false;
    module_.streamClose(nullptr, block_);  // a second close does nothing
  }
  // Brings in a breach from before the host was attached; it is kept only if this host has none
  // yet.
  if (!stream.violation_.empty()) {
    Breach(stream.violation_);
  }
  stream.host_ = nullptr;
  section_ = nullptr;
  file_ = nullptr;
  stream_ = nullptr;
  return run;
}

// An empty string means agreement. With delivers false the model's list is empty, so any delivery
// counts as a difference.
std::string CompareWithModel(const SectionRun& section, std::span<const std::uint8_t> file, bool delivers) {
  std::vector<PacketSpan> got;
  got.reserve(section.packets.size());
  for (const SectionRun::Packet& p : section.packets) {
    got.push_back(p.span);
  }
  const std::vector<PacketSpan> model = delivers ? ModelPackets(file) : std::vector<PacketSpan>{};
  const auto differs = [&](const std::string& what) {
    const auto describe = [](const std::vector<PacketSpan>& spans) {
      std::string text;
      for (const PacketSpan& s : spans) {
        text += " " + Number(s.start) + "-" + Number(s.end);
      }
      return text.empty() ? std::string(" none") : text;
    };
    return what + " (module:" + describe(got) + "; model:" + describe(model) + ")";
  };
  if (!section.refills.firstLossAt) {
    return got == model ? std::string() : differs("deliveries differ from the model");
  }
  const std::uint64_t lossAt = *section.refills.firstLossAt;
  // Lost data can cut a longer line right behind an end marker, which then passes for a whole line
  // and gives one packet the model lacks. After that end the scan is over, so one extra is the
  // most allowed.
  if (got.size() > model.size() + 1) {
    return differs("more deliveries than the model after data was lost at " + Number(lossAt));
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool last = i + 1 == got.size();
    const bool matches = i < model.size() && got[i] == model[i];
    // Say the model has 10-90 and 200-290 and data was lost at 250: a last delivery 200-250
    // passes, while 200-260 fails because it ends past the loss. Earlier deliveries must equal the
    // model's.
    if (!matches && !(last && got[i].end <= lossAt)) {
      return differs("delivery " + Number(i) + " after data was lost at " + Number(lossAt));
    }
  }
  // Fewer deliveries than the model's also pass, since packets behind the loss could not be seen.
  return {};
}

}  // namespace epsxmp::testing
