// The packet scan and both deliveries, through the module's stream entries.
#include "module/instance/proc_block.hpp"
#include "tests/support/module_instance.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace epsxmp::testing;
using namespace std::string_literals;

using Scan = ModuleInstance;

TEST_F(Scan, OnePacketWithEachLineEndAndQuoting) {
  struct Quoting {
    const std::string& begin;
    const std::string& end;
  };
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    for (const Quoting& q : {Quoting{kBeginA, kEndA}, Quoting{kBeginQ, kEndQ}}) {
      SCOPED_TRACE(testing::PrintToString(std::string(eol)) +
                   (q.begin == kBeginA ? " apostrophes" : " quotes"));
      trace.Clear();
      const std::string packet = q.begin + eol + kBody + eol + q.end;
      // The trailing line lies behind %%EOF, so a scan that ran on would reach the end of input
      // and add a routine 5 call.
      const std::string file = kProlog + eol + packet + eol + "%%EOF" + eol + "trailing" + eol;
      ScriptedStream stream(trace, file);
      EXPECT_EQ(Run(stream), 0);
      // The range starts at the begin line's first byte, past the prolog and its line end, so with
      // CR LF it starts at the prolog's length plus 2. The size leaves out the line end behind the
      // end line.
      const auto start = static_cast<std::uint32_t>(kProlog.size() + std::string(eol).size());
      Events expected{"r18(0,0,0)"};
      for (const std::string& call : RangeCalls(start, static_cast<std::uint32_t>(packet.size()))) {
        expected.push_back(call);
      }
      EXPECT_EQ(Routines(), expected) << "the scan ends at %%EOF, before the end of input";
      Close();
    }
  }
}

TEST_F(Scan, RoutineNinetySixHandsItsValueToRoutine123) {
  // The host answers routine 96 with 77; finding it as the first argument of routine 123 shows
  // that the answer itself is passed on.
  host.rangeOpenAnswer = 77;
  ScriptedStream stream(trace, kBeginA + "\n" + kEndA + "\n");
  Run(stream);
  const Events routines = Routines();
  EXPECT_NE(std::find(routines.begin(), routines.end(), "r123(77,0)"), routines.end());
}

// Lines that look like markers but differ in a byte are ordinary text. A begin line that was
// taken for one would move the start of the delivery off 0; a false end line would deliver;
// a false "%%EOF" would stop the packet behind it from being delivered.
TEST_F(Scan, OnlyExactMarkersCount) {
  enum Kind { kBegin, kEnd, kEof };
  struct Variant {
    std::string line;
    Kind kind;
  };
  std::string noBom = kBeginA;
  // The text up to and including the opening quote is 17 characters, and the three bytes behind it
  // are EF BB BF. Offset 16, changed below, is the opening quote itself, which then no longer
  // matches the closing one.
  noBom.erase(17, 3);
  std::string mixed = kBeginA;
  mixed[16] = '"';
  const std::vector<Variant> variants{
      {" " + kBeginA, kBegin},
      {kBeginA + " ", kBegin},
      {noBom, kBegin},
      {mixed, kBegin},
      {"<?XPACKET begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>", kBegin},
      {"<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9D'?>", kBegin},
      {"<?xpacket end='r'?>", kEnd},
      {"<?xpacket end='w\"?>", kEnd},
      {" <?xpacket end='w'?>", kEnd},
      {"<?xpacket end='w'?>\t", kEnd},
      {"<?xpacket end='w' ?>", kEnd},
      {"%%EOF ", kEof},
      {" %%EOF", kEof},
      {"%%eof", kEof},
      {"%%EOF%%EOF", kEof},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::PrintToString(v.line));
    trace.Clear();
    std::string file;
    Events expected;
    // A false begin line must leave the start at 0, and the range ends before the file's last line
    // feed, hence size - 1. A false end line leaves expected empty. A false %%EOF is followed by a
    // real packet, which starts one byte past that line, behind its line feed.
    switch (v.kind) {
      case kBegin:
        file = kProlog + "\n" + v.line + "\n" + kEndA + "\n";
        expected = {Range(0, static_cast<std::uint32_t>(file.size() - 1))};
        break;
      case kEnd:
        file = kBeginA + "\n" + v.line + "\n";
        break;
      case kEof:
        file = v.line + "\n" + kBeginA + "\n" + kEndA + "\n";
        expected = {Range(static_cast<std::uint32_t>(v.line.size() + 1),
                          static_cast<std::uint32_t>(kBeginA.size() + 1 + kEndA.size()))};
        break;
    }
    ScriptedStream stream(trace, file);
    Run(stream);
    EXPECT_EQ(Ranges(), expected);
    Close();
  }
}

// However the end line is terminated, or not at all, the packet ends with its ">".
TEST_F(Scan, PacketEndsAtTheEndLinesTextWhateverFollows) {
  const std::string packet = kBeginA + "\n" + kBody + "\n" + kEndA;
  // The range must be the same for all six tails: it starts at 1, behind the leading line feed,
  // and stops with the packet's last character. After a lone CR the reader looks at the next byte,
  // which must not be counted in.
  for (const std::string& tail : {""s, "\n"s, "\r\n"s, "\r"s, "\rnext"s, "\r\nnext"s}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    trace.Clear();
    ScriptedStream stream(trace, "\n" + packet + tail);
    Run(stream);
    EXPECT_EQ(Ranges(), Events{Range(1, static_cast<std::uint32_t>(packet.size()))});
    Close();
  }
}

TEST_F(Scan, BytesBehindANulInAMarkerLineTakeNoPart) {
  const std::string begin = kBeginA + "\0 ignored"s;
  const std::string end = kEndA + "\0 inside the range"s;
  ScriptedStream stream(trace, "x\n" + begin + "\n" + kBody + "\n" + end + "\nrest\n");
  Run(stream);
  EXPECT_EQ(Ranges(),
            Events{Range(2, static_cast<std::uint32_t>(begin.size() + kBody.size() + end.size() + 2))});
}

TEST_F(Scan, WhichEndLinesDeliverWhat) {
  struct Case {
    const char* name;
    std::string file;
    Events ranges;
  };
  const std::string b = kBeginA + "\n";
  const std::string e = kEndA + "\n";
  const auto n = [](const std::string& s) { return static_cast<std::uint32_t>(s.size()); };
  // An end line delivers from the latest begin line to its own last character, and the start is
  // not cleared afterwards: in the second case both ranges start at 0 and the second contains the
  // first. With no begin line the start is 0, so the first case gives 4 + 19 = 23 bytes.
  const std::vector<Case> cases{
      {"an end line before any begin line delivers from offset 0", "abc\n" + e, {Range(0, 4 + n(kEndA))}},
      {"two end lines share their begin line",
       b + e + e,
       {Range(0, n(b + kEndA)), Range(0, n(b + e + kEndA))}},
      {"a begin line with no end line delivers nothing", "abc\n" + b + "body\n", {}},
      {"of two begin lines the later one counts", b + b + e, {Range(n(b), n(b + kEndA))}},
      {"%%EOF ends the scan before a packet", "%%EOF\n" + b + e, {}},
      {"%%EOF inside an embedded document ends it too",
       b + e + "%%BeginDocument: x.eps\n%%EOF\n%%EndDocument\n" + b + e,
       {Range(0, n(b + kEndA))}},
      {"packets come in the order of their end lines",
       "p\n" + b + e + b + e,
       {Range(2, n(b + kEndA)), Range(2 + n(b + e), n(b + kEndA))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    ScriptedStream stream(trace, c.file);
    EXPECT_EQ(Run(stream), 0);
    EXPECT_EQ(Ranges(), c.ranges);
    Close();
  }
}

// The line reader hands a long physical line over in 255-byte pieces, each a line of its own.
TEST_F(Scan, MarkersInLongPhysicalLines) {
  // These bytes fill one piece, so the 19-character end marker becomes the next piece. With no
  // begin line, the range runs from 0 up to 274.
  const std::string before(255, 'x');
  ScriptedStream aligned(trace, before + kEndA + "\n");
  Run(aligned);
  EXPECT_EQ(Ranges(), Events{Range(0, 255 + 19)}) << "a marker that starts at byte 256 is its own piece";
  Close();
  trace.Clear();
  // Five bytes of the marker still fit the first piece (250 + 5 = 255) and the other 14 go to the
  // second, so neither piece equals a marker.
  ScriptedStream crossing(trace, std::string(250, 'x') + kEndA + "\n");
  Run(crossing);
  EXPECT_EQ(Ranges(), Events{}) << "a marker across a 255-byte boundary is split";
  Close();
}

TEST_F(Scan, NeitherModeDeliversNothingButScansToTheEnd) {
  ScriptedStream stream(trace, kBeginA + "\n" + kEndA + "\n");
  Run(stream, 0);
  EXPECT_EQ(Routines(), (Events{"r18(0,0,0)", "r5(2,0)"}));
  EXPECT_EQ(trace.Only("OpenSubStream"), Events{});
  EXPECT_EQ(pb->state.inputEnded, 1U);
}

TEST_F(Scan, RangeModeWinsWhenBothModesAreSet) {
  ScriptedStream stream(trace, kBeginA + "\n" + kEndA + "\n");
  OpenInfo info{EPSXMP_OPEN_PROPERTIES, 0};
  VwStreamOpen(nullptr, EPSXMP_TYPE_EPS, nullptr, &info, pb);
  // The open is given the property mode only, so range mode is added by hand between the open and
  // the section; that is why the two entries are called one by one here.
  pb->state.rangeMode = 1;
  VwStreamSection(stream.stream(), pb);
  EXPECT_EQ(Ranges().size(), 1U);
  EXPECT_EQ(trace.Only("OpenSubStream"), Events{});
}

// What the property service saw of each packet.
struct Seen {
  // Entry i of each vector comes from the same delivered packet. The trace is borrowed and must be
  // set before the first delivery.
  std::vector<std::string> packets;
  std::vector<void*> routines;
  std::vector<void*> ctx;
  std::vector<void*> data;
  Trace* trace = nullptr;
};

void Capture(void* context, const ThistlePacket* packet) {
  auto& seen = *static_cast<Seen*>(context);
  seen.packets.emplace_back(reinterpret_cast<const char*>(packet->bytes), packet->size);
  seen.routines.push_back(packet->routines);
  seen.ctx.push_back(packet->ctx);
  seen.data.push_back(packet->data);
  // Goes to the same trace as the stream and routine calls, so a test can check that the
  // properties are put after the sub-stream is read and before it is closed.
  seen.trace->Add("XMPSPutDocPropsImp");
}

// Adds a sink that captures what the property service is given. The sink holds a pointer to seen,
// and Capture follows seen.trace, so the trace is set before the sink is installed.
class PropertyMode : public ModuleInstance {
 protected:
  void SetUp() override {
    ModuleInstance::SetUp();
    seen.trace = &trace;
    const ThistleSink sink{&Capture, &seen};
    ThistleSetSink(&sink);
  }
  Seen seen;
};

TEST_F(PropertyMode, EachPacketGoesToThePropertyServiceThroughASubStream) {
  const std::string first = kBeginA + "\r\n" + kBody + "\r\n" + kEndA;
  const std::string second = kBeginQ + "\r\n" + kEndQ;
  const std::string file = "%!PS\r\n" + first + "\r\nmiddle\r\n" + second + "\r\n";
  ScriptedStream stream(trace, file);
  EXPECT_EQ(Run(stream, EPSXMP_OPEN_PROPERTIES), 0);
  const auto firstStart = 6U;
  const auto secondStart = static_cast<std::uint32_t>(file.find(kBeginQ));
  // The order expected for one packet: the sub-stream opens over start to start + size, end not
  // included; routine 49 comes before the reads, routine 50 after the properties are put, and the
  // close is last. The first read of up to 4096 bytes takes the whole packet, and the second,
  // returning 0, ends the reading.
  const auto call = [](std::uint32_t start, std::size_t size) {
    const std::string n = std::to_string(size);
    return Events{"OpenSubStream(8," + std::to_string(start) + "-" + std::to_string(start + size) + ",1)=0",
                  "r49(0x80400000,0x10000000,0)",
                  "sub.Read(4096)=" + n,
                  "sub.Read(4096)=0",
                  "XMPSPutDocPropsImp",
                  "r50(0x80400000,0x10000000)",
                  "sub.Close"};
  };
  Events expected = call(firstStart, first.size());
  for (const std::string& event : call(secondStart, second.size())) {
    expected.push_back(event);
  }
  Events delivery;  // everything but the parent stream's own reads
  // The prefixes are matched at position 0, so the parent's Read is dropped while sub.Read stays.
  std::copy_if(trace.events.begin(), trace.events.end(), std::back_inserter(delivery),
               [](const std::string& e) {
                 return e.rfind("GetInfo", 0) != 0 && e.rfind("Tell", 0) != 0 && e.rfind("Seek", 0) != 0 &&
                        e.rfind("Read", 0) != 0;
               });
  expected.insert(expected.begin(), "r18(0,0,0)");
  expected.emplace_back("r5(2,0)");  // no %%EOF: the scan ran to the end of input
  EXPECT_EQ(delivery, expected);
  EXPECT_EQ(seen.packets, (std::vector<std::string>{first, second}));
  EXPECT_EQ(seen.routines, (std::vector<void*>{pb->routines, pb->routines}));
  EXPECT_EQ(seen.ctx, (std::vector<void*>{host.expectedCtx, host.expectedCtx}));
  EXPECT_EQ(seen.data, (std::vector<void*>{host.expectedData, host.expectedData}));
  EXPECT_EQ(stream.openSubStreams(), 0);
}

TEST_F(PropertyMode, APacketWhoseSubStreamDoesNotOpenIsSkipped) {
  const std::string packet = kBeginA + "\n" + kEndA;
  ScriptedStream stream(trace, packet + "\n" + packet + "\n");
  // Only the first open fails. Its packet gets no routine 49, no routine 50 and no close, and the
  // scan goes on to the second packet, which starts at size + 1, behind the line feed.
  stream.FailCall(StreamOp::kOpenSubStream, 1);
  Run(stream, EPSXMP_OPEN_PROPERTIES);
  EXPECT_EQ(trace.Only("OpenSubStream"),
            (Events{"OpenSubStream(8,0-" + std::to_string(packet.size()) + ",1)=fail",
                    "OpenSubStream(8," + std::to_string(packet.size() + 1) + "-" +
                        std::to_string(2 * packet.size() + 1) + ",1)=0"}));
  EXPECT_EQ(trace.Only("r49").size(), 1U);
  EXPECT_EQ(trace.Only("r50").size(), 1U);
  EXPECT_EQ(seen.packets, std::vector<std::string>{packet});
  EXPECT_EQ(trace.Only("sub.Close").size(), 1U);
}

// Files with several packets whose markers straddle the buffer's block boundaries, for 1, 2
// and 64 KiB buffers and for reads cut short at odd sizes, plain and behind a binary header,
// in both modes: every packet arrives, with exactly its bytes.
TEST_F(PropertyMode, PacketsAcrossBlockBoundariesArriveWhole) {
  struct Expected {
    std::uint32_t start;
    std::string bytes;
  };
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    // Build the text: filler lines up to just before each boundary, then a packet over it.
    std::string text = kProlog + eol;
    std::vector<Expected> packets;
    for (const std::uint32_t boundary : {1024U, 2048U, 3072U, 65536U, 65536U + 2048U}) {
      const std::uint32_t markerAt = boundary - 20;  // the begin line straddles the boundary
      // A filler line adds at most 72 bytes, and only where more than 80 are left, so at least 9
      // remain for the spaces and line end that bring the text to markerAt exactly. For boundary
      // 1024 the begin line starts at 1004.
      while (text.size() + 80 < markerAt) {
        text += std::string(70, '%') + eol;
      }
      text += std::string(markerAt - text.size() - std::string(eol).size(), ' ') + eol;
      const std::string packet = (packets.size() % 2 == 0 ? kBeginA : kBeginQ) + eol + kBody + eol +
                                 (packets.size() % 2 == 0 ? kEndA : kEndQ);
      packets.push_back({static_cast<std::uint32_t>(text.size()), packet});
      text += packet + eol;
    }
    for (const bool withHeader : {false, true}) {
      // Plain text ends with %%EOF; behind the header the section's end stops the scan before
      // the preview, which holds a packet of its own.
      const std::string file = withHeader ? BinaryHeader(30, static_cast<std::uint32_t>(text.size())) + text +
                                                "preview " + kBeginA + "\n" + kEndA + "\n"
                                          : text + "%%EOF" + eol + kBeginA + eol + kEndA + eol;
      // Ranges are offsets in the file, so behind the 30-byte header they move by 30; the packets'
      // bytes stay the same.
      const std::uint32_t shift = withHeader ? 30 : 0;
      for (const std::uint32_t kib : {1U, 2U, 64U}) {
        // 0 leaves the reads uncut. 1000 and 4099 are no whole number of KiB, so blocks of those
        // sizes end at other places than the boundaries the text was built around; 4099 shortens
        // reads only with the 64 KiB buffer.
        for (const std::uint32_t readAtMost : {0U, 1000U, 4099U}) {
          for (const std::uint32_t flags : {EPSXMP_OPEN_RANGE, EPSXMP_OPEN_PROPERTIES}) {
            SCOPED_TRACE(testing::Message()
                         << testing::PrintToString(std::string(eol)) << " header " << withHeader << " " << kib
                         << " KiB, reads of " << readAtMost << ", flags " << flags);
            BrambleSetBufferKib(kib);
            trace.Clear();
            seen.packets.clear();
            ScriptedStream stream(trace, file);
            stream.ReadAtMost(readAtMost);
            EXPECT_EQ(Run(stream, flags, withHeader ? EPSXMP_TYPE_EPS_TIFF : EPSXMP_TYPE_EPS), 0);
            Events ranges;
            std::vector<std::string> bytes;
            for (const Expected& p : packets) {
              ranges.push_back(Range(p.start + shift, static_cast<std::uint32_t>(p.bytes.size())));
              bytes.push_back(p.bytes);
            }
            if (flags == EPSXMP_OPEN_RANGE) {
              EXPECT_EQ(Ranges(), ranges);
            } else {
              EXPECT_EQ(seen.packets, bytes);
            }
            // If the scan ran on, the packet behind %%EOF or in the preview would also show above
            // as one range or one captured packet too many.
            EXPECT_EQ(trace.Only("r5("), Events{}) << "the scan ends before the end of input";
            Close();
          }
        }
      }
    }
  }
}

}  // namespace
