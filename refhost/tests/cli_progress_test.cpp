// The progress line of the epsxmp command, as a pure function of the figures it shows.
#include "refhost/cli/progress_line.hpp"
#include "refhost/cli/shown_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace epsxmp::cli {
namespace {

// Each set of figures goes in as a whole and a complete line comes out, so no clock and no
// terminal are needed.
TEST(ProgressLine, SaysHowFarHowFastAndWhere) {
  // Units change at powers of 1024 and carry one decimal, while plain bytes have none. 3328599654
  // is a hair under 3.1 GiB and shows that sizes are rounded.
  const struct {
    std::uint64_t bytes;
    const char* shown;
  } sizes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {std::uint64_t{5} << 20, "5.0 MiB"},
               {std::uint64_t{3328599654}, "3.1 GiB"},
               {std::uint64_t{3} << 40, "3.0 TiB"}};
  for (const auto& size : sizes) {
    EXPECT_EQ(FormatBytes(size.bytes), size.shown);
  }
  // The same figures give 61.99...%, shown as 61%: percentages are cut, not rounded. The speed is
  // 3.1 GiB over 4 seconds, 793.6 MiB/s. No file is finished yet, so the one being read is number
  // 1.
  ProgressFigures figures{std::uint64_t{3328599654}, std::uint64_t{5} << 30, 0, 1, 4.0, "big.eps"};
  EXPECT_EQ(ProgressLine(figures, 80), "epsxmp: 3.1 GiB of 5.0 GiB (61%), 793.6 MiB/s, file 1 of 1: big.eps");
  figures.currentFile = "/a/very/long/directory/name/for/the/test/of/narrow/terminals/big.eps";
  // The line takes 79 of the 80 columns, as the last one stays free. The name gives way first and
  // loses its beginning, since its end tells files apart.
  EXPECT_EQ(ProgressLine(figures, 80),
            "epsxmp: 3.1 GiB of 5.0 GiB (61%), 793.6 MiB/s, file 1 of 1: ...erminals/big.eps");
  // Too narrow even for the figures: the line is cut at 29 columns, without a name.
  EXPECT_EQ(ProgressLine(figures, 30), "epsxmp: 3.1 GiB of 5.0 GiB (6");
  figures = {900, 0, 2, 2, 0, ""};  // all done; nothing to take a percentage of
  EXPECT_EQ(ProgressLine(figures, 80), "epsxmp: 0 B of 0 B, file 2 of 2");
  // The amount is held at the total, and the speed follows from the held amount: 5 GiB in 2
  // seconds, not 6.
  figures = {std::uint64_t{6} << 30, std::uint64_t{5} << 30, 3, 7, 2.0, "x.eps"};  // read more than the sizes
  EXPECT_EQ(ProgressLine(figures, 80), "epsxmp: 5.0 GiB of 5.0 GiB (100%), 2.5 GiB/s, file 4 of 7: x.eps");
  // A walk or a list still being read: the totals so far are no totals.
  figures.totalsKnown = false;
  EXPECT_EQ(ProgressLine(figures, 80), "epsxmp: 6.0 GiB, 3.0 GiB/s, file 4: x.eps");
}

// A name that would retitle and recolour the terminal, with wide and non-ASCII characters, shown
// at every width: escaped, within the width, and cut only between whole escapes and characters.
TEST(ProgressLine, ShowsTheNameEscapedAndCutsItBetweenWholeCharacters) {
  const std::vector<std::pair<std::string, std::string>> pieces{{"/", "/"},
                                                                {"\x1b", R"(\x1b)"},
                                                                {"]", "]"},
                                                                {"2", "2"},
                                                                {"\x07", R"(\x07)"},
                                                                {"\xe6\x9d\x8e", "\xe6\x9d\x8e"},
                                                                {"\xc2\x9b", R"(\u009b)"},
                                                                {"\n", R"(\n)"},
                                                                {"\x9b", R"(\x9b)"},
                                                                {"\xc3\xa9", "\xc3\xa9"},
                                                                {"\xf0\x9f\x93\x84", "\xf0\x9f\x93\x84"},
                                                                {".", "."},
                                                                {"e", "e"},
                                                                {"p", "p"},
                                                                {"s", "s"}};
  std::string name;
  std::string shown;
  for (const auto& [raw, escaped] : pieces) {
    name += raw;
    shown += escaped;
  }
  const std::string figures = "epsxmp: 1.0 KiB of 2.0 KiB (50%), file 1 of 1: ";
  const std::size_t full = ShownColumns(figures + shown);
  ASSERT_EQ(full, figures.size() + 32);
  EXPECT_EQ(ProgressLine({1024, 2048, 0, 1, 0, name}, full + 1), figures + shown);
  // Starts where one column is left for the name after the dots. At full, the free last column
  // already forces a cut.
  for (std::size_t columns = figures.size() + 5; columns <= full; ++columns) {
    SCOPED_TRACE("columns " + std::to_string(columns));
    const std::string line = ProgressLine({1024, 2048, 0, 1, 0, name}, columns);
    ASSERT_EQ(line.rfind(figures + "...", 0), 0U) << line;
    EXPECT_LE(ShownColumns(line), columns - 1);
    EXPECT_GT(ShownColumns(line) + 6, columns - 1) << "short by less than the widest piece, \\u009b";
    const std::string tail = line.substr(figures.size() + 3);
    std::string suffix;
    bool whole = tail.empty();
    // Builds every ending of the name that starts at a whole piece. A tail that matches none of
    // them was cut inside an escape or a character.
    for (std::size_t i = pieces.size(); i-- > 0;) {
      suffix.insert(0, pieces[i].second);
      whole = whole || suffix == tail;
    }
    EXPECT_TRUE(whole) << tail;
  }
}

}  // namespace
}  // namespace epsxmp::cli
