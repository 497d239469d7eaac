// The buffered reader, called directly over a scripted host stream; the whole sequence of
// stream operations and host routine calls is compared where it matters.
#include "module/scan/byte_reader.hpp"
#include "module/scan/tests/test_heap.hpp"
#include "tests/support/recording_host.hpp"
#include "tests/support/scripted_stream.hpp"

#include "refhost/bramble/bramble.h"

#include <epsxmp/epsxmp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace heap = epsxmp::testing::heap;
using epsxmp::scan::ByteReader;
using epsxmp::scan::kEndOfInput;
using epsxmp::testing::RecordingHost;
using epsxmp::testing::ScriptedStream;
using epsxmp::testing::StreamOp;
using epsxmp::testing::Trace;
using Events = std::vector<std::string>;

// Byte i is (7 * i + 1) mod 256: the first byte is 1, byte 36 is 253 and byte 37 wraps to 4.
// Because 7 is odd, no value repeats within 256 bytes in a row, so a read from a slightly wrong
// offset shows as a wrong value.
std::string Counting(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>(i * 7 + 1);
  }
  return bytes;
}

// Holds one process block, a recording host and one reader at a time. Make creates the reader,
// Fetch and FetchBytes draw from it, and stream calls and host routine calls land in one trace, so
// their order relative to each other can be compared.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    heap::Reset();
    BrambleSetBufferKib(2);
    pb = VwAllocProc();
    ASSERT_NE(pb, nullptr);
    void* location = nullptr;
    VwLocalUp(nullptr, &location, pb);
    host.Register(pb);
  }
  void TearDown() override {
    // A test that releases the reader itself must set this pointer to null, or the reader would be
    // released twice.
    if (reader != nullptr) {
      epsxmp::scan::ReleaseReader(*reader);
    }
    VwFreeProc(pb);
    EXPECT_EQ(heap::LiveBlocks(), 0) << "the reader leaked";
    BrambleSetBufferKib(2);
  }
  ByteReader& Make(ScriptedStream& stream) {
    reader = epsxmp::scan::CreateReader(*stream.stream());
    EXPECT_NE(reader, nullptr);
    return *reader;
  }
  int Fetch() { return epsxmp::scan::GetReaderByte(*reader, *pb); }
  std::string FetchBytes(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) {
      const int value = Fetch();
      EXPECT_NE(value, kEndOfInput) << "at byte " << i;
      bytes.push_back(static_cast<char>(value));
    }
    return bytes;
  }
  [[nodiscard]] std::uint32_t Pos() const { return epsxmp::scan::GetReaderPos(*reader); }

  Trace trace;
  RecordingHost host{trace};
  ProcBlock* pb = nullptr;
  ByteReader* reader = nullptr;
};

TEST_F(Reader, BufferSizeComesFromOption112InKib) {
  struct Case {
    bool supplied;
    std::uint32_t kib;
    std::uint32_t bytes;
  };
  // 2097152 KiB is 2147483648 bytes, one more than a signed 32-bit count holds; 4194304 KiB is
  // 2^32 bytes, which would wrap to 0 and look like an empty buffer. The first case clears the
  // option, so its 0 is not passed on.
  for (const Case& c : {Case{false, 0, 2048}, Case{true, 1, 1024}, Case{true, 2, 2048}, Case{true, 64, 65536},
                        // byte sizes that do not fit the signed 32-bit count: as if not supplied
                        Case{true, 2097152, 2048}, Case{true, 4194304, 2048}, Case{true, 0xFFFFFFFF, 2048}}) {
    SCOPED_TRACE(c.kib);
    c.supplied ? BrambleSetBufferKib(c.kib) : BrambleClearBufferKib();
    // Longer than the largest buffer of 65536 bytes, so the first Read can return as much as it
    // asks for.
    ScriptedStream stream(trace, Counting(70000));
    const std::uint32_t queries = BrambleOptionQueries();
    ByteReader& r = Make(stream);
    EXPECT_EQ(BrambleOptionQueries(), queries + 1);
    EXPECT_EQ(r.bufferSize, c.bytes);
    EXPECT_EQ(trace.events, Events{}) << "creating the reader makes no stream call";
    EXPECT_EQ(Fetch(), 1);
    EXPECT_EQ(trace.events.back(), "Read(" + std::to_string(c.bytes) + ")=" + std::to_string(c.bytes));
    epsxmp::scan::ReleaseReader(r);
    reader = nullptr;
    trace.Clear();
  }
}

TEST_F(Reader, LargestHonouredOptionAsksTheHeapForItsWholeSize) {
  BrambleSetBufferKib(2097151);
  // 2097151 KiB is 2147482624 bytes, the last whole KiB below 2^31. Refusing requests above 1 MiB
  // lets the log show that size without the test needing the memory. The small record is still
  // granted as #1 and must be freed again.
  heap::RefuseAbove(1 << 20);
  ScriptedStream stream(trace, "x");
  EXPECT_EQ(epsxmp::scan::CreateReader(*stream.stream()), nullptr);
  EXPECT_EQ(heap::Log(), (Events{"alloc(" + std::to_string(sizeof(ByteReader)) + ")=#1",
                                 "alloc(2147482624)=null", "free(#1)"}));
  EXPECT_EQ(trace.events, Events{}) << "a reader that cannot be made reports nothing itself";
}

TEST_F(Reader, HeapRefusalLeavesNothingBehind) {
  ScriptedStream stream(trace, "x");
  const std::string record = "alloc(" + std::to_string(sizeof(ByteReader)) + ")";
  // The count starts anew at this call: 1 refuses the record, and no buffer is asked for then; 2
  // lets the record through as #1 and refuses the buffer, so the record has to be freed. Refused
  // requests take no number.
  heap::RefuseAllocation(1);
  EXPECT_EQ(epsxmp::scan::CreateReader(*stream.stream()), nullptr);
  heap::RefuseAllocation(2);
  EXPECT_EQ(epsxmp::scan::CreateReader(*stream.stream()), nullptr);
  EXPECT_EQ(heap::Log(), (Events{record + "=null", record + "=#1", "alloc(2048)=null", "free(#1)"}));
}

TEST_F(Reader, ReleaseFreesTheBufferThenTheRecordAndLeavesTheStreamOpen) {
  ScriptedStream stream(trace, "abc");
  ByteReader& r = Make(stream);
  EXPECT_EQ(Fetch(), 'a');
  epsxmp::scan::ReleaseReader(r);
  reader = nullptr;
  const Events log = heap::Log();
  // The first two entries are the allocations, record #1 and buffer #2. The buffer is freed first,
  // while the record that leads to it can still be read.
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[2], "free(#2)");
  EXPECT_EQ(log[3], "free(#1)");
  EXPECT_EQ(trace.Only("Close"), Events{});
}

TEST_F(Reader, ShortSourceEndsWithAReportAtEveryFetchPastIt) {
  // The explicit length is needed: the literal starts with a NUL, which would otherwise make the
  // string empty.
  ScriptedStream stream(trace, std::string("\x00\xFF\x7F\x0D\x0A", 5));
  Make(stream);
  for (const int expected : {0, 255, 127, 13, 10}) {
    EXPECT_EQ(Fetch(), expected);
  }
  EXPECT_EQ(pb->state.inputEnded, 0U) << "a byte 0xFF is no end";
  EXPECT_EQ(Fetch(), kEndOfInput);
  EXPECT_EQ(pb->state.inputEnded, 1U);
  EXPECT_EQ(Pos(), 5U);
  EXPECT_EQ(Fetch(), kEndOfInput);
  EXPECT_EQ(Pos(), 5U);
  // The end is not remembered: a further fetch goes through a whole refill, with its own Read and
  // its own routine 5 call, and the position stays at 5.
  EXPECT_EQ(trace.events, (Events{"GetInfo(24)=0", "Tell64=0", "Read(2048)=5",             //
                                  "GetInfo(24)=0", "Tell64=5", "Read(2048)=0", "r5(2,0)",  //
                                  "GetInfo(24)=0", "Tell64=5", "Read(2048)=0", "r5(2,0)"}));
}

TEST_F(Reader, OptionZeroGivesAnEmptyBufferThatEndsAtOnce) {
  // An option of 0 counts as supplied, unlike a missing one, which gives 2048 bytes. The empty
  // buffer asks for 0 bytes and gets 0, and that is taken as the end although the stream still
  // holds three.
  BrambleSetBufferKib(0);
  ScriptedStream stream(trace, "abc");
  EXPECT_EQ(Make(stream).bufferSize, 0U);
  EXPECT_EQ(Fetch(), kEndOfInput);
  EXPECT_EQ(trace.events, (Events{"GetInfo(24)=0", "Tell64=0", "Read(0)=0", "r5(2,0)"}));
  EXPECT_EQ(pb->state.inputEnded, 1U);
}

TEST_F(Reader, SourceOfExactlyOneBufferEndsOnTheSecondRefill) {
  // A full buffer does not tell whether more follows, so the end is found only when the refill at
  // 2048 reads 0 bytes.
  const std::string bytes = Counting(2048);
  ScriptedStream stream(trace, bytes);
  Make(stream);
  EXPECT_EQ(FetchBytes(2048), bytes);
  EXPECT_EQ(Fetch(), kEndOfInput);
  EXPECT_EQ(Pos(), 2048U);
  EXPECT_EQ(trace.events, (Events{"GetInfo(24)=0", "Tell64=0", "Read(2048)=2048",  //
                                  "GetInfo(24)=0", "Tell64=2048", "Read(2048)=0", "r5(2,0)"}));
}

// Which pair of positioning calls a refill uses, over a stream left at offset 500.
TEST_F(Reader, FirstRefillMovesTheStreamToZeroWithThePositioningItOffers) {
  struct Case {
    const char* name;
    void (*setUp)(ScriptedStream&);
    Events expected;
  };
  // The two 64-bit calls are used only as a pair: if either is absent, or GetInfo(24) fails, both
  // steps fall back to Tell and Seek. Without Seek64, Tell64 is not even tried.
  const std::vector<Case> cases{
      {"64-bit pair",
       [](ScriptedStream&) {},
       {"GetInfo(24)=0", "Tell64=500", "Seek64(0,0)=0", "Read(2048)=10"}},
      {"GetInfo refuses 24",
       [](ScriptedStream& s) { s.RefuseInfo24(); },
       {"GetInfo(24)=1", "Tell=500", "Seek(0,0)=0", "Read(2048)=10"}},
      {"no Tell64",
       [](ScriptedStream& s) { s.WithoutTell64(); },
       {"GetInfo(24)=0", "Tell=500", "Seek(0,0)=0", "Read(2048)=10"}},
      {"no Seek64",
       [](ScriptedStream& s) { s.WithoutSeek64(); },
       {"GetInfo(24)=0", "Tell=500", "Seek(0,0)=0", "Read(2048)=10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(trace, Counting(10));
    c.setUp(stream);
    // This lies past the ten bytes of the source, so reading from here would yield nothing. The
    // seek is made because 500 differs from the wanted offset 0.
    stream.SetPosition(500);
    ByteReader& r = Make(stream);
    EXPECT_EQ(Fetch(), 1);
    EXPECT_EQ(trace.events, c.expected);
    epsxmp::scan::ReleaseReader(r);
    reader = nullptr;
    trace.Clear();
  }
}

TEST_F(Reader, PositioningIsChosenAnewAtEveryRefill) {
  ScriptedStream stream(trace, Counting(30));
  stream.ReadAtMost(10);
  // Only the second GetInfo fails, so the middle refill uses Tell and the third is back on Tell64.
  // None of the three seeks, because the stream already stands where the reader goes on.
  stream.FailCall(StreamOp::kGetInfo, 2);
  Make(stream);
  EXPECT_EQ(FetchBytes(30), Counting(30));
  EXPECT_EQ(trace.events, (Events{"GetInfo(24)=0", "Tell64=0", "Read(2048)=10",  //
                                  "GetInfo(24)=1", "Tell=10", "Read(2048)=10",   //
                                  "GetInfo(24)=0", "Tell64=20", "Read(2048)=10"}));
}

// Every way the stream can fail a refill ends the input at that point, reported once; the
// bytes before it are intact and a further fetch tries the stream again.
TEST_F(Reader, StreamFailureInARefillIsAnEndOfInput) {
  struct Case {
    const char* name;
    void (*setUp)(ScriptedStream&);
    const char* failedRefill;
  };
  // With reads of at most 10 bytes, the 20 bytes fetched below take two refills, so the failure is
  // placed in the third. A count of 2049 for 2048 asked must be refused, since it would reach one
  // byte past the buffer.
  const std::vector<Case> cases{
      {"Read fails", [](ScriptedStream& s) { s.FailCall(StreamOp::kRead, 3); }, "Read(2048)=fail"},
      {"failed Read stores a count",
       [](ScriptedStream& s) {
         s.FailCall(StreamOp::kRead, 3);
         // The count stored by a failed Read must be ignored, or ten bytes that were not properly
         // read would be handed out.
         s.StoreCountOnFailure(10);
       },
       "Read(2048)=fail(10)"},
      {"Read reports more than asked", [](ScriptedStream& s) { s.OverstateCount(3, 1); }, "Read(2048)=2049"},
      {"seek fails",
       [](ScriptedStream& s) {
         s.MoveAfterRead(2, 0);  // someone else moved the stream: the third refill must seek
         s.FailCall(StreamOp::kSeek64, 1);
       },
       "Seek64(0,20)=fail"},
  };
  const std::string bytes = Counting(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb->state.inputEnded = 0;
    ScriptedStream stream(trace, bytes);
    stream.ReadAtMost(10);
    c.setUp(stream);
    ByteReader& r = Make(stream);
    EXPECT_EQ(FetchBytes(20), bytes.substr(0, 20));
    trace.Clear();
    EXPECT_EQ(Fetch(), kEndOfInput);
    EXPECT_EQ(trace.events.back(), "r5(2,0)");
    EXPECT_EQ(trace.events[trace.events.size() - 2], c.failedRefill);
    // The rfind at position 0 tests whether the text starts with Read. A failing Read must appear
    // once, with no second try inside the same fetch.
    EXPECT_EQ(trace.Only("Read").size(), std::string(c.failedRefill).rfind("Read", 0) == 0 ? 1U : 0U)
        << "no Read after a failed seek";
    EXPECT_EQ(pb->state.inputEnded, 1U);
    EXPECT_EQ(Pos(), 20U);
    EXPECT_EQ(FetchBytes(10), bytes.substr(20, 10)) << "the next refill reads on from 20";
    epsxmp::scan::ReleaseReader(r);
    reader = nullptr;
    trace.Clear();
  }
}

TEST_F(Reader, FailedTellMakesTheRefillSeek) {
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "Tell64" : "Tell");
    ScriptedStream stream(trace, Counting(10));
    // Offset 5 holds 36 and offset 0 holds 1, so a skipped seek would show in the fetched value.
    stream.SetPosition(5);
    stream.TellFailureStores(0);  // a failed Tell that happens to leave the position wanted
    stream.FailCall(wide ? StreamOp::kTell64 : StreamOp::kTell, 1);
    if (!wide) {
      stream.RefuseInfo24();
    }
    ByteReader& r = Make(stream);
    EXPECT_EQ(Fetch(), 1) << "the byte at offset 0, not at the stream's real position";
    const Events expected = wide ? Events{"GetInfo(24)=0", "Tell64=fail", "Seek64(0,0)=0", "Read(2048)=10"}
                                 : Events{"GetInfo(24)=1", "Tell=fail", "Seek(0,0)=0", "Read(2048)=10"};
    EXPECT_EQ(trace.events, expected);
    epsxmp::scan::ReleaseReader(r);
    reader = nullptr;
    trace.Clear();
  }
}

TEST_F(Reader, RepositionInsideTheBlockMakesNoStreamCall) {
  const std::string bytes = Counting(100);
  ScriptedStream stream(trace, bytes);
  Make(stream);
  // The first refill takes in the whole source, as 100 bytes fit the 2048-byte buffer, so offsets
  // 0 to 99 are inside the block from here on.
  FetchBytes(10);
  trace.Clear();
  epsxmp::scan::SetReaderPos(*reader, 3);
  EXPECT_EQ(Pos(), 3U);
  EXPECT_EQ(Fetch(), static_cast<std::uint8_t>(bytes[3]));
  epsxmp::scan::SetReaderPos(*reader, 99);
  EXPECT_EQ(Fetch(), static_cast<std::uint8_t>(bytes[99]));
  epsxmp::scan::SetReaderPos(*reader, 0);
  EXPECT_EQ(FetchBytes(100), bytes);
  EXPECT_EQ(trace.events, Events{});
}

TEST_F(Reader, RepositionOutsideTheBlockSeeksOnceAndTheRefillReadsWithoutSeeking) {
  const std::string bytes = Counting(100);
  for (const std::uint32_t target : {20U, 5U, 60U}) {  // just past the block, before it, far off
    SCOPED_TRACE(target);
    ScriptedStream stream(trace, bytes);
    stream.ReadAtMost(10);
    ByteReader& r = Make(stream);
    FetchBytes(15);  // the block holds offsets 10 to 19
    trace.Clear();
    // The reposition calls Seek at once; the refill then finds Tell64 equal to the target and goes
    // straight to Read. Offset 20 counts as outside although the stream already stands there, so
    // it costs a Seek too.
    epsxmp::scan::SetReaderPos(r, target);
    EXPECT_EQ(Pos(), target);
    EXPECT_EQ(Fetch(), static_cast<std::uint8_t>(bytes[target]));
    EXPECT_EQ(trace.events, (Events{"Seek(0," + std::to_string(target) + ")=0", "GetInfo(24)=0",
                                    "Tell64=" + std::to_string(target), "Read(2048)=10"}));
    epsxmp::scan::ReleaseReader(r);
    reader = nullptr;
    trace.Clear();
  }
}

TEST_F(Reader, RepositionAfterTheEndReadsAgainAndKeepsTheEndFlag) {
  ScriptedStream stream(trace, "abcde");
  Make(stream);
  FetchBytes(5);
  EXPECT_EQ(Fetch(), kEndOfInput);
  epsxmp::scan::SetReaderPos(*reader, 2);
  // Taking exactly the three bytes left keeps the reader from meeting the end again, so the flag
  // checked next is still the one set before the reposition.
  EXPECT_EQ(FetchBytes(3), "cde");
  EXPECT_EQ(pb->state.inputEnded, 1U);
}

TEST_F(Reader, FailedRepositionSeekIsMadeGoodByTheRefill) {
  const std::string bytes = Counting(100);
  ScriptedStream stream(trace, bytes);
  stream.ReadAtMost(10);
  stream.FailCall(StreamOp::kSeek, 1);
  Make(stream);
  FetchBytes(5);
  trace.Clear();
  // The failure is not reported here. The reader keeps 60 as its position, and its refill sees
  // Tell64 answer 10 and so seeks once more, this time with Seek64.
  epsxmp::scan::SetReaderPos(*reader, 60);
  EXPECT_EQ(FetchBytes(10), bytes.substr(60, 10));
  EXPECT_EQ(trace.events,
            (Events{"Seek(0,60)=fail", "GetInfo(24)=0", "Tell64=10", "Seek64(0,60)=0", "Read(2048)=10"}));
  EXPECT_EQ(pb->state.inputEnded, 0U);
}

TEST_F(Reader, OffsetsAbove2GiBAreReadExactly) {
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "64-bit pair" : "32-bit pair");
    ScriptedStream stream(trace, "");
    stream.Resize(0x100000000ULL);
    // Both offsets would be negative as signed 32-bit numbers. They must stay unsigned through the
    // Seek and through the comparison with what Tell answers, or the refill would take the stream
    // as misplaced and seek again.
    stream.Place(0x80000010ULL, "ABCDEFGH");
    stream.Place(0xFFFFFF00ULL, "XYZ");
    if (!wide) {
      stream.RefuseInfo24();
    }
    ByteReader& r = Make(stream);
    epsxmp::scan::SetReaderPos(r, 0x80000010U);
    EXPECT_EQ(FetchBytes(8), "ABCDEFGH");
    EXPECT_EQ(Pos(), 0x80000018U);
    epsxmp::scan::SetReaderPos(r, 0xFFFFFF00U);
    EXPECT_EQ(FetchBytes(3), "XYZ");
    EXPECT_EQ(Pos(), 0xFFFFFF03U);
    EXPECT_EQ(trace.Only("Seek"), (Events{"Seek(0,2147483664)=0", "Seek(0,4294967040)=0"}))
        << "each refill found the stream where the reposition left it";
    epsxmp::scan::ReleaseReader(r);
    reader = nullptr;
    trace.Clear();
  }
}

// Offsets are 32-bit: the reader stops before byte 0xFFFFFFFF, so that the offset just past
// every byte it hands out (0xFFFFFFFF at most) is still a true offset.
TEST_F(Reader, ReadsNothingAtOrBeyondTheLastOffset32BitsCanName) {
  ScriptedStream stream(trace, "");
  // The source goes on past 4 GiB, so it is the offset limit and not the end of the stream that
  // stops the reader.
  stream.Resize(5ULL << 30);
  stream.Place(0xFFFFFFF0ULL, "0123456789ABCDEF and beyond 4 GiB");
  Make(stream);
  epsxmp::scan::SetReaderPos(*reader, 0xFFFFFFF0U);
  // Fifteen bytes from 0xFFFFFFF0 end at 0xFFFFFFFE; the F of the placed text lies at 0xFFFFFFFF
  // and is not handed out.
  EXPECT_EQ(FetchBytes(15), "0123456789ABCDE");
  trace.Clear();
  EXPECT_EQ(Fetch(), kEndOfInput);
  EXPECT_EQ(trace.events, Events{"r5(2,0)"}) << "a refill at the limit asks the stream nothing";
  EXPECT_EQ(Pos(), 0xFFFFFFFFU);
  EXPECT_EQ(stream.calls(StreamOp::kRead), 1);
}

TEST_F(Reader, RefillJustBelowTheLimitAsksOnlyForTheBytesBeforeIt) {
  ScriptedStream stream(trace, "");
  stream.Resize(5ULL << 30);
  Make(stream);
  epsxmp::scan::SetReaderPos(*reader, 0xFFFFFFF0U);
  Fetch();
  // The request is cut from 2048 to 0xFFFFFFFF - 0xFFFFFFF0 = 15.
  EXPECT_EQ(trace.events.back(), "Read(15)=15");
}

TEST_F(Reader, Le32TakesFourFetchesLowByteFirst) {
  ScriptedStream stream(trace, "\x01\x02\x03\x04\x01\x02");
  Make(stream);
  EXPECT_EQ(epsxmp::scan::GetLe32(*reader, *pb), 0x04030201U);
  EXPECT_EQ(trace.Only("r"), Events{});
  // Two bytes are left, so the third and fourth fetch both meet the end; each reports it, and 0xFF
  // fills bits 16 to 31.
  EXPECT_EQ(epsxmp::scan::GetLe32(*reader, *pb), 0xFFFF0201U) << "bytes at the end count as 0xFF";
  EXPECT_EQ(trace.Only("r"), (Events{"r5(2,0)", "r5(2,0)"}));
  EXPECT_EQ(pb->state.inputEnded, 1U);
}

}  // namespace
