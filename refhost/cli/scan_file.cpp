#include "scan_file.hpp"

#include "extract_file.hpp"
#include "report.hpp"
#include "sha256.hpp"

#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/file_type.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace epsxmp::cli {

namespace {

constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

// Receives the module's deliveries for one file and reports each packet.
class PacketReporter final : public refhost::PacketHandler {
 public:
  PacketReporter(const Job& job, refhost::FileSource& source, std::uint16_t typeId, const Options& options,
                 Output& output)
      : job_(job),
        source_(source),
        file_{job.name, typeId},
        options_(options),
        output_(output),
        report_(MakeReport(options, output)),
        piece_(kPieceBytes) {}

  void OnRange(const refhost::PacketRange& range) override {
    const std::uint32_t index = ++packets_;
    if (range.offset > source_.size() || range.length > source_.size() - range.offset) {
      throw refhost::HostError("the filter module delivered packet " + std::to_string(index) + " at offset " +
                               std::to_string(range.offset) + ", length " + std::to_string(range.length) +
                               ", beyond the end of the file (" + std::to_string(source_.size()) + " bytes)");
    }
    const PacketBytes bytes = [&](const PieceVisitor& use) { ForEachPiece(range, use); };
    // First pass: digest and extracted copy; the report reads the bytes again for the text.
    Sha256 digest;
    Extraction extraction;
    StartExtraction(index, extraction);
    bytes([&](std::span<const std::uint8_t> piece) {
      digest.Update(piece);
      extraction.Write(piece);
    });
    FinishExtraction(index, extraction);
    report_->Packet(file_, Facts(index, range, digest, extraction), bytes);
  }

  void OnProperties(const refhost::PacketProperties& packet) override {
    const std::uint32_t index = ++packets_;
    Sha256 digest;
    digest.Update(packet.bytes);
    Extraction extraction;
    StartExtraction(index, extraction);
    extraction.Write(packet.bytes);
    FinishExtraction(index, extraction);
    report_->Properties(file_, Facts(index, std::nullopt, digest, extraction), packet);
  }

  // After the scan: the report of a file without packets.
  void Finish() {
    if (packets_ == 0) {
      report_->NoPackets(file_);
    }
  }

  [[nodiscard]] bool failed() const noexcept { return failed_; }

 private:
  struct Extraction {
    ExtractFile file;
    std::string name;
    bool open = false;
    bool written = false;
    std::string error;
    void Write(std::span<const std::uint8_t> piece) {
      if (open && !file.Write(piece, &error)) {
        file.Discard();
        open = false;
      }
    }
  };

  static PacketFacts Facts(std::uint32_t index, std::optional<refhost::PacketRange> range, Sha256& digest,
                           const Extraction& extraction) {
    PacketFacts facts{index, range, digest.HexDigest(), std::nullopt};
    if (extraction.written) {
      facts.extracted = extraction.name;
    }
    return facts;
  }

  void StartExtraction(std::uint32_t index, Extraction& extraction) {
    if (!options_.extractDir) {
      return;
    }
    const std::filesystem::path base = job_.path.filename();
    std::filesystem::path target = PathOf(*options_.extractDir);
    target /= base;
    target += "." + std::to_string(index) + ".xmp";
    extraction.name = DisplayPath(target);
    extraction.open = extraction.file.Create(target, &extraction.error);
  }

  void FinishExtraction(std::uint32_t index, Extraction& extraction) {
    if (!options_.extractDir) {
      return;
    }
    if (extraction.open) {
      extraction.open = false;
      extraction.written = extraction.file.Close(&extraction.error);
    }
    if (!extraction.written) {
      failed_ = true;
      output_.Err("epsxmp: " + job_.name + ": cannot extract packet " + std::to_string(index) + " to " +
                  extraction.name + ": " + extraction.error + "\n");
    }
  }

  // Reads the packet's bytes from the file in pieces; a read error or a file that has shrunk
  // since the scan fails the file.
  void ForEachPiece(const refhost::PacketRange& range, const PieceVisitor& use) {
    std::uint64_t done = 0;
    while (done < range.length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), range.length - done));
      const std::optional<std::size_t> got =
          source_.ReadAt(range.offset + done, std::span(piece_.data(), want));
      if (!got || *got == 0) {
        throw refhost::HostError("read error in the packet at offset " + std::to_string(range.offset));
      }
      use(std::span<const std::uint8_t>(piece_.data(), *got));
      done += *got;
    }
  }

  const Job& job_;
  refhost::FileSource& source_;
  FileFacts file_;
  const Options& options_;
  Output& output_;
  std::unique_ptr<Report> report_;
  std::vector<std::uint8_t> piece_;
  std::uint32_t packets_ = 0;
  bool failed_ = false;
};

}  // namespace

FileStatus ScanFile(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                    std::atomic<std::uint64_t>* bytesRead) {
  std::string error;
  const std::unique_ptr<refhost::FileStream> file = refhost::FileStream::Open(job.path, &error);
  if (!file) {
    output.Err("epsxmp: " + job.name + ": " + error + "\n");
    return FileStatus::kFailed;
  }
  file->source().CountBytesInto(bytesRead);
  const refhost::FileType type = refhost::IdentifyFile(file->source());
  if (type.typeId == 0) {
    if (job.fromDirectory && !type.hasSignature) {
      return FileStatus::kSkipped;
    }
    output.Err("epsxmp: " + job.name + ": " + type.refusal + "\n");
    return FileStatus::kFailed;
  }
  if (!type.warning.empty()) {
    output.Err("epsxmp: " + job.name + ": warning: " + type.warning + "\n");
  }
  PacketReporter reporter(job, file->source(), type.typeId, options, output);
  try {
    const refhost::ScanOutcome outcome = instance.Scan(
        *file->stream(), type.typeId,
        options.properties ? refhost::Delivery::kProperties : refhost::Delivery::kRanges, reporter);
    if (outcome.sectionResult != 0) {
      output.Err("epsxmp: " + job.name +
                 ": the filter module could not scan the file (VwStreamSection gave " +
                 std::to_string(outcome.sectionResult) + ")\n");
      return FileStatus::kFailed;
    }
  } catch (const refhost::HostError& failure) {
    output.Err("epsxmp: " + job.name + ": " + failure.what() + "\n");
    return FileStatus::kFailed;
  }
  reporter.Finish();
  return reporter.failed() ? FileStatus::kFailed : FileStatus::kScanned;
}

}  // namespace epsxmp::cli
