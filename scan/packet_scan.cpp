#include "scan/packet_scan.hpp"

#include "filter/routine_table.hpp"
#include "host/host_api.hpp"
#include "scan/byte_reader.hpp"
#include "scan/line_reader.hpp"

#include <algorithm>

namespace epsxmp::scan {

namespace {

enum class LineKind { kOther, kEndOfDocument, kPacketBegin, kPacketEnd };

// The line's text as a C string: up to its first NUL, which always lies inside the buffer.
std::string_view LineText(const filter::ProcState& state) noexcept {
  const std::uint8_t* begin = state.line;
  const std::uint8_t* end = std::find(begin, begin + filter::kLineBytes, std::uint8_t{0});
  // The line is raw bytes; comparing them as chars is what the markers need.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

LineKind Classify(std::string_view text) noexcept {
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

// The offset just past the end line's text, from where ReadLine left the reader.
std::uint32_t PacketEnd(const filter::ProcState& state) noexcept {
  const std::uint32_t position = GetReaderPos(*state.reader);
  if (state.inputEnded != 0) {
    return position;  // no terminator was consumed: the reader stands just past the text
  }
  return position - (state.lineEndsCrLf != 0 ? 2 : 1);
}

}  // namespace

std::int32_t ScanPackets(ProcBlock& pb) noexcept {
  filter::ProcState& state = pb.state;
  ByteReader& reader = *state.reader;
  std::uint32_t packetStart = 0;  // never reset: an end line without a begin line delivers from here
  for (;;) {
    ReadLine(reader, pb);
    switch (Classify(LineText(state))) {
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
    if (state.hasBinaryHeader != 0 && GetReaderPos(reader) - state.psOffset >= state.psLength) {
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
