// The four stream entries carry one file through the filter; CloseFile is their shared release
// path, also taken by VwFreeProc for a file the host left open.
#pragma once

#include "filter/proc_block.hpp"

namespace epsxmp::scan {

// Releases the reader of the file in hand, if one is held, and clears the reference.
void CloseFile(ProcBlock& pb) noexcept;

}  // namespace epsxmp::scan
