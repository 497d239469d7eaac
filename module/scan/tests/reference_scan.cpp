/*
 * Finds the packets in an EPS stream by comparing whole lines with markers. SectionFile creates
 * the reader and settles where the text starts, then ScanPackets loops over ReadLine and Classify.
 * They work through ProcState: ReadLine leaves the text, start and line-end kind of one line
 * there, and the loop must use them before the next call overwrites them.
 */
#include "module/scan/tests/reference_scan.hpp"

#include "module/host_interface/host_api.hpp"
#include "module/instance/routine_table.hpp"
#include "module/scan/file_scan.hpp"
#include "module/scan/packet_scan.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace epsxmp::scan::reference {

namespace {

constexpr FetchValue kCr = 0x0D;
constexpr FetchValue kLf = 0x0A;
constexpr std::uint32_t kTextBytes = 255;
constexpr std::uint32_t kLastLookAheadIndex = 253;

enum class LineKind { kOther, kEndOfDocument, kPacketBegin, kPacketEnd };

// The view stops at the first NUL, so a marker followed by NUL and more bytes still matches, while
// one trailing space makes the line kOther.
LineKind Classify(const instance::ProcState& state) noexcept {
  const std::string_view text{reinterpret_cast<const char*>(state.line)};
  if (text == kEndOfDocument) {
    return LineKind::kEndOfDocument;
  }
  if (text == kBeginApostrophes || text == kBeginQuotes) {
    return LineKind::kPacketBegin;
  }
  if (text == kEndApostrophes || text == kEndQuotes) {
    return LineKind::kPacketEnd;
  }
  return LineKind::kOther;
}

}  // namespace

void ReadLine(ByteReader& reader, ProcBlock& pb) noexcept {
  instance::ProcState& state = pb.state;
  std::uint8_t* const line = state.line;
  state.lineEndsCrLf = 0;
  std::memset(line, 0, kTextBytes);
  state.lineStart = GetReaderPos(reader);
  std::uint32_t i = 0;
  for (;;) {
    const FetchValue c = GetReaderByte(reader, pb);
    line[i] = static_cast<std::uint8_t>(c);
    if (c == kCr) {
      // A CR at index 254 closes the piece unpaired; an LF behind it is then read as an empty line
      // of its own.
      if (i > kLastLookAheadIndex) {
        break;
      }
      const FetchValue next = GetReaderByte(reader, pb);
      line[i + 1] = static_cast<std::uint8_t>(next);
      if (next == kLf) {
        state.lineEndsCrLf = 1;
        break;
      }
      // The byte behind a lone CR belongs to the next line, so it is wiped here and fetched again
      // after the step back.
      line[i + 1] = 0;
      SetReaderPos(reader, GetReaderPos(reader) - 1);
      break;
    }
    if (c == kLf || state.inputEnded != 0) {
      break;
    }
    // At 255 the terminator below goes to line[255], so the buffer needs 256 bytes.
    if (++i == kTextBytes) {
      break;
    }
  }
  line[i] = 0;
  if (state.lineEndsCrLf != 0) {
    line[i + 1] = 0;
  }
}

std::int32_t ScanPackets(ProcBlock& pb) noexcept {
  instance::ProcState& state = pb.state;
  ByteReader& reader = *state.reader;
  // Keeps its value after a delivery, so a second end line delivers from the same start again.
  std::uint32_t packetStart = 0;
  for (;;) {
    ReadLine(reader, pb);
    switch (Classify(state)) {
      case LineKind::kEndOfDocument:
        return 0;
      case LineKind::kPacketBegin:
        packetStart = state.lineStart;
        break;
      case LineKind::kPacketEnd: {
        const std::uint32_t position = GetReaderPos(reader);
        // Leaves the line end out of the packet: from position 100, CR LF gives 98, and LF or a
        // lone CR gives 99.
        const std::uint32_t end =
            state.inputEnded != 0 ? position : position - (state.lineEndsCrLf != 0 ? 2 : 1);
        DeliverPacket(pb, packetStart, end);
        break;
      }
      case LineKind::kOther:
        break;
    }
    // Tested after the line is handled, so a section of length 0 still has one line read.
    if (state.hasBinaryHeader != 0 && GetReaderPos(reader) - state.psOffset >= state.psLength) {
      return 0;
    }
    if (state.inputEnded != 0) {
      return 0;
    }
  }
}

std::int32_t SectionFile(ProcBlock& pb, HostStream& stream) noexcept {
  instance::CallRoutine<host::Routine::kSectionStart>(pb, std::int32_t{0}, std::int32_t{0}, std::int32_t{0});
  instance::ProcState& state = pb.state;
  CloseFile(pb);
  ByteReader* reader = CreateReader(stream);
  if (reader == nullptr) {
    ReportInputEnded(pb);
    return kNotScanned;
  }
  state.reader = reader;
  constexpr std::array<std::uint8_t, 4> kMagic{0xC5, 0xD0, 0xD3, 0xC6};
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    state.line[i] = static_cast<std::uint8_t>(GetReaderByte(*reader, pb));
  }
  if (std::memcmp(state.line, kMagic.data(), kMagic.size()) == 0) {
    state.hasBinaryHeader = 1;
    state.psOffset = GetLe32(*reader, pb);
    state.psLength = GetLe32(*reader, pb);
    SetReaderPos(*reader, state.psOffset);
  } else {
    // The four bytes tested were text, so the first line must begin with them.
    SetReaderPos(*reader, 0);
  }
  return ScanPackets(pb);
}

}  // namespace epsxmp::scan::reference
