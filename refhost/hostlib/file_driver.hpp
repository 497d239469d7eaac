// One file's way through the module, the same for every host: identify the file, scan it, check
// each packet's range against the file, read and digest each packet once, detect a file that
// failed or changed while it was read and a scan cut at 4 GiB. What it finds goes to a
// FileSink, which each host implements for what it makes of it (the command's listings and
// records, the scanning library's collection); the failures are worded here, once.
#pragma once

#include "dsc_comments.hpp"
#include "file_stream.hpp"
#include "instance.hpp"

#include <epsxmp/host.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::refhost {

// What kind of failure ended a file's scan.
enum class FailureKind {
  kRefused,  // not EPS, or a DOS EPS header that cannot be right
  kRead,     // a read failed, or the file shrank or changed while it was scanned
  kScan,     // the module could not scan the file, or delivered what cannot be
};

struct FileFacts {
  std::string_view name;     // as the host names the file, exact
  std::uint16_t typeId = 0;  // 1504 or 1580
  std::string_view warning;  // a scannable file that is damaged, e.g. a section cut short
  // Set when the file goes on past what the module can read: the bytes scanned.
  std::optional<std::uint64_t> scannedBytes;
};

// Where a packet lies, before its bytes are read.
struct PacketPlace {
  std::uint32_t index;  // from 1, in the order of the end lines
  PacketRange range;
};

struct PacketFacts {
  std::uint32_t index;
  PacketRange range;
  std::string sha256;     // of its exact bytes, in hex; empty when they were not read
  bool beginLine = true;  // false: no begin line opened it, the range starts at offset 0
};

// The packet's bytes in file order, piece by piece; each call hands them out from the start.
using PieceVisitor = std::function<void(std::span<const std::uint8_t>)>;

// A packet's bytes as read once from the file, so that every use of them sees the same bytes
// even if the file changes meanwhile: held in memory, or in a temporary file when large.
class PacketBytes {
 public:
  PacketBytes();
  ~PacketBytes();
  PacketBytes(const PacketBytes&) = delete;
  PacketBytes& operator=(const PacketBytes&) = delete;
  PacketBytes(PacketBytes&&) = delete;
  PacketBytes& operator=(PacketBytes&&) = delete;

  // Whether the sink asked for them (see FileSink::Wants); when not, there are none to visit.
  [[nodiscard]] bool held() const noexcept { return held_; }
  // Hands out the bytes in file order; throws HostError when a spilled piece cannot be read back.
  void ForEachPiece(const PieceVisitor& use) const;
  // All of the bytes when they are in memory in one block, else empty.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> InMemory() const noexcept;

 private:
  friend class FileDriver;
  class Spill;
  void Hold(std::uint64_t reserved);
  void HoldView(std::span<const std::uint8_t> bytes);  // bytes that outlive the sink's call
  void Append(std::span<const std::uint8_t> piece);

  bool held_ = false;
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> memory_;
  std::unique_ptr<Spill> spill_;
  std::uint64_t heldLimit_ = UINT64_MAX;  // in memory up to this many bytes
};

// How much of a packet's bytes a sink wants, asked before they are read.
enum class BytesWanted {
  kNone,      // the place alone: the bytes are not read (no digest, no pieces)
  kStreamed,  // read and digested, each piece handed to Piece as it is read
  kHeld,      // as kStreamed, and held for the packet's report (PacketBytes)
};

// Receives what the driver finds in one file, in this order: Identified, then per packet Wants,
// its Pieces and Packet (range mode) or Properties (property mode), then ScanCut when the scan
// was cut, then DscComments when they were asked for, then FileScanned; or FileFailed at any point after the
// file was opened, the packets reported before it kept. What a sink throws ends the scan of the file and
// comes out of DriveFile as it was thrown.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual void Identified(const FileFacts& file) = 0;
  virtual BytesWanted Wants(const PacketPlace& place) = 0;
  virtual void Piece(std::span<const std::uint8_t> /*piece*/) {}
  virtual void Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) = 0;
  // A packet as the property service parsed it; bytes are the whole packet's when held.
  virtual void Properties(const FileFacts& file, const PacketFacts& packet, const PacketProperties& parsed,
                          const PacketBytes& bytes) = 0;
  // The file goes on past what the module can read (file.scannedBytes); message says so.
  virtual void ScanCut(const FileFacts& file, std::string_view message) = 0;
  // The file's DSC header comments, read after the scan when the request asks for them.
  virtual void DscRead(const FileFacts& /*file*/, const DscComments& /*comments*/) {}
  // The scan ended; packets were reported.
  virtual void FileScanned(const FileFacts& file, std::uint32_t packets) = 0;
  // The scan failed: before the file was identified (identified false, file.typeId 0), or
  // midway, packetsKept of its packets reported before.
  virtual void FileFailed(const FileFacts& file, FailureKind kind, std::string_view reason, bool identified,
                          std::uint32_t packetsKept) = 0;

 protected:
  FileSink() = default;
  FileSink(const FileSink&) = default;
  FileSink& operator=(const FileSink&) = default;
  FileSink(FileSink&&) = default;
  FileSink& operator=(FileSink&&) = default;
};

struct DriveRequest {
  std::string_view name;  // the file as the host names it
  Delivery delivery = Delivery::kRanges;
  // A file without the signature of EPS is skipped, not failed (a file found in a directory).
  bool skipUnsigned = false;
  // The stream the module reads; null: the file's own. A host that wraps the file's stream
  // (to stop a scan, say) passes its wrapper.
  HostStream* stream = nullptr;
  // A held packet up to this size stays in memory; a larger one goes to a temporary file.
  std::uint64_t heldInMemoryBytes = std::uint64_t{1} << 20;
  // Also read the file's DSC header comments (dsc_comments.hpp) once the scan is done.
  bool dscComments = false;
};

enum class DriveOutcome { kScanned, kCut, kFailed, kSkipped };

// Drives one open file through the instance into the sink.
DriveOutcome DriveFile(Instance& instance, FileStream& file, const DriveRequest& request, FileSink& sink);

}  // namespace epsxmp::refhost
