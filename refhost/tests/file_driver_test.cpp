// The host library's driver of a file: what each sink is handed, in which order, with the bytes
// held in memory or spilled to a temporary file; the same packets in both deliveries.
#include "refhost/hostlib/file_driver.hpp"
#include "refhost/hostlib/sha256.hpp"

#include "refhost/tests/test_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace epsxmp::refhost {
namespace {

using testing::WriteFile;

const std::filesystem::path kSamples = EPSXMP_TEST_SAMPLES;
// The escaped bytes are the UTF-8 byte order mark that an XMP packet header carries in its begin
// attribute. The quote after them ends the last hex escape, which would otherwise take in further
// hex digits.
constexpr std::string_view kBegin = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";

// The module is loaded on the first call and shared by the tests that follow, while Drive makes a
// fresh Instance from it each time, so no instance carries over from one run to the next.
const Module& DriverModule() {
  static const Module module(EPSXMP_TEST_MODULE);
  return module;
}

// Binary mode keeps each byte at its file offset. A translated line ending on Windows would shift
// the ranges that the tests cut out of this string.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Hashes the expected bytes in one Update, so a match also shows that the driver's digest does not
// depend on how it split its reads.
std::string DigestOf(const std::string& text) {
  Sha256 digest;
  digest.Update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return digest.HexDigest();
}

// Records every event as a line, and each packet's facts, pieces and held bytes.
struct Recorder final : FileSink {
  // The answer Wants gives for each packet of the run; a test sets it before calling Drive.
  BytesWanted wanted = BytesWanted::kHeld;
  std::vector<std::string> events;
  struct Seen {
    PacketFacts facts;
    std::string pieces;
    std::string held;
    bool inMemory;
  };
  std::vector<Seen> packets;
  // Collects the pieces of the packet in progress: Wants empties it, Piece appends to it and Keep
  // copies it into Seen. The pieces of a packet must therefore arrive between its Wants and its
  // delivery.
  std::string pieces;

  void Identified(const FileFacts& file) override {
    events.push_back("identified " + std::to_string(file.typeId));
  }
  BytesWanted Wants(const PacketPlace& place) override {
    events.push_back("wants " + std::to_string(place.index));
    pieces.clear();
    return wanted;
  }
  void Piece(std::span<const std::uint8_t> piece) override { pieces += Text(piece); }
  void Packet(const FileFacts& /*file*/, const PacketFacts& packet, const PacketBytes& bytes) override {
    Keep("packet", packet, bytes);
  }
  // Goes through Keep just as Packet does, so both deliveries leave records of the same shape and
  // one set of checks serves both. The parsed properties are not looked at.
  void Properties(const FileFacts& /*file*/, const PacketFacts& packet, const PacketProperties& /*parsed*/,
                  const PacketBytes& bytes) override {
    Keep("properties", packet, bytes);
  }
  void ScanCut(const FileFacts& /*file*/, std::string_view message) override {
    events.push_back("cut " + std::string(message));
  }
  void FileScanned(const FileFacts& /*file*/, std::uint32_t count) override {
    events.push_back("scanned " + std::to_string(count));
  }
  // The line reads "failed", the kind as a number, "identified" if the file got that far, the
  // packets kept, then the reason. Kind 0 before identification with nothing kept gives "failed 0
  // 0: reason".
  void FileFailed(const FileFacts& /*file*/, FailureKind kind, std::string_view reason, bool identified,
                  std::uint32_t kept) override {
    events.push_back("failed " + std::to_string(static_cast<int>(kind)) +
                     (identified ? " identified " : " ") + std::to_string(kept) + ": " + std::string(reason));
  }

  void Keep(const char* what, const PacketFacts& packet, const PacketBytes& bytes) {
    // The inner parentheses make a std::string first; two plain character pointers could not be
    // added.
    events.push_back(what + (" " + std::to_string(packet.index)));
    // The bytes are copied out during the callback, so the checks made after Drive returns do not
    // depend on how long PacketBytes stays valid.
    std::string held;
    bytes.ForEachPiece([&](std::span<const std::uint8_t> piece) { held += Text(piece); });
    packets.push_back({packet, pieces, held, bytes.InMemory().has_value()});
  }
};

// The defaults are range delivery, up to 1 MiB held in memory, and unsigned files refused instead
// of skipped.
DriveOutcome Drive(const std::filesystem::path& path, Recorder& sink, Delivery delivery = Delivery::kRanges,
                   std::uint64_t inMemory = std::uint64_t{1} << 20, bool skipUnsigned = false) {
  std::string error;
  const std::unique_ptr<FileStream> file = FileStream::Open(path, &error);
  EXPECT_NE(file, nullptr) << error;
  Instance instance(DriverModule());
  return DriveFile(instance, *file, DriveRequest{"name", delivery, skipUnsigned, nullptr, inMemory}, sink);
}

TEST(FileDriver, EachPacketReadOnceTheSameBytesHeldInMemoryOrSpilled) {
  // Packets of a few hundred bytes, and of 200 KiB, read in several pieces: held in memory, or
  // spilled at their first piece or at a later one.
  const std::string padding(std::size_t{200} * 1024, ' ');
  // The first packet exceeds 200 KiB because of its padding and the second is tiny, so a limit of
  // 100 KiB treats the two differently within one file.
  const std::string large = "%!PS\n" + std::string(kBegin) + "\n<x:xmpmeta xmlns:x='adobe:ns:meta/'>" +
                            padding + "</x:xmpmeta>\n<?xpacket end='w'?>\n%%Page: 1\n" + std::string(kBegin) +
                            "\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n<?xpacket end='w'?>\n";
  for (const std::filesystem::path& path : {kSamples / "two-packets.eps", WriteFile("large.eps", large)}) {
    const std::string file = Contents(path);
    // Filled by the range runs and read by the property runs, so kRanges has to stay first in the
    // list below. Each range run appends its two ranges again; the property runs compare with the
    // first two entries.
    std::vector<PacketRange> ranges;
    for (const Delivery delivery : {Delivery::kRanges, Delivery::kProperties}) {
      for (const std::uint64_t inMemory :
           {std::uint64_t{1} << 20, std::uint64_t{100} << 10, std::uint64_t{100}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(delivery)) + " in memory up to " +
                     std::to_string(inMemory));
        Recorder sink;
        EXPECT_EQ(Drive(path, sink, delivery, inMemory), DriveOutcome::kScanned);
        const std::string what = delivery == Delivery::kRanges ? "packet" : "properties";
        // The order is the same for each limit and delivery: packet 1 is handed over before the
        // sink is asked about packet 2.
        EXPECT_EQ(sink.events, (std::vector<std::string>{"identified 1580", "wants 1", what + " 1", "wants 2",
                                                         what + " 2", "scanned 2"}));
        ASSERT_EQ(sink.packets.size(), 2U);
        for (std::size_t i = 0; i < 2; ++i) {
          const Recorder::Seen& seen = sink.packets[i];
          // The expected bytes are cut from the file at the reported range, so a wrong offset or
          // length shows up as a difference in held, pieces or digest.
          const std::string bytes = file.substr(seen.facts.range.offset, seen.facts.range.length);
          EXPECT_EQ(seen.facts.index, i + 1);
          EXPECT_EQ(seen.held.size(), seen.facts.range.length);
          EXPECT_EQ(seen.held, bytes);
          EXPECT_EQ(seen.pieces, bytes);
          EXPECT_EQ(seen.facts.sha256, DigestOf(bytes));
          EXPECT_TRUE(seen.facts.beginLine);
          // Property mode holds the service's own copy; range mode spills what is over the limit.
          EXPECT_EQ(seen.inMemory, delivery == Delivery::kProperties || bytes.size() <= inMemory);
          if (delivery == Delivery::kRanges) {
            ranges.push_back(seen.facts.range);
          } else {
            EXPECT_EQ(seen.facts.range.offset, ranges.at(i).offset);
            EXPECT_EQ(seen.facts.range.length, ranges.at(i).length);
          }
        }
      }
    }
  }
}

TEST(FileDriver, WhatTheSinkWantsOfTheBytesAndAPacketWithoutBeginLine) {
  const std::string text = "%!PS\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n<?xpacket end='w'?>\n";
  const std::filesystem::path path = WriteFile("no-begin.eps", text);
  for (const BytesWanted wanted : {BytesWanted::kNone, BytesWanted::kStreamed, BytesWanted::kHeld}) {
    SCOPED_TRACE(static_cast<int>(wanted));
    Recorder sink;
    sink.wanted = wanted;
    EXPECT_EQ(Drive(path, sink), DriveOutcome::kScanned);
    ASSERT_EQ(sink.packets.size(), 1U);
    const Recorder::Seen& seen = sink.packets[0];
    // With no begin line to mark the start, the packet is expected to reach back to the start of
    // the file, taking in the %!PS line.
    EXPECT_EQ(seen.facts.range.offset, 0U);
    const std::string bytes = text.substr(0, seen.facts.range.length);
    // The three answers build on each other: kNone gives neither digest nor pieces, kStreamed
    // gives both but holds nothing afterwards, and kHeld gives all three.
    EXPECT_EQ(seen.facts.sha256, wanted == BytesWanted::kNone ? "" : DigestOf(bytes));
    EXPECT_EQ(seen.pieces, wanted == BytesWanted::kNone ? "" : bytes);
    EXPECT_EQ(seen.held, wanted == BytesWanted::kHeld ? bytes : "");
    // Unread bytes say nothing of a begin line.
    EXPECT_EQ(seen.facts.beginLine, wanted == BytesWanted::kNone);
  }
}

TEST(FileDriver, ARefusedFileFailsBeforeIdentificationOrIsSkipped) {
  const std::filesystem::path text = WriteFile("notes.txt", "no PostScript here\n");
  Recorder failed;
  EXPECT_EQ(Drive(text, failed), DriveOutcome::kFailed);
  // The failure is the only event: neither an "identified" line before it nor a "scanned" line
  // after it.
  ASSERT_EQ(failed.events.size(), 1U);
  EXPECT_TRUE(failed.events[0].starts_with("failed 0 0: ")) << failed.events[0];
  Recorder skipped;
  // The memory limit is repeated only to reach the last parameter. A skipped file leaves no trace
  // in the sink; just the outcome tells of it.
  EXPECT_EQ(Drive(text, skipped, Delivery::kRanges, 1 << 20, true), DriveOutcome::kSkipped);
  EXPECT_TRUE(skipped.events.empty());
  // A DOS EPS header cut short has the signature: it is refused, not skipped.
  const std::filesystem::path cut = WriteFile("cut.eps", "\xC5\xD0\xD3\xC6 short");
  Recorder refused;
  EXPECT_EQ(Drive(cut, refused, Delivery::kRanges, 1 << 20, true), DriveOutcome::kFailed);
  ASSERT_EQ(refused.events.size(), 1U);
  EXPECT_TRUE(refused.events[0].starts_with("failed 0 0: ")) << refused.events[0];
}

}  // namespace
}  // namespace epsxmp::refhost
