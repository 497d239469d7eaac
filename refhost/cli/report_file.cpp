/*
 * Takes one input from opening to a final status, with a sink that stands between the host
 * library's driver and the chosen report. The driver's calls come to the sink, which passes facts
 * on to the report, sends messages to standard error and feeds the packet's extracted copy. That
 * copy spans several calls: Wants starts it, Piece fills it, and Packet or Properties finishes it
 * before the report hears of the packet. What the sink has gathered by the end, a packet count and
 * a failure mark, goes with the driver's outcome into the FileResult.
 */
#include "report_file.hpp"

#include "extract_file.hpp"
#include "property_listing.hpp"
#include "report.hpp"
#include "shown_text.hpp"

#include "refhost/hostlib/file_driver.hpp"
#include "refhost/hostlib/file_source.hpp"
#include "refhost/hostlib/file_stream.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

namespace {

// A packet up to this size is held in memory; a larger one in a temporary file.
constexpr std::uint64_t kHeldPacketBytes = std::uint64_t{1} << 20;

// The command's sink of the driver: writes each packet's extracted copy when asked, says the
// file's messages on standard error, and hands the rest to the report the options choose.
class ReportSink final : public refhost::FileSink {
 public:
  // Job, options and output are kept by reference and must outlive the sink. The extraction exists
  // only when a folder was given, and the other methods test for it instead of asking the options
  // again.
  ReportSink(const Job& job, const Options& options, Output& output, TagUse* tagUse)
      : job_(job), options_(options), output_(output), report_(MakeReport(options, output)), tagUse_(tagUse) {
    if (options.extractDir) {
      extraction_.emplace(*options.extractDir, job);
    }
  }

  void Identified(const refhost::FileFacts& file) override {
    // Quiet mode drops this warning; the listings of names still give it on standard error.
    if (!file.warning.empty() && options_.listing != Listing::kQuiet) {
      output_.Err(FileMessageLine(job_.name, "warning: " + std::string(file.warning)));
    }
  }

  refhost::BytesWanted Wants(const refhost::PacketPlace& place) override {
    refhost::BytesWanted wanted = report_->Wants(place.range.length);
    if (extraction_) {
      extraction_->Start(place.index);
      // A copy needs the packet's bytes even where the report wants less, so the request is raised
      // to kStreamed at least, and a report that wants more keeps its own answer. This relies on
      // the enumerators of BytesWanted running from least to most.
      wanted = std::max(wanted, refhost::BytesWanted::kStreamed);
    }
    return wanted;
  }

  void Piece(std::span<const std::uint8_t> piece) override {
    if (extraction_) {
      extraction_->Write(piece);
    }
  }

  void Packet(const refhost::FileFacts& file, const refhost::PacketFacts& packet,
              const refhost::PacketBytes& bytes) override {
    report_->Packet(Facts(file), Extracted(packet),
                    [&](const PieceVisitor& use) { bytes.ForEachPiece(use); });
    // Set only after the report has returned: if finishing the copy or reporting throws, the count
    // stays at the packet before.
    packets_ = packet.index;
  }

  void Properties(const refhost::FileFacts& file, const refhost::PacketFacts& packet,
                  const refhost::PacketProperties& parsed, const refhost::PacketBytes& /*bytes*/) override {
    if (tagUse_ != nullptr) {
      // The views point into parsed, so no path is copied here.
      std::vector<std::string_view> paths;
      paths.reserve(parsed.properties.size());
      for (const ThistleProperty& property : parsed.properties) {
        paths.emplace_back(property.path);
      }
      tagUse_->Saw(paths);
    }
    report_->Properties(Facts(file), Extracted(packet), parsed);
    packets_ = packet.index;
  }

  void ScanCut(const refhost::FileFacts& /*file*/, std::string_view message) override {
    output_.Err(FileMessageLine(job_.name, message));
    failed_ = true;
  }

  void DscRead(const refhost::FileFacts& file, const refhost::DscComments& comments) override {
    for (const std::string& warning : comments.warnings) {
      output_.Err(FileMessageLine(job_.name, "warning: " + warning));
    }
    if (tagUse_ != nullptr) {
      std::vector<std::string> names;
      for (const refhost::DscComment& comment : comments.comments) {
        names.push_back(DscName(comment.key));
      }
      // Taken only once names is complete: a push_back that moves the strings would leave earlier
      // views dangling.
      const std::vector<std::string_view> paths(names.begin(), names.end());
      tagUse_->Saw(paths);
    }
    report_->Dsc(Facts(file), comments);
  }

  void FileScanned(const refhost::FileFacts& file, std::uint32_t packets) override {
    report_->FileScanned(Facts(file), packets);
  }

  void FileFailed(const refhost::FileFacts& file, refhost::FailureKind /*kind*/, std::string_view reason,
                  bool identified, std::uint32_t packetsKept) override {
    // Before the file is identified there are no facts to report, only its name and the reason.
    // Afterwards the report is told how many packets it keeps.
    if (!identified) {
      output_.Err(FileMessageLine(job_.name, reason));
      report_->FileFailed(job_.name, reason);
      return;
    }
    report_->ReadFailed(Facts(file), reason, packetsKept);
    output_.Err(FileMessageLine(job_.name, reason));
  }

  // A packet not extracted as asked, or a scan cut short, fails the file.
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::uint32_t packets() const noexcept { return packets_; }

 private:
  static FileFacts Facts(const refhost::FileFacts& file) {
    return {file.name, file.typeId, file.scannedBytes};
  }

  // The packet's facts with what became of its extracted copy.
  PacketFacts Extracted(const refhost::PacketFacts& packet) {
    // Finishes the copy that Wants started, so it may be called only once per packet. Without
    // extraction, extracted stays empty and extractFailed false, which tells "not asked for" from
    // "asked for and not done".
    PacketFacts facts{packet.index, packet.range, packet.sha256, std::nullopt, false, packet.beginLine};
    if (extraction_) {
      std::string error;
      facts.extracted = extraction_->Finish(&error);
      if (!facts.extracted) {
        facts.extractFailed = true;
        // The packet is still reported and the scan goes on; only the file's final status changes.
        failed_ = true;
        output_.Err(FileMessageLine(job_.name, error));
      }
    }
    return facts;
  }

  const Job& job_;
  const Options& options_;
  Output& output_;
  std::unique_ptr<Report> report_;
  TagUse* tagUse_;
  std::optional<PacketExtraction> extraction_;
  // The index of the last packet reported, which is also their number because indices count from
  // 1.
  std::uint32_t packets_ = 0;
  bool failed_ = false;
};

// The job's input: standard input, a file the walk listed (by its name in its folder where the
// folder is held open), or a file by its path.
std::unique_ptr<refhost::FileStream> OpenJobFile(const Job& job, std::string* error) {
  if (job.standardInput) {
    return refhost::FileStream::OpenStandardInput(error);
  }
#if !defined(_WIN32)
  // A negative descriptor means that the folder is not held open, and the file is then opened by
  // its path below.
  if (job.folder && job.folder->opened.get() >= 0) {
    std::unique_ptr<refhost::FileSource> source =
        refhost::FileSource::OpenListed(job.folder->opened.get(), job.leaf.c_str(), error);
    // A null source gives a null stream, so the caller has one test for every way of opening.
    return source ? std::make_unique<refhost::FileStream>(std::move(source)) : nullptr;
  }
#endif
  return refhost::FileStream::Open(job.path, error, job.listedRegular);
}

}  // namespace

FileResult ReportFile(const Job& job, refhost::Instance& instance, const Options& options, Output& output,
                      std::atomic<std::uint64_t>* bytesRead, TagUse* tagUse) {
  std::string error;
  const std::unique_ptr<refhost::FileStream> file = OpenJobFile(job, &error);
  if (!file) {
    // No sink exists yet, so the failure goes through a report made just for it.
    ReportFailure(options, output, job.name, error);
    return FileResult{FileStatus::kFailed, 0};
  }
  // Set before the driver runs, so that its reads are counted from the first.
  file->source().CountBytesInto(bytesRead);
  // Declared outside the try block because the handler still needs its packet count.
  ReportSink sink(job, options, output, tagUse);
  // Only the packets' places matter to -q, -l and -L: the property service is not asked.
  const bool parsed = options.properties && options.listing == Listing::kPackets;
  // The fields are filled by position, so their order here must follow DriveRequest.
  const refhost::DriveRequest request{
      job.name,          parsed ? refhost::Delivery::kProperties : refhost::Delivery::kRanges,
      job.fromDirectory, nullptr,
      kHeldPacketBytes,  options.dsc};
  refhost::DriveOutcome outcome{};
  try {
    outcome = refhost::DriveFile(instance, *file, request, sink);
  } catch (const RunEnded& ended) {
    output.Err(MessageLine(ended.what()));
    return FileResult{FileStatus::kFatal, sink.packets()};
  }
  switch (outcome) {
    case refhost::DriveOutcome::kSkipped:
      return FileResult{FileStatus::kSkipped, 0};
    case refhost::DriveOutcome::kScanned:
      // A complete scan can still be a failed file: if the second of three packets could not be
      // extracted, the result is kFailed with 3 packets.
      return FileResult{sink.failed() ? FileStatus::kFailed : FileStatus::kScanned, sink.packets()};
    case refhost::DriveOutcome::kCut:
    case refhost::DriveOutcome::kFailed:
      break;
  }
  // Reached by a cut scan and a failed one alike, with the packets reported up to then.
  return FileResult{FileStatus::kFailed, sink.packets()};
}

}  // namespace epsxmp::cli
