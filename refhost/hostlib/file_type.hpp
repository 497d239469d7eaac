// How the host identifies a file before it hands it to the module: the DOS EPS binary header
// (magic C5 D0 D3 C6) is type 1504, text starting with "%!PS" is type 1580, anything else is
// refused.
#pragma once

#include "file_source.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace epsxmp::refhost {

inline constexpr std::uint64_t kDosHeaderBytes = 30;
// The module reads no byte at or past this offset: its offsets are 32-bit.
inline constexpr std::uint64_t kScanLimit = 0xFFFFFFFF;

struct FileType {
  std::uint16_t typeId = 0;    // 1504 or 1580; 0 when refused
  std::string refusal;         // why the file is not scanned, when typeId is 0
  std::string warning;         // a scannable file that is damaged, e.g. a section cut short
  std::uint32_t psOffset = 0;  // of the PostScript section (type 1504)
  std::uint32_t psLength = 0;
  bool hasSignature = false;  // starts with the DOS EPS magic or "%!PS", scannable or not
};

FileType IdentifyFile(FileSource& source);

// The file kind of a type id as the records name it ("dos-eps", "eps") and as people read it
// ("DOS EPS", "EPS").
inline constexpr std::string_view FormatName(std::uint16_t typeId) {
  return typeId == 1504 ? "dos-eps" : "eps";
}
inline constexpr std::string_view KindName(std::uint16_t typeId) {
  return typeId == 1504 ? "DOS EPS" : "EPS";
}

// After the scan: whether the module read up to kScanLimit and the file goes on past it, so
// that what lies beyond was never scanned.
bool ScanWasCut(FileSource& source);

}  // namespace epsxmp::refhost
