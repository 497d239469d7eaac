// A second, deliberately plain reading of the rules by which the module finds XMP packets, used
// to check what it delivers: the DOS EPS binary header, lines of at most 255 bytes ended by LF,
// CR LF or a lone CR, whole-line markers compared up to a NUL, "%%EOF", and the end of the
// PostScript section. It works on the whole file in memory, by index, with no reader: a
// position that stops at the end of the data, a line loop and five string compares.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace epsxmp::testing {

// A packet as the module reports it: bytes start .. end-1 of the file.
struct PacketSpan {
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const PacketSpan&, const PacketSpan&) = default;
};

// What a host sees for a fault-free stream that serves every byte of the file.
struct ModelScan {
  std::vector<PacketSpan> packets;  // in delivery order
  int endReports = 0;               // calls of host routine 5: each end value the scan meets
};

ModelScan ModelOf(std::span<const std::uint8_t> file);

// The packets alone.
inline std::vector<PacketSpan> ModelPackets(std::span<const std::uint8_t> file) {
  return ModelOf(file).packets;
}

}  // namespace epsxmp::testing
