// What the benchmark programs share: the module loaded the way the epsxmp command loads it, a
// file scanned through the reference host's file stream, the same file only read through that
// stream (the I/O floor), and the shape of the test host's memory stream they scan from.
#pragma once

#include "refhost/bramble/bramble.h"
#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/instance.hpp"
#include "refhost/hostlib/module.hpp"
#include "tests/support/checking_stream.hpp"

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

// The test host's stream over bytes in memory (tests/support/checking_stream.hpp), plain, with
// 32-bit positions, to see the scan without file I/O.
inline const testing::StreamShape kPlainStream{.refuseInfo24 = true, .faults = {}, .plain = true};

inline std::vector<std::uint8_t> LoadFile(const std::filesystem::path& path) {
  std::unique_ptr<refhost::FileStream> file = OpenFile(path);
  std::vector<std::uint8_t> bytes(file->source().size());
  if (!file->source().ReadAt(0, bytes)) {
    throw std::runtime_error(path.string() + ": read error");
  }
  return bytes;
}

}  // namespace epsxmp::bench
