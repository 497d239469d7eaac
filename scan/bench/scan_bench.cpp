// Scan throughput of the module over an in-memory stream, for several buffer sizes.
// Usage: scan_bench [MiB]   (default 64). Prints MiB/s per buffer size; nothing is asserted.
#include "refhost/bramble/bramble.h"

#include <epsxmp/epsxmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A plain memory stream: HostStream first, then the bytes and the position.
struct MemoryStream {
  // Must stay the first member: Self casts a pointer to it back to the whole MemoryStream.
  HostStream ops;
  const std::string* bytes;
  std::uint64_t position;
};

MemoryStream& Self(HostStream* s) { return *reinterpret_cast<MemoryStream*>(s); }  // NOLINT

std::int32_t Read(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
  MemoryStream& m = Self(s);
  // Seek can leave position past the end; left is then 0 instead of a wrapped difference. The end
  // of the data shows only as a short or zero count, with result 0.
  const std::uint64_t left = m.position < m.bytes->size() ? m.bytes->size() - m.position : 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, left));
  std::memcpy(buffer, m.bytes->data() + m.position, n);
  m.position += n;
  *count = n;
  return 0;
}
std::int32_t Seek(HostStream* s, std::int32_t /*mode*/, std::int32_t offset) {
  // The mode is ignored, so offsets count from the start; the cast turns a negative one into a
  // position of 2 GiB or more.
  Self(s).position = static_cast<std::uint32_t>(offset);
  return 0;
}
std::int32_t Tell(HostStream* s, std::uint32_t* position) {
  *position = static_cast<std::uint32_t>(Self(s).position);
  return 0;
}
std::int32_t GetInfo(HostStream* /*s*/, std::int32_t /*code*/, void* /*arg*/) { return 1; }

std::uint32_t packets = 0;
void CountRange(std::int32_t /*kind*/, std::uint32_t /*start*/, std::uint32_t /*length*/, void* /*ctx*/,
                void* /*data*/) {
  ++packets;
}

// PostScript-like text: lines of 60 to 80 bytes, a packet every 4 MiB.
std::string MakeFile(std::size_t mib) {
  const std::string packet =
      "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n<?xpacket end='w'?>\n";
  std::string file = "%!PS-Adobe-3.0 EPSF-3.0\n";
  file.reserve(mib << 20);
  std::uint32_t seed = 1;
  while (file.size() < (mib << 20)) {
    // True at once after the 24-byte header, so the file opens with a packet. A packet is longer
    // than 80 bytes, so the same window cannot take a second one.
    if (file.size() % (4U << 20) < 80) {
      file += packet;
    }
    // The fixed seed gives the same text on every run. The first step yields 1103527590: shifted
    // by 16 it is 16838, 17 modulo 21, so 77 bytes; shifted by 8 it is 10 modulo 26, so 'k'.
    seed = seed * 1103515245U + 12345U;
    const std::size_t length = 60 + (seed >> 16) % 21;
    file.append(length, static_cast<char>('a' + (seed >> 8) % 26));
    file += '\n';
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::string file = MakeFile(mib);
  ProcBlock* pb = VwAllocProc();
  void* location = nullptr;
  VwLocalUp(nullptr, &location, pb);
  VwSetSoRtn(EPSXMP_ROUTINE_RANGE, reinterpret_cast<void (*)(void)>(&CountRange), pb);  // NOLINT
  for (const std::uint32_t kib : {1U, 2U, 64U}) {
    BrambleSetBufferKib(kib);
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      MemoryStream stream{
          {nullptr, &Read, nullptr, &Seek, &Tell, &GetInfo, nullptr, nullptr, nullptr}, &file, 0};
      // Restarted in each round, so the printed count covers one pass and not three.
      packets = 0;
      OpenInfo info{EPSXMP_OPEN_RANGE, 0};
      // Repeated in each round because opening clears the scan state; the range flag then selects
      // the mode that reports packets through the range routine.
      VwStreamOpen(nullptr, EPSXMP_TYPE_EPS, nullptr, &info, pb);
      const auto begin = std::chrono::steady_clock::now();
      VwStreamSection(&stream.ops, pb);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
      VwStreamClose(nullptr, pb);
      // Keeps the fastest round: 64 MiB in half a second counts as 128 MiB/s.
      best = std::max(best, static_cast<double>(file.size()) / (1 << 20) / took.count());
    }
    std::printf("buffer %3u KiB: %7.1f MiB/s over %zu MiB, %u packets\n", kib, best, mib, packets);
  }
  VwFreeProc(pb);
  return 0;
}
