#include "tests/support/line_model.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace epsxmp::testing {

namespace {

constexpr int kEnd = -1;
constexpr std::size_t kMaxText = 255;
// Offsets are 32-bit: nothing at or past this offset is read.
constexpr std::uint64_t kOffsetLimit = 0xFFFFFFFFULL;

constexpr std::string_view kEof = "%%EOF";
constexpr std::string_view kMagic = "\xC5\xD0\xD3\xC6";
constexpr std::array<std::string_view, 2> kBegins{
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>",
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"};
constexpr std::array<std::string_view, 2> kEnds{"<?xpacket end='w'?>", "<?xpacket end=\"w\"?>"};

bool IsOneOf(std::string_view text, const std::array<std::string_view, 2>& markers) {
  return std::find(markers.begin(), markers.end(), text) != markers.end();
}

}  // namespace

ModelScan ModelOf(std::span<const std::uint8_t> file) {
  ModelScan out;
  std::uint32_t p = 0;
  bool ended = false;
  // The next byte, or the end value, which takes no byte and is reported every time it is met.
  auto fetch = [&]() -> int {
    if (p < file.size() && p < kOffsetLimit) {
      return file[p++];
    }
    ++out.endReports;
    ended = true;
    return kEnd;
  };
  auto le32 = [&]() {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      value |= static_cast<std::uint32_t>(fetch() & 0xFF) << shift;  // a missing byte counts as 0xFF
    }
    return value;
  };
  std::string magic;
  for (int i = 0; i < 4; ++i) {
    magic.push_back(static_cast<char>(fetch() & 0xFF));
  }
  const bool header = magic == kMagic;
  std::uint32_t psOffset = 0;
  std::uint32_t psLength = 0;
  if (header) {
    psOffset = le32();
    psLength = le32();
  }
  p = psOffset;

  std::uint32_t packetStart = 0;
  for (;;) {
    const std::uint32_t lineStart = p;
    std::string text;
    bool crLf = false;
    for (;;) {
      const int c = fetch();
      if (c == '\r') {
        // Only a CR with room for an LF behind it in the line looks ahead.
        if (text.size() >= kMaxText - 1) {
          break;
        }
        if (fetch() == '\n') {
          crLf = true;
        } else {
          p -= 1;  // the byte behind a lone CR starts the next line; at the end, back onto the CR
        }
        break;
      }
      // An input that ended earlier (within the header) ends the line at its first byte.
      if (c == '\n' || ended) {
        break;
      }
      text.push_back(static_cast<char>(c));
      if (text.size() == kMaxText) {
        break;
      }
    }
    text.resize(std::min(text.size(), text.find('\0')));
    if (text == kEof) {
      return out;
    }
    if (IsOneOf(text, kBegins)) {
      packetStart = lineStart;
    } else if (IsOneOf(text, kEnds)) {
      // Where the reader stands, less the terminator it consumed.
      const std::uint32_t end = ended ? p : p - (crLf ? 2 : 1);
      out.packets.push_back({packetStart, end});
    }
    if ((header && p - psOffset >= psLength) || ended) {
      return out;
    }
  }
}

}  // namespace epsxmp::testing
