// The instance block: the filter's private state for the file in hand, the host's routine
// table and the two user values. Hosts see ProcBlock as opaque but learn the state's size
// (304 bytes) through VwGetInfo and rely on it, so the layout is pinned below.
#pragma once

#include <epsxmp/epsxmp.h>

#include <cstddef>
#include <cstdint>

namespace epsxmp::scan {
struct ByteReader;
}

namespace epsxmp::instance {

inline constexpr std::size_t kLineBytes = 256;  // 255 bytes of text and a NUL
inline constexpr std::size_t kRoutineSlots = EPSXMP_ROUTINE_SLOTS;

// A host routine as stored; its real prototype depends on its id (see host.h).
using HostRoutine = void (*)();

// Private state for one file. VwStreamOpen clears all 304 bytes at the start of every file.
struct ProcState {
  std::uint16_t reserved0;
  std::uint16_t fileId;  // type id given to VwStreamOpen; stored, never read
  std::uint32_t reserved1;
  scan::ByteReader* reader;       // null when no reader is held
  std::uint8_t line[kLineBytes];  // current line, NUL-terminated; bytes 0-3 also take the magic
  std::uint32_t lineStart;        // source offset of the line's first byte
  std::uint32_t lineEndsCrLf;     // 1 when the line ended with CR LF
  std::uint32_t psOffset;         // PostScript section, from the DOS EPS binary header
  std::uint32_t psLength;
  std::uint32_t hasBinaryHeader;
  std::uint32_t inputEnded;  // set by every end value the byte fetch meets
  std::uint32_t rangeMode;
  std::uint32_t propertyMode;
};

}  // namespace epsxmp::instance

// Completes the type that the public header leaves opaque.
struct ProcBlock {
  epsxmp::instance::ProcState state;
  epsxmp::instance::HostRoutine routines[epsxmp::instance::kRoutineSlots];  // slot order: routine_table.hpp
  void* userContext;
  void* userData;
  void* allocBase;  // the block's own address while it lives
};

namespace epsxmp::instance {

static_assert(sizeof(ProcState) == EPSXMP_STATE_BYTES,
              "hosts allocate and clear exactly 304 bytes of state (VwGetInfo id 2)");
static_assert(offsetof(ProcState, fileId) == 2 && offsetof(ProcState, reader) == 8 &&
                  offsetof(ProcState, line) == 16 && offsetof(ProcState, lineStart) == 272 &&
                  offsetof(ProcState, lineEndsCrLf) == 276 && offsetof(ProcState, psOffset) == 280 &&
                  offsetof(ProcState, psLength) == 284 && offsetof(ProcState, hasBinaryHeader) == 288 &&
                  offsetof(ProcState, inputEnded) == 292 && offsetof(ProcState, rangeMode) == 296 &&
                  offsetof(ProcState, propertyMode) == 300,
              "ProcState fields are packed in their fixed order with no gap");
static_assert(offsetof(ProcBlock, state) == 0 && offsetof(ProcBlock, routines) == EPSXMP_STATE_BYTES,
              "the routine table follows the 304-byte state");
static_assert(offsetof(ProcBlock, userContext) == EPSXMP_STATE_BYTES + kRoutineSlots * sizeof(void*) &&
                  offsetof(ProcBlock, userData) == offsetof(ProcBlock, userContext) + sizeof(void*) &&
                  offsetof(ProcBlock, allocBase) == offsetof(ProcBlock, userData) + sizeof(void*) &&
                  sizeof(ProcBlock) == offsetof(ProcBlock, allocBase) + sizeof(void*),
              "ProcBlock is state, 148 routine slots, userContext, userData, allocBase");
static_assert(sizeof(HostRoutine) == sizeof(void*), "routine slots are pointer-sized");

}  // namespace epsxmp::instance
