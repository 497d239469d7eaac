// The straightforward scan, one byte fetch at a time, kept beside the fast one as the reference
// that the model test compares it with: the same header test, line rules and packet rules, built
// on the same ByteReader primitives (GetReaderByte, SetReaderPos, FillReader) and the same
// DeliverPacket, so any difference in the calls a host sees comes from the fast line handling.
#pragma once

#include "module/instance/proc_block.hpp"
#include "module/scan/byte_reader.hpp"

#include <epsxmp/host.h>

#include <cstdint>

namespace epsxmp::scan::reference {

// One line, byte by byte: LF, CR LF and lone CR ends, 255-byte pieces, the CR look-ahead only
// up to index 253, the end of input closing the line.
void ReadLine(ByteReader& reader, ProcBlock& pb) noexcept;

// Line by line to "%%EOF", the end of the PostScript section or the end of input, comparing each
// line's whole text with the five markers and delivering at every end line.
std::int32_t ScanPackets(ProcBlock& pb) noexcept;

// Routine 18, a new reader, the DOS EPS binary header test and the reference scan, from the
// state a fresh open leaves (the caller resets it for the file with scan::ResetForFile first).
std::int32_t SectionFile(ProcBlock& pb, HostStream& stream) noexcept;

}  // namespace epsxmp::scan::reference
