// What the benchmark programs share: the module loaded the way the epsxmp command loads it, a
// file scanned through the reference host's file stream, the same file only read through that
// stream (the I/O floor), and a stream over bytes in memory.
#pragma once

#include "refhost/bramble/bramble.h"
#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/instance.hpp"
#include "refhost/hostlib/module.hpp"

#include <epsxmp/epsxmp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace epsxmp::bench {

// Counts the packets of a scan; the benchmarks check that the file's packet was found.
class CountingHandler : public refhost::PacketHandler {
 public:
  void OnRange(const refhost::PacketRange& /*range*/) override { ++packets; }
  void OnProperties(const refhost::PacketProperties& /*packet*/) override { ++packets; }
  std::uint64_t packets = 0;
};

inline std::unique_ptr<refhost::FileStream> OpenFile(const std::filesystem::path& path) {
  std::string error;
  std::unique_ptr<refhost::FileStream> file = refhost::FileStream::Open(path, &error);
  if (!file) {
    throw std::runtime_error(path.string() + ": " + error);
  }
  return file;
}

// 1504 for a file that starts with the DOS EPS magic, 1580 otherwise, as a host identifies it.
inline std::uint16_t TypeIdOf(const std::filesystem::path& path) {
  std::unique_ptr<refhost::FileStream> file = OpenFile(path);
  std::uint8_t magic[4] = {};
  std::uint32_t count = 0;
  HostStream* stream = file->stream();
  stream->Read(stream, magic, sizeof magic, &count);
  return count == 4 && std::memcmp(magic, "\xC5\xD0\xD3\xC6", 4) == 0 ? EPSXMP_TYPE_EPS_TIFF
                                                                      : EPSXMP_TYPE_EPS;
}

// One scan of the file through the module in range mode, over a new file stream; the packets.
inline std::uint64_t ScanFile(refhost::Instance& instance, const std::filesystem::path& path,
                              std::uint16_t typeId) {
  std::unique_ptr<refhost::FileStream> file = OpenFile(path);
  CountingHandler handler;
  instance.Scan(*file->stream(), typeId, refhost::Delivery::kRanges, handler);
  return handler.packets;
}

// The I/O floor: the file read through a new file stream in reads of bufferBytes, as the
// module's refills ask for them, and nothing done with the bytes. The bytes read.
inline std::uint64_t ReadThroughStream(const std::filesystem::path& path, std::vector<std::uint8_t>& buffer) {
  std::unique_ptr<refhost::FileStream> file = OpenFile(path);
  HostStream* stream = file->stream();
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  while (stream->Read(stream, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &count) == 0 &&
         count != 0) {
    total += count;
  }
  return total;
}

// A stream over bytes in memory with 32-bit positions, to see the scan without file I/O.
struct MemoryStream {
  HostStream ops;
  const std::vector<std::uint8_t>* bytes;
  std::uint64_t position;

  explicit MemoryStream(const std::vector<std::uint8_t>& from)
      : ops{nullptr, &Read, nullptr, &Seek, &Tell, &GetInfo, nullptr, nullptr, nullptr},
        bytes(&from),
        position(0) {}

  static MemoryStream& Of(HostStream* s) { return *reinterpret_cast<MemoryStream*>(s); }  // NOLINT
  static std::int32_t Read(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    MemoryStream& self = Of(s);
    const std::uint64_t left = self.position < self.bytes->size() ? self.bytes->size() - self.position : 0;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, left));
    std::memcpy(buffer, self.bytes->data() + self.position, n);
    self.position += n;
    *count = n;
    return 0;
  }
  static std::int32_t Seek(HostStream* s, std::int32_t /*mode*/, std::int32_t offset) {
    Of(s).position = static_cast<std::uint32_t>(offset);
    return 0;
  }
  static std::int32_t Tell(HostStream* s, std::uint32_t* position) {
    *position = static_cast<std::uint32_t>(Of(s).position);
    return 0;
  }
  static std::int32_t GetInfo(HostStream* /*s*/, std::int32_t /*code*/, void* /*arg*/) { return 1; }
};

inline std::vector<std::uint8_t> LoadFile(const std::filesystem::path& path) {
  std::unique_ptr<refhost::FileStream> file = OpenFile(path);
  std::vector<std::uint8_t> bytes(file->source().size());
  if (!file->source().ReadAt(0, bytes)) {
    throw std::runtime_error(path.string() + ": read error");
  }
  return bytes;
}

}  // namespace epsxmp::bench
