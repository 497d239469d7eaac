// What the command says about each file, apart from how it says it: the facts of a file and
// of each of its packets, as the host library's driver finds them (refhost/hostlib/file_driver.hpp)
// with what became of the packet's extracted copy, handed to one Report, which writes them as JSON records
// (json_records.hpp), as the text listing (text_listing.hpp), or as the names of files with
// or without XMP (name_listing.hpp, -l, -L, and nothing for -q).
#pragma once

#include "console.hpp"
#include "options.hpp"

#include "refhost/hostlib/dsc_comments.hpp"
#include "refhost/hostlib/file_driver.hpp"
#include "refhost/hostlib/instance.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace epsxmp::cli {

struct FileFacts {
  std::string_view name;  // exact: the text views show it escaped (shown_text.hpp)
  std::uint16_t typeId;   // 1504 or 1580
  // Set when the file goes on past what the module can read: the bytes scanned.
  std::optional<std::uint64_t> scannedBytes;
};

struct PacketFacts {
  std::uint32_t index;                        // from 1, in the order of the end lines
  std::optional<refhost::PacketRange> range;  // where it lies; known in range mode
  std::string sha256;                         // of its exact bytes, in hex
  std::optional<std::string> extracted;       // the file its bytes were written to
  bool extractFailed;                         // asked for and not done (the error is reported)
  bool beginLine = true;                      // false: no begin line, the range starts at offset 0
};

// The packet's bytes in file order, piece by piece; each call hands them out from the start.
using PieceVisitor = refhost::PieceVisitor;
using PacketBytes = std::function<void(const PieceVisitor&)>;

class Report {
 public:
  virtual ~Report() = default;
  // How much of a packet of length bytes the report needs, asked before it is read: its place
  // alone, its digest, or its bytes too.
  [[nodiscard]] virtual refhost::BytesWanted Wants(std::uint64_t length) const = 0;
  // A packet found in range mode.
  virtual void Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) = 0;
  // A packet as the property service parsed it.
  virtual void Properties(const FileFacts& file, const PacketFacts& packet,
                          const refhost::PacketProperties& parsed) = 0;
  // The file's DSC header comments (--dsc), after its packets and before FileScanned.
  virtual void Dsc(const FileFacts& /*file*/, const refhost::DscComments& /*comments*/) {}
  // After the scan of a file, with the number of packets reported.
  virtual void FileScanned(const FileFacts& file, std::uint32_t packets) = 0;
  // A file whose reading failed midway (reason): the packets reported before are kept, and
  // this says that they may not be all of them.
  virtual void ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) = 0;
  // An input refused or not opened; its message is on standard error already.
  virtual void FileFailed(std::string_view name, std::string_view reason) = 0;

 protected:
  Report() = default;
  Report(const Report&) = default;
  Report& operator=(const Report&) = default;
  Report(Report&&) = default;
  Report& operator=(Report&&) = default;
};

// The report the options ask for, writing to output.
std::unique_ptr<Report> MakeReport(const Options& options, Output& output);

// What the run writes before its first file: the heading row of --csv; else nothing.
std::string RunHeading(const Options& options);

// An input that failed: "epsxmp: NAME: REASON" on standard error (escaped), and its record (exact).
void ReportFailure(const Options& options, Output& output, std::string_view name, std::string_view reason);

}  // namespace epsxmp::cli
