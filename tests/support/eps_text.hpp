// EPS building blocks for every C++ test, fuzz target and soak, of the module and of the
// reference host: the first line, the XMP wrapper lines in both quotings, packets, filler
// lines ended one way, and DOS EPS binary headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace epsxmp::testing {

// The first line of a PostScript file that is EPS.
inline const std::string kProlog = "%!PS-Adobe-3.0 EPSF-3.0";

// The wrapper lines, in single (A) and double (Q) quotes.
inline const std::string kBeginA = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
inline const std::string kBeginQ = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
inline const std::string kEndA = "<?xpacket end='w'?>";
inline const std::string kEndQ = "<?xpacket end=\"w\"?>";
inline const std::string kBody = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

inline std::string Packet(const std::string& eol = "\n") { return kBeginA + eol + kBody + eol + kEndA; }

inline std::string Le32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return bytes;
}

// A 30-byte DOS EPS binary header: magic, PostScript offset and length, then zeros where the
// previews' places and the checksum stand.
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

}  // namespace epsxmp::testing
