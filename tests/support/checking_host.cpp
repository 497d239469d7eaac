/*
 * Runs one module instance through a whole file plan and records both what it delivered and the
 * first rule it broke. The constructor allocates the instance and registers the routines; Scan
 * then opens, runs the sections, reads and closes. Meanwhile the module calls back through the
 * routines, the property sink and the watched stream. These share phase_, which Step advances one
 * delivery stage at a time, so a call out of order shows up as a phase mismatch. The module's
 * block count is compared around allocation, open, section, close and free.
 */
#include "tests/support/checking_host.hpp"

#include "refhost/thistle/thistle.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace epsxmp::testing {

namespace {

// Hosts alive in this process: a ctx the module passes is looked up here before it is used.
std::mutex hostsLock;
// Keyed by address and only compared, so a foreign or stale ctx is never dereferenced.
std::unordered_set<const CheckingHost*> liveHosts;

// The lock covers the lookup alone. It does not keep the host alive afterwards, so a host must not
// be freed on one thread while its routines run on another.
bool IsLive(const void* host) {
  const std::lock_guard<std::mutex> hold(hostsLock);
  return liveHosts.contains(static_cast<const CheckingHost*>(host));
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

// Static functions, because the module stores plain function pointers; each one recovers its host
// from ctx before touching any state.
struct CheckingHost::Routines {
  // Null comes back only for an unknown ctx. A wrong data value is recorded, but the host is still
  // returned so that the routine's own checks go on.
  static CheckingHost* From(void* ctx, void* data, const char* routine) {
    if (!IsLive(ctx)) {
      return nullptr;  // not a host of ours: nothing to record into
    }
    auto* host = static_cast<CheckingHost*>(ctx);
    if (data != &host->dataMarker_) {
      host->Breach(std::string(routine) + " with another data value than registered");
    }
    return host;
  }

  static void InputEnded(std::int32_t code, std::int32_t zero, void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 5");
    if (host == nullptr) {
      return;
    }
    if (code != EPSXMP_INPUT_ENDED_CODE || zero != 0) {
      host->Breach("routine 5(" + std::to_string(code) + ", " + std::to_string(zero) + ")");
    }
    // inRead_ is tested first because phase_ is kOutside while Scan calls VwStreamRead. A report
    // with wrong arguments is still counted.
    if (host->inRead_) {
      ++host->file_->readEndReports;
    } else if (host->phase_ == Phase::kReading) {
      ++host->section_->endReports;
    } else {
      host->Breach("routine 5 outside the reading of a section or a VwStreamRead");
    }
  }

  static void SectionStart(std::int32_t a, std::int32_t b, std::int32_t c, void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 18");
    if (host == nullptr) {
      return;
    }
    if (a != 0 || b != 0 || c != 0) {
      host->Breach("routine 18 with arguments other than (0, 0, 0)");
    }
    // The phase stays as it is on a breach, so a stray routine 18 cannot reset a delivery that is
    // under way.
    if (host->phase_ != Phase::kSectionStart) {
      host->Breach("routine 18 other than first in a section");
      return;
    }
    host->phase_ = Phase::kReading;
  }

  static void PropertiesBegin(std::uint32_t a, std::uint32_t b, std::int32_t c, void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 49");
    if (host == nullptr) {
      return;
    }
    if (a != EPSXMP_PROPERTIES_CLASS || b != EPSXMP_PROPERTIES_GROUP || c != 0) {
      host->Breach("routine 49 with other arguments");
    }
    // Only an accepted OpenSubStream sets kSubOpen, so routine 49 without a sub-stream fails here.
    host->Step(Phase::kSubOpen, Phase::kPropsBegun, "routine 49");
  }

  static void PropertiesEnd(std::uint32_t a, std::uint32_t b, void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 50");
    if (host == nullptr) {
      return;
    }
    if (a != EPSXMP_PROPERTIES_CLASS || b != EPSXMP_PROPERTIES_GROUP) {
      host->Breach("routine 50 with other arguments");
    }
    host->Step(Phase::kServiceDone, Phase::kPropsEnded, "routine 50");
  }

  static void RangeOpen(std::uint32_t* value, void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 96");
    if (host == nullptr) {
      return;
    }
    // Checked before Step, so a bad pointer is neither written to nor allowed to advance the
    // phase.
    if (value == nullptr || *value != 0) {
      host->Breach("routine 96 without a value preset to 0");
      return;
    }
    if (!host->Step(Phase::kReading, Phase::kRangeOpened, "routine 96")) {
      return;
    }
    // The counter rises before the addition: the first call answers 0x5EED0001, the second
    // 0x5EED0002. It is not reset between files, so routine 123 handing back the value of an
    // earlier range is noticed.
    host->rangeValue_ = 0x5EED0000U + ++host->rangeCalls_;
    *value = host->rangeValue_;
  }

  static void Range(std::int32_t kind, std::uint32_t start, std::uint32_t length, void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 147");
    if (host == nullptr) {
      return;
    }
    if (kind != EPSXMP_RANGE_KIND) {
      host->Breach("routine 147 of kind " + std::to_string(kind));
    }
    if (!host->Step(Phase::kRangeOpened, Phase::kRangeGiven, "routine 147")) {
      return;
    }
    // Summed in 64 bits. A start of 0xFFFFFFF0 with length 0x20 gives 0x100000010 and fails the
    // check below, where a 32-bit sum would wrap to 0x10 and pass.
    const std::uint64_t end = std::uint64_t{start} + length;
    if (end > host->stream_->bytes().size()) {
      host->Breach("a range " + Number(start) + "+" + Number(length) + " past the end of a file of " +
                   Number(host->stream_->bytes().size()) + " bytes");
    }
    host->RecordPacket({start, static_cast<std::uint32_t>(end)}, false, true);
  }

  static void RangeDone(void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 148");
    if (host != nullptr) {
      host->Step(Phase::kRangeGiven, Phase::kRangeDone, "routine 148");
    }
  }

  static void RangeClose(std::uint32_t value, std::int32_t zero, void* ctx, void* data) {
    CheckingHost* host = From(ctx, data, "routine 123");
    if (host == nullptr) {
      return;
    }
    if (value != host->rangeValue_ || zero != 0) {
      host->Breach("routine 123 without the value routine 96 left");
    }
    // Back to kReading, which permits stream use and the next delivery again.
    host->Step(Phase::kRangeDone, Phase::kReading, "routine 123");
  }

  // The property service's sink: XMPSPutDocPropsImp read the sub-stream and hands over what
  // it saw, with the instance's ctx.
  static void Service(void* /*sinkContext*/, const ThistlePacket* packet) {
    // The sink is shared by the whole process and installed with a null context, so the packet's
    // ctx is the only way to the right host.
    if (!IsLive(packet->ctx)) {
      return;
    }
    auto* host = static_cast<CheckingHost*>(packet->ctx);
    if (packet->data != &host->dataMarker_) {
      host->Breach("the property service got another data value than registered");
    }
    if (!host->Step(Phase::kPropsBegun, Phase::kServiceDone, "XMPSPutDocPropsImp")) {
      return;
    }
    CheckingStream& stream = *host->stream_;
    if (packet->stream != stream.subStream()) {
      host->Breach("the property service got another stream than the sub-stream");
    }
    // The routine table lies EPSXMP_STATE_BYTES bytes into the instance block, hence the byte
    // pointer arithmetic.
    if (packet->routines != reinterpret_cast<std::uint8_t*>(host->block_) + EPSXMP_STATE_BYTES) {  // NOLINT
      host->Breach("the property service got another address than the instance's routine table");
    }
    // pending_ was set when the sub-stream was opened, and OpenSubStream checks the span against
    // the file before reporting it.
    const auto expected =
        stream.bytes().subspan(host->pending_.start, host->pending_.end - host->pending_.start);
    // memcmp is skipped for an empty packet, whose pointers may be null.
    if (packet->readResult != 0 || packet->size != expected.size() ||
        (packet->size != 0 && std::memcmp(packet->bytes, expected.data(), packet->size) != 0)) {
      host->Breach("the sub-stream did not give the packet's bytes");
    }
  }
};

// On a mismatch the phase is left alone, so later calls are still measured against the last stage
// properly reached.
bool CheckingHost::Step(Phase from, Phase to, const char* what) {
  if (phase_ != from) {
    Breach(std::string(what) + " out of its order");
    return false;
  }
  phase_ = to;
  return true;
}

CheckingHost::CheckingHost(const LinkedModule& module) : module_(module) {
  // A function-local static is initialised once, even with hosts being built on several threads.
  static const bool sinkInstalled = [] {
    const ThistleSink sink{&Routines::Service, nullptr};
    ThistleSetSink(&sink);
    return true;
  }();
  static_cast<void>(sinkInstalled);
  // Must be read before the allocation, or the instance's own block would be missing from the
  // difference.
  const std::int64_t before = Blocks();
  // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): after the heap count before it
  block_ = module_.allocProc();
  // block_ stays null, which makes Scan return an empty run and Free do nothing.
  if (block_ == nullptr) {
    CheckHeap(before, 0, "after VwAllocProc answered null");
    return;
  }
  CheckHeap(before, 1, "after VwAllocProc");
  {
    // Entered in the set before setUser hands out this pointer, so a routine called from then on
    // finds its host.
    const std::lock_guard<std::mutex> hold(hostsLock);
    liveHosts.insert(this);
  }
  module_.localUp(nullptr, &localValue_, block_);
  // Generic because the routines differ in signature; the cast drops the type, so each id must be
  // paired with the routine of matching arguments.
  const auto offer = [this](std::int16_t id, auto routine) {
    module_.setSoRtn(id, reinterpret_cast<void (*)()>(routine), block_);  // NOLINT: stored untyped
  };
  offer(EPSXMP_ROUTINE_INPUT_ENDED, &Routines::InputEnded);
  offer(EPSXMP_ROUTINE_SECTION_START, &Routines::SectionStart);
  offer(EPSXMP_ROUTINE_PROPERTIES_BEGIN, &Routines::PropertiesBegin);
  offer(EPSXMP_ROUTINE_PROPERTIES_END, &Routines::PropertiesEnd);
  offer(EPSXMP_ROUTINE_RANGE_OPEN, &Routines::RangeOpen);
  offer(EPSXMP_ROUTINE_RANGE, &Routines::Range);
  offer(EPSXMP_ROUTINE_RANGE_DONE, &Routines::RangeDone);
  offer(EPSXMP_ROUTINE_RANGE_CLOSE, &Routines::RangeClose);
  module_.setUser(this, &dataMarker_, block_);
  // Still measured from before the allocation: a change of 1 means that binding and registering
  // left no further block behind.
  CheckHeap(before, 1, "after binding and registering");
}

CheckingHost::~CheckingHost() { Free(); }

void CheckingHost::Free() {
  if (block_ == nullptr) {
    return;
  }
  // An instance counts one block and a reader two: with 5 live blocks and a reader held, 2 must
  // remain.
  const std::int64_t before = Blocks();
  // Freed before the host leaves the set, so a routine called during the free would still be
  // checked.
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

void CheckingHost::Breach(const std::string& what) {
  if (violation_.empty()) {
    violation_ = what;
  }
}

// The 0 for a module without a count does no harm, since CheckHeap asks again and then compares
// nothing.
std::int64_t CheckingHost::Blocks() const { return module_.LiveBlocks().value_or(0); }

void CheckingHost::CheckHeap(std::int64_t before, std::int64_t change, const char* when) {
  const std::optional<std::int64_t> live = module_.LiveBlocks();
  if (live && *live - before != change) {
    Breach("the module's blocks changed by " + std::to_string(*live - before) + " " + when + ", not by " +
           std::to_string(change));
  }
}

// Only records; the stream carries out the operation regardless. The default case covers every
// phase from kRangeOpened to kPropsEnded.
void CheckingHost::StreamUsed(const char* op) {
  switch (phase_) {
    case Phase::kReading:
      return;
    case Phase::kSectionStart:
      Breach(std::string(op) + " before routine 18");
      return;
    case Phase::kOutside:
      Breach(std::string(op) + " outside VwStreamSection");
      return;
    default:
      Breach(std::string(op) + " of the file during a delivery");
      return;
  }
}

bool CheckingHost::MayOpenSubStream() {
  if (phase_ != Phase::kReading) {
    Breach("OpenSubStream outside the reading of a section, or during a delivery");
    return false;
  }
  return true;
}

// A refused packet is recorded as skipped while the phase stays kReading, so the module may go on
// to the next one.
void CheckingHost::SubStreamOpened(PacketSpan span, bool refused) {
  RecordPacket(span, refused, false);
  if (!refused) {
    phase_ = Phase::kSubOpen;
  }
}

// On false the phase is kept and the stream words the breach.
bool CheckingHost::SubStreamClosed() {
  if (phase_ != Phase::kPropsEnded) {
    return false;
  }
  phase_ = Phase::kReading;
  return true;
}

void CheckingHost::RecordPacket(PacketSpan span, bool skipped, bool viaRange) {
  if (span.start > span.end) {
    Breach("a packet from " + Number(span.start) + " to " + Number(span.end));
  }
  // End offsets must strictly rise, skipped packets included: after 10-50, a packet 20-50 is a
  // breach and 5-60 is not. Starts are not compared.
  if (!section_->packets.empty() && span.end <= section_->packets.back().span.end) {
    Breach("a packet ending at " + Number(span.end) + " after one ending at " +
           Number(section_->packets.back().span.end));
  }
  // Properties take precedence when both bits are set. The second test fires when the flag and
  // viaRange agree: properties chosen but a range given, or the reverse.
  if ((openFlags_ & (EPSXMP_OPEN_RANGE | EPSXMP_OPEN_PROPERTIES)) == 0) {
    Breach("a delivery with neither delivery mode");
  } else if (((openFlags_ & EPSXMP_OPEN_PROPERTIES) != 0) == viaRange) {
    Breach("a delivery in the other mode than the open flags chose");
  }
  section_->packets.push_back({span, skipped});
  pending_ = span;
}

FileRun CheckingHost::Scan(CheckingStream& stream, const FilePlan& plan) {
  FileRun run;
  if (block_ == nullptr) {
    return run;
  }
  // Set before the open because the callbacks dereference these pointers; the phase and inRead_
  // keep routines away from section_ and file_ while they are null.
  stream_ = &stream;
  stream.Watch(this);
  file_ = &run;
  openFlags_ = plan.openFlags;
  // The reply starts with a filler, so an open that never writes it fails the comparison below.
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
    stream.BeginSection();
    const std::uint32_t operationsBefore = stream.operations();
    phase_ = Phase::kSectionStart;
    // Expected change: 2 for a first success, 0 when a success replaces a held reader, -2 when a
    // failed section drops one.
    const std::int64_t beforeSection = Blocks();
    section.result = module_.streamSection(stream.stream(), block_);
    // Each section replaces the reader it finds; -1: none could be made.
    CheckHeap(beforeSection, (section.result == 0 ? 2 : 0) - (readerHeld_ ? 2 : 0), "after VwStreamSection");
    readerHeld_ = section.result == 0;
    // Applies to failed sections too: whatever the result, routine 18 must have come and no
    // delivery may be half done.
    if (phase_ == Phase::kSectionStart) {
      Breach("a section without routine 18");
    } else if (phase_ != Phase::kReading) {
      Breach("a section that returned in the middle of a delivery");
    }
    stream.EndSection();
    phase_ = Phase::kOutside;
    section.refills = stream.refills();
    section.streamOperations = stream.operations() - operationsBefore;
  }
  // The phase is kOutside here, so any use of the stream by VwStreamRead is a breach.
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
  // Without a close, readerHeld_ stays set, and the next open or Free expects the two blocks to go
  // then.
  if (plan.close) {
    const std::int64_t beforeClose = Blocks();
    module_.streamClose(nullptr, block_);
    CheckHeap(beforeClose, readerHeld_ ? -2 : 0, "after VwStreamClose");
    readerHeld_ = false;
    module_.streamClose(nullptr, block_);  // a second close does nothing
  }
  // Adopts what the stream noted while it had no watcher.
  if (!stream.unwatchedBreach().empty()) {
    Breach(stream.unwatchedBreach());
  }
  // These point into the caller's stream and the local run, so they must not outlive the scan.
  stream.Watch(nullptr);
  section_ = nullptr;
  file_ = nullptr;
  stream_ = nullptr;
  return run;
}

}  // namespace epsxmp::testing
