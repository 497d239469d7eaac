// -T and --csv: one line per file (per packet with --packets), the file's name and then a cell
// per --tag in the order asked (table_format.hpp); with --json the same columns as a record per
// file. A file's values are gathered over its packets and its DSC comments, and its line is
// written once the file is done.
#pragma once

#include "options.hpp"
#include "report.hpp"
#include "table_format.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

class TableListing final : public Report {
 public:
  TableListing(Output& output, const Options& options);
  // Only the properties matter, which the property service hands over whatever is asked here.
  [[nodiscard]] refhost::BytesWanted Wants(std::uint64_t /*length*/) const override {
    return refhost::BytesWanted::kNone;
  }
  // Tags ask for property mode: no packet comes in range mode.
  void Packet(const FileFacts& /*file*/, const PacketFacts& /*packet*/,
              const PacketBytes& /*bytes*/) override {}
  void Properties(const FileFacts& file, const PacketFacts& packet,
                  const refhost::PacketProperties& parsed) override;
  void Dsc(const FileFacts& file, const refhost::DscComments& comments) override;
  void FileScanned(const FileFacts& file, std::uint32_t packets) override;
  // The lines of what was found before the failure; the message on standard error says the rest.
  void ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) override;
  void FileFailed(std::string_view name, std::string_view reason) override;

 private:
  struct PacketRow {
    std::uint32_t index;
    std::vector<CellValues> cells;  // per tag
  };

  void WriteRows(const FileFacts& file);
  void WriteRow(const FileFacts& file, std::optional<std::uint32_t> index,
                const std::vector<CellValues>& cells);

  Output& output_;
  const Options& options_;
  std::vector<PacketRow> packets_;
  std::vector<CellValues> dsc_;  // per tag: the DSC comments it selects
};

}  // namespace epsxmp::cli
