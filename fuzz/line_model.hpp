// A second, deliberately plain reading of the rules by which the module finds XMP packets, used
// to check what it delivers: the DOS EPS binary header, lines of at most 255 bytes ended by LF,
// CR LF or a lone CR, whole-line markers compared up to a NUL, "%%EOF", and the end of the
// PostScript section. It works on the whole file in memory, by index, with no reader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace epsxmp::fuzz {

// A packet as the module reports it: bytes start .. end-1 of the file.
struct PacketSpan {
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const PacketSpan&, const PacketSpan&) = default;
};

// Every packet the module delivers for these bytes, in order, when the stream serves them all.
std::vector<PacketSpan> ModelPackets(std::span<const std::uint8_t> file);

}  // namespace epsxmp::fuzz
