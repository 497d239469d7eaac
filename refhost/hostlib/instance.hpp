// One instance of the filter module, driven the way a host drives it: allocated and bound
// once, its routines and user values registered, then any number of files scanned through
// VwStreamOpen / VwStreamSection / VwStreamRead / VwStreamClose. One instance serves one
// thread; a host scanning in parallel makes one per worker.
#pragma once

#include "module.hpp"

#include <thistle.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace epsxmp::refhost {

enum class Delivery {
  kRanges,      // open flag 0x80: each packet as a byte range of the file (routine 147)
  kProperties,  // open flag 0x100: each packet through thistle's XMPSPutDocPropsImp
};

// A packet delivered in range mode: bytes offset .. offset+length-1 of the file.
struct PacketRange {
  std::uint64_t offset;
  std::uint64_t length;
};

// A packet delivered in property mode, as the property service read and parsed it. Views
// are valid during the call only.
struct PacketProperties {
  const HostStream* subStream;  // the module's sub-stream over the packet
  std::span<const std::uint8_t> bytes;
  std::int32_t status;  // THISTLE_PARSED, THISTLE_NOT_XMP, ... (thistle.h)
  std::string_view message;
  std::span<const ThistleProperty> properties;
  // Where the sub-stream the module opened lies in the file; known when it is one of the
  // reference host's streams (FileStream).
  std::optional<PacketRange> range;
};

// Receives the packets of a scan as the module delivers them, in the order of their end
// lines. An exception thrown here ends nothing inside the module: it is held until the
// module returns and then rethrown from Instance::Scan.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  virtual void OnRange(const PacketRange& range) = 0;
  virtual void OnProperties(const PacketProperties& packet) = 0;

 protected:
  // Copied and moved only as the concrete handler, never through the base.
  PacketHandler() = default;
  PacketHandler(const PacketHandler&) = default;
  PacketHandler& operator=(const PacketHandler&) = default;
  PacketHandler(PacketHandler&&) = default;
  PacketHandler& operator=(PacketHandler&&) = default;
};

struct ScanOutcome {
  std::int32_t sectionResult = 0;     // VwStreamSection: 0 when the file was scanned
  std::uint32_t packets = 0;          // deliveries handed to the handler
  std::uint32_t inputEndReports = 0;  // host routine 5 calls, VwStreamRead's included
  std::uint32_t sectionStarts = 0;    // host routine 18 calls
};

class Instance {
 public:
  // Throws HostError when the module cannot allocate the instance.
  explicit Instance(const Module& module);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  Instance(Instance&&) = delete;
  Instance& operator=(Instance&&) = delete;

  // Runs one file through the module. typeId is the host's identification (1504 or 1580).
  ScanOutcome Scan(HostStream& stream, std::uint16_t typeId, Delivery delivery, PacketHandler& handler);

  // Parses a packet's bytes with the host's own property service, outside any scan (to name a
  // packet found in range mode by its title); use sees the result, and what it throws comes
  // out of here.
  static void ParseProperties(std::span<const std::uint8_t> packet,
                              const std::function<void(const PacketProperties&)>& use);

 private:
  static void InstallSink();
  static PacketProperties Parsed(const ThistlePacket& packet, std::optional<PacketRange> range) noexcept;
  static void InputEnded(std::int32_t code, std::int32_t zero, void* ctx, void* data) noexcept;
  static void SectionStart(std::int32_t a, std::int32_t b, std::int32_t c, void* ctx, void* data) noexcept;
  static void Range(std::int32_t kind, std::uint32_t start, std::uint32_t length, void* ctx,
                    void* data) noexcept;
  static void PropertiesFromService(void* sinkContext, const ThistlePacket* packet) noexcept;
  static Instance* From(void* ctx, void* data) noexcept;

  const ModuleEntries& entries_;
  ProcBlock* block_ = nullptr;
  void* localValue_ = nullptr;
  PacketHandler* handler_ = nullptr;
  Delivery delivery_ = Delivery::kRanges;
  ScanOutcome outcome_{};
  std::exception_ptr failure_;
};

}  // namespace epsxmp::refhost
