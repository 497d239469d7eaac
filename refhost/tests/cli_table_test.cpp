// The one-line-per-file table: hostile cells stay in their row and read back as they were, in
// the tab-separated form and in CSV; and the names suggested for a --tag that selected nothing.
#include "refhost/cli/closest_names.hpp"
#include "refhost/cli/table_format.hpp"
#include "refhost/cli/tag_use.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace epsxmp::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

// Three bytes are enough, because the escape has four hex digits and cannot go past U+FFFF. U+0085
// becomes 0xC0 | 2 and 0x80 | 5, that is C2 85.
void AppendUtf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// What a reader of the table makes of one escaped value.
std::string Unescape(std::string_view cell) {
  std::string out;
  for (std::size_t at = 0; at < cell.size(); ++at) {
    if (cell[at] != '\\') {
      out += cell[at];
      continue;
    }
    // The checked access throws when a cell ends in a lone backslash, so a broken escape fails the
    // test instead of reading past the end.
    const char kind = cell.at(++at);
    if (kind == 't' || kind == 'n' || kind == 'r' || kind == '\\') {
      out += kind == 't' ? '\t' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\\';
    } else {
      const std::size_t digits = kind == 'x' ? 2 : 4;
      const unsigned value = std::stoul(std::string(cell.substr(at + 1, digits)), nullptr, 16);
      // Stops on the last digit; the step of the loop then moves on to what follows the escape.
      at += digits;
      if (kind == 'x') {
        out += static_cast<char>(value);
      } else {
        AppendUtf8(out, value);
      }
    }
  }
  return out;
}

// Hostile values and how a cell shows them.
struct Hostile {
  const char* what;
  std::string value;
  std::string cell;
};
// Each value sits beside the exact cell it must give. The backslash is itself escaped, or the path
// C:\x\t.eps would read back with a tab in it. Bytes that are not valid UTF-8 are shown one by
// one, valid controls as characters, and printable text passes untouched. The s suffix keeps the
// NUL inside its string.
const std::vector<Hostile> kHostile = {
    {"plain text", "A page", "A page"},
    {"empty", "", ""},
    {"tab", "a\tb", "a\\tb"},
    {"line feed, CR LF, lone CR", "1\n2\r\n3\r4", R"(1\n2\r\n3\r4)"},
    {"backslash, and the text of an escape", R"(C:\x\t.eps)", R"(C:\\x\\t.eps)"},
    {"ESC, NUL, DEL", "\x1b]0;owned\x07\0\x7f"s, R"(\x1b]0;owned\x07\x00\x7f)"},
    {"C1 control NEL (U+0085)", "a\xC2\x85z", "a\\u0085z"},
    {"raw 0x85 byte, overlong slash, surrogate", "\x85/\xC0\xAF/\xED\xA0\x80",
     R"(\x85/\xc0\xaf/\xed\xa0\x80)"},
    {"UTF-8 cut by a backslash", "\xE2\x82\\", R"(\xe2\x82\\)"},
    {"UTF-8 cut at the end", "\xE6\x97", "\\xe6\\x97"},
    {"letters, wide characters, combining marks", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81",
     "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81"},
    {"quotes and commas pass", "say \"hi\", then", "say \"hi\", then"},
};

// Checks the values alone first, then side by side in one row, where an unescaped tab or line
// break would shift or split the cells.
TEST(TableFormat, HostileValuesStayInTheirCellAndReadBack) {
  for (const Hostile& h : kHostile) {
    EXPECT_EQ(TableText(h.value), h.cell) << h.what;
    EXPECT_EQ(Unescape(TableText(h.value)), h.value) << h.what;
  }
  // A row of them all, after a file name with a tab and a line break, and an absent cell.
  std::vector<CellValues> cells = {{"dir/a\tb\nc.eps"}, {}};
  for (const Hostile& h : kHostile) {
    cells.push_back({h.value});
  }
  const std::string row = TableRow(cells);
  ASSERT_EQ(row.back(), '\n');
  // The view leaves out the final line feed, which is the only one the row may hold.
  const std::string_view line(row.data(), row.size() - 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), static_cast<std::ptrdiff_t>(cells.size() - 1));
  // The cast matters where char is signed: the bytes of "é" would be negative there and pass for
  // controls.
  EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
    return static_cast<std::uint8_t>(c) < 0x20 && c != '\t';
  })) << "no line break or other control in the line";
  std::vector<std::string> read;
  // Splits at the tabs as a reader would. On the last cell find returns npos, substr then takes
  // the rest, and the loop ends before the wrapped start position is used.
  for (std::size_t from = 0, tab = 0; tab != std::string_view::npos; from = tab + 1) {
    tab = line.find('\t', from);
    read.emplace_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
  }
  ASSERT_EQ(read.size(), cells.size());
  EXPECT_EQ(read[0], "dir/a\\tb\\nc.eps");
  EXPECT_EQ(read[1], "-") << "absent";
  // The first two cells are the file name and the absent one, so cell k holds the hostile value k
  // - 2.
  for (std::size_t k = 2; k < cells.size(); ++k) {
    EXPECT_EQ(Unescape(read[k]), cells[k][0]) << kHostile[k - 2].what;
  }
}

// Absent and empty must stay distinguishable in the table: no value gives "-", one empty value
// gives an empty cell. The values are escaped one by one and joined with a comma and a space.
TEST(TableFormat, SeveralValuesJoinAsExiftoolJoinsThem) {
  EXPECT_EQ(TableCell(CellValues{}), "-");
  EXPECT_EQ(TableCell(CellValues{""}), "") << "an empty value is not an absent one";
  EXPECT_EQ(TableCell(CellValues{"eps", "xmp", "a\tb"}), "eps, xmp, a\\tb");
  EXPECT_EQ(TableRow(std::vector<CellValues>{{"f.eps"}, {}, {"x", "y"}}), "f.eps\t-\tx, y\n");
  EXPECT_EQ(CsvCell(CellValues{}), "");
  EXPECT_EQ(CsvCell(CellValues{"eps", "xmp"}), "\"eps, xmp\"") << "the list separator holds a comma";
}

// A field is quoted when it holds a comma, a quote, a CR or an LF, and quotes inside are doubled.
// Outer spaces, tabs and control bytes call for no quotes, and nothing is escaped with a
// backslash.
TEST(TableFormat, CsvQuotesWhatMustBeQuotedAndKeepsBytes) {
  struct Case {
    std::string text;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},         {"", ""},
      {"a,b", "\"a,b\""},         {R"(say "hi")", R"("say ""hi""")"},
      {"\"", R"("""")"},          {"1\n2", "\"1\n2\""},
      {"1\r\n2", "\"1\r\n2\""},   {"lone\rCR", "\"lone\rCR\""},
      {" spaced\t", " spaced\t"}, {"\x1b[2J\xFF\\", "\x1b[2J\xFF\\"},  // exact bytes: CSV goes to programs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CsvField(c.text), c.field) << c.text;
  }
  // Rows end in CR LF, and an absent cell is simply nothing between two commas, without the "-" of
  // the table.
  EXPECT_EQ(CsvRow(std::vector<CellValues>{{"dir/\"q\",\n.eps"}, {}, {"x"}}),
            "\"dir/\"\"q\"\",\n.eps\",,x\r\n");
}

// An index, a qualifier and the deeper steps all fall away, which lets the many paths of one
// property count as a single suggestion.
TEST(ClosestNames, PrefixedNameIsThePathsFirstStep) {
  EXPECT_EQ(PrefixedName("dc:title[1]/?xml:lang"), "dc:title");
  EXPECT_EQ(PrefixedName("xmpMM:DerivedFrom/stRef:documentID"), "xmpMM:DerivedFrom");
  EXPECT_EQ(PrefixedName("xmp:CreatorTool"), "xmp:CreatorTool");
}

TEST(ClosestNames, Suggestions) {
  // Repeats are deliberate: dc:title occurs in three paths and may be suggested once.
  const std::vector<std::string> paths = {"dc:title[1]",     "dc:title[1]/?xml:lang",
                                          "dc:title[2]",     "dc:creator[1]",
                                          "dc:subject[1]",   "dc:subject[2]",
                                          "dc:type",         "xmp:CreatorTool",
                                          "xmp:CreateDate",  "photoshop:Headline",
                                          "pdf:Producer",    "xmpMM:DerivedFrom/stRef:documentID",
                                          "dsc:Creator",     "dsc:Title",
                                          "xmpRights:Marked"};
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  // Case is ignored, and a pattern without a prefix is compared with the part after the colon. A
  // wrong prefix does not hide a right name: "xmp:title" finds both titles. "documentID" finds
  // nothing because it is no first step. Equally good names come in alphabetical order, so
  // CreateDate precedes CreatorTool although the paths list them the other way round.
  const std::vector<Case> cases = {
      {"title", {"dc:title", "dsc:Title"}},
      {"Title", {"dc:title", "dsc:Title"}},
      {"DC:Title", {"dc:title"}},
      {"title[1]", {"dc:title", "dsc:Title"}},
      {"creator", {"dc:creator", "dsc:Creator"}},
      {"dc:titel", {"dc:title"}},
      {"xmp:title", {"dc:title", "dsc:Title"}},
      {"creater", {"dc:creator", "dsc:Creator"}},
      {"CreatorTol", {"xmp:CreatorTool"}},
      {"subjects", {"dc:subject"}},
      {"documentID", {}},
      {"xyz", {}},
      {"tapa", {}},  // two edits from "type": too far for four letters
      {"", {}},
      {"*TITLE", {"dc:title", "dsc:Title"}},
      {"XMP:Creat*", {"xmp:CreateDate", "xmp:CreatorTool"}},
      {"*:nothing*", {}},
      {"x*y", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClosestPrefixedNames(c.pattern, paths), c.expected) << c.pattern;
  }
  // At most three, the nearest ones: "Date" is one edit from each of four names.
  const std::vector<std::string> dates = {"a:Data", "b:Dame", "c:Gate", "d:Dates", "e:Days"};
  EXPECT_THAT(ClosestPrefixedNames("Date", dates), ElementsAre("a:Data", "b:Dame", "c:Gate"));
  EXPECT_THAT(ClosestPrefixedNames("title", std::vector<std::string>{}), IsEmpty());
  // A long name is not compared letter by letter with a long pattern.
  const std::string longName = "x:" + std::string(100000, 'a');
  EXPECT_THAT(ClosestPrefixedNames(std::string(100000, 'a') + "b", std::vector<std::string>{longName}),
              IsEmpty());
}

// A pattern is warned of only when no file of the run had what it selects; the suggestions
// come from every file's names.
TEST(TagUse, WarnsOfEachPatternThatSelectedNothingInTheWholeRun) {
  // Saw is called once for each file and adds to what is known; Warnings reports on everything
  // seen up to then and can be asked again later.
  TagUse use({"title", "dc:title", "xmp:Creat*", "dsc:Creator", "creater"});
  const std::vector<std::string_view> first = {"dc:title[1]", "dc:title[1]/?xml:lang", "dc:creator[1]"};
  const std::vector<std::string_view> second = {"xmp:CreatorTool"};
  // "dc:title" selects something and is not warned of. Plain "title" selects nothing, since a
  // pattern has to match the prefix too, but it is close enough for a suggestion. No xmp name has
  // been seen yet, so 'xmp:Creat*' gets none.
  use.Saw(first);
  EXPECT_EQ(use.Warnings(),
            "epsxmp: warning: --tag 'title' selected no property; did you mean dc:title?\n"
            "epsxmp: warning: --tag 'xmp:Creat*' selected no property\n"
            "epsxmp: warning: --tag 'dsc:Creator' selected no property; did you mean dc:creator?\n"
            "epsxmp: warning: --tag 'creater' selected no property; did you mean dc:creator?\n");
  // xmp:CreatorTool satisfies 'xmp:Creat*', whose warning disappears below. The other patterns
  // stay unmatched.
  use.Saw(second);
  const std::vector<std::string_view> dsc = {"dsc:Title"};
  // A name from a later file joins the suggestions for 'title', and two suggestions are linked
  // with "or".
  use.Saw(dsc);
  EXPECT_EQ(use.Warnings(),
            "epsxmp: warning: --tag 'title' selected no property; did you mean dc:title or dsc:Title?\n"
            "epsxmp: warning: --tag 'dsc:Creator' selected no property; did you mean dc:creator?\n"
            "epsxmp: warning: --tag 'creater' selected no property; did you mean dc:creator?\n");
  // Without any file seen, each pattern is still warned of, with nothing to suggest.
  EXPECT_EQ(TagUse({"dc:title"}).Warnings(), "epsxmp: warning: --tag 'dc:title' selected no property\n");
  // A pattern shown to a person is escaped.
  EXPECT_EQ(TagUse({"a\x1b[2J"}).Warnings(), "epsxmp: warning: --tag 'a\\x1b[2J' selected no property\n");
}

}  // namespace
}  // namespace epsxmp::cli
