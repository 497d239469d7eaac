// Cuts the PostScript text into lines for the packet scan.
#pragma once

#include "module/instance/proc_block.hpp"
#include "module/scan/byte_reader.hpp"

#include <cstdint>

namespace epsxmp::scan {

inline constexpr FetchValue kCr = 0x0D;
inline constexpr FetchValue kLf = 0x0A;
// A line holds at most this many bytes of text, at line[0] to line[254]; line[255] keeps a NUL.
inline constexpr std::uint32_t kLineTextBytes = instance::kLineBytes - 1;
// A CR at this index or below looks for an LF behind it; one further on ends the line at once,
// since the LF would not fit before the line's last byte.
inline constexpr std::uint32_t kLastLookAheadIndex = kLineTextBytes - 2;

// Reads the next line into pb.state.line as NUL-terminated raw bytes, with its source offset
// in lineStart and lineEndsCrLf set when it ended with CR LF. LF, CR LF and a lone CR end a
// line and are not part of its text; a longer physical line comes out in 255-byte pieces; the
// end of input ends the line. NUL and 0xFF bytes are text. Leaves the reader at the first byte
// of the next line, except after a lone CR that was the input's last byte: then at that CR.
void ReadLine(ByteReader& reader, ProcBlock& pb) noexcept;

}  // namespace epsxmp::scan
