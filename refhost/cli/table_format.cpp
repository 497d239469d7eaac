/*
 * Builds rows in two forms from the same cells: tab-separated, where each value is escaped before
 * joining, and CSV, where the raw values are joined first and the whole is then quoted if needed.
 * Each row function calls its cell function, which calls the one for a single text.
 */
#include "table_format.hpp"

#include "shown_text.hpp"

#include <cstdint>

namespace epsxmp::cli {

std::string TableText(std::string_view value) {
  std::string cell;
  cell.reserve(value.size());
  ShownTextWriter writer;
  for (const char c : value) {
    if (c == '\\') {
      // Without this, held bytes would come out after the backslashes instead of before them.
      writer.Finish(cell);  // a character under way ends at the backslash, as at any ASCII byte
      cell += "\\\\";
    } else {
      writer.Put(static_cast<std::uint8_t>(c), cell);
    }
  }
  writer.Finish(cell);
  return cell;
}

std::string TableCell(std::span<const std::string> values) {
  if (values.empty()) {
    return std::string(kTableAbsent);
  }
  std::string cell;
  for (const std::string& value : values) {
    // Compares addresses, not contents, so a later value equal to the first still gets its
    // separator.
    if (&value != &values.front()) {
      cell += kTableListSeparator;
    }
    cell += TableText(value);
  }
  return cell;
}

std::string TableRow(std::span<const CellValues> cells) {
  std::string row;
  for (const CellValues& cell : cells) {
    if (&cell != &cells.front()) {
      row += '\t';
    }
    row += TableCell(cell);
  }
  row += '\n';
  return row;
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  std::string field = "\"";
  for (const char c : text) {
    if (c == '"') {
      field += '"';
    }
    field += c;
  }
  field += '"';
  return field;
}

// The separator holds a comma itself, so two or more values always make a quoted field: a and b
// give "a, b".
std::string CsvCell(std::span<const std::string> values) {
  std::string joined;
  for (const std::string& value : values) {
    if (&value != &values.front()) {
      joined += kTableListSeparator;
    }
    joined += value;
  }
  return CsvField(joined);
}

std::string CsvRow(std::span<const CellValues> cells) {
  std::string row;
  for (const CellValues& cell : cells) {
    if (&cell != &cells.front()) {
      row += ',';
    }
    row += CsvCell(cell);
  }
  row += "\r\n";
  return row;
}

}  // namespace epsxmp::cli
