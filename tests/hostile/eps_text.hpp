// EPS building blocks for the hostile-input tests: the wrapper lines, packets, documents with
// their lines ended one way, and DOS EPS binary headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace epsxmp::hostile {

inline const std::string kBegin = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
inline const std::string kEnd = "<?xpacket end='w'?>";
inline const std::string kBody = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

inline std::string Packet(const std::string& eol = "\n") { return kBegin + eol + kBody + eol + kEnd; }

inline std::string Le32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return bytes;
}

// The 30-byte DOS EPS binary header: magic, PostScript offset and length, zeros for the rest.
inline std::string BinaryHeader(std::uint32_t psOffset, std::uint32_t psLength) {
  std::string header = "\xC5\xD0\xD3\xC6" + Le32(psOffset) + Le32(psLength);
  header.resize(30, '\0');
  return header;
}

// Comment lines, each ended by eol, that make up exactly bytes bytes (bytes >= eol's size).
inline std::string Filler(std::size_t bytes, const std::string& eol) {
  std::string text;
  while (bytes - text.size() > 80) {
    text += "%" + std::string(60, 'f') + eol;
  }
  text += std::string(bytes - text.size() - eol.size(), '%') + eol;
  return text;
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace epsxmp::hostile
