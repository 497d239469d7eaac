// One line per file: the cells of the tab-separated table (--table) and of its CSV form (--csv).
//
// A cell holds the values of one column: none when the file has no such value, one, or several
// (the items of an array, each language of a title), joined with ", " as exiftool joins a list.
//
// Tab-separated: a line is always one row, whatever the values hold. Every cell is escaped:
// - a backslash shows as \\ (so that an escape and the text "\t" differ);
// - tab, line feed and carriage return show as \t, \n and \r; other C0 controls and DEL as \xNN;
// - C1 controls (U+0080-U+009F) as \uNNNN; bytes that are not valid UTF-8 as \xNN
//   (as ShownText shows them);
// - a cell without values is "-"; an empty value is an empty cell.
// A value "-", and values that themselves hold ", ", read as exiftool's do: as absent, and as
// several values.
//
// CSV (RFC 4180): cells are the values' exact bytes; a cell that holds a comma, a double quote,
// a carriage return or a line feed is quoted, its double quotes doubled. A cell without values
// is empty, as exiftool's -csv leaves it. Rows end with CR LF.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

inline constexpr std::string_view kTableAbsent = "-";
inline constexpr std::string_view kTableListSeparator = ", ";

// The values of one cell; none when absent.
using CellValues = std::vector<std::string>;

// One value escaped for a tab-separated cell.
std::string TableText(std::string_view value);
// A tab-separated cell: "-" without values, else the escaped values joined with ", ".
std::string TableCell(std::span<const std::string> values);
// A tab-separated row: the cells joined with tabs, then a line feed.
std::string TableRow(std::span<const CellValues> cells);

// One field as RFC 4180 writes it: quoted when it must be, else as it is.
std::string CsvField(std::string_view text);
// A CSV cell: empty without values, else the values joined with ", ", as one field.
std::string CsvCell(std::span<const std::string> values);
// A CSV row: the cells joined with commas, then CR LF.
std::string CsvRow(std::span<const CellValues> cells);

}  // namespace epsxmp::cli
