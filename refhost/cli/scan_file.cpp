#include "scan_file.hpp"

#include "extract_file.hpp"
#include "report.hpp"
#include "sha256.hpp"
#include "shown_text.hpp"
#include "text_listing.hpp"

#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/file_type.hpp"
#include "refhost/hostlib/temp_file.hpp"
#include "refhost/hostlib/written_path.hpp"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

namespace {

constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;
// A packet up to this size is held in memory; a larger one in a temporary file.
constexpr std::size_t kHeldPacketBytes = std::size_t{1} << 20;

// One packet's bytes, read from the file once, so that its digest, its extracted copy and its
// printed text are the same bytes even if the file changes meanwhile.
class PacketCopy {
 public:
  void Append(std::span<const std::uint8_t> piece) {
    std::string error;
    if (!spill_ && held_.size() + piece.size() > kHeldPacketBytes) {
      spill_ = refhost::TempFile::Create(&error);
      if (!spill_ || !spill_->Append(held_, &error)) {
        throw refhost::HostError("cannot hold the packet: " + error);
      }
      held_ = {};
    }
    if (!spill_) {
      held_.insert(held_.end(), piece.begin(), piece.end());
    } else if (!spill_->Append(piece, &error)) {
      throw refhost::HostError("cannot hold the packet in a temporary file: " + error);
    }
  }

  // Hands out the bytes in file order; buffer is where a held-out piece is read into.
  void ForEachPiece(const PieceVisitor& use, std::span<std::uint8_t> buffer) const {
    if (!spill_) {
      use(held_);
      return;
    }
    for (std::uint64_t done = 0; done < spill_->size();) {
      const std::optional<std::size_t> got = spill_->ReadAt(done, buffer);
      if (!got || *got == 0) {
        throw refhost::HostError("cannot read back the packet from its temporary file");
      }
      use(std::span<const std::uint8_t>(buffer.data(), *got));
      done += *got;
    }
  }

 private:
  std::vector<std::uint8_t> held_;
  std::unique_ptr<refhost::TempFile> spill_;
};

// A failure that ends the whole run, such as a failed write of an extracted file.
class RunEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two begin lines: the module starts a packet at one of them, or else at offset 0.
constexpr std::string_view kBeginLine = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
constexpr std::string_view kBeginLineQuoted =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
static_assert(kBeginLine.size() == 53 && kBeginLineQuoted.size() == 53);

bool StartsWithBeginLine(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.starts_with(kBeginLine) || text.starts_with(kBeginLineQuoted);
}

// Receives the module's deliveries for one file and reports each packet.
class PacketReporter final : public refhost::PacketHandler {
 public:
  PacketReporter(const Job& job, refhost::FileSource& source, std::uint16_t typeId, const Options& options,
                 Output& output)
      : job_(job),
        source_(source),
        file_{job.name, typeId, std::nullopt},
        options_(options),
        output_(output),
        report_(MakeReport(options, output)),
        piece_(std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes)) {}

  void OnRange(const refhost::PacketRange& range) override {
    const std::uint32_t index = packets_ + 1;
    if (range.offset > source_.size() || range.length > source_.size() - range.offset) {
      throw refhost::HostError("the filter module delivered packet " + std::to_string(index) + " at offset " +
                               std::to_string(range.offset) + ", length " + std::to_string(range.length) +
                               ", beyond the end of the file (" + std::to_string(source_.size()) + " bytes)");
    }
    if (options_.listing != Listing::kPackets) {
      // -q, -l and -L print no packet: its bytes are read only to extract it.
      if (options_.extractDir) {
        Extraction extraction;
        StartExtraction(index, extraction);
        ReadPacket(range, [&](std::span<const std::uint8_t> piece) { extraction.Write(piece); });
        FinishExtraction(index, extraction);
      }
      packets_ = index;
      return;
    }
    // One read of the packet: the digest, the extracted copy and the report's text share it,
    // and nothing of the packet is reported unless all of it was read.
    // The text listing names an extracted file in place of the text, and needs the bytes only
    // to find the packet's title, which it looks for in packets of up to kHeadlineParseLimit.
    const bool textWanted =
        options_.json || options_.raw || !options_.extractDir || range.length <= kHeadlineParseLimit;
    Sha256 digest;
    PacketCopy copy;
    Extraction extraction;
    StartExtraction(index, extraction);
    bool first = true;
    bool beginLine = false;
    ReadPacket(range, [&](std::span<const std::uint8_t> piece) {
      if (first) {
        beginLine = StartsWithBeginLine(piece);  // the first piece holds a whole begin line
        first = false;
      }
      digest.Update(piece);
      extraction.Write(piece);
      if (textWanted) {
        copy.Append(piece);
      }
    });
    FinishExtraction(index, extraction);
    PacketFacts facts = Facts(index, range, digest, extraction);
    facts.beginLine = beginLine;
    report_->Packet(file_, facts, [&](const PieceVisitor& use) {
      copy.ForEachPiece(use, std::span(piece_.get(), kPieceBytes));
    });
    packets_ = index;
  }

  void OnProperties(const refhost::PacketProperties& packet) override {
    const std::uint32_t index = packets_ + 1;
    Sha256 digest;
    Extraction extraction;
    StartExtraction(index, extraction);
    if (packet.status == THISTLE_TOO_LARGE && packet.range) {
      // The service kept only the packet's start: the digest and the copy come from the file.
      ReadPacket(*packet.range, [&](std::span<const std::uint8_t> piece) {
        digest.Update(piece);
        extraction.Write(piece);
      });
    } else {
      digest.Update(packet.bytes);
      extraction.Write(packet.bytes);
    }
    FinishExtraction(index, extraction);
    PacketFacts facts = Facts(index, packet.range, digest, extraction);
    facts.beginLine = StartsWithBeginLine(packet.bytes);
    report_->Properties(file_, facts, packet);
    packets_ = index;
  }

  // After the scan: the file's closing report; scannedBytes when the scan was cut.
  void Finish(std::optional<std::uint64_t> scannedBytes) {
    file_.scannedBytes = scannedBytes;
    report_->FileScanned(file_, packets_);
  }

  // After a scan whose reading failed.
  void ReadFailed(const std::string& reason) { report_->ReadFailed(file_, reason, packets_); }

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::uint32_t packets() const noexcept { return packets_; }

 private:
  struct Extraction {
    ExtractFile file;
    std::string name;
    bool open = false;
    bool written = false;
    bool writeFailed = false;  // ends the run
    std::string error;
    void Write(std::span<const std::uint8_t> piece) {
      if (open && !file.Write(piece, &error)) {
        file.Discard();
        open = false;
        writeFailed = true;
      }
    }
  };

  PacketFacts Facts(std::uint32_t index, std::optional<refhost::PacketRange> range, Sha256& digest,
                    const Extraction& extraction) const {
    PacketFacts facts{index, range, digest.HexDigest(), std::nullopt, false};
    if (extraction.written) {
      facts.extracted = extraction.name;
    }
    facts.extractFailed = options_.extractDir && !extraction.written;
    return facts;
  }

  void StartExtraction(std::uint32_t index, Extraction& extraction) {
    if (!options_.extractDir) {
      return;
    }
    std::filesystem::path target = PathOf(*options_.extractDir);
    target /= job_.extractBase;
    target += "." + std::to_string(index) + ".xmp";
    extraction.name = DisplayPath(target);
    if (!job_.extractTakenBy.empty()) {
      extraction.error = "the name is " + job_.extractTakenBy + "'s, an earlier file of the same name";
      return;
    }
    // "aux.eps.1.xmp" is the AUX device to Win32: the file is made by its verbatim path.
    std::error_code status;
    refhost::CreateDirectories(target.parent_path(), status);
    if (status) {
      extraction.error = "cannot make its folder: " + status.message();
      return;
    }
    extraction.open = extraction.file.Create(refhost::AsWritten(target), &extraction.error);
  }

  void FinishExtraction(std::uint32_t index, Extraction& extraction) {
    if (!options_.extractDir) {
      return;
    }
    if (extraction.open) {
      extraction.open = false;
      bool taken = false;
      extraction.written = extraction.file.Commit(&extraction.error, &taken);
      extraction.writeFailed = !extraction.written && !taken;
    }
    if (extraction.writeFailed) {
      throw RunEnded("write error: " + extraction.name + ": " + extraction.error);
    }
    if (!extraction.written) {
      failed_ = true;
      output_.Err(FileMessageLine(job_.name, "cannot extract packet " + std::to_string(index) + " to " +
                                                 extraction.name + ": " + extraction.error));
    }
  }

  // Reads the packet's bytes from the file in pieces; a read error or a file that has shrunk
  // since the scan fails the file.
  void ReadPacket(const refhost::PacketRange& range, const PieceVisitor& use) {
    std::uint64_t done = 0;
    while (done < range.length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, range.length - done));
      const std::optional<std::size_t> got =
          source_.ReadAt(range.offset + done, std::span(piece_.get(), want));
      if (!got || *got == 0) {
        throw refhost::HostError("read error in the packet at offset " + std::to_string(range.offset));
      }
      use(std::span<const std::uint8_t>(piece_.get(), *got));
      done += *got;
    }
  }

  const Job& job_;
  refhost::FileSource& source_;
  FileFacts file_;
  const Options& options_;
  Output& output_;
  std::unique_ptr<Report> report_;
  // Not zeroed: every byte is read into before it is used (a 64 KiB memset per file cost more
  // than the scan of a 50 KB file).
  std::unique_ptr<std::uint8_t[]> piece_;
  std::uint32_t packets_ = 0;  // reported, each once all of it was read and said
  bool failed_ = false;
};

}  // namespace

FileResult ScanFile(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                    std::atomic<std::uint64_t>* bytesRead) {
  const FileResult failed{FileStatus::kFailed, 0};
  std::string error;
  const std::unique_ptr<refhost::FileStream> file = job.standardInput
                                                        ? refhost::FileStream::OpenStandardInput(&error)
                                                        : refhost::FileStream::Open(job.path, &error);
  if (!file) {
    ReportFailure(options, output, job.name, error);
    return failed;
  }
  file->source().CountBytesInto(bytesRead);
  const refhost::FileType type = refhost::IdentifyFile(file->source());
  if (type.typeId == 0) {
    if (job.fromDirectory && !type.hasSignature) {
      return FileResult{FileStatus::kSkipped, 0};
    }
    // A read that failed says why (the file, or a stream's temporary file), not only that it failed.
    ReportFailure(options, output, job.name,
                  file->source().failed() ? file->source().failure() : type.refusal);
    return failed;
  }
  if (!type.warning.empty() && options.listing != Listing::kQuiet) {
    output.Err(FileMessageLine(job.name, "warning: " + type.warning));
  }
  refhost::FileSource& source = file->source();
  PacketReporter reporter(job, source, type.typeId, options, output);
  std::string failure;
  try {
    // Only the packets' places matter to -q, -l and -L: the property service is not asked.
    const bool parsed = options.properties && options.listing == Listing::kPackets;
    const refhost::ScanOutcome outcome =
        instance.Scan(*file->stream(), type.typeId,
                      parsed ? refhost::Delivery::kProperties : refhost::Delivery::kRanges, reporter);
    if (outcome.sectionResult != 0) {
      failure = "the filter module could not scan the file (VwStreamSection gave " +
                std::to_string(outcome.sectionResult) + ")";
    }
  } catch (const RunEnded& ended) {
    output.Err(MessageLine(ended.what()));
    return FileResult{FileStatus::kFatal, reporter.packets()};
  } catch (const refhost::HostError& thrown) {
    failure = thrown.what();
  }
  // A failed read ends the module's input as if the file ended there: whatever it made of that,
  // the file is not complete.
  source.CheckUnchanged();
  if (source.failed() || !failure.empty()) {
    const std::string reason = source.failed() ? source.failure() : failure;
    reporter.ReadFailed(reason);
    output.Err(FileMessageLine(job.name, reason));
    return FileResult{FileStatus::kFailed, reporter.packets()};
  }
  // The module reads no byte past 4 GiB less one; a file that goes on was not wholly scanned.
  const bool cut = refhost::ScanWasCut(file->source());
  if (cut) {
    output.Err(FileMessageLine(job.name, "scanned only up to 4 GiB (" + std::to_string(refhost::kScanLimit) +
                                             " bytes): the module's offsets are 32-bit"));
  }
  reporter.Finish(cut ? std::optional<std::uint64_t>(refhost::kScanLimit) : std::nullopt);
  return FileResult{reporter.failed() || cut ? FileStatus::kFailed : FileStatus::kScanned,
                    reporter.packets()};
}

}  // namespace epsxmp::cli
