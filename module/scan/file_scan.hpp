// The work behind the four stream entries, which carry one file through the filter. CloseFile
// is the one release path of a file's reader: VwStreamClose, a reopen, a second section and
// VwFreeProc all take it.
#pragma once

#include "module/instance/proc_block.hpp"

#include <epsxmp/epsxmp.h>

#include <cstdint>

namespace epsxmp::scan {

// VwStreamSection's result when no reader could be made: nothing of the file was read.
inline constexpr std::int32_t kNotScanned = -1;

// VwStreamOpen's work: the host has the file open already. Releases a reader still held, clears
// the whole file state for the new file, answers 0x30100 in openReply and takes the type id and
// the delivery mode (0x100 property, else 0x80 range, else none).
std::int32_t ResetForFile(ProcBlock& pb, std::uint16_t typeId, OpenInfo& info) noexcept;

// Host routine 18, then one pass over the file from offset 0: the DOS EPS binary header test,
// the move to the PostScript text and the packet scan. Every pass starts from the state that
// ResetForFile left, so a second pass delivers the same packets again. Returns 0, or kNotScanned
// after reporting the end of input once when the heap could not supply the reader.
std::int32_t SectionFile(ProcBlock& pb, HostStream& stream) noexcept;

// Host routine 5 with (2, 0): there is no content beyond the packets. Returns -1.
std::int32_t ReadContent(ProcBlock& pb) noexcept;

// Releases the reader of the file in hand, if one is held, and clears the reference.
void CloseFile(ProcBlock& pb) noexcept;

}  // namespace epsxmp::scan
