/*
 * Serves a host stream from placed byte pieces and records what the caller does with it. A call
 * arrives as a bare HostStream pointer; the slot function casts it back to its record, finds the
 * owning object there, counts the call, applies any scripted fault, moves the position and adds a
 * trace line. Sub-streams read through the parent's bytes but keep their own position, and the
 * parent owns them until it is destroyed. A process-wide set of live stream addresses, guarded by
 * a mutex, lets a pointer be checked before it is dereferenced.
 */
#include "tests/support/scripted_stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace epsxmp::testing {

namespace {

// Streams alive in this process, so that OpenSubStream (which gets no stream of its own, only
// the range's parent) can tell a real parent from a stray pointer.
std::mutex liveLock;
std::set<const HostStream*> liveStreams;

// Only compares addresses and never dereferences stream, so a stray or null pointer is fine here.
// The lock is released on return, which matters because OpenSubStream takes the same non-recursive
// mutex again later.
bool IsLive(const HostStream* stream) {
  const std::lock_guard<std::mutex> hold(liveLock);
  return liveStreams.contains(stream);
}

// The result is untyped because the owner may be a ScriptedStream or a SubStream; the caller must
// cast it to the type that was stored.
void* OwnerOf(HostStream* stream) {
  // Every stream made here is the first member of a ScriptedStreamRecord.
  return reinterpret_cast<ScriptedStreamRecord*>(stream)->owner;
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

constexpr std::int32_t kFailed = 1;

}  // namespace

// Its record points back at the object itself, so a SubStream must stay at one address; holding it
// by unique_ptr keeps that true when subs_ grows.
struct ScriptedStream::SubStream {
  ScriptedStreamRecord record{};
  ScriptedStream* parent = nullptr;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t position = 0;  // relative to start
  // Closing only sets this flag. The object stays allocated, so a later call on it still reaches
  // Log and shows up as " closed?".
  bool closed = false;

  void Log(const std::string& event) const { parent->trace.Add("sub." + event + (closed ? " closed?" : "")); }
};

// The nine slots, as static functions that find their object through the record.
struct Operations {
  using Sub = ScriptedStream::SubStream;
  static ScriptedStream& Parent(HostStream* s) { return *static_cast<ScriptedStream*>(OwnerOf(s)); }
  static Sub& SubOf(HostStream* s) { return *static_cast<Sub*>(OwnerOf(s)); }

  static std::int32_t Close(HostStream* s) {
    Parent(s).trace.Add("Close");  // the module must never close the stream it was given
    return 0;
  }

  static std::int32_t Read(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    ScriptedStream& self = Parent(s);
    // Fails() below does the counting, so this is the number it is about to assign; overstate_ and
    // moves_ are keyed by it.
    const int call = self.calls_[IndexOf(StreamOp::kRead)] + 1;
    std::string event = "Read(" + Number(size) + ")=";
    // A failing Read delivers no bytes, leaves the position alone and skips any overstated count
    // or move scripted for this call.
    if (self.Fails(StreamOp::kRead)) {
      if (self.countOnFailure_ != 0) {
        *count = self.countOnFailure_;
        event += "fail(" + Number(self.countOnFailure_) + ")";
      } else {
        event += "fail";
      }
      self.trace.Add(event);
      return kFailed;
    }
    // A position at or past the end yields 0 rather than a wrapped subtraction, so such a Read
    // succeeds with no data.
    std::uint64_t available = self.position_ < self.size_ ? self.size_ - self.position_ : 0;
    std::uint64_t n = std::min<std::uint64_t>(size, available);
    if (self.readAtMost_ != 0) {
      n = std::min<std::uint64_t>(n, self.readAtMost_);
    }
    self.ReadInto(self.position_, static_cast<std::uint8_t*>(buffer), static_cast<std::uint32_t>(n));
    // Advances by the bytes really delivered, even when the count stored below is overstated.
    self.position_ += n;
    auto stored = static_cast<std::uint32_t>(n);
    if (auto over = self.overstate_.find(call); over != self.overstate_.end()) {
      // Based on the size asked, not on n: a Read of 2048 with an extra of 5 reports 2053 even if
      // only 100 bytes were left.
      stored = size + over->second;
    }
    *count = stored;
    self.trace.Add(event + Number(stored));
    if (auto move = self.moves_.find(call); move != self.moves_.end()) {
      self.position_ = move->second;
    }
    return 0;
  }

  static std::int32_t Seek(HostStream* s, std::int32_t mode, std::int32_t offset) {
    ScriptedStream& self = Parent(s);
    // The module passes the low 32 bits of an unsigned offset.
    const auto target = static_cast<std::uint32_t>(offset);
    std::string event = "Seek(" + std::to_string(mode) + "," + Number(target) + ")=";
    // Fails() stands first so that the call is counted even when the mode is refused. Seeking past
    // the end is accepted; the next Read then finds no data.
    if (self.Fails(StreamOp::kSeek) || mode != EPSXMP_SEEK_FROM_START) {
      self.trace.Add(event + "fail");
      return kFailed;
    }
    self.position_ = target;
    self.trace.Add(event + "0");
    return 0;
  }

  // On success the position is cut to its low 32 bits, in the result and in the log: 4294967301 is
  // told as 5. On failure the caller's variable is left untouched unless a value was scripted.
  static std::int32_t Tell(HostStream* s, std::uint32_t* position) {
    ScriptedStream& self = Parent(s);
    if (self.Fails(StreamOp::kTell)) {
      if (self.tellFailureStores_) {
        *position = static_cast<std::uint32_t>(self.tellFailureValue_);
      }
      self.trace.Add("Tell=fail");
      return kFailed;
    }
    *position = static_cast<std::uint32_t>(self.position_);
    self.trace.Add("Tell=" + Number(*position));
    return 0;
  }

  static std::int32_t GetInfo(HostStream* s, std::int32_t code, void* /*arg*/) {
    ScriptedStream& self = Parent(s);
    std::int32_t result = code == EPSXMP_STREAM_INFO_64BIT ? self.info24Result_ : kFailed;
    // Asked after the result is chosen, so every code counts as a call and a scripted failure
    // overrides a positive answer.
    if (self.Fails(StreamOp::kGetInfo)) {
      result = kFailed;
    }
    self.trace.Add("GetInfo(" + std::to_string(code) + ")=" + std::to_string(result));
    return result;
  }

  static std::int32_t OpenSubStream(HostStream** out, std::int32_t kind, SubStreamRange* range,
                                    std::int32_t flag) {
    // This check has to come before anything reads through range->parent. The call is neither
    // logged nor counted.
    if (range == nullptr || !IsLive(range->parent)) {
      return kFailed;  // nothing to log into: the module passed no stream of ours
    }
    const std::string args = "(" + std::to_string(kind) + "," + Number(range->start) + "-" +
                             Number(range->end) + "," + std::to_string(flag) + ")=";
    // The kind must be settled before Parent() is used, since a sub-stream's owner is not a
    // ScriptedStream. It is told by the address in the Close slot. Sub-streams do not nest, and
    // this refusal does not count as a call on the parent.
    if (OwnerKindIsSub(range->parent)) {
      SubOf(range->parent).Log("OpenSubStream" + args + "fail");
      return kFailed;
    }
    ScriptedStream& self = Parent(range->parent);
    // Refusing start > end here is what lets SubRead compute end - start without wrapping. An
    // empty range is allowed, and a range past the parent's size is not clipped.
    if (self.Fails(StreamOp::kOpenSubStream) || out == nullptr || range->start > range->end) {
      self.trace.Add("OpenSubStream" + args + "fail");
      return kFailed;
    }
    auto sub = std::make_unique<Sub>();
    sub->parent = &self;
    sub->start = range->start;
    sub->end = range->end;
    sub->record.owner = sub.get();
    sub->record.ops = HostStream{&SubClose,   &SubRead,       nullptr, &SubSeek, &SubTell,
                                 &SubGetInfo, &OpenSubStream, nullptr, nullptr};
    {
      const std::lock_guard<std::mutex> hold(liveLock);
      liveStreams.insert(&sub->record.ops);
    }
    *out = &sub->record.ops;
    // Moving the unique_ptr does not move the object, so the pointers already stored in
    // liveStreams and *out stay valid.
    self.subs_.push_back(std::move(sub));
    self.trace.Add("OpenSubStream" + args + "0");
    return 0;
  }

  static std::int32_t Seek64(HostStream* s, std::int32_t mode, std::int64_t offset) {
    ScriptedStream& self = Parent(s);
    std::string event = "Seek64(" + std::to_string(mode) + "," + std::to_string(offset) + ")=";
    // Unlike Seek, the offset stays signed, so a negative one fails instead of turning into a
    // large position.
    if (self.Fails(StreamOp::kSeek64) || mode != EPSXMP_SEEK_FROM_START || offset < 0) {
      self.trace.Add(event + "fail");
      return kFailed;
    }
    self.position_ = static_cast<std::uint64_t>(offset);
    self.trace.Add(event + "0");
    return 0;
  }

  static std::int32_t Tell64(HostStream* s, std::uint64_t* position) {
    ScriptedStream& self = Parent(s);
    if (self.Fails(StreamOp::kTell64)) {
      if (self.tellFailureStores_) {
        *position = self.tellFailureValue_;
      }
      self.trace.Add("Tell64=fail");
      return kFailed;
    }
    *position = self.position_;
    self.trace.Add("Tell64=" + Number(*position));
    return 0;
  }

  // Sub-streams: a view of the parent's bytes start .. end-1 with a position of its own.
  static bool OwnerKindIsSub(HostStream* s) { return s->Close == &SubClose; }

  static std::int32_t SubClose(HostStream* s) {
    Sub& sub = SubOf(s);
    // Logged before the flag is set, so a first close reads "sub.Close" and a second "sub.Close
    // again closed?".
    sub.Log(sub.closed ? "Close again" : "Close");
    sub.closed = true;
    return 0;
  }

  // With the range 10-60, a Read of 4096 delivers 50 bytes and the next one 0. The parent's
  // position, call counts and scripted Read faults play no part.
  static std::int32_t SubRead(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    Sub& sub = SubOf(s);
    const std::uint64_t length = sub.end - sub.start;
    const std::uint64_t n = std::min<std::uint64_t>(size, sub.position < length ? length - sub.position : 0);
    sub.parent->ReadInto(sub.start + sub.position, static_cast<std::uint8_t*>(buffer),
                         static_cast<std::uint32_t>(n));
    sub.position += n;
    *count = static_cast<std::uint32_t>(n);
    sub.Log("Read(" + Number(size) + ")=" + Number(n));
    return 0;
  }

  static std::int32_t SubSeek(HostStream* s, std::int32_t mode, std::int32_t offset) {
    Sub& sub = SubOf(s);
    sub.Log("Seek(" + std::to_string(mode) + "," + std::to_string(offset) +
            ")=" + (mode == 0 ? "0" : "fail"));
    if (mode != EPSXMP_SEEK_FROM_START) {
      return kFailed;
    }
    // Goes through unsigned, so an offset of -1 becomes 4294967295, although the log line shows it
    // signed.
    sub.position = static_cast<std::uint32_t>(offset);
    return 0;
  }

  static std::int32_t SubTell(HostStream* s, std::uint32_t* position) {
    Sub& sub = SubOf(s);
    *position = static_cast<std::uint32_t>(sub.position);
    sub.Log("Tell=" + Number(*position));
    return 0;
  }

  static std::int32_t SubGetInfo(HostStream* s, std::int32_t code, void* /*arg*/) {
    SubOf(s).Log("GetInfo(" + std::to_string(code) + ")=1");
    return kFailed;
  }
};

// The stream is entered in the live set last, once its record and first bytes are in place. The
// third slot stays null.
ScriptedStream::ScriptedStream(Trace& trace, std::string_view bytes) : trace(trace) {
  record_.owner = this;
  record_.ops = HostStream{&Operations::Close,         &Operations::Read,   nullptr,
                           &Operations::Seek,          &Operations::Tell,   &Operations::GetInfo,
                           &Operations::OpenSubStream, &Operations::Seek64, &Operations::Tell64};
  Place(0, bytes);
  const std::lock_guard<std::mutex> hold(liveLock);
  liveStreams.insert(&record_.ops);
}

// Addresses leave the live set before subs_ frees the sub-streams, so IsLive cannot vouch for a
// destroyed object. Pointers to sub-streams die with the parent, closed or not.
ScriptedStream::~ScriptedStream() {
  const std::lock_guard<std::mutex> hold(liveLock);
  liveStreams.erase(&record_.ops);
  for (const auto& sub : subs_) {
    liveStreams.erase(&sub->record.ops);
  }
}

void ScriptedStream::Place(std::uint64_t offset, std::string_view bytes) {
  pieces_.emplace_back(offset, std::string(bytes));
  // Can only grow the size. Four bytes placed at 98 in a source of 100 make it 102; even an empty
  // piece at 500 extends it to 500.
  size_ = std::max(size_, offset + bytes.size());
}

void ScriptedStream::Resize(std::uint64_t size) {
  size_ = size;
  // Pieces are trimmed so that a later growth shows fillByte there, not the old bytes. A piece of
  // 20 bytes at 10 keeps 5 after Resize(15).
  for (auto& [offset, bytes] : pieces_) {
    if (offset >= size) {
      bytes.clear();
    } else if (offset + bytes.size() > size) {
      bytes.resize(static_cast<std::size_t>(size - offset));
    }
  }
}

// Does not look at size_; callers limit the count themselves. Filling first gives gaps between
// pieces their fillByte, then each piece's overlap is copied. Reading 10 bytes from 8 with a
// 3-byte piece at 12 copies 12 to 15 into the buffer at index 4.
void ScriptedStream::ReadInto(std::uint64_t from, std::uint8_t* into, std::uint32_t count) const {
  std::memset(into, fillByte, count);
  const std::uint64_t to = from + count;
  for (const auto& [offset, bytes] : pieces_) {  // later pieces overwrite earlier ones
    const std::uint64_t begin = std::max(from, offset);
    const std::uint64_t end = std::min(to, offset + bytes.size());
    if (begin < end) {
      std::memcpy(into + (begin - from), bytes.data() + (begin - offset),
                  static_cast<std::size_t>(end - begin));
    }
  }
}

// Leaves the position, call counts and trace as they are, so a test can look at the bytes without
// disturbing the script.
std::string ScriptedStream::Slice(std::uint64_t start, std::uint64_t end) const {
  end = std::min(end, size_);
  if (start >= end) {
    return {};
  }
  std::string bytes(static_cast<std::size_t>(end - start), '\0');
  ReadInto(start, reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
  return bytes;
}

// Call exactly once per operation, as each call advances the count. The increment comes first, so
// numbering starts at 1, and 0 in failFrom_ means no lasting failure; a value of 3 fails the third
// call and those after it.
bool ScriptedStream::Fails(StreamOp op) {
  const std::size_t index = IndexOf(op);
  const int call = ++calls_[index];
  return failAt_[index].contains(call) || (failFrom_[index] != 0 && call >= failFrom_[index]);
}

int ScriptedStream::openSubStreams() const {
  return static_cast<int>(
      std::count_if(subs_.begin(), subs_.end(), [](const auto& sub) { return !sub->closed; }));
}

}  // namespace epsxmp::testing
