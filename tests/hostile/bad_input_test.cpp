// The bad-input catalogue, run through the shipped module as a host runs it (checking host,
// entries from VwGetRtns): each row gives the deliveries and end reports it must come to, and
// the checking host checks everything else (routine order and arguments, ranges inside the file,
// sub-streams, the stream's use). Cases the scan's own tests already pin down (a section that
// ends mid-line, psLength 0, a count above the size at every Read with a prefix check, failing
// operations) are not repeated here.
#include "tests/support/checking_host.hpp"
#include "tests/support/eps_text.hpp"

#include "refhost/bramble/bramble.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace epsxmp::testing;
using Spans = std::vector<PacketSpan>;
using namespace std::string_literals;

const LinkedModule& Shipped() {
  static const LinkedModule module = FetchModule(&VwGetRtns, nullptr);
  return module;
}

struct Outcome {
  SectionRun section;
  std::uint32_t reads = 0;
  std::uint32_t seeks = 0;
  std::uint64_t farthestRead = 0;
  std::string violation;

  [[nodiscard]] Spans spans() const {
    Spans spans;
    for (const SectionRun::Packet& p : section.packets) {
      spans.push_back(p.span);
    }
    return spans;
  }
};

Outcome Scan(const std::vector<std::uint8_t>& file, const StreamShape& shape = {},
             std::uint32_t flags = EPSXMP_OPEN_RANGE) {
  Outcome outcome;
  CheckingHost host(Shipped());
  EXPECT_TRUE(host.allocated());
  CheckingStream stream(file, shape);
  FilePlan plan;
  plan.openFlags = flags;
  FileRun run = host.Scan(stream, plan);
  host.Free();
  outcome.section = run.sections.at(0);
  outcome.reads = stream.reads();
  outcome.seeks = stream.seeks();
  outcome.farthestRead = stream.farthestRead();
  outcome.violation = host.violation();
  return outcome;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { BrambleSetBufferKib(2); }
  void TearDown() override { BrambleSetBufferKib(2); }
};

// Files of 0 to 11 bytes: with the magic, the header test reads 12 bytes (magic, psOffset,
// psLength), without it 4; each byte missing there is one end report, and the one line the
// scan then reads makes one more unless a byte the reader still holds ends it. Nothing is
// delivered.
TEST_F(BadInput, FilesOfFewerThanTwelveBytes) {
  const std::string magic = "\xC5\xD0\xD3\xC6\x1E\x00\x00\x00\x10\x00\x00\x00"s;
  const std::string text = "%!PS-Adobe-3";
  struct Row {
    std::size_t size;
    std::uint32_t withMagic;  // end reports
    std::uint32_t withoutMagic;
  };
  // Without the magic: 1 to 3 bytes are all the header test gets (4 - size reports), and the
  // scan's first line stops at the first byte held; 0 bytes: one report more for that line; 4
  // and more: the scan's one line meets the end once. With the magic, from 4 bytes on:
  // 12 - size reports for psOffset and psLength, and one for the scan's line at psOffset, past
  // the end (4 bytes: psOffset 0xFFFFFFFF, where the reader asks the stream nothing).
  const std::vector<Row> rows{
      {0, 5, 5}, {1, 3, 3}, {2, 2, 2}, {3, 1, 1}, {4, 9, 1},  {5, 8, 1},
      {6, 7, 1}, {7, 6, 1}, {8, 5, 1}, {9, 4, 1}, {10, 3, 1}, {11, 2, 1},
  };
  for (const Row& row : rows) {
    for (const bool withMagic : {true, false}) {
      SCOPED_TRACE(testing::Message() << row.size << " bytes" << (withMagic ? " with the magic" : ""));
      const Outcome outcome = Scan(Bytes((withMagic ? magic : text).substr(0, row.size)));
      EXPECT_EQ(outcome.violation, "");
      EXPECT_EQ(outcome.section.result, 0);
      EXPECT_EQ(outcome.spans(), Spans{});
      EXPECT_EQ(outcome.section.endReports, withMagic ? row.withMagic : row.withoutMagic);
    }
  }
}

// The PostScript section placed beyond the file, also at offsets that need all 32 bits: the
// reader seeks there once, the first refill finds no data (or, at 0xFFFFFFFF, the last offset
// 32 bits name, asks the stream nothing), one end report, nothing delivered.
TEST_F(BadInput, PostScriptOffsetPastTheEnd) {
  const std::string text = "%!PS\n" + Packet() + "\n";
  struct Row {
    const char* name;
    std::uint32_t psOffset;
    std::uint32_t reads;  // the first block and the refill at psOffset
  };
  const std::vector<Row> rows{
      {"just past the end", 30 + static_cast<std::uint32_t>(text.size()) + 1, 2},
      {"2^31", 0x80000000U, 2},
      {"2^32 - 1", 0xFFFFFFFFU, 1},
  };
  for (const Row& row : rows) {
    for (const bool wide : {true, false}) {
      SCOPED_TRACE(testing::Message() << row.name << (wide ? "" : ", 32-bit positioning only"));
      StreamShape shape;
      shape.withoutSeek64 = !wide;
      shape.withoutTell64 = !wide;
      const Outcome outcome =
          Scan(Bytes(BinaryHeader(row.psOffset, static_cast<std::uint32_t>(text.size())) + text), shape);
      EXPECT_EQ(outcome.violation, "");
      EXPECT_EQ(outcome.spans(), Spans{});
      EXPECT_EQ(outcome.section.endReports, 1U);
      EXPECT_EQ(outcome.reads, row.reads);
      EXPECT_EQ(outcome.seeks, 1U) << "the move to the section; its refill finds the stream there";
    }
  }
}

// psLength 0xFFFFFFFF, and lengths whose end wraps past 2^32: the section test never stops the
// scan, which runs on into the preview until "%%EOF" or the end of the file.
TEST_F(BadInput, PostScriptLengthWithoutAnEnd) {
  const std::string text = "%!PS\n" + Packet() + "\n";
  const std::string preview = "preview\n" + Packet("\r\n") + "\r\n";
  const auto start = [&](std::size_t at) { return static_cast<std::uint32_t>(at); };
  const Spans both{{start(30 + 5), start(30 + 5 + Packet().size())},
                   {start(30 + text.size() + 8), start(30 + text.size() + 8 + Packet("\r\n").size())}};
  for (const std::uint32_t psLength : {0xFFFFFFFFU, 0xFFFFFFF0U, 0x80000000U}) {
    SCOPED_TRACE(psLength);
    const Outcome outcome = Scan(Bytes(BinaryHeader(30, psLength) + text + preview));
    EXPECT_EQ(outcome.violation, "");
    EXPECT_EQ(outcome.spans(), both);
    EXPECT_EQ(outcome.section.endReports, 1U) << "the end of the file ends the scan";
  }
  const Outcome stopped = Scan(Bytes(BinaryHeader(30, 0xFFFFFFFFU) + text + "%%EOF\n" + preview));
  EXPECT_EQ(stopped.spans(), Spans{both[0]});
  EXPECT_EQ(stopped.section.endReports, 0U) << "%%EOF ends it first";
}

// A single physical line of 100 MiB goes to the scan in 255-byte pieces. Made of 'x', it
// delivers nothing; made of end markers (19 bytes each, 255 and 19 share no factor), exactly
// one piece equals a marker, the last, when the number of markers is 1 more than a multiple
// of 255; a packet behind the line is found at its exact offset.
TEST_F(BadInput, OneLineOf100MiB) {
  constexpr std::size_t kMiB = 1U << 20;
  const std::string after = "\n" + Packet() + "\n";
  {
    SCOPED_TRACE("x, then a packet");
    const Outcome outcome = Scan(Bytes(std::string(100 * kMiB, 'x') + after));
    EXPECT_EQ(outcome.violation, "");
    EXPECT_EQ(outcome.spans(),
              (Spans{{100 * kMiB + 1, static_cast<std::uint32_t>(100 * kMiB + 1 + Packet().size())}}));
    EXPECT_EQ(outcome.section.endReports, 1U);
    EXPECT_EQ(outcome.farthestRead, 100 * kMiB + after.size());
  }
  std::string markers;
  for (const std::size_t count : {255U * 21645U + 1U, 255U * 21645U + 2U}) {
    SCOPED_TRACE(testing::Message() << count << " end markers");
    markers.clear();
    markers.reserve(count * kEndA.size());
    for (std::size_t i = 0; i < count; ++i) {
      markers += kEndA;
    }
    ASSERT_GE(markers.size(), 100 * kMiB);
    const Outcome outcome = Scan(Bytes(markers));
    EXPECT_EQ(outcome.violation, "");
    const auto size = static_cast<std::uint32_t>(markers.size());
    const Spans expected = count % 255 == 1 ? Spans{{0, size}} : Spans{};
    EXPECT_EQ(outcome.spans(), expected);
    EXPECT_EQ(outcome.section.endReports, 1U);
  }
}

// Files of one byte value only, over buffers of 1 and 2 KiB and reads of 1 and 7 bytes: CR is a
// run of empty lines, each ended by a lone CR that gives the next CR back; NUL and 0xFF are text
// (0xFF is a byte, never the end). Each file is read to its end, which is reported once.
TEST_F(BadInput, FilesOfOneByteValue) {
  for (const char byte : {'\r', '\0', '\xFF'}) {
    for (const std::uint32_t kib : {1U, 2U}) {
      for (const std::uint32_t readAtMost : {0U, 1U, 7U}) {
        SCOPED_TRACE(testing::Message() << "byte " << int{static_cast<unsigned char>(byte)} << ", " << kib
                                        << " KiB, reads of " << readAtMost);
        BrambleSetBufferKib(kib);
        const std::vector<std::uint8_t> file(5000, static_cast<std::uint8_t>(byte));
        StreamShape shape;
        shape.readAtMost = readAtMost;
        for (const std::uint32_t flags : {EPSXMP_OPEN_RANGE, EPSXMP_OPEN_PROPERTIES}) {
          const Outcome outcome = Scan(file, shape, flags);
          EXPECT_EQ(outcome.violation, "");
          EXPECT_EQ(outcome.spans(), Spans{});
          EXPECT_EQ(outcome.section.endReports, 1U);
          EXPECT_EQ(outcome.farthestRead, file.size()) << "the whole file is read";
        }
      }
    }
  }
}

// One packet moved byte by byte across a 1 KiB buffer's edge, so that the edge falls at every
// byte of its begin line, body, end line and their terminators (CR LF split between two blocks
// included) and of the "%%EOF" behind it: the packet arrives whole, the scan stops at "%%EOF".
TEST_F(BadInput, MarkersSplitAtEveryBufferBoundary) {
  BrambleSetBufferKib(1);
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    const std::string packet = Packet(eol);
    const std::string tail = packet + eol + "%%EOF" + eol;
    for (std::size_t before = 0; before <= tail.size(); ++before) {
      const std::size_t start = 1024 - before;  // where the packet begins
      const std::string file = Filler(start, eol) + tail + "after" + eol + Packet(eol) + eol;
      for (const std::uint32_t flags : {EPSXMP_OPEN_RANGE, EPSXMP_OPEN_PROPERTIES}) {
        SCOPED_TRACE(testing::Message()
                     << testing::PrintToString(eol) << ", packet at " << start << ", flags " << flags);
        const Outcome outcome = Scan(Bytes(file), {}, flags);
        EXPECT_EQ(outcome.violation, "");
        EXPECT_EQ(
            outcome.spans(),
            (Spans{{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + packet.size())}}));
        EXPECT_EQ(outcome.section.endReports, 0U);
      }
    }
  }
}

// A Read that stores a count above the size it was asked for: nothing of that block is used
// (the module never reads past its buffer, which the sanitizer builds watch), the input ends
// where the block would have begun, and the end is reported once. Packets whose lines lay
// wholly in earlier blocks are delivered.
TEST_F(BadInput, ReadClaimingMoreThanAsked) {
  BrambleSetBufferKib(1);
  const std::string first = Filler(100, "\n") + Packet() + "\n";
  const std::string second = Packet() + "\n";
  const std::string file = first + Filler(2048 - first.size(), "\n") + second + Filler(1500, "\n");
  const PacketSpan a{100, static_cast<std::uint32_t>(100 + Packet().size())};
  const PacketSpan b{2048, static_cast<std::uint32_t>(2048 + Packet().size())};
  struct Row {
    std::uint32_t read;
    Spans spans;
  };
  for (const Row& row : std::vector<Row>{{1, {}}, {2, {a}}, {3, {a}}, {4, {a, b}}}) {
    SCOPED_TRACE(testing::Message() << "Read " << row.read << " overstates its count");
    StreamShape shape;
    shape.faults = {{Fault::kReadOverstates, row.read}};
    const Outcome outcome = Scan(Bytes(file), shape);
    EXPECT_EQ(outcome.violation, "");
    EXPECT_EQ(outcome.spans(), row.spans);
    EXPECT_EQ(outcome.section.endReports, 1U);
    EXPECT_EQ(outcome.reads, row.read == 1 ? 2U : row.read) << "the scan stops at the refused block";
  }
}

// Streams that report a position they are not at, fail to report it, or are moved between two
// refills: every refill checks and seeks, so the packets are the same as from an honest stream.
TEST_F(BadInput, StreamsThatMisreportTheirPosition) {
  BrambleSetBufferKib(1);
  std::string text = "%!PS\n";
  for (int i = 0; i < 5; ++i) {
    text += Filler(700, "\r\n") + Packet("\r\n") + "\r\n";
  }
  const std::vector<std::uint8_t> file = Bytes(text);
  const Outcome honest = Scan(file);
  ASSERT_EQ(honest.spans().size(), 5U);
  ASSERT_EQ(honest.seeks, 0U);
  struct Row {
    const char* name;
    Fault fault;
    bool narrow;
  };
  const std::vector<Row> rows{
      {"Tell64 lies", Fault::kTell64Lies, false},
      {"Tell lies", Fault::kTellLies, true},
      {"Tell64 fails", Fault::kTell64Fails, false},
      {"Tell fails", Fault::kTellFails, true},
      {"moved after each Read", Fault::kReadMovesStream, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamShape shape;
    shape.withoutSeek64 = row.narrow;
    for (std::uint32_t call = 1; call <= 40; ++call) {
      shape.faults.push_back({row.fault, call});
    }
    const Outcome outcome = Scan(file, shape);
    EXPECT_EQ(outcome.violation, "");
    EXPECT_EQ(outcome.spans(), honest.spans());
    EXPECT_EQ(outcome.section.endReports, 1U);
    EXPECT_EQ(outcome.seeks, outcome.reads - (row.fault == Fault::kReadMovesStream ? 1 : 0))
        << "one seek for every refill the position was wrong or unknown for";
  }
}

}  // namespace
