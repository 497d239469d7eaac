/*
 * Gathers the values each tag selects from a file's packets and DSC comments, and writes them as
 * table, CSV or JSON rows when the file ends. Properties and Dsc fill packets_ and dsc_;
 * FileScanned or ReadFailed then calls WriteRows, which hands each finished row to WriteRow.
 * Nothing here empties the two stores, so one object serves one file. Every cell list is indexed
 * like options_.tags, which must keep its size and order while the object lives.
 */
#include "table_listing.hpp"

#include "property_listing.hpp"
#include "shown_text.hpp"

#include "refhost/hostlib/records.hpp"

#include <thistle.h>

#include <span>

namespace epsxmp::cli {

TableListing::TableListing(Output& output, const Options& options)
    : output_(output), options_(options), dsc_(options.tags.size()) {}

void TableListing::Properties(const FileFacts& file, const PacketFacts& packet,
                              const refhost::PacketProperties& parsed) {
  if (parsed.status != THISTLE_PARSED) {
    // Its cells are empty; that they are not merely absent is said here.
    output_.Err(FileMessageLine(file.name, "warning: packet " + std::to_string(packet.index) +
                                               ": no properties (" + std::string(parsed.message) + ")"));
  }
  // The row is kept even when parsing failed, so under packetRows the packet still gets its line.
  PacketRow row{packet.index, {}};
  row.cells.reserve(options_.tags.size());
  for (const std::string& pattern : options_.tags) {
    row.cells.push_back(TagValues(pattern, parsed.properties));
  }
  packets_.push_back(std::move(row));
}

void TableListing::Dsc(const FileFacts& /*file*/, const refhost::DscComments& comments) {
  for (std::size_t k = 0; k < options_.tags.size(); ++k) {
    for (const refhost::DscComment& comment : comments.comments) {
      // A comment goes to every tag that selects it, and repeated comments keep their order.
      if (TagSelects(options_.tags[k], DscName(comment.key))) {
        dsc_[k].push_back(comment.value);
      }
    }
  }
}

void TableListing::FileScanned(const FileFacts& file, std::uint32_t /*packets*/) {
  // The rows go out before the file's closing record.
  WriteRows(file);
  if (options_.json && file.scannedBytes) {
    // A scan cut at 4 GiB says so in its record, as without -T.
    output_.Out(refhost::FileScannedRecord({file.name, file.typeId},
                                           static_cast<std::uint32_t>(packets_.size()), file.scannedBytes));
  }
}

void TableListing::ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) {
  WriteRows(file);
  if (options_.json) {
    output_.Out(refhost::FailedFileRecord({file.name, file.typeId}, reason, packetsKept));
  }
}

// No rows are written here; without JSON the listing stays silent about the file.
void TableListing::FileFailed(std::string_view name, std::string_view reason) {
  if (options_.json) {
    output_.Out(refhost::InputErrorRecord(name, reason));
  }
}

void TableListing::WriteRows(const FileFacts& file) {
  if (options_.packetRows) {
    // Appends the DSC values to the stored rows themselves, so a second call would add them twice.
    for (PacketRow& row : packets_) {
      for (std::size_t k = 0; k < row.cells.size(); ++k) {
        row.cells[k].insert(row.cells[k].end(), dsc_[k].begin(), dsc_[k].end());
      }
      WriteRow(file, row.index, row.cells);
    }
    // A file without packets still gets one line, with no packet number, carrying its DSC values.
    if (packets_.empty()) {
      WriteRow(file, std::nullopt, dsc_);
    }
    return;
  }
  // One line for the file: each tag's values over its packets in order, then its DSC comments.
  std::vector<CellValues> cells(options_.tags.size());
  // With A in the first packet, B in the second and C in a DSC comment, the cell holds A, B, C.
  for (std::size_t k = 0; k < cells.size(); ++k) {
    for (const PacketRow& row : packets_) {
      cells[k].insert(cells[k].end(), row.cells[k].begin(), row.cells[k].end());
    }
    cells[k].insert(cells[k].end(), dsc_[k].begin(), dsc_[k].end());
  }
  WriteRow(file, std::nullopt, cells);
}

void TableListing::WriteRow(const FileFacts& file, std::optional<std::uint32_t> index,
                            const std::vector<CellValues>& cells) {
  if (options_.json) {
    std::vector<refhost::RecordedColumn> columns;
    columns.reserve(cells.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
      columns.push_back({options_.tags[k], cells[k]});
    }
    output_.Out(refhost::TableRowRecord({file.name, file.typeId}, index, columns));
    return;
  }
  std::vector<CellValues> row;
  row.reserve(cells.size() + 2);
  row.push_back({std::string(file.name)});
  if (options_.packetRows) {
    // A missing number still takes up a cell, so the tag columns stay aligned: it shows as "-" in
    // the table and empty in CSV.
    row.push_back(index ? CellValues{std::to_string(*index)} : CellValues{});
  }
  row.insert(row.end(), cells.begin(), cells.end());
  if (options_.csv) {
    output_.Out(CsvRow(row));
    return;
  }
#if defined(_WIN32)
  // A Windows name holds no control character, and its backslashes separate folders: it is
  // shown as it stands, which no other cell's escapes can be mistaken for.
  output_.Out(ShownText(file.name) + "\t" + TableRow(std::span(row).subspan(1)));
#else
  // The name is escaped like any other cell, its backslashes doubled.
  output_.Out(TableRow(row));
#endif
}

}  // namespace epsxmp::cli
