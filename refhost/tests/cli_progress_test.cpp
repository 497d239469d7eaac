// The progress line of the epsxmp command, as a pure function of the figures it shows.
#include "refhost/cli/console.hpp"

#include <gtest/gtest.h>

namespace epsxmp::cli {
namespace {

TEST(ProgressLine, SaysHowFarHowFastAndWhere) {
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
  ProgressFigures figures{std::uint64_t{3328599654}, std::uint64_t{5} << 30, 0, 1, 4.0, "big.eps"};
  EXPECT_EQ(ProgressLine(figures, 80), "epsxmp: 3.1 GiB of 5.0 GiB (61%), 793.6 MiB/s, file 1 of 1: big.eps");
  figures.currentFile = "/a/very/long/directory/name/for/the/test/of/narrow/terminals/big.eps";
  EXPECT_EQ(ProgressLine(figures, 80),
            "epsxmp: 3.1 GiB of 5.0 GiB (61%), 793.6 MiB/s, file 1 of 1: ...erminals/big.eps");
  EXPECT_EQ(ProgressLine(figures, 30), "epsxmp: 3.1 GiB of 5.0 GiB (6");
  figures = {900, 0, 2, 2, 0, ""};  // all done; nothing to take a percentage of
  EXPECT_EQ(ProgressLine(figures, 80), "epsxmp: 0 B of 0 B, file 2 of 2");
  figures = {std::uint64_t{6} << 30, std::uint64_t{5} << 30, 3, 7, 2.0, "x.eps"};  // read more than the sizes
  EXPECT_EQ(ProgressLine(figures, 80), "epsxmp: 5.0 GiB of 5.0 GiB (100%), 2.5 GiB/s, file 4 of 7: x.eps");
}

}  // namespace
}  // namespace epsxmp::cli
