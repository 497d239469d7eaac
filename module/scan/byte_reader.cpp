#include "module/scan/byte_reader.hpp"

#include "module/host_interface/host_api.hpp"
#include "module/instance/routine_table.hpp"
#include "module/runtime/heap.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define EPSXMP_POISON_BUFFER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EPSXMP_POISON_BUFFER 1
#endif
#endif
#if defined(EPSXMP_POISON_BUFFER)
#include <sanitizer/asan_interface.h>
#endif

namespace epsxmp::scan {

namespace {

// The largest option value whose byte size still fits the signed 32-bit remaining count.
constexpr std::uint32_t kLargestBufferKib = 0x7FFFFFFFU >> 10;

// Buffer bytes for an option 112 value read as KiB: values whose byte size does not fit the
// signed 32-bit remaining count are treated as not supplied.
constexpr std::uint32_t BufferBytesForKib(std::uint32_t kib) noexcept {
  return (kib <= kLargestBufferKib ? kib : host::kDefaultBufferKib) << 10;
}
static_assert(BufferBytesForKib(0) == 0 && BufferBytesForKib(64) == 65536 &&
              BufferBytesForKib(kLargestBufferKib) == 0x7FFFFC00U &&
              BufferBytesForKib(kLargestBufferKib + 1) == 2048 && BufferBytesForKib(0xFFFFFFFFU) == 2048);

// Under AddressSanitizer the buffer's bytes past the block in hand are poisoned, so that a scan
// that reads beyond what the last refill placed there is caught, not only one beyond the buffer.
void MarkBlock([[maybe_unused]] const ByteReader& reader, [[maybe_unused]] std::uint32_t filled) noexcept {
#if defined(EPSXMP_POISON_BUFFER)
  ASAN_UNPOISON_MEMORY_REGION(reader.buffer, filled);
  ASAN_POISON_MEMORY_REGION(reader.buffer + filled, reader.bufferSize - filled);
#endif
}

// Brings the stream to the reader's bufferPos; 0 when it stands there or the seek worked.
std::int32_t PositionStream(const ByteReader& reader) noexcept {
  HostStream& stream = *reader.stream;
  const bool wide = stream.GetInfo(&stream, host::kInfo64BitPositions, nullptr) == 0 &&
                    stream.Seek64 != nullptr && stream.Tell64 != nullptr;
  if (wide) {
    std::uint64_t position = 0;
    const bool told = stream.Tell64(&stream, &position) == 0;
    if (told && position == static_cast<std::uint64_t>(reader.bufferPos)) {
      return 0;
    }
    return stream.Seek64(&stream, host::kSeekFromStart, reader.bufferPos);
  }
  std::uint32_t position = 0;
  const bool told = stream.Tell(&stream, &position) == 0;
  if (told && std::int64_t{position} == reader.bufferPos) {
    return 0;
  }
  // bufferPos stays below kOffsetLimit here, so its low 32 bits are the whole offset.
  return stream.Seek(&stream, host::kSeekFromStart,
                     static_cast<std::int32_t>(static_cast<std::uint32_t>(reader.bufferPos)));
}

}  // namespace

ByteReader* CreateReader(HostStream& stream) noexcept {
  // This frame holds the option's value area, which the platform's stack check guards.
  unsigned char optionValue[host::kOptionValueBytes] = {};
  std::uint32_t optionSize = host::kOptionValueBytes;
  std::uint32_t bufferSize = host::kDefaultBufferKib << 10;
  if (UTGetGlobalOption(host::kBufferOption, optionValue, &optionSize) == 0) {
    std::uint32_t kib = 0;
    std::memcpy(&kib, optionValue, sizeof kib);
    bufferSize = BufferBytesForKib(kib);
  }
  void* record = runtime::HeapAllocate(sizeof(ByteReader));
  if (record == nullptr) {
    return nullptr;
  }
  void* buffer = runtime::HeapAllocate(bufferSize);
  if (buffer == nullptr) {
    runtime::HeapRelease(record);
    return nullptr;
  }
  auto* reader = static_cast<ByteReader*>(record);  // an implicit-lifetime record
  reader->remaining = 0;
  reader->filled = 0;
  reader->bufferPos = 0;
  reader->cursor = static_cast<std::uint8_t*>(buffer);
  reader->stream = &stream;
  reader->allocBase = record;
  reader->buffer = static_cast<std::uint8_t*>(buffer);
  reader->bufferSize = bufferSize;
  MarkBlock(*reader, 0);
  return reader;
}

void ReleaseReader(ByteReader& reader) noexcept {
  MarkBlock(reader, reader.bufferSize);
  void* base = reader.allocBase;
  runtime::HeapRelease(reader.buffer);
  runtime::HeapRelease(base);
}

FetchValue FillReader(ByteReader& reader) noexcept {
  reader.bufferPos += reader.filled;
  reader.filled = 0;
  reader.remaining = 0;
  if (reader.bufferPos >= kOffsetLimit) {
    MarkBlock(reader, 0);
    return kEndOfInput;  // beyond what a 32-bit offset can name: no stream call
  }
  const auto size =
      static_cast<std::uint32_t>(std::min<std::int64_t>(reader.bufferSize, kOffsetLimit - reader.bufferPos));
  std::int32_t outcome = PositionStream(reader);
  std::uint32_t count = 0;
  if (outcome == 0) {
    MarkBlock(reader, reader.bufferSize);  // the stream may write anywhere in it
    outcome = reader.stream->Read(reader.stream, reader.buffer, size, &count);
  }
  // A count above the size asked is a fault of the stream: no byte of that block is trusted.
  if (outcome != 0 || count > size || count == 0) {
    MarkBlock(reader, 0);
    return kEndOfInput;
  }
  MarkBlock(reader, count);
  reader.filled = count;
  reader.remaining = static_cast<std::int32_t>(count - 1);
  reader.cursor = reader.buffer + 1;
  return reader.buffer[0];
}

void ReportInputEnded(ProcBlock& pb) noexcept {
  instance::CallRoutine<host::Routine::kInputEnded>(pb, host::kInputEndedCode, std::int32_t{0});
  pb.state.inputEnded = 1;
}

void SetReaderPos(ByteReader& reader, std::uint32_t offset) noexcept {
  const std::int64_t target = offset;
  if (reader.bufferPos <= target && target < reader.bufferPos + reader.filled) {
    reader.remaining = static_cast<std::int32_t>(reader.bufferPos + reader.filled - target);
    reader.cursor = reader.buffer + (target - reader.bufferPos);
    return;
  }
  reader.remaining = 0;
  reader.filled = 0;
  // The result is not examined: the next refill checks the position and seeks again.
  reader.stream->Seek(reader.stream, host::kSeekFromStart, static_cast<std::int32_t>(offset));
  reader.bufferPos = target;
}

std::uint32_t GetLe32(ByteReader& reader, ProcBlock& pb) noexcept {
  std::uint32_t value = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const auto byte = static_cast<std::uint8_t>(GetReaderByte(reader, pb));
    value |= std::uint32_t{byte} << shift;
  }
  return value;
}

}  // namespace epsxmp::scan
