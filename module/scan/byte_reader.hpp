// The buffered reader that feeds the scan one byte at a time from the host stream.
//
// A ByteReader reads the stream block by block into a buffer sized by global option 112 and
// keeps its own record of where the buffered block lies in the source, so it never depends on
// the stream staying where it last read: every refill asks the stream for its position and
// seeks only when that differs. Repositioning inside the buffered block makes no stream call.
//
// Invariants between two operations:
//   0 <= remaining <= filled <= bufferSize
//   next source offset = bufferPos + filled - remaining
//   while filled > 0: cursor == buffer + filled - remaining
//
// Offsets handed out and taken in are unsigned 32-bit. The reader reads no byte at or beyond
// offset 0xFFFFFFFF (kOffsetLimit): the offset just past every byte it hands out still fits
// in 32 bits, so no wrapped offset ever reaches the host. Larger sources end there.
#pragma once

#include "module/instance/proc_block.hpp"

#include <epsxmp/host.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace epsxmp::scan {

// A fetched byte, 0 to 255, or kEndOfInput. A source byte 0xFF is 255, never the end.
using FetchValue = std::int16_t;
inline constexpr FetchValue kEndOfInput = -1;

// Sources are read up to this many bytes; offsets up to and including it fit in 32 bits.
inline constexpr std::int64_t kOffsetLimit = 0xFFFFFFFF;

struct ByteReader {
  std::int32_t remaining;  // bytes of the block not yet fetched; a fetch decrements first
  std::uint32_t filled;    // bytes the last refill placed in the buffer; 0 when none
  std::int64_t bufferPos;  // source offset of buffer[0]; never negative
  std::uint8_t* cursor;    // next byte; meaningful only while filled > 0
  HostStream* stream;      // the host's; never closed here
  void* allocBase;         // the record itself, released through this
  std::uint8_t* buffer;    // the reader's own
  std::uint32_t bufferSize;
};

static_assert(offsetof(ByteReader, remaining) == 0 && offsetof(ByteReader, filled) == 4 &&
                  offsetof(ByteReader, bufferPos) == 8 && offsetof(ByteReader, cursor) == 16 &&
                  offsetof(ByteReader, stream) == 24 && offsetof(ByteReader, allocBase) == 32 &&
                  offsetof(ByteReader, buffer) == 40 && offsetof(ByteReader, bufferSize) == 48,
              "ByteReader keeps its fields in their fixed order");

// A reader over stream, standing at offset 0 with nothing buffered; its buffer holds option 112
// KiB (2 KiB when the option is not found or its byte size does not fit a signed 32-bit count).
// Null when the heap refuses the record or the buffer. Makes no stream call.
ByteReader* CreateReader(HostStream& stream) noexcept;

// Frees the buffer, then the record. The stream stays open.
void ReleaseReader(ByteReader& reader) noexcept;

// Reads the next block: GetInfo(24) picks 64- or 32-bit positioning, Tell(64) checks the
// stream's position, a seek is made only when it differs (or Tell failed), then one Read.
// Returns the block's first byte, or kEndOfInput when no data came (the reader stays put).
FetchValue FillReader(ByteReader& reader) noexcept;

// The end-of-input reaction: host routine 5 with (2, 0), then inputEnded = 1.
void ReportInputEnded(ProcBlock& pb) noexcept;

inline void CheckReader([[maybe_unused]] const ByteReader& reader) noexcept {
  assert(reader.remaining >= 0 && static_cast<std::uint32_t>(reader.remaining) <= reader.filled &&
         reader.filled <= reader.bufferSize && reader.bufferPos >= 0);
}

// The next byte, or kEndOfInput after reporting the end to the host. Every fetch that meets
// the end reports it again: the reader keeps no end state and tries the stream once more.
inline FetchValue GetReaderByte(ByteReader& reader, ProcBlock& pb) noexcept {
  if (--reader.remaining >= 0) {
    return *reader.cursor++;
  }
  const FetchValue value = FillReader(reader);
  if (value == kEndOfInput) {
    ReportInputEnded(pb);
  }
  CheckReader(reader);
  return value;
}

// Source offset of the next byte.
inline std::uint32_t GetReaderPos(const ByteReader& reader) noexcept {
  CheckReader(reader);
  return static_cast<std::uint32_t>(reader.bufferPos) + reader.filled -
         static_cast<std::uint32_t>(reader.remaining);
}

// Moves to offset: inside the buffered block without a stream call, elsewhere by a Seek whose
// result is left to the next refill to check.
void SetReaderPos(ByteReader& reader, std::uint32_t offset) noexcept;

// Four fetches, least significant byte first; a fetch at the end contributes 0xFF.
std::uint32_t GetLe32(ByteReader& reader, ProcBlock& pb) noexcept;

}  // namespace epsxmp::scan
