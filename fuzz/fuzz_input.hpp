// One fuzz input: a few bytes that shape the host (delivery, buffer option, stream faults, the
// order of calls, a heap refusal), then the file. Run against the module with every check of
// the checking host and the model of the line rules; any breach aborts with its description.
//
// Layout (every byte value means something, so any input is valid):
//   0     open flags: one of the variants of the target's delivery path
//   1     option 112: index into {2, 1, 0, 3, 64, not found, 4, 0xFFFFFFFF, 7} KiB
//   2     Read limit: 0 none, 1 to 127 that many bytes, 128 to 255 (b - 127) * 61 bytes
//   3     stream: bit 0 no Seek64, 1 no Tell64, 2 GetInfo(24) refused, 3-4 start position
//         (0, 500, past the end, 1), 5 type id 1504 (else 1580)
//   4     calls: bit 0 the file twice on the instance, 1 no VwStreamClose, 2 two sections,
//         3-4 VwStreamRead calls (0 to 3)
//   5     heap: refuse allocation number b (1 = the instance) counted from the input's start;
//         0 none. Needs the module's test build.
//   6     faults: k = b % 8, then k pairs (fault kind, call number from 1)
//   ...   the file
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace epsxmp::fuzz {

enum class DeliveryPath { kRange, kProperty };

// Runs one input. Aborts with a message on stderr when the module breaks a check.
void RunFuzzInput(std::span<const std::uint8_t> input, DeliveryPath path);

}  // namespace epsxmp::fuzz
