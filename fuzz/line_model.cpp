#include "fuzz/line_model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace epsxmp::fuzz {

namespace {

constexpr int kEnd = -1;
constexpr std::uint8_t kCr = 13;
constexpr std::uint8_t kLf = 10;
constexpr std::size_t kMaxText = 255;

constexpr std::string_view kEof = "%%EOF";
constexpr std::array<std::string_view, 2> kBegins{
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>",
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"};
constexpr std::array<std::string_view, 2> kEnds{"<?xpacket end='w'?>", "<?xpacket end=\"w\"?>"};

// The file as the module sees it: offsets are 32-bit and nothing at or past 0xFFFFFFFF is read.
struct Source {
  std::span<const std::uint8_t> bytes;
  int At(std::uint64_t offset) const {
    return offset < bytes.size() && offset < 0xFFFFFFFFULL ? bytes[offset] : kEnd;
  }
  // Little-endian word at offset; a missing byte counts as 0xFF.
  std::uint32_t Le32(std::uint64_t offset) const {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int byte = At(offset + i);
      value |= static_cast<std::uint32_t>(byte == kEnd ? 0xFF : byte) << (8 * i);
    }
    return value;
  }
};

bool IsOneOf(std::string_view text, const std::array<std::string_view, 2>& markers) {
  return std::find(markers.begin(), markers.end(), text) != markers.end();
}

}  // namespace

std::vector<PacketSpan> ModelPackets(std::span<const std::uint8_t> file) {
  const Source source{file};
  std::vector<PacketSpan> packets;
  const bool header =
      file.size() >= 4 && file[0] == 0xC5 && file[1] == 0xD0 && file[2] == 0xD3 && file[3] == 0xC6;
  // The header test reads 4 bytes, 12 with the magic. When the file ends within them, the scan
  // starts with the input already ended and reads one empty line: nothing is found.
  if (file.size() < (header ? 12U : 4U)) {
    return packets;
  }
  const std::uint32_t psOffset = header ? source.Le32(4) : 0;
  const std::uint32_t psLength = header ? source.Le32(8) : 0;

  std::uint64_t pos = psOffset;
  std::uint32_t packetStart = 0;
  std::vector<std::uint8_t> text;
  text.reserve(kMaxText);
  for (;;) {
    const std::uint64_t lineStart = pos;
    text.clear();
    bool crLf = false;
    bool ended = false;
    for (;;) {
      const int c = source.At(pos);
      if (c == kEnd) {
        ended = true;  // the end value takes no byte
        break;
      }
      ++pos;
      if (c == kCr) {
        // Only a CR with room for an LF behind it in the line looks ahead.
        if (text.size() < kMaxText - 1) {
          const int next = source.At(pos);
          if (next == kLf) {
            ++pos;
            crLf = true;
          } else if (next == kEnd) {
            ended = true;
            --pos;  // the module steps back one byte from where the end left it: onto the CR
          }
        }
        break;
      }
      if (c == kLf) {
        break;
      }
      text.push_back(static_cast<std::uint8_t>(c));
      if (text.size() == kMaxText) {
        break;
      }
    }
    const auto nul = std::find(text.begin(), text.end(), std::uint8_t{0});
    const std::string_view line(reinterpret_cast<const char*>(text.data()),  // NOLINT
                                static_cast<std::size_t>(nul - text.begin()));
    if (line == kEof) {
      return packets;
    }
    if (IsOneOf(line, kBegins)) {
      packetStart = static_cast<std::uint32_t>(lineStart);
    } else if (IsOneOf(line, kEnds)) {
      // Where the reader stands, less the terminator it consumed.
      const std::uint64_t end = ended ? pos : pos - (crLf ? 2 : 1);
      packets.push_back({packetStart, static_cast<std::uint32_t>(end)});
    }
    if (header && static_cast<std::uint32_t>(static_cast<std::uint32_t>(pos) - psOffset) >= psLength) {
      return packets;
    }
    if (ended) {
      return packets;
    }
  }
}

}  // namespace epsxmp::fuzz
