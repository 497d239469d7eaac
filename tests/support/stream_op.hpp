// The operations of a HostStream that the test host's streams count and make fail by call
// number, named alike by the scripted stream and the memory host.
#pragma once

#include <cstddef>

namespace epsxmp::testing {

enum class StreamOp { kRead, kSeek, kSeek64, kTell, kTell64, kGetInfo, kOpenSubStream };
inline constexpr std::size_t kStreamOps = 7;

// The index of op in a table of per-operation counts.
constexpr std::size_t IndexOf(StreamOp op) { return static_cast<std::size_t>(op); }

}  // namespace epsxmp::testing
