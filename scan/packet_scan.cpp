#include "scan/packet_scan.hpp"

#include "filter/routine_table.hpp"
#include "host/host_api.hpp"
#include "scan/byte_reader.hpp"
#include "scan/line_reader.hpp"

#include "scan/line_ends.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace epsxmp::scan {

namespace {

enum class LineKind { kOther, kEndOfDocument, kPacketBegin, kPacketEnd };

// Every marker starts with one of these; any other first byte makes a line ordinary text.
constexpr std::uint8_t kMarkerFirstBytes[] = {'%', '<'};
static_assert(kEndOfDocument[0] == '%' && kBeginApostrophes[0] == '<' && kBeginQuotes[0] == '<' &&
              kEndApostrophes[0] == '<' && kEndQuotes[0] == '<');

constexpr bool MayBeMarker(std::uint8_t firstByte) noexcept {
  return firstByte == kMarkerFirstBytes[0] || firstByte == kMarkerFirstBytes[1];
}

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
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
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
std::uint32_t PacketEnd(const filter::ProcState& state) noexcept {
  const std::uint32_t position = GetReaderPos(*state.reader);
  if (state.inputEnded != 0) {
    return position;  // no terminator was consumed: the reader stands just past the text
  }
  return position - (state.lineEndsCrLf != 0 ? 2 : 1);
}

// True when the section test after a line that leaves the reader at position ends the scan.
bool EndsSection(const filter::ProcState& state, std::uint32_t position) noexcept {
  return state.hasBinaryHeader != 0 && position - state.psOffset >= state.psLength;
}

// Moves the reader over every line that lies wholly in the buffered block, is ordinary text and
// does not reach the end of the PostScript section: lines that ReadLine would hand over with no
// fetch meeting the end or a refill, and that the scan would pass by. Nothing outside the scan
// can tell: the next ReadLine replaces line, lineStart and lineEndsCrLf whole, and the reader
// stands where the byte fetches would have left it. A line that ends in a lone CR leaves the
// reader on the byte behind the CR, as the set-back inside the block does.
//
// Line ends are found 64 bytes at a time: ends holds a bit for every CR and LF of the 64 bytes
// at window. No byte in [next, window) is a line end, and no load reaches past the block.
void SkipOrdinaryLines(ByteReader& reader, const filter::ProcState& state) noexcept {
  constexpr std::ptrdiff_t kWindow = 64;
  std::uint8_t* const first = reader.cursor;
  std::uint8_t* const end = first + reader.remaining;
  if (reader.remaining < kWindow) {
    return;
  }
  const std::uint32_t firstPosition = GetReaderPos(reader);
  std::uint8_t* next = first;  // the first byte of the line in hand
  std::uint8_t* window = first;
  std::uint64_t ends = LineEndMask64(window);
  for (;;) {
    // The line's length up to its first CR or LF, or kLineTextBytes when it holds none within
    // a whole piece.
    std::ptrdiff_t text = 0;
    for (;;) {
      const std::ptrdiff_t offset = next - window;
      if (offset < kWindow) {
        const std::uint64_t bits = offset > 0 ? ends & (~std::uint64_t{0} << offset) : ends;
        if (bits != 0) {
          text = std::min<std::ptrdiff_t>(window + std::countr_zero(bits) - next, kLineTextBytes);
          break;
        }
        if (window + kWindow - next >= static_cast<std::ptrdiff_t>(kLineTextBytes)) {
          text = kLineTextBytes;
          break;
        }
      }
      // The next 64 bytes; the last window of the block may overlap the one before it.
      if (end - window == kWindow) {
        reader.cursor = next;
        reader.remaining = static_cast<std::int32_t>(end - next);
        return;
      }
      window = std::min(window + kWindow, end - kWindow);
      ends = LineEndMask64(window);
    }

    // Where the line's terminator ends, as ReadLine takes it.
    std::uint8_t* after = next + text;
    if (text < static_cast<std::ptrdiff_t>(kLineTextBytes)) {
      if (*after == kLfByte || text > static_cast<std::ptrdiff_t>(kLastLookAheadIndex)) {
        after += 1;
      } else if (after + 1 == end) {
        break;  // a CR as the block's last byte: its look-ahead refills
      } else {
        after += after[1] == kLfByte ? 2 : 1;
      }
    }
    if (Classify(next, static_cast<std::size_t>(text)) != LineKind::kOther ||
        EndsSection(state, firstPosition + static_cast<std::uint32_t>(after - first))) {
      break;
    }
    next = after;
  }
  reader.cursor = next;
  reader.remaining = static_cast<std::int32_t>(end - next);
}

}  // namespace

std::int32_t ScanPackets(ProcBlock& pb) noexcept {
  filter::ProcState& state = pb.state;
  ByteReader& reader = *state.reader;
  std::uint32_t packetStart = 0;  // never reset: an end line without a begin line delivers from here
  for (;;) {
    if (state.inputEnded == 0) {
      SkipOrdinaryLines(reader, state);
    }
    ReadLine(reader, pb);
    switch (Classify(state.line, filter::kLineBytes)) {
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
  using filter::CallRoutine;
  using host::Routine;
  const filter::ProcState& state = pb.state;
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
