/*
 * Serves a span of bytes in memory to the module as a table of C functions, checking each use and
 * injecting planned failures. A typical file operation finds its owner, reports its use to the
 * watcher, counts the call, checks the arguments, applies any fault set for that call number and
 * then acts. GetInfo starts a refill, and a Read or a failed seek must end it; inRefill_ carries
 * that state between calls. Sub-streams are windows on the same bytes with a position of their
 * own. A plain shape swaps in functions for the file stream that check nothing.
 */
#include "tests/support/checking_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace epsxmp::testing {

namespace {

constexpr std::int32_t kFailed = kStreamFailed;

std::string Number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

struct StreamOps {
  // The stream behind a HostStream of ours, the file stream or its sub-stream.
  static CheckingStream& Parent(HostStream* s) { return OwnerOf<CheckingStream>(s); }

  // Records a misuse but never stops the operation, which still counts. Sub-stream calls do not
  // pass through here, so they are absent from operations_.
  static void Used(CheckingStream& self, const char* op) {
    ++self.operations_;
    if (self.watcher_ != nullptr) {
      self.watcher_->StreamUsed(op);
    } else {
      self.Breach(std::string(op) + " while no host was scanning the stream");
    }
  }

  // The stream belongs to the host, so Close only records the breach and fails; the stream stays
  // usable.
  static std::int32_t Close(HostStream* s) {
    CheckingStream& self = Parent(s);
    self.Breach("the module closed the stream it was given");
    return kFailed;
  }

  static std::int32_t Read(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    CheckingStream& self = Parent(s);
    Used(self, "Read");
    self.calls_.Count(StreamOp::kRead);
    // Taken before the position moves, because a loss is recorded at the offset the refill asked
    // for.
    const std::uint64_t wanted = self.position_;
    const bool refill = self.inRefill_;
    // Cleared before the argument checks, so even a rejected Read ends the refill.
    self.inRefill_ = false;
    if (!refill) {
      self.Breach("Read without GetInfo(24) and a position check before it");
    }
    if (count == nullptr || (buffer == nullptr && size != 0)) {
      self.Breach("Read without a buffer or a count");
      return kFailed;
    }
    // A seek may leave the position past the end; the comparison then gives 0, where the bare
    // subtraction would wrap to a huge count.
    const std::uint64_t available =
        self.position_ < self.bytes_.size() ? self.bytes_.size() - self.position_ : 0;
    std::uint64_t n = std::min<std::uint64_t>(size, available);
    // A cap of 0 means no cap.
    if (self.shape_.readAtMost != 0) {
      n = std::min<std::uint64_t>(n, self.shape_.readAtMost);
    }
    // Halves what would be given, 9 bytes becoming 4. A single byte is left whole, since 0 would
    // look like the end of the file.
    if (self.Faulted(StreamOp::kRead, Fault::kReadShort) && n > 1) {
      n /= 2;
    }
    // Fails before anything is copied: buffer, count and position keep their values.
    if (self.Faulted(StreamOp::kRead, Fault::kReadFails)) {
      self.EndRefill(false, true, wanted);
      return kFailed;
    }
    if (n != 0) {
      std::memcpy(buffer, self.bytes_.data() + self.position_, static_cast<std::size_t>(n));
    }
    // Moved even when a fault below reports failure, so a failed Read can leave the stream further
    // on.
    self.position_ += n;
    self.farthestRead_ = std::max(self.farthestRead_, self.position_);
    // Fails after the copy with a nonzero count, at least 1 even if nothing was copied, so a
    // caller that trusts the count over the result is caught out.
    if (self.Faulted(StreamOp::kRead, Fault::kReadFailsWithCount)) {
      *count = static_cast<std::uint32_t>(n == 0 ? 1 : n);
      self.EndRefill(false, true, wanted);
      return kFailed;
    }
    // The count always exceeds size: 16 gives 17 and 13 gives 19. Near the 32-bit limit it is set
    // to the maximum, because the sum would wrap to a small number.
    if (self.Faulted(StreamOp::kRead, Fault::kReadOverstates)) {
      // The copied bytes stay within size; only the count lies.
      *count = size >= 0xFFFFFFF0U ? 0xFFFFFFFFU : size + 1 + (size & 7);
      self.EndRefill(false, true, wanted);
    } else {
      *count = static_cast<std::uint32_t>(n);
      // A Read that gives nothing before the end of the file (a buffer of 0 bytes) loses data.
      self.EndRefill(n != 0, n == 0 && wanted < self.bytes_.size(), wanted);
    }
    // Comes after the bookkeeping: the Read reports success and its data is right, but the next
    // one starts from offset 0 unless the module seeks.
    if (self.Faulted(StreamOp::kRead, Fault::kReadMovesStream)) {
      self.position_ = 0;
    }
    return 0;
  }

  // Common end of both seek widths. The position changes only on success, and a target past the
  // end of the file is accepted.
  static std::int32_t SeekTo(CheckingStream& self, std::int32_t mode, std::uint64_t target, bool fails) {
    if (mode != EPSXMP_SEEK_FROM_START) {
      self.Breach("a seek with mode " + std::to_string(mode));
    }
    const bool refill = self.inRefill_;
    // A seek outside a refill sets the flag from its own target: 0xFFFFFFFF sets it, 0xFFFFFFFE
    // clears it. The next GetInfo clears it too, so it reflects the last seek after the last
    // refill.
    if (!refill) {
      self.refills_.endedAtOffsetLimit = target >= 0xFFFFFFFFU;
    }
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

  // The offset goes through an unsigned type before widening, so -16 means 4294967280 and not a
  // place before the start.
  static std::int32_t Seek(HostStream* s, std::int32_t mode, std::int32_t offset) {
    CheckingStream& self = Parent(s);
    Used(self, "Seek");
    self.calls_.Count(StreamOp::kSeek);
    // The module passes the low 32 bits of an unsigned offset.
    return SeekTo(self, mode, static_cast<std::uint32_t>(offset),
                  self.Faulted(StreamOp::kSeek, Fault::kSeekFails));
  }

  static std::int32_t Seek64(HostStream* s, std::int32_t mode, std::int64_t offset) {
    CheckingStream& self = Parent(s);
    Used(self, "Seek64");
    self.calls_.Count(StreamOp::kSeek64);
    // The conversion below would make a negative offset enormous, but such a call is forced to
    // fail, so it never becomes the position.
    if (offset < 0) {
      self.Breach("Seek64 to a negative offset");
    }
    return SeekTo(self, mode, static_cast<std::uint64_t>(offset),
                  offset < 0 || self.Faulted(StreamOp::kSeek64, Fault::kSeek64Fails));
  }

  // The plain stream: the bytes, the position and the shape's 64-bit choice, nothing checked.
  static std::int32_t PlainRead(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    CheckingStream& self = Parent(s);
    const std::uint64_t available =
        self.position_ < self.bytes_.size() ? self.bytes_.size() - self.position_ : 0;
    // The minimum cannot exceed size, so narrowing it to 32 bits loses nothing.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, available));
    if (n != 0) {
      std::memcpy(buffer, self.bytes_.data() + self.position_, n);
    }
    self.position_ += n;
    *count = n;
    return 0;
  }
  static std::int32_t PlainSeek(HostStream* s, std::int32_t /*mode*/, std::int32_t offset) {
    Parent(s).position_ = static_cast<std::uint32_t>(offset);
    return 0;
  }
  static std::int32_t PlainSeek64(HostStream* s, std::int32_t /*mode*/, std::int64_t offset) {
    Parent(s).position_ = static_cast<std::uint64_t>(offset);
    return 0;
  }
  // Gives the low 32 bits only: a position of 0x100000010 is told as 0x10.
  static std::int32_t PlainTell(HostStream* s, std::uint32_t* position) {
    *position = static_cast<std::uint32_t>(Parent(s).position_);
    return 0;
  }
  static std::int32_t PlainTell64(HostStream* s, std::uint64_t* position) {
    *position = Parent(s).position_;
    return 0;
  }
  // Only the shape decides here; planned faults do not reach the plain functions.
  static std::int32_t PlainGetInfo(HostStream* s, std::int32_t /*code*/, void* /*arg*/) {
    return Parent(s).shape_.refuseInfo24 ? kFailed : 0;
  }

  // A position the stream is not at, and not one a small file's reader could want.
  static std::uint64_t Lie(const CheckingStream& self) { return 0xFFFFFF00U + (self.position_ & 0x7F); }

  // Counted before the checks, so a call rejected for its arguments still uses up a call number in
  // the fault plan.
  static std::int32_t Tell(HostStream* s, std::uint32_t* position) {
    CheckingStream& self = Parent(s);
    Used(self, "Tell");
    self.calls_.Count(StreamOp::kTell);
    if (position == nullptr || *position != 0) {
      self.Breach("Tell without a position preset to 0");
      return kFailed;
    }
    if (self.Faulted(StreamOp::kTell, Fault::kTellFails)) {
      return kFailed;
    }
    // The call succeeds with the wrong position, so only a comparison reveals it: at 0x1234 it
    // tells 0xFFFFFF34. The real position does not move.
    const std::uint64_t told = self.Faulted(StreamOp::kTell, Fault::kTellLies) ? Lie(self) : self.position_;
    *position = static_cast<std::uint32_t>(told);
    return 0;
  }

  static std::int32_t Tell64(HostStream* s, std::uint64_t* position) {
    CheckingStream& self = Parent(s);
    Used(self, "Tell64");
    self.calls_.Count(StreamOp::kTell64);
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
    CheckingStream& self = Parent(s);
    Used(self, "GetInfo");
    self.calls_.Count(StreamOp::kGetInfo);
    if (code != EPSXMP_STREAM_INFO_64BIT || arg != nullptr) {
      self.Breach("GetInfo(" + std::to_string(code) + ") with an argument");
      return kFailed;
    }
    // The earlier refill is reported, then replaced by the new one.
    if (self.inRefill_) {
      self.Breach("a refill that did not end in a Read or a failed seek");
    }
    self.inRefill_ = true;
    self.refills_.endedAtOffsetLimit = false;
    ++self.refills_.count;
    // A refusal does not end the refill: a Read or a failed seek must still follow.
    const bool refuse = self.shape_.refuseInfo24 || self.Faulted(StreamOp::kGetInfo, Fault::kGetInfoRefuses);
    return refuse ? kFailed : 0;
  }

  static std::int32_t OpenSubStream(HostStream** out, std::int32_t kind, SubStreamRange* range,
                                    std::int32_t flag) {
    // This function gets no stream argument, so the owner can be reached only through the range's
    // parent.
    if (range == nullptr || range->parent == nullptr) {
      return kFailed;  // nothing of ours to report to; the host test sees no delivery
    }
    CheckingStream& self = Parent(range->parent);
    // A sub-stream's record names the same owner, so the lookup above works for both and this
    // comparison tells them apart.
    if (range->parent != self.stream()) {
      self.Breach("OpenSubStream with a sub-stream as parent");
      return kFailed;
    }
    ++self.operations_;
    self.calls_.Count(StreamOp::kOpenSubStream);
    StreamWatcher* host = self.watcher_;
    if (host == nullptr) {
      self.Breach("OpenSubStream while no host was scanning the stream");
      return kFailed;
    }
    // Asked before the arguments are judged, so a call at the wrong time is reported as that and
    // records no packet.
    if (!host->MayOpenSubStream()) {
      return kFailed;
    }
    if (kind != EPSXMP_SUBSTREAM_KIND || flag != EPSXMP_SUBSTREAM_FLAG || out == nullptr) {
      host->Breach("OpenSubStream(" + std::to_string(kind) + ", " + std::to_string(flag) + ")");
      return kFailed;
    }
    // An empty range, with start equal to end, passes.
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
    // The host is told of the refusal so that the packet is listed as skipped; out is not written.
    if (self.Faulted(StreamOp::kOpenSubStream, Fault::kOpenSubStreamFails)) {
      host->SubStreamOpened(span, true);
      return kFailed;
    }
    host->SubStreamOpened(span, false);
    // One record serves all sub-streams in turn, and replacing the window drops the state of the
    // packet before.
    self.sub_.window = {range->start, range->end, 0};
    self.sub_.open = true;
    *out = &self.sub_.record.ops;
    return 0;
  }

  // The sub-stream: a window of the parent's bytes.
  static CheckingStream& SubParent(HostStream* s) { return Parent(s); }

  static std::int32_t SubClose(HostStream* s) {
    CheckingStream& self = SubParent(s);
    if (!self.sub_.open) {
      self.Breach("a sub-stream closed twice");
      return kFailed;
    }
    // Marked closed even when the order was wrong, so EndSection does not report the same
    // sub-stream as left open.
    self.sub_.open = false;
    if (self.watcher_ == nullptr || !self.watcher_->SubStreamClosed()) {
      self.Breach("a sub-stream closed before routine 50");
    }
    return 0;
  }

  // The window picks the offset and length and the lambda copies them; the file stream's own
  // position is not disturbed. A zero-length copy is skipped because the buffer may then be null.
  static std::int32_t SubRead(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    CheckingStream& self = SubParent(s);
    if (!self.sub_.open) {
      self.Breach("a sub-stream read after its Close");
      return kFailed;
    }
    *count = self.sub_.window.Read(size, [&](std::uint64_t from, std::uint32_t n) {
      if (n != 0) {
        std::memcpy(buffer, self.bytes_.data() + from, n);
      }
    });
    return 0;
  }

  static std::int32_t SubSeek(HostStream* s, std::int32_t mode, std::int32_t offset) {
    return SubParent(s).sub_.window.Seek(mode, offset);
  }

  static std::int32_t SubTell(HostStream* s, std::uint32_t* position) {
    *position = SubParent(s).sub_.window.Tell();
    return 0;
  }

  // Refuses every code, which agrees with the null 64-bit entries in the sub-stream's table.
  static std::int32_t SubGetInfo(HostStream* /*s*/, std::int32_t /*code*/, void* /*arg*/) { return kFailed; }

  static std::int32_t SubOpenSubStream(HostStream** /*out*/, std::int32_t /*kind*/, SubStreamRange* /*range*/,
                                       std::int32_t /*flag*/) {
    return kFailed;
  }
};

// The position is read from the member, as the parameter has been moved from; shape_ must
// therefore stay declared before position_. The bytes are only viewed and must outlive the stream.
CheckingStream::CheckingStream(std::span<const std::uint8_t> bytes, StreamShape shape)
    : bytes_(bytes), shape_(std::move(shape)), position_(shape_.startPosition) {
  // The records point back at this object, so it must stay at its address while the module holds
  // either of them.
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
  // Replaces the whole table, leaving Close and OpenSubStream null; the 64-bit entries still
  // follow the shape.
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

// Reads the count without changing it, so a caller must count its call first. An entry for call 3
// matches only while that operation's count stands at 3, and several faults may share one call.
bool CheckingStream::Faulted(StreamOp op, Fault fault) const {
  const std::uint32_t call = calls_[op];
  return std::any_of(shape_.faults.begin(), shape_.faults.end(),
                     [&](const FaultAt& f) { return f.fault == fault && f.call == call; });
}

// Without a watcher only the first breach is kept, and the next Scan picks it up.
void CheckingStream::Breach(const std::string& what) {
  if (watcher_ != nullptr) {
    watcher_->Breach(what);
  } else if (unwatchedBreach_.empty()) {
    unwatchedBreach_ = what;
  }
}

// Tells the end of the file from lost data. In a file of 100 bytes, a Read at 100 that gives
// nothing raises only noData; a Read of 0 bytes at 40 is also a loss, and firstLossAt becomes 40
// unless an earlier loss set it.
void CheckingStream::EndRefill(bool gotData, bool lost, std::uint64_t wanted) {
  if (gotData) {
    return;
  }
  ++refills_.noData;
  if (lost && !refills_.firstLossAt) {
    refills_.firstLossAt = wanted;
  }
}

// Position, call counts and operations carry over, so a section starts where the last one left the
// stream and fault numbers run through the whole file.
void CheckingStream::BeginSection() {
  refills_ = {};
  inRefill_ = false;
}

void CheckingStream::EndSection() {
  // Forced closed after the report, or every later OpenSubStream would fail as a second one.
  if (sub_.open) {
    Breach("a sub-stream left open when the section returned");
    sub_.open = false;
  }
  if (inRefill_) {
    Breach("a refill that did not end in a Read or a failed seek");
  }
}

}  // namespace epsxmp::testing
