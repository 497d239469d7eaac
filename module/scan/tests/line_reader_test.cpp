// The line reader over a scripted stream. Every case runs with reads of 1, 2, 3 and 7 bytes
// as well as whole buffers, so that block boundaries fall at every place in its lines.
#include "module/scan/line_reader.hpp"
#include "module/scan/tests/test_heap.hpp"
#include "tests/support/recording_host.hpp"
#include "tests/support/scripted_stream.hpp"

#include "refhost/bramble/bramble.h"

#include <epsxmp/epsxmp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using epsxmp::scan::ByteReader;
using epsxmp::testing::RecordingHost;
using epsxmp::testing::ScriptedStream;
using epsxmp::testing::Trace;
using namespace std::string_literals;

struct Line {
  std::string text;  // raw bytes, NULs included
  std::uint32_t start;
  std::uint32_t crLf;
};

struct Case {
  const char* name;
  std::string input;
  std::vector<Line> lines;
  std::uint32_t endPos;    // reader position after the last line
  std::size_t endReports;  // routine 5 calls in all
  std::size_t seeks;       // only the set-back over a CR at the very end needs one
};

const std::string x253(253, 'x');
const std::string x254(254, 'x');
const std::string x255(255, 'x');

const std::vector<Case> kCases{
    {"LF", "ab\ncd\n", {{"ab", 0, 0}, {"cd", 3, 0}}, 6, 0, 0},
    {"CR LF", "ab\r\ncd", {{"ab", 0, 1}, {"cd", 4, 0}}, 6, 1, 0},
    {"lone CR, then a CR at the end", "ab\rcd\r", {{"ab", 0, 0}, {"cd", 3, 0}}, 5, 1, 1},
    {"CR, CR LF", "a\r\r\nb\n", {{"a", 0, 0}, {"", 2, 1}, {"b", 4, 0}}, 6, 0, 0},
    {"lone LF", "\n", {{"", 0, 0}}, 1, 0, 0},
    {"300 bytes and LF",
     std::string(300, 'x') + "\n",
     {{x255, 0, 0}, {std::string(45, 'x'), 255, 0}},
     301,
     0,
     0},
    {"255 bytes and LF", x255 + "\n", {{x255, 0, 0}, {"", 255, 0}}, 256, 0, 0},
    {"254 bytes and CR LF: no look-ahead at 254", x254 + "\r\n", {{x254, 0, 0}, {"", 255, 0}}, 256, 0, 0},
    {"254 bytes, CR and a byte", x254 + "\rz\n", {{x254, 0, 0}, {"z", 255, 0}}, 257, 0, 0},
    {"253 bytes and CR LF", x253 + "\r\n", {{x253, 0, 1}}, 255, 0, 0},
    {"253 bytes, lone CR", x253 + "\rz", {{x253, 0, 0}, {"z", 254, 0}}, 255, 1, 0},
    {"text, then the end", "abc", {{"abc", 0, 0}}, 3, 1, 0},
    {"text, CR, then the end", "abc\r", {{"abc", 0, 0}}, 3, 1, 1},
    {"empty input", "", {{"", 0, 0}}, 0, 1, 0},
    {"0xFF and NUL are text", "a\xFF\0b\n"s, {{"a\xFF\0b"s, 0, 0}}, 5, 0, 0},
};

class Lines : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    BrambleSetBufferKib(1);
    pb = VwAllocProc();
    ASSERT_NE(pb, nullptr);
    void* location = nullptr;
    VwLocalUp(nullptr, &location, pb);
    host.Register(pb);
  }
  void TearDown() override {
    VwFreeProc(pb);
    BrambleSetBufferKib(2);
    EXPECT_EQ(epsxmp::testing::heap::LiveBlocks(), 0);
  }
  static std::string Padded(const std::string& text) { return text + std::string(256 - text.size(), '\0'); }
  [[nodiscard]] std::string Stored() const { return {reinterpret_cast<const char*>(pb->state.line), 256}; }

  Trace trace;
  RecordingHost host{trace};
  ProcBlock* pb = nullptr;
};

TEST_P(Lines, EveryLineEndAndLimit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    pb->state.inputEnded = 0;
    ScriptedStream stream(trace, c.input);
    stream.ReadAtMost(GetParam());
    ByteReader* reader = epsxmp::scan::CreateReader(*stream.stream());
    ASSERT_NE(reader, nullptr);
    for (const Line& expected : c.lines) {
      epsxmp::scan::ReadLine(*reader, *pb);
      EXPECT_EQ(Stored(), Padded(expected.text));
      EXPECT_EQ(pb->state.lineStart, expected.start);
      EXPECT_EQ(pb->state.lineEndsCrLf, expected.crLf);
    }
    EXPECT_EQ(epsxmp::scan::GetReaderPos(*reader), c.endPos);
    EXPECT_EQ(trace.Only("r5(").size(), c.endReports);
    EXPECT_EQ(pb->state.inputEnded, c.endReports != 0 ? 1U : 0U);
    EXPECT_EQ(trace.Only("Seek").size(), c.seeks) << "set-backs inside the buffer need no seek";
    epsxmp::scan::ReleaseReader(*reader);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, Lines, ::testing::Values(0U, 1U, 2U, 3U, 7U),
                         [](const auto& info) { return "ReadsOf" + std::to_string(info.param); });

// Once the input has ended, the first value taken ends the line and the text is empty; a CR
// still looks ahead, so a CR LF pair is consumed whole and a CR with another byte gives it back.
TEST_F(Lines, InputAlreadyEndedGivesEmptyLines) {
  struct Ended {
    std::string input;
    std::uint32_t endPos;
    std::uint32_t crLf;
  };
  for (const Ended& c : {Ended{"abc\n", 1, 0}, Ended{"\r\nab", 2, 1}, Ended{"\rab", 1, 0}}) {
    SCOPED_TRACE(c.input);
    ScriptedStream stream(trace, c.input);
    ByteReader* reader = epsxmp::scan::CreateReader(*stream.stream());
    ASSERT_NE(reader, nullptr);
    pb->state.inputEnded = 1;
    epsxmp::scan::ReadLine(*reader, *pb);
    EXPECT_EQ(Stored(), Padded(""));
    EXPECT_EQ(pb->state.lineStart, 0U);
    EXPECT_EQ(pb->state.lineEndsCrLf, c.crLf);
    EXPECT_EQ(epsxmp::scan::GetReaderPos(*reader), c.endPos);
    epsxmp::scan::ReleaseReader(*reader);
  }
  // Also with the rest of the line already buffered: one byte is taken, not a span.
  ScriptedStream stream(trace, "ab\ncdef\n");
  ByteReader* reader = epsxmp::scan::CreateReader(*stream.stream());
  ASSERT_NE(reader, nullptr);
  pb->state.inputEnded = 0;
  epsxmp::scan::ReadLine(*reader, *pb);
  pb->state.inputEnded = 1;
  epsxmp::scan::ReadLine(*reader, *pb);
  EXPECT_EQ(Stored(), Padded(""));
  EXPECT_EQ(pb->state.lineStart, 3U);
  EXPECT_EQ(epsxmp::scan::GetReaderPos(*reader), 4U);
  epsxmp::scan::ReleaseReader(*reader);
}

TEST_F(Lines, EachLineReplacesThePreviousOneWhole) {
  ScriptedStream stream(trace, "a long first line\nshort\n");
  ByteReader* reader = epsxmp::scan::CreateReader(*stream.stream());
  ASSERT_NE(reader, nullptr);
  epsxmp::scan::ReadLine(*reader, *pb);
  epsxmp::scan::ReadLine(*reader, *pb);
  EXPECT_EQ(Stored(), Padded("short"));
  epsxmp::scan::ReleaseReader(*reader);
}

}  // namespace
