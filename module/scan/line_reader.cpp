#include "module/scan/line_reader.hpp"

#include "module/scan/line_ends.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace epsxmp::scan {

namespace {

// Zeroes line[0] to line[254]; line[255] is not touched. Sixteen stores: a string store
// (what a memset of this size becomes) costs more to start than these take.
#if defined(__SSE2__)
template <std::size_t... Chunk>
inline void StoreZeroChunks(std::uint8_t* line, std::index_sequence<Chunk...> /*chunks*/) noexcept {
  const __m128i zero = _mm_setzero_si128();
  (_mm_storeu_si128(reinterpret_cast<__m128i*>(line + Chunk * 16), zero), ...);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(line + kLineTextBytes - 16), zero);
}
#endif

inline void ClearLineText(std::uint8_t* line) noexcept {
#if defined(__SSE2__)
  StoreZeroChunks(line, std::make_index_sequence<kLineTextBytes / 16>{});
#else
  std::memset(line, 0, kLineTextBytes);
#endif
}

}  // namespace

void ReadLine(ByteReader& reader, ProcBlock& pb) noexcept {
  instance::ProcState& state = pb.state;
  std::uint8_t* const line = state.line;
  state.lineEndsCrLf = 0;
  ClearLineText(line);
  state.lineStart = GetReaderPos(reader);

  std::uint32_t i = 0;
  for (;;) {
    // The text bytes already buffered, up to the next CR or LF or the piece's limit, are taken
    // as one span: the fetches one by one would hand out the same bytes with no refill, and
    // none of them ends the line while the input has not ended.
    if (state.inputEnded == 0 && reader.remaining > 0) {
      const std::uint32_t span = std::min(static_cast<std::uint32_t>(reader.remaining), kLineTextBytes - i);
      const std::uint32_t text = FindLineEnd(reader.cursor, span);
      std::memcpy(line + i, reader.cursor, text);
      reader.cursor += text;
      reader.remaining -= static_cast<std::int32_t>(text);
      i += text;
      if (i == kLineTextBytes) {
        break;
      }
    }
    // One fetch: the line end that stopped the span, or the first byte of the next block.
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
