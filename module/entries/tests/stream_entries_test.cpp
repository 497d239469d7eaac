// The four stream entries of the module: open, section (header and scan), read, close, and
// what reaches the host when its stream fails.
#include "module/instance/proc_block.hpp"
#include "module/scan/byte_reader.hpp"
#include "tests/support/module_instance.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace epsxmp::testing;
using namespace std::string_literals;

using Entries = ModuleInstance;

// There is no newline after the end marker, so kPacket.size() is exactly the length a delivered
// range should have. Tests that need a complete last line add the newline themselves.
const std::string kPacket = kBeginA + "\n<x:xmpmeta/>\n" + kEndA;

TEST_F(Entries, OpenFlagsChooseTheDeliveryAndTheReplyIsAlways0x30100) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t propertyMode;
    std::uint32_t rangeMode;
  };
  // Bit 0x100 selects property mode and wins when 0x80 is set too, as in 0x180. Bit 0x80 alone
  // selects range mode. The other bits have no influence: 0xFFFFFE7F sets all of them but those
  // two and selects neither mode.
  for (const Case& c : {Case{0x180, 1, 0}, Case{0x80, 0, 1}, Case{0x100, 1, 0}, Case{0, 0, 0},
                        Case{0xFFFFFE7F, 0, 0}, Case{0xFFFFFFFF, 1, 0}, Case{0x81, 0, 1}}) {
    SCOPED_TRACE(c.flags);
    // The reply field starts with a value unlike the expected one, so a reply that was never
    // written would be noticed.
    OpenInfo info{c.flags, 0xDEADBEEF};
    EXPECT_EQ(VwStreamOpen(nullptr, 1504, nullptr, &info, pb), 0);
    EXPECT_EQ(info.openFlags, c.flags);
    EXPECT_EQ(info.openReply, 0x30100U);
    EXPECT_EQ(pb->state.propertyMode, c.propertyMode);
    EXPECT_EQ(pb->state.rangeMode, c.rangeMode);
    EXPECT_EQ(pb->state.fileId, 1504);
  }
}

TEST_F(Entries, OpenClearsWhatThePreviousFileLeftAndKeepsTheHostsSettings) {
  ScriptedStream stream(trace, BinaryHeader(30, 5) + "ab\ncd\n");
  Run(stream, EPSXMP_OPEN_RANGE);
  Close();
  ASSERT_EQ(pb->state.hasBinaryHeader, 1U);
  ASSERT_EQ(pb->state.inputEnded, 0U);
  // The scan stopped at the section's end and left this flag at 0. It is set by hand so that the
  // open has a nonzero value to clear.
  pb->state.inputEnded = 1;
  const std::vector<epsxmp::instance::HostRoutine> routines(std::begin(pb->routines), std::end(pb->routines));
  void* ctx = pb->userContext;
  OpenInfo info{0, 0};
  VwStreamOpen(nullptr, 1580, nullptr, &info, pb);
  // With flags 0 the open leaves the whole state zero except the file id, which takes bytes 2 and
  // 3 with the low byte first: 1580 is 0x062C, so they hold 0x2C and 0x06. Moving fileId within
  // the state breaks this test.
  std::vector<unsigned char> expected(sizeof pb->state, 0);
  expected[2] = 1580 & 0xFF;
  expected[3] = 1580 >> 8;
  EXPECT_EQ(std::vector<unsigned char>(reinterpret_cast<unsigned char*>(&pb->state),
                                       reinterpret_cast<unsigned char*>(&pb->state) + sizeof pb->state),
            expected);
  EXPECT_EQ(std::vector<epsxmp::instance::HostRoutine>(std::begin(pb->routines), std::end(pb->routines)),
            routines);
  EXPECT_EQ(pb->userContext, ctx);
}

TEST_F(Entries, SectionCallsRoutine18FirstAndReadsFromOffsetZeroWhereverTheStreamStands) {
  ScriptedStream stream(trace, "%!PS\n" + kPacket + "\n");
  // The stream is left away from its start, so the reader has to notice this through Tell64 and
  // seek to 0 before its first Read.
  stream.SetPosition(500);
  Run(stream);
  ASSERT_GE(trace.events.size(), 5U);
  EXPECT_EQ(Events(trace.events.begin(), trace.events.begin() + 5),
            (Events{"r18(0,0,0)", "GetInfo(24)=0", "Tell64=500", "Seek64(0,0)=0",
                    "Read(2048)=" + std::to_string(stream.size())}));
  // The packet starts at 5 because "%!PS" and its newline take five bytes. The newline after the
  // packet is not part of the range.
  EXPECT_EQ(Ranges(), Events{Range(5, static_cast<std::uint32_t>(kPacket.size()))});
  EXPECT_EQ(trace.Only("r18").size(), 1U);
}

// An ordinary file with the binary header costs one Read before the scan starts: the header and
// the move to the PostScript text are served inside the first block.
TEST_F(Entries, BinaryHeaderLeadsToThePostScriptSection) {
  const std::string text = kPacket + "\n";
  const std::string file = BinaryHeader(30, static_cast<std::uint32_t>(text.size())) + text + "TIFF preview";
  for (const std::uint16_t typeId : {EPSXMP_TYPE_EPS_TIFF, EPSXMP_TYPE_EPS}) {
    SCOPED_TRACE(typeId);
    trace.Clear();
    ScriptedStream stream(trace, file);
    EXPECT_EQ(Run(stream, EPSXMP_OPEN_RANGE, typeId), 0);
    // The stream already stands at 0, so no Seek64 is expected between Tell64 and Read, unlike in
    // the test above. The whole file fits in the one 2048-byte block.
    Events expected{"r18(0,0,0)", "GetInfo(24)=0", "Tell64=0", "Read(2048)=" + std::to_string(file.size())};
    for (const std::string& call : RangeCalls(30, static_cast<std::uint32_t>(kPacket.size()))) {
      expected.push_back(call);
    }
    EXPECT_EQ(trace.events, expected) << "the section's end stops the scan: no further read, no end report";
    EXPECT_EQ(pb->state.hasBinaryHeader, 1U);
    EXPECT_EQ(pb->state.psOffset, 30U);
    EXPECT_EQ(pb->state.psLength, text.size());
    Close();
  }
}

// The section length is checked between lines, not between bytes. A line that has begun before the
// section's end is read to its own end, and a packet it completes is still delivered.
TEST_F(Entries, TheSectionEndStopsTheScanAfterTheLineThatReachesIt) {
  const std::string b = kBeginA + "\n";
  const std::string e = kEndA + "\n";
  struct Case {
    const char* name;
    std::uint32_t psLength;
    Events ranges;
  };
  const auto n = [](const std::string& s) { return static_cast<std::uint32_t>(s.size()); };
  const std::vector<Case> cases{
      {"length 0: exactly one line is read", 0, {}},
      {"ends inside the first end line: that line is read whole", n(b) + 3, {Range(30, n(b + kEndA))}},
      {"ends with the first end line", n(b + e), {Range(30, n(b + kEndA))}},
      {"ends one byte into the second end line",
       n(b + e) + 1,
       {Range(30, n(b + kEndA)), Range(30, n(b + e + kEndA))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    ScriptedStream stream(trace, BinaryHeader(30, c.psLength) + b + e + e + e);
    Run(stream);
    EXPECT_EQ(Ranges(), c.ranges);
    Close();
  }
  trace.Clear();
  ScriptedStream lengthZero(trace, BinaryHeader(30, 0) + e + e);
  Run(lengthZero);
  // Without a begin line the range starts at offset 0 of the file, not at psOffset, so its length
  // includes the 30 header bytes.
  EXPECT_EQ(Ranges(), Events{Range(0, 30 + n(kEndA))}) << "the one line read is still examined";
}

TEST_F(Entries, OnlyTheExactMagicAtTheStartIsAHeader) {
  const std::string tail = Le32(40) + Le32(100) + "\n" + kEndA + "\n";
  // In turn these are a wrong last byte, the four bytes in reverse order, the magic cut to three
  // bytes, and the magic moved by one byte. The type id passed below is the one for files with a
  // preview, which must not stand in for the magic.
  for (const std::string& start :
       {"\xC5\xD0\xD3\xC7"s, "\xC6\xD3\xD0\xC5"s, "\xC5\xD0\xD3"s, " \xC5\xD0\xD3\xC6"s}) {
    SCOPED_TRACE(testing::PrintToString(start));
    trace.Clear();
    const std::string file = start + tail;
    ScriptedStream stream(trace, file);
    Run(stream, EPSXMP_OPEN_RANGE, EPSXMP_TYPE_EPS_TIFF);
    EXPECT_EQ(pb->state.hasBinaryHeader, 0U);
    EXPECT_EQ(pb->state.psOffset, 0U);
    // Scanned from offset 0: the end line, with no begin line before it, delivers from 0.
    EXPECT_EQ(Ranges(), Events{Range(0, static_cast<std::uint32_t>(file.size() - 1))});
    Close();
  }
}

TEST_F(Entries, ShortAndTruncatedInputs) {
  struct Case {
    const char* name;
    std::string file;
    // Counts the calls of routine 5. Input that has ended can be reported several times, since
    // each further attempt to read a byte reports it again.
    std::size_t endReports;
    std::uint32_t hasBinaryHeader;
    std::uint32_t psOffset;
    std::uint32_t psLength;
  };
  const std::vector<Case> cases{
      {"empty: four reports from the header test, one from the first line", "", 5, 0, 0, 0},
      {"two bytes: the first line takes the 'a' and ends empty", "ab", 2, 0, 0, 0},
      {"header cut after two bytes of psOffset", "\xC5\xD0\xD3\xC6\x01\x02", 7, 1, 0xFFFF0201, 0xFFFFFFFF},
      {"psOffset beyond the end", BinaryHeader(4000, 10) + kPacket + "\n", 1, 1, 4000, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    ScriptedStream stream(trace, c.file);
    EXPECT_EQ(Run(stream), 0);
    EXPECT_EQ(trace.Only("r5(").size(), c.endReports);
    EXPECT_EQ(Ranges(), Events{});
    EXPECT_EQ(pb->state.inputEnded, 1U);
    EXPECT_EQ(pb->state.hasBinaryHeader, c.hasBinaryHeader);
    EXPECT_EQ(pb->state.psOffset, c.psOffset);
    EXPECT_EQ(pb->state.psLength, c.psLength);
    EXPECT_EQ(pb->state.line[0], 0) << "the one line read is empty";
    Close();
  }
}

TEST_F(Entries, ReadReportsNoFurtherContentAtAnyTime) {
  // A read before any open is allowed and gives the same answer as one after the scan or after the
  // close.
  EXPECT_EQ(VwStreamRead(nullptr, pb), -1);
  ScriptedStream stream(trace, kPacket);
  Run(stream);
  const epsxmp::instance::ProcState before = pb->state;
  EXPECT_EQ(VwStreamRead(nullptr, pb), -1);
  EXPECT_EQ(VwStreamRead(nullptr, pb), -1);
  // The state is compared byte for byte, so a read may report to the host but must not change
  // anything the scan left behind.
  EXPECT_EQ(std::memcmp(&before, &pb->state, sizeof before), 0);
  Close();
  EXPECT_EQ(VwStreamRead(nullptr, pb), -1);
  const Events routines = Routines();
  EXPECT_EQ(std::count(routines.begin(), routines.end(), "r5(2,0)"), 5)
      << "one from the scan, four from reads";
}

TEST_F(Entries, CloseReleasesTheReaderOnceAndLeavesTheStreamOpen) {
  ScriptedStream stream(trace, kPacket);
  Run(stream);
  EXPECT_NE(pb->state.reader, nullptr);
  Close();
  EXPECT_EQ(pb->state.reader, nullptr);
  // The second close finds the reader already null and must leave it at that. The stream belongs
  // to the host, so neither close may call its Close entry.
  Close();
  EXPECT_EQ(trace.Only("Close"), Events{});
}

// Calls out of order: a reader still held is released, never leaked (the asan build checks),
// and a second section of the same file starts from the state the open left.
TEST_F(Entries, ASecondSectionDeliversTheSamePacketsAgain) {
  const std::string file = BinaryHeader(30, static_cast<std::uint32_t>(kPacket.size() + 1)) + kPacket + "\n";
  ScriptedStream stream(trace, file);
  stream.FailCall(StreamOp::kRead, 1);  // the first pass ends at once
  Run(stream);
  EXPECT_EQ(Ranges(), Events{});
  EXPECT_EQ(pb->state.inputEnded, 1U);
  // The first pass follows a scan that a failed Read ended, the second follows one that succeeded.
  // Neither is preceded by an open or a close, so the section itself has to replace the old reader
  // and reset inputEnded, while rangeMode and fileId keep what the open stored.
  for (int pass = 0; pass < 2; ++pass) {
    trace.Clear();
    EXPECT_EQ(VwStreamSection(stream.stream(), pb), 0);
    EXPECT_EQ(Ranges(), Events{Range(30, static_cast<std::uint32_t>(kPacket.size()))});
    EXPECT_EQ(pb->state.inputEnded, 0U);
    EXPECT_EQ(pb->state.rangeMode, 1U);
    EXPECT_EQ(pb->state.fileId, EPSXMP_TYPE_EPS);
  }
}

TEST_F(Entries, AReaderStillHeldIsReleasedByOpenAndByFree) {
  ScriptedStream stream(trace, kPacket);
  Run(stream);
  Run(stream);  // no close between the files
  EXPECT_EQ(Ranges().size(), 2U);
  // This block gets no recording routines, so its calls land in SODummy and the shared trace is
  // not touched. What counts here is the reader that it still holds when it is freed.
  ProcBlock* other = VwAllocProc();
  ASSERT_NE(other, nullptr);
  void* location = nullptr;
  VwLocalUp(nullptr, &location, other);
  OpenInfo info{EPSXMP_OPEN_RANGE, 0};
  VwStreamOpen(nullptr, EPSXMP_TYPE_EPS, nullptr, &info, other);
  VwStreamSection(stream.stream(), other);
  EXPECT_NE(other->state.reader, nullptr);
  VwFreeProc(other);  // without a close
}

// Every way the host stream can fail, at every call it makes: the scan sees the end of input
// there, reports it, delivers a prefix of the packets (never a wrong one) and returns 0.
TEST_F(Entries, EveryStreamFailureIsAnEndOfInputAndLosesNoCorrectPacket) {
  std::string text = "%!PS\n";
  for (int i = 0; i < 6; ++i) {
    // The long filler lines spread the six packets over several 1 KiB blocks, so a fault at a
    // later call strikes after some packets have been delivered and before others.
    text += std::string(300, '%') + "\n" + kPacket + "\n";
  }
  // The PostScript section lies beyond the first block, so the move to it seeks.
  const std::string file = BinaryHeader(3000, static_cast<std::uint32_t>(text.size())) +
                           std::string(3000 - 30, '\0') + text + "preview";
  const auto configure = [](ScriptedStream& stream) {
    // Short reads add more refills, and with them more calls at which a fault can be placed.
    stream.ReadAtMost(700);
    stream.MoveAfterRead(4, 0);  // someone else moved the stream: that refill must seek
  };
  BrambleSetBufferKib(1);
  // The run without faults has two uses: its ranges are the reference for the faulty runs, and its
  // call counts set how far the loops below go.
  ScriptedStream clean(trace, file);
  configure(clean);
  Run(clean);
  Close();
  const Events all = Ranges();
  ASSERT_EQ(all.size(), 6U);
  ASSERT_EQ(trace.Only("r5("), Events{});

  struct Fault {
    const char* name;
    StreamOp op;
    // True when the fault must end the scan. When false, the reader has to recover and still
    // deliver all six packets.
    bool endsInput;
    void (*extra)(ScriptedStream&);
  };
  const std::vector<Fault> faults{
      {"Read fails", StreamOp::kRead, true, [](ScriptedStream&) {}},
      {"failed Read stores a count", StreamOp::kRead, true,
       [](ScriptedStream& s) { s.StoreCountOnFailure(9); }},
      {"Seek fails", StreamOp::kSeek, false, [](ScriptedStream&) {}},
      {"Seek64 fails", StreamOp::kSeek64, true, [](ScriptedStream&) {}},
      {"Tell64 fails", StreamOp::kTell64, false, [](ScriptedStream&) {}},
      {"GetInfo refuses", StreamOp::kGetInfo, false, [](ScriptedStream&) {}},
  };
  for (const Fault& fault : faults) {
    // Each pass uses a fresh stream and fails one call, the first, then the second and so on, so
    // every point at which the clean run made this call is tried once.
    for (int n = 1; n <= clean.calls(fault.op); ++n) {
      SCOPED_TRACE(testing::Message() << fault.name << " at call " << n);
      trace.Clear();
      ScriptedStream stream(trace, file);
      configure(stream);
      fault.extra(stream);
      stream.FailCall(fault.op, n);
      EXPECT_EQ(Run(stream), 0);
      const Events got = Ranges();
      // This has to stop the test when it fails, because std::equal below walks as far as got does
      // and would run past the end of all.
      ASSERT_LE(got.size(), all.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
      if (fault.endsInput) {
        EXPECT_EQ(pb->state.inputEnded, 1U);
        EXPECT_FALSE(trace.Only("r5(").empty());
      } else {
        EXPECT_EQ(got, all) << "mended by the next refill";
      }
      Close();
    }
  }
  // A Read that claims more bytes than asked is a fault too: nothing of that block is used.
  for (int n = 1; n <= clean.calls(StreamOp::kRead); ++n) {
    SCOPED_TRACE(testing::Message() << "count above the size at Read " << n);
    trace.Clear();
    ScriptedStream stream(trace, file);
    configure(stream);
    stream.OverstateCount(n, 1);
    Run(stream);
    const Events got = Ranges();
    // The size is tested first in the same expression, so std::equal is not reached when got is
    // the longer list.
    EXPECT_TRUE(got.size() <= all.size() && std::equal(got.begin(), got.end(), all.begin()));
    Close();
  }
}

// Offsets are 32-bit, so the module reads a file only up to offset 0xFFFFFFFF: the offset just
// past the last byte it reads still fits, so every range it reports, sub-streams included, is
// a true range of the file.
TEST_F(Entries, SourcesBeyond4GiBAreReadUpToTheLastOffset32BitsCanName) {
  const auto n = static_cast<std::uint32_t>(kPacket.size());
  const auto subStream = [](std::uint32_t start, std::uint32_t length) {
    // The host is given the end offset, not the length. The sum is made in 64 bits so that the
    // expected text cannot wrap around near the 4 GiB limit.
    return "OpenSubStream(8," + std::to_string(start) + "-" + std::to_string(std::uint64_t{start} + length) +
           ",1)=0";
  };
  struct Case {
    const char* name;
    std::uint64_t lastByteAt;  // where the second packet's ">" stands
    Events ranges;
    Events subStreams;
  };
  const std::uint32_t first = 0xFFFFFF00U;
  // A packet of n bytes starting here has its last byte at 0xFFFFFFFE, so its end offset is
  // 0xFFFFFFFF, the largest value that fits. Both packets lie in the last 256 bytes below 4 GiB,
  // so they would overlap if kPacket grew beyond 127 bytes.
  const std::uint32_t second = 0xFFFFFFFFU - n;
  const std::vector<Case> cases{
      {"a packet ending on the last byte read is delivered",
       0xFFFFFFFEULL,
       {Range(first, n), Range(second, n)},
       {subStream(first, n), subStream(second, n)}},
      {"a packet ending on byte 0xFFFFFFFF is not found",
       0xFFFFFFFFULL,
       {Range(first, n)},
       {subStream(first, n)}},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t flags : {EPSXMP_OPEN_RANGE, EPSXMP_OPEN_PROPERTIES}) {
      SCOPED_TRACE(testing::Message() << c.name << ", flags " << flags);
      trace.Clear();
      ScriptedStream stream(trace, "");
      stream.Resize(5ULL << 30);
      stream.fillByte = '\n';
      // The declared length reaches far beyond the 32-bit limit, so the section's end cannot be
      // what stops the scan here. The reader's own limit has to do it.
      stream.Place(0, BinaryHeader(first, 0xFFFFFFFFU));
      stream.Place(first, kPacket + "\n");
      // The offset of the last byte is turned into a start: 0xFFFFFFFE + 1 - n is the value of
      // second. A further packet follows right behind it and must not be reported in either case.
      stream.Place(c.lastByteAt + 1 - n, kPacket + "\n" + kPacket + "\n");
      Run(stream, flags);
      EXPECT_EQ(flags == EPSXMP_OPEN_RANGE ? Ranges() : trace.Only("OpenSubStream"),
                flags == EPSXMP_OPEN_RANGE ? c.ranges : c.subStreams);
      // The reader stops just past byte 0xFFFFFFFE. The stream has more than a gigabyte left, yet
      // the scan treats this point as the end of input.
      EXPECT_EQ(epsxmp::scan::GetReaderPos(*pb->state.reader), 0xFFFFFFFFU);
      EXPECT_EQ(pb->state.inputEnded, 1U);
      Close();
    }
  }
}

// Separate instances share nothing and may run on separate threads.
TEST(Threads, InstancesRunSideBySide) {
  // Everything the work touches is created inside the thread: trace, host, block and streams. The
  // one thing shared is the result, which each thread writes through its own pointer and the test
  // reads after the join.
  const auto work = [](std::uint32_t* delivered) {
    Trace trace;
    RecordingHost host(trace);
    ProcBlock* pb = VwAllocProc();
    void* location = nullptr;
    VwLocalUp(nullptr, &location, pb);
    host.Register(pb);
    for (int file = 0; file < 50; ++file) {
      ScriptedStream stream(trace, "%!PS\n" + kPacket + "\n" + kPacket + "\n");
      OpenInfo info{EPSXMP_OPEN_RANGE, 0};
      VwStreamOpen(nullptr, EPSXMP_TYPE_EPS, nullptr, &info, pb);
      VwStreamSection(stream.stream(), pb);
      VwStreamClose(nullptr, pb);
    }
    *delivered = static_cast<std::uint32_t>(trace.Only("r147").size());
    VwFreeProc(pb);
  };
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::thread a(work, &first);
  std::thread b(work, &second);
  a.join();
  b.join();
  // 50 files with two packets each give 100 calls of routine 147. A lower or higher count would
  // mean that the threads disturbed each other.
  EXPECT_EQ(first, 100U);
  EXPECT_EQ(second, 100U);
}

}  // namespace
