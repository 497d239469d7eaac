/*
 * Turns one job into a status and its written results. ScanFile opens the file, identifies its
 * type and passes a Reporter to the module instance, which receives packets either as ranges to
 * read from the file or as parsed properties. Both callbacks number the packet, hash it, copy it
 * to a file when extraction is asked for, and then write text or JSON, because that output depends
 * on how the copy went. Finish comes after a successful scan, when it is certain that no more
 * packets follow.
 */
#include "file_report.hpp"

#include "extract_file.hpp"
#include "json.hpp"
#include "sha256.hpp"

#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/file_type.hpp"

#include <functional>
#include <span>
#include <vector>

namespace epsxmp::cli {

namespace {

// Bounds the memory used to read a range: a packet of 150000 bytes is read as 65536, 65536 and
// 18928.
constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

// One Reporter serves one file, as its packet count and failure flag carry over from packet to
// packet. It keeps references to the job, source, options and output, so these must outlive it.
class Reporter final : public refhost::PacketHandler {
 public:
  Reporter(const Job& job, refhost::FileSource& source, std::uint16_t typeId, const Options& options,
           Output& output)
      : job_(job),
        source_(source),
        typeId_(typeId),
        options_(options),
        output_(output),
        piece_(kPieceBytes) {}

  void OnRange(const refhost::PacketRange& range) override {
    const std::uint32_t index = ++packets_;
    // The offset is tested first, so the subtraction cannot wrap. With size 1000, offset 900 and
    // length 200, the length exceeds the 100 bytes left and the packet is refused before it is
    // read.
    if (range.offset > source_.size() || range.length > source_.size() - range.offset) {
      throw refhost::HostError("the filter module delivered packet " + std::to_string(index) + " at offset " +
                               std::to_string(range.offset) + ", length " + std::to_string(range.length) +
                               ", beyond the end of the file (" + std::to_string(source_.size()) + " bytes)");
    }
    // First pass: digest and extracted copy; second pass: the text.
    Sha256 digest;
    Extraction extraction;
    StartExtraction(index, extraction);
    ForEachPiece(range, [&](std::span<const std::uint8_t> piece) {
      digest.Update(piece);
      extraction.Write(piece);
    });
    FinishExtraction(index, extraction);
    const std::string sha = digest.HexDigest();
    if (options_.json) {
      std::string line = ObjectStart(index);
      line += ",\"offset\":" + std::to_string(range.offset) + ",\"length\":" + std::to_string(range.length) +
              R"(,"sha256":")" + sha + "\"";
      AddExtracted(line, extraction);
      line += R"(,"packet":")";
      // The writer appends to line, which is sent and emptied after each piece, so a long packet
      // is not gathered in memory. The first send also carries the fields above. A packet of
      // length 0 gives no pieces, and the send after the loop then carries everything.
      JsonStringWriter text(line);
      ForEachPiece(range, [&](std::span<const std::uint8_t> piece) {
        text.Feed(piece);
        output_.Out(line);
        line.clear();
      });
      text.Finish();
      line += "\"}\n";
      output_.Out(line);
      return;
    }
    std::string header = job_.name + ": packet " + std::to_string(index) + ": offset " +
                         std::to_string(range.offset) + ", length " + std::to_string(range.length);
    // The text of an extracted packet is not repeated here; if the copy failed, it is still
    // written below.
    if (extraction.written) {
      output_.Out(header + ", extracted to " + extraction.name + "\n");
      return;
    }
    output_.Out(header + "\n");
    ForEachPiece(range, [&](std::span<const std::uint8_t> piece) {
      output_.Out(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    });
    output_.Out("\n");
  }

  // The packet's bytes are already in memory, so hash and copy take one step and the output is a
  // single call. A packet that did not parse is still numbered, extracted and reported, with its
  // message.
  void OnProperties(const refhost::PacketProperties& packet) override {
    const std::uint32_t index = ++packets_;
    Sha256 digest;
    digest.Update(packet.bytes);
    Extraction extraction;
    StartExtraction(index, extraction);
    extraction.Write(packet.bytes);
    FinishExtraction(index, extraction);
    const bool parsed = packet.status == THISTLE_PARSED;
    if (options_.json) {
      std::string line = ObjectStart(index);
      line += R"(,"sha256":")" + digest.HexDigest() + "\"";
      AddExtracted(line, extraction);
      if (!parsed) {
        line += ",\"error\":";
        AppendJsonString(line, packet.message);
      }
      line += ",\"properties\":[";
      for (std::size_t i = 0; i < packet.properties.size(); ++i) {
        const ThistleProperty& property = packet.properties[i];
        line += i == 0 ? "{\"schema\":" : ",{\"schema\":";
        AppendJsonString(line, property.schema);
        line += ",\"path\":";
        AppendJsonString(line, property.path);
        line += ",\"value\":";
        AppendJsonString(line, property.value);
        line += '}';
      }
      line += "]}\n";
      output_.Out(line);
      return;
    }
    std::string text = job_.name + ": packet " + std::to_string(index) + ": ";
    if (parsed) {
      text += std::to_string(packet.properties.size()) +
              (packet.properties.size() == 1 ? " property" : " properties");
    } else {
      text += "no properties (" + std::string(packet.message) + ")";
    }
    if (extraction.written) {
      text += ", extracted to " + extraction.name;
    }
    text += '\n';
    for (const ThistleProperty& property : packet.properties) {
      text += std::string("  ") + property.path + " = " + property.value + "\n";
    }
    output_.Out(text);
  }

  // After the scan: the line for a file without packets.
  void Finish() {
    if (packets_ != 0) {
      return;
    }
    if (options_.json) {
      std::string line = "{\"file\":";
      AppendJsonString(line, job_.name);
      line += ",\"type\":" + std::to_string(typeId_) + ",\"packets\":0}\n";
      output_.Out(line);
    } else {
      output_.Out(job_.name + ": no XMP packets\n");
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
    // After a failed write, open is cleared, so later pieces are ignored while the hashing goes
    // on; error is kept for FinishExtraction to report.
    void Write(std::span<const std::uint8_t> piece) {
      if (open && !file.Write(piece, &error)) {
        file.Discard();
        open = false;
      }
    }
  };

  // Without an extraction directory nothing is opened and Write does nothing. Otherwise the file's
  // extension stays: packet 2 of art/logo.eps with directory out goes to out/logo.eps.2.xmp. The
  // name is stored before Create, as the failure message needs it too.
  void StartExtraction(std::uint32_t index, Extraction& extraction) {
    if (!options_.extractDir) {
      return;
    }
    const std::filesystem::path base = job_.path.filename();
    std::filesystem::path target =
        std::filesystem::path(reinterpret_cast<const char8_t*>(options_.extractDir->c_str()));
    target /= base;
    target += "." + std::to_string(index) + ".xmp";
    extraction.name = DisplayPath(target);
    extraction.open = extraction.file.Create(target, &extraction.error);
  }

  // Only a successful Close sets written, so a failure at creation, writing or closing ends in the
  // same message. It marks the file as failed without stopping the scan, so later packets are
  // still handled.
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

  static void AddExtracted(std::string& line, const Extraction& extraction) {
    if (extraction.written) {
      line += ",\"extracted\":";
      AppendJsonString(line, extraction.name);
    }
  }

  [[nodiscard]] std::string ObjectStart(std::uint32_t index) const {
    std::string line = "{\"file\":";
    AppendJsonString(line, job_.name);
    line += ",\"type\":" + std::to_string(typeId_) + ",\"index\":" + std::to_string(index);
    return line;
  }

  // Reads the packet's bytes from the file in pieces; a read error or a file that has shrunk
  // since the scan fails the file.
  void ForEachPiece(const refhost::PacketRange& range,
                    const std::function<void(std::span<const std::uint8_t>)>& use) {
    std::uint64_t done = 0;
    while (done < range.length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), range.length - done));
      const std::optional<std::size_t> got =
          source_.ReadAt(range.offset + done, std::span(piece_.data(), want));
      // Zero bytes before the range is complete must also end the loop, which would otherwise make
      // no progress.
      if (!got || *got == 0) {
        throw refhost::HostError("read error in the packet at offset " + std::to_string(range.offset));
      }
      // The next read reuses the buffer, so the callback must not keep the span. After a short
      // read only the bytes received are passed on and counted.
      use(std::span<const std::uint8_t>(piece_.data(), *got));
      done += *got;
    }
  }

  const Job& job_;
  refhost::FileSource& source_;
  std::uint16_t typeId_;
  const Options& options_;
  Output& output_;
  std::vector<std::uint8_t> piece_;
  // Raised by both callbacks before use, so the first packet has index 1.
  std::uint32_t packets_ = 0;
  bool failed_ = false;
};

}  // namespace

std::string DisplayPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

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
    // Only a file found under a directory and lacking the signature is passed over silently. A
    // named operand, or a file with the signature but no accepted type, gets a message and fails.
    if (job.fromDirectory && !type.hasSignature) {
      return FileStatus::kSkipped;
    }
    output.Err("epsxmp: " + job.name + ": " + type.refusal + "\n");
    return FileStatus::kFailed;
  }
  if (!type.warning.empty()) {
    output.Err("epsxmp: " + job.name + ": warning: " + type.warning + "\n");
  }
  Reporter reporter(job, file->source(), type.typeId, options, output);
  try {
    const refhost::ScanOutcome outcome = instance.Scan(
        *file->stream(), type.typeId,
        options.properties ? refhost::Delivery::kProperties : refhost::Delivery::kRanges, reporter);
    // Packets already reported stay in the output. Returning here skips Finish, which might
    // otherwise report no packets for a file whose scan failed.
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
