#include "file_driver.hpp"

#include "file_type.hpp"
#include "sha256.hpp"
#include "temp_file.hpp"

#include <thistle.h>

#include <algorithm>
#include <utility>

namespace epsxmp::refhost {

namespace {

constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

// The two begin lines: the module starts a packet at one of them, or else at offset 0.
constexpr std::string_view kBeginLine = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
constexpr std::string_view kBeginLineQuoted =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
static_assert(kBeginLine.size() == 53 && kBeginLineQuoted.size() == 53);

bool StartsWithBeginLine(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.starts_with(kBeginLine) || text.starts_with(kBeginLineQuoted);
}

// A failure of the file found while the module runs: held by the instance until the module
// returns, then reported.
struct DriveFailure {
  FailureKind kind;
  std::string reason;
};

std::string ReadErrorIn(std::uint64_t offset) {
  return "read error in the packet at offset " + std::to_string(offset);
}

}  // namespace

class PacketBytes::Spill {
 public:
  explicit Spill(std::unique_ptr<TempFile> file) : file_(std::move(file)) {}
  TempFile& file() noexcept { return *file_; }

 private:
  std::unique_ptr<TempFile> file_;
};

PacketBytes::PacketBytes() = default;
PacketBytes::~PacketBytes() = default;

void PacketBytes::Hold(std::uint64_t reserved) {
  held_ = true;
  memory_.reserve(static_cast<std::size_t>(reserved));
}

void PacketBytes::HoldView(std::span<const std::uint8_t> bytes) {
  held_ = true;
  view_ = bytes;
}

// Pieces stay in memory up to the driver's limit (heldLimit_); past it all of them go to a
// temporary file.
void PacketBytes::Append(std::span<const std::uint8_t> piece) {
  std::string error;
  if (!spill_ && memory_.size() + piece.size() > heldLimit_) {
    std::unique_ptr<TempFile> file = TempFile::Create(&error);
    if (!file || !file->Append(memory_, &error)) {
      throw HostError("cannot hold the packet: " + error);
    }
    spill_ = std::make_unique<Spill>(std::move(file));
    memory_ = {};
  }
  if (!spill_) {
    memory_.insert(memory_.end(), piece.begin(), piece.end());
  } else if (!spill_->file().Append(piece, &error)) {
    throw HostError("cannot hold the packet in a temporary file: " + error);
  }
}

void PacketBytes::ForEachPiece(const PieceVisitor& use) const {
  if (!held_) {
    return;
  }
  if (!spill_) {
    use(view_.empty() ? std::span<const std::uint8_t>(memory_) : view_);
    return;
  }
  std::vector<std::uint8_t> buffer(kPieceBytes);
  const TempFile& file = spill_->file();
  for (std::uint64_t done = 0; done < file.size();) {
    const std::optional<std::size_t> got = file.ReadAt(done, buffer);
    if (!got || *got == 0) {
      throw HostError("cannot read back the packet from its temporary file");
    }
    use(std::span<const std::uint8_t>(buffer.data(), *got));
    done += *got;
  }
}

std::optional<std::span<const std::uint8_t>> PacketBytes::InMemory() const noexcept {
  if (!held_ || spill_) {
    return std::nullopt;
  }
  return view_.empty() ? std::span<const std::uint8_t>(memory_) : view_;
}

// Receives the module's deliveries for one file: checks, reads and digests each packet and
// hands it to the sink.
class FileDriver final : public PacketHandler {
 public:
  FileDriver(FileSource& source, const FileFacts& file, const DriveRequest& request, FileSink& sink)
      : source_(source),
        file_(file),
        request_(request),
        sink_(sink),
        piece_(std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes)) {}

  void OnRange(const PacketRange& range) override {
    const PacketPlace place{packets_ + 1, range};
    CheckRange(place);
    PacketFacts facts{place.index, range, {}, true};
    PacketBytes bytes;
    const BytesWanted wanted = sink_.Wants(place);
    if (wanted != BytesWanted::kNone) {
      // One read of the packet: its digest, its pieces and its held bytes share it, and
      // nothing of the packet is reported unless all of it was read.
      Sha256 digest;
      bool first = true;
      Prepare(bytes, wanted, range.length);
      ReadPacket(range, [&](std::span<const std::uint8_t> piece) {
        if (first) {
          facts.beginLine = StartsWithBeginLine(piece);  // the first piece holds a whole begin line
          first = false;
        }
        Take(digest, bytes, piece);
      });
      facts.sha256 = digest.HexDigest();
    }
    sink_.Packet(file_, facts, bytes);
    packets_ = place.index;
  }

  void OnProperties(const PacketProperties& delivered) override {
    const std::uint32_t index = packets_ + 1;
    if (!delivered.range) {
      throw DriveFailure{FailureKind::kScan, "the filter module delivered packet " + std::to_string(index) +
                                                 " without a sub-stream over the file"};
    }
    const PacketPlace place{index, *delivered.range};
    CheckRange(place);
    // A packet over the service's size limit arrives cut to the limit: its bytes come from the
    // file, so that the digest and the bytes cover the whole packet. Any other that came short
    // was not wholly read.
    const bool cut = delivered.status == THISTLE_TOO_LARGE;
    if (delivered.status == THISTLE_NOT_READ || (!cut && delivered.bytes.size() != place.range.length)) {
      throw DriveFailure{FailureKind::kRead, ReadErrorIn(place.range.offset)};
    }
    PacketFacts facts{index, place.range, {}, StartsWithBeginLine(delivered.bytes)};
    PacketBytes bytes;
    const BytesWanted wanted = sink_.Wants(place);
    if (wanted != BytesWanted::kNone) {
      Sha256 digest;
      if (cut) {
        Prepare(bytes, wanted, place.range.length);
        ReadPacket(place.range, [&](std::span<const std::uint8_t> piece) { Take(digest, bytes, piece); });
      } else {
        if (wanted == BytesWanted::kHeld) {
          bytes.HoldView(delivered.bytes);
        }
        digest.Update(delivered.bytes);
        sink_.Piece(delivered.bytes);
      }
      facts.sha256 = digest.HexDigest();
    }
    sink_.Properties(file_, facts, delivered, bytes);
    packets_ = index;
  }

  [[nodiscard]] std::uint32_t packets() const noexcept { return packets_; }

 private:
  void CheckRange(const PacketPlace& place) const {
    const PacketRange& range = place.range;
    if (range.offset > source_.size() || range.length > source_.size() - range.offset) {
      throw DriveFailure{FailureKind::kScan,
                         "the filter module delivered packet " + std::to_string(place.index) + " at offset " +
                             std::to_string(range.offset) + ", length " + std::to_string(range.length) +
                             ", beyond the end of the file (" + std::to_string(source_.size()) + " bytes)"};
    }
  }

  void Prepare(PacketBytes& bytes, BytesWanted wanted, std::uint64_t length) const {
    if (wanted == BytesWanted::kHeld) {
      bytes.heldLimit_ = request_.heldInMemoryBytes;
      bytes.Hold(length <= request_.heldInMemoryBytes ? length : 0);
    }
  }

  void Take(Sha256& digest, PacketBytes& bytes, std::span<const std::uint8_t> piece) {
    digest.Update(piece);
    sink_.Piece(piece);
    if (bytes.held()) {
      bytes.Append(piece);
    }
  }

  // Reads the packet's bytes from the file in pieces; a read error or a file that has shrunk
  // since the scan fails the file.
  void ReadPacket(const PacketRange& range, const PieceVisitor& use) {
    std::uint64_t done = 0;
    while (done < range.length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, range.length - done));
      const std::optional<std::size_t> got =
          source_.ReadAt(range.offset + done, std::span(piece_.get(), want));
      if (!got || *got == 0) {
        throw DriveFailure{FailureKind::kRead, ReadErrorIn(range.offset)};
      }
      use(std::span<const std::uint8_t>(piece_.get(), *got));
      done += *got;
    }
  }

  FileSource& source_;
  const FileFacts& file_;
  const DriveRequest& request_;
  FileSink& sink_;
  // Not zeroed: every byte is read into before it is used (a 64 KiB memset per file cost more
  // than the scan of a 50 KB file).
  std::unique_ptr<std::uint8_t[]> piece_;
  std::uint32_t packets_ = 0;  // reported, each once all of it was read and said
};

DriveOutcome DriveFile(Instance& instance, FileStream& file, const DriveRequest& request, FileSink& sink) {
  FileSource& source = file.source();
  FileFacts facts{request.name, 0, {}, std::nullopt};
  const FileType type = IdentifyFile(source);
  if (type.typeId == 0) {
    if (request.skipUnsigned && !type.hasSignature) {
      return DriveOutcome::kSkipped;
    }
    // A read that failed says why (the file, or a stream's temporary file), not only that it failed.
    if (source.failed()) {
      sink.FileFailed(facts, FailureKind::kRead, source.failure(), false, 0);
    } else {
      sink.FileFailed(facts, FailureKind::kRefused, type.refusal, false, 0);
    }
    return DriveOutcome::kFailed;
  }
  facts.typeId = type.typeId;
  facts.warning = type.warning;
  sink.Identified(facts);
  FileDriver driver(source, facts, request, sink);
  std::optional<DriveFailure> failure;
  try {
    HostStream& stream = request.stream != nullptr ? *request.stream : *file.stream();
    const ScanOutcome outcome = instance.Scan(stream, type.typeId, request.delivery, driver);
    if (outcome.sectionResult != 0) {
      failure = DriveFailure{FailureKind::kScan,
                             "the filter module could not scan the file (VwStreamSection gave " +
                                 std::to_string(outcome.sectionResult) + ")"};
    }
  } catch (const DriveFailure& thrown) {
    failure = thrown;
  } catch (const HostError& thrown) {  // the packet's bytes could not be held
    failure = DriveFailure{FailureKind::kRead, thrown.what()};
  }
  // A failed read ends the module's input as if the file ended there, and a file changed while
  // it was read may be half old, half new: either way what was found is not the whole file.
  source.CheckUnchanged();
  if (source.failed()) {
    failure = DriveFailure{FailureKind::kRead, source.failure()};
  }
  if (failure) {
    sink.FileFailed(facts, failure->kind, failure->reason, true, driver.packets());
    return DriveOutcome::kFailed;
  }
  // The module reads no byte past 4 GiB less one; a file that goes on was not wholly scanned.
  const bool cut = ScanWasCut(source);
  if (cut) {
    facts.scannedBytes = kScanLimit;
    sink.ScanCut(facts, "scanned only up to 4 GiB (" + std::to_string(kScanLimit) +
                            " bytes): the module's offsets are 32-bit");
  }
  if (request.dscComments) {
    // After ScanWasCut, which asks how far the scan read: these reads go elsewhere in the file.
    const DscComments comments = ReadDscComments(source, type);
    if (!comments.error.empty()) {
      sink.FileFailed(facts, FailureKind::kRead, comments.error, true, driver.packets());
      return DriveOutcome::kFailed;
    }
    sink.DscRead(facts, comments);
  }
  sink.FileScanned(facts, driver.packets());
  return cut ? DriveOutcome::kCut : DriveOutcome::kScanned;
}

}  // namespace epsxmp::refhost
