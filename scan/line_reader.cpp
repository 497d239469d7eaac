#include "scan/line_reader.hpp"

#include <cstring>

namespace epsxmp::scan {

namespace {

// A CR at this index or beyond ends the line without looking for an LF behind it: the LF
// would not fit before the line's last byte.
constexpr std::uint32_t kLastLookAheadIndex = kLineTextBytes - 2;

}  // namespace

void ReadLine(ByteReader& reader, ProcBlock& pb) noexcept {
  filter::ProcState& state = pb.state;
  std::uint8_t* const line = state.line;
  state.lineEndsCrLf = 0;
  std::memset(line, 0, kLineTextBytes);
  state.lineStart = GetReaderPos(reader);

  std::uint32_t i = 0;
  for (;;) {
    const FetchValue c = GetReaderByte(reader, pb);
    line[i] = static_cast<std::uint8_t>(c);
    if (c == kCr) {
      if (i > kLastLookAheadIndex) {
        break;
      }
      const FetchValue next = GetReaderByte(reader, pb);
      if (next == kLf) {
        state.lineEndsCrLf = 1;
        break;
      }
      // A lone CR: give the byte behind it back (or, at the end of input, stand on the CR).
      line[i + 1] = 0;
      SetReaderPos(reader, GetReaderPos(reader) - 1);
      break;
    }
    // The end value, or any byte taken once the input has ended, closes the line too.
    if (c == kLf || state.inputEnded != 0) {
      break;
    }
    if (++i == kLineTextBytes) {
      break;
    }
  }
  // Over the terminator (CR, LF, the end value's 0xFF) or, at the 255-byte limit, line[255].
  line[i] = 0;
  if (state.lineEndsCrLf != 0) {
    line[i + 1] = 0;
  }
}

}  // namespace epsxmp::scan
