/*
 * Turns the command's options into the one kind of report they call for, and into the heading row
 * that comes before a CSV table. A failed input takes the same path, so its record has the form of
 * the chosen output.
 */
#include "report.hpp"

#include "json_records.hpp"
#include "name_listing.hpp"
#include "shown_text.hpp"
#include "table_format.hpp"
#include "table_listing.hpp"
#include "text_listing.hpp"

#include <string>
#include <vector>

namespace epsxmp::cli {

// The tests run in order of precedence: with a names listing and options.json both set,
// NameListing wins.
std::unique_ptr<Report> MakeReport(const Options& options, Output& output) {
  if (options.listing != Listing::kPackets) {
    return std::make_unique<NameListing>(options.listing, options.nulSeparated, output);
  }
  if (options.table) {
    return std::make_unique<TableListing>(output, options);
  }
  if (options.json) {
    return std::make_unique<JsonRecords>(output, TagFilter(options.tags));
  }
  if (options.raw) {
    return std::make_unique<RawBytes>(output);
  }
  return std::make_unique<TextListing>(output, TagFilter(options.tags), options.extractDir.has_value());
}

std::string RunHeading(const Options& options) {
  if (!options.csv) {
    return {};
  }
  // With packetRows and the pattern dc:title, the cells are file, packet, dc:title.
  std::vector<CellValues> heading{{"file"}};
  if (options.packetRows) {
    heading.push_back({"packet"});
  }
  for (const std::string& pattern : options.tags) {
    heading.push_back({pattern});
  }
  return CsvRow(heading);
}

void ReportFailure(const Options& options, Output& output, std::string_view name, std::string_view reason) {
  output.Err(FileMessageLine(name, reason));
  MakeReport(options, output)->FileFailed(name, reason);
}

}  // namespace epsxmp::cli
