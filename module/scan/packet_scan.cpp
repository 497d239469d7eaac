#include "module/scan/packet_scan.hpp"

#include "module/host_interface/host_api.hpp"
#include "module/instance/routine_table.hpp"
#include "module/scan/byte_reader.hpp"
#include "module/scan/line_ends.hpp"
#include "module/scan/line_reader.hpp"
#include "module/scan/plain_lines.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

namespace epsxmp::scan {

namespace {

enum class LineKind { kOther, kEndOfDocument, kPacketBegin, kPacketEnd };

static_assert(kEndOfDocument[0] == kPercentByte && kBeginApostrophes[0] == kLessThanByte &&
              kBeginQuotes[0] == kLessThanByte && kEndApostrophes[0] == kLessThanByte &&
              kEndQuotes[0] == kLessThanByte);

// The kind of a line whose stored bytes are text[0 .. length-1]: its text as a C string ends at
// the first NUL, and only that string is compared with the markers.
LineKind Classify(const std::uint8_t* text, std::size_t length) noexcept {
  if (length == 0 || !MayBeMarker(text[0])) {
    return LineKind::kOther;
  }
  if (const void* nul = std::memchr(text, 0, length); nul != nullptr) {
    length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
  }
  // The line is raw bytes; comparing them as chars is what the markers need.
  const std::string_view string{reinterpret_cast<const char*>(text), length};
  if (string == kEndOfDocument) {
    return LineKind::kEndOfDocument;
  }
  if (string == kBeginApostrophes || string == kBeginQuotes) {
    return LineKind::kPacketBegin;
  }
  if (string == kEndApostrophes || string == kEndQuotes) {
    return LineKind::kPacketEnd;
  }
  return LineKind::kOther;
}

// The offset just past the end line's text, from where ReadLine left the reader.
std::uint32_t PacketEnd(const instance::ProcState& state) noexcept {
  const std::uint32_t position = GetReaderPos(*state.reader);
  if (state.inputEnded != 0) {
    return position;  // no terminator was consumed: the reader stands just past the text
  }
  return position - (state.lineEndsCrLf != 0 ? 2 : 1);
}

// True when the section test after a line that leaves the reader at position ends the scan.
bool EndsSection(const instance::ProcState& state, std::uint32_t position) noexcept {
  return state.hasBinaryHeader != 0 && position - state.psOffset >= state.psLength;
}

// How many bytes from position on lines may end before the section test would end the scan: a
// line whose terminator ends less than this far on passes it.
std::int64_t SectionRoom(const instance::ProcState& state, std::uint32_t position) noexcept {
  if (state.hasBinaryHeader == 0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  const std::uint32_t into = position - state.psOffset;
  return into < state.psLength ? std::int64_t{state.psLength - into} : 0;
}

constexpr std::ptrdiff_t kTextLimit = kLineTextBytes;

// The precise pass over one line at next that lies wholly in the block: its end found as
// ReadLine finds it, its text compared with the markers. The start of the following line, or
// null when the line is not wholly buffered (its end, or a CR's look-ahead, needs a refill), is
// a marker line, or ends the scan by the section test.
std::uint8_t* PassLine(std::uint8_t* next, const std::uint8_t* end, std::int64_t room,
                       const std::uint8_t* first) noexcept {
  const std::ptrdiff_t buffered = end - next;
  const auto span = static_cast<std::uint32_t>(std::min(buffered, kTextLimit));
  const std::uint32_t text = FindLineEnd(next, span);
  std::uint8_t* after = next + text;
  if (text == span) {
    if (span < kTextLimit) {
      return nullptr;  // runs on past the block
    }
  } else if (*after == kLfByte || text > kLastLookAheadIndex) {
    after += 1;
  } else if (after + 1 == end) {
    return nullptr;  // a CR as the block's last byte: its look-ahead refills
  } else {
    after += after[1] == kLfByte ? 2 : 1;
  }
  if (after - first >= room || Classify(next, text) != LineKind::kOther) {
    return nullptr;
  }
  return after;
}

// Moves the reader over every line that lies wholly in the buffered block, is ordinary text and
// does not reach the end of the PostScript section: lines that ReadLine would hand over with no
// fetch meeting the end or a refill, and that the scan would pass by. Nothing outside the scan
// can tell: the next ReadLine replaces line, lineStart and lineEndsCrLf whole, and the reader
// stands where the byte fetches would have left it (after a lone CR on the byte behind it, as
// the set-back inside the block leaves it). Only called while the input has not ended.
void SkipOrdinaryLines(ByteReader& reader, const instance::ProcState& state,
                       PlainLinesPass passPlainLines) noexcept {
  if (reader.remaining <= 0) {
    return;
  }
  std::uint8_t* const first = reader.cursor;
  const std::uint8_t* const end = first + reader.remaining;
  const std::int64_t room = SectionRoom(state, GetReaderPos(reader));
  std::uint8_t* next = first;
  for (;;) {
    bool atEnd = false;
    next = passPlainLines(next, first, end, room, atEnd);
    if (atEnd) {
      break;  // the line reaches the block's last byte: ReadLine takes it, refilling as needed
    }
    std::uint8_t* const after = PassLine(next, end, room, first);
    if (after == nullptr) {
      break;
    }
    next = after;
  }
  reader.cursor = next;
  reader.remaining = static_cast<std::int32_t>(end - next);
}

}  // namespace

std::int32_t ScanPackets(ProcBlock& pb) noexcept {
  instance::ProcState& state = pb.state;
  ByteReader& reader = *state.reader;
  std::uint32_t packetStart = 0;  // never reset: an end line without a begin line delivers from here
  const PlainLinesPass passPlainLines = ChosenPlainLinesPass();
  for (;;) {
    // Ordinary lines inside the buffered block are passed without being read into the line;
    // ReadLine takes every line that may be a marker, reaches past the block or ends the scan.
    if (state.inputEnded == 0) {
      SkipOrdinaryLines(reader, state, passPlainLines);
    }
    ReadLine(reader, pb);
    switch (Classify(state.line, instance::kLineBytes)) {
      case LineKind::kEndOfDocument:
        return 0;
      case LineKind::kPacketBegin:
        packetStart = state.lineStart;
        break;
      case LineKind::kPacketEnd:
        DeliverPacket(pb, packetStart, PacketEnd(state));
        break;
      case LineKind::kOther:
        break;
    }
    if (EndsSection(state, GetReaderPos(reader))) {
      return 0;
    }
    if (state.inputEnded != 0) {
      return 0;
    }
  }
}

void DeliverPacket(ProcBlock& pb, std::uint32_t start, std::uint32_t end) noexcept {
  using host::Routine;
  using instance::CallRoutine;
  const instance::ProcState& state = pb.state;
  if (state.rangeMode != 0) {
    std::uint32_t rangeValue = 0;
    CallRoutine<Routine::kRangeOpen>(pb, &rangeValue);
    CallRoutine<Routine::kRange>(pb, host::kRangeKind, start, end - start);
    CallRoutine<Routine::kRangeDone>(pb);
    CallRoutine<Routine::kRangeClose>(pb, rangeValue, std::int32_t{0});
  } else if (state.propertyMode != 0) {
    HostStream* parent = state.reader->stream;
    SubStreamRange range{parent, start, end};
    HostStream* packet = nullptr;
    if (parent->OpenSubStream(&packet, host::kSubStreamKind, &range, host::kSubStreamFlag) != 0) {
      return;  // the packet is skipped; the scan reads on
    }
    CallRoutine<Routine::kPropertiesBegin>(pb, host::kPropertiesClass, host::kPropertiesGroup,
                                           std::int32_t{0});
    XMPSPutDocPropsImp(packet, static_cast<void*>(pb.routines), pb.userContext, pb.userData);
    CallRoutine<Routine::kPropertiesEnd>(pb, host::kPropertiesClass, host::kPropertiesGroup);
    packet->Close(packet);
  }
}

}  // namespace epsxmp::scan
