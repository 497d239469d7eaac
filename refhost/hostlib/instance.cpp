/*
 * Runs files through one module instance and leads the module's C callbacks back to a C++ handler.
 * The constructor allocates the block and registers the routines and the user pair; Scan then sets
 * the handler and delivery mode and calls open, section, read and close in that order. Packets
 * come back through Range or through the process-wide sink, and both find their Instance from ctx
 * and data. An exception from the handler waits in failure_ until the module has returned, because
 * it must not unwind through the module's frames.
 */
#include "instance.hpp"

#include "file_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

namespace epsxmp::refhost {

namespace {

// userData of every instance of this host: marks a ctx that is an Instance. thistle's sink is
// process-wide, and a call whose data is not this marker comes from some other host's instance.
int hostMarker = 0;

// userData of a packet this host parses itself (ReadPacketProperties); ctx is a ParseRequest.
int parseMarker = 0;

// Lives on the stack of ParseProperties and holds the callback by reference, so it is good only
// until that call returns.
struct ParseRequest {
  const std::function<void(const PacketProperties&)>& use;
  std::exception_ptr failure;
};

// A stream over bytes in memory, for the property service: it reads the packet and nothing else.
struct MemoryStream {
  HostStream base;  // first: the service sees a HostStream
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  static std::int32_t Read(HostStream* stream, void* buffer, std::uint32_t size, std::uint32_t* count) {
    auto* self = reinterpret_cast<MemoryStream*>(stream);
    // at never passes bytes.size(), so the subtraction cannot wrap. For a packet of 10 bytes with
    // at at 8, a request for 4096 yields 2 bytes and the next one 0; the end shows as a count of
    // 0, not as an error result.
    const std::size_t n = std::min<std::size_t>(size, self->bytes.size() - self->at);
    std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    *count = static_cast<std::uint32_t>(n);
    return 0;
  }
};
static_assert(offsetof(MemoryStream, base) == 0, "the property service reads the stream as a HostStream");

std::once_flag sinkInstalled;

template <typename Fn>
void Offer(const ModuleEntries& entries, ProcBlock* block, std::int16_t id, Fn routine) {
  // The module keeps every routine as void(*)(void) and calls it with its own prototype.
  entries.setSoRtn(id, reinterpret_cast<void (*)()>(routine), block);
}

}  // namespace

// Called from the constructor and from ParseProperties, whichever comes first; call_once also
// keeps workers that build their instances in parallel from installing it twice.
void Instance::InstallSink() {
  std::call_once(sinkInstalled, [] {
    const ThistleSink sink{&Instance::PropertiesFromService, nullptr};
    ThistleSetSink(&sink);
  });
}

// entries_ refers into the Module, so the Module has to outlive the instance.
Instance::Instance(const Module& module) : entries_(module.entries()), block_(entries_.allocProc()) {
  InstallSink();
  // Throwing here skips the destructor, so freeProc is never called with a null block.
  if (block_ == nullptr) {
    throw HostError("the filter module could not allocate an instance (out of memory)");
  }
  entries_.localUp(nullptr, &localValue_, block_);
  Offer(entries_, block_, EPSXMP_ROUTINE_INPUT_ENDED, &Instance::InputEnded);
  Offer(entries_, block_, EPSXMP_ROUTINE_SECTION_START, &Instance::SectionStart);
  Offer(entries_, block_, EPSXMP_ROUTINE_RANGE, &Instance::Range);
  // The module hands this address back as ctx in its callbacks, which is why an Instance can be
  // neither copied nor moved.
  entries_.setUser(this, &hostMarker, block_);
}

Instance::~Instance() { entries_.freeProc(block_); }

PacketProperties Instance::Parsed(const ThistlePacket& packet, std::optional<PacketRange> range) noexcept {
  return {packet.stream,
          std::span(packet.bytes, packet.size),
          packet.parseStatus,
          packet.parseMessage != nullptr ? std::string_view(packet.parseMessage) : std::string_view(),
          std::span(packet.properties, packet.propertyCount),
          range};
}

void Instance::ParseProperties(std::span<const std::uint8_t> packet,
                               const std::function<void(const PacketProperties&)>& use) {
  InstallSink();
  MemoryStream stream{
      {nullptr, &MemoryStream::Read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, packet};
  ParseRequest request{use, nullptr};
  // The result comes back through PropertiesFromService, which knows the call by &parseMarker and
  // runs use. Stream and request are locals, so all of this has to happen before the call returns.
  XMPSPutDocPropsImp(&stream.base, nullptr, &request, &parseMarker);
  if (request.failure) {
    std::rethrow_exception(request.failure);
  }
}

// Compares the marker's address, not its value, and casts ctx only on a match. Callers must expect
// null, the answer for a call that belongs to another host's instance.
Instance* Instance::From(void* ctx, void* data) noexcept {
  return data == &hostMarker ? static_cast<Instance*>(ctx) : nullptr;
}

void Instance::InputEnded(std::int32_t /*code*/, std::int32_t /*zero*/, void* ctx, void* data) noexcept {
  if (Instance* self = From(ctx, data)) {
    ++self->outcome_.inputEndReports;
  }
}

void Instance::SectionStart(std::int32_t /*a*/, std::int32_t /*b*/, std::int32_t /*c*/, void* ctx,
                            void* data) noexcept {
  if (Instance* self = From(ctx, data)) {
    ++self->outcome_.sectionStarts;
  }
}

void Instance::Range(std::int32_t /*kind*/, std::uint32_t start, std::uint32_t length, void* ctx,
                     void* data) noexcept {
  Instance* self = From(ctx, data);
  // After the first failure later packets are neither delivered nor counted. The delivery test
  // keeps a packet from reaching the handler by the route that was not asked for.
  if (self == nullptr || self->handler_ == nullptr || self->failure_ ||
      self->delivery_ != Delivery::kRanges) {
    return;
  }
  // Counted before the handler runs, so a packet whose handler throws is included.
  ++self->outcome_.packets;
  try {
    self->handler_->OnRange(PacketRange{start, length});
  } catch (...) {
    self->failure_ = std::current_exception();
  }
}

void Instance::PropertiesFromService(void* /*sinkContext*/, const ThistlePacket* packet) noexcept {
  // Has to come before From, which would return null for this marker and drop the parse result.
  if (packet->data == &parseMarker) {
    auto* request = static_cast<ParseRequest*>(packet->ctx);
    try {
      request->use(Parsed(*packet, std::nullopt));
    } catch (...) {
      request->failure = std::current_exception();
    }
    return;
  }
  Instance* self = From(packet->ctx, packet->data);
  if (self == nullptr || self->handler_ == nullptr || self->failure_ ||
      self->delivery_ != Delivery::kProperties) {
    return;
  }
  ++self->outcome_.packets;
  std::optional<PacketRange> range;
  // A stream that is not recognised leaves range empty, and the packet is still delivered.
  if (const StreamView* view = ReferenceStreamView(packet->stream)) {
    range = PacketRange{view->start, view->length};
  }
  try {
    self->handler_->OnProperties(Parsed(*packet, range));
  } catch (...) {
    self->failure_ = std::current_exception();
  }
}

// Clears what the last file left behind, so one instance can scan file after file. The callbacks
// fill outcome_ while the entries run.
ScanOutcome Instance::Scan(HostStream& stream, std::uint16_t typeId, Delivery delivery,
                           PacketHandler& handler) {
  outcome_ = ScanOutcome{};
  failure_ = nullptr;
  handler_ = &handler;
  delivery_ = delivery;
  OpenInfo info{delivery == Delivery::kRanges ? std::uint32_t{EPSXMP_OPEN_RANGE}
                                              : std::uint32_t{EPSXMP_OPEN_PROPERTIES},
                0};
  entries_.streamOpen(nullptr, typeId, nullptr, &info, block_);
  outcome_.sectionResult = entries_.streamSection(&stream, block_);
  // Read and close follow whatever result the section call gave; the caller learns of it from
  // sectionResult.
  entries_.streamRead(nullptr, block_);
  entries_.streamClose(nullptr, block_);
  // From here on a stray callback meets a null handler and is dropped, instead of reaching a
  // handler that may be gone.
  handler_ = nullptr;
  if (failure_) {
    // The exchange empties failure_ before the throw, so the instance does not keep the exception
    // alive.
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  return outcome_;
}

}  // namespace epsxmp::refhost
