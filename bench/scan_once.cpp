// One scan of one file through the module and the reference host's file stream, or one read of
// it through that stream alone: the program that valgrind's callgrind counts instructions in.
// Count inside VwStreamSection (the scan) or FloorOnce (the I/O floor), e.g. with
// valgrind --tool=callgrind --collect-atstart=no --toggle-collect=VwStreamSection scan_once 2 F
//
// Usage: scan_once [--floor] KIB FILE. Prints the bytes of the file and the packets found.
#include "bench/bench_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace epsxmp::bench {

// Kept out of line so that callgrind can collect inside it alone.
[[gnu::noinline]] std::uint64_t FloorOnce(const std::filesystem::path& path,
                                          std::vector<std::uint8_t>& buffer) {
  return ReadThroughStream(path, buffer);
}

}  // namespace epsxmp::bench

int main(int argc, char** argv) {
  int first = 1;
  const bool floor = argc > 1 && std::strcmp(argv[1], "--floor") == 0;
  if (floor) {
    ++first;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: %s [--floor] KIB FILE\n", argv[0]);
    return 2;
  }
  const auto kib = static_cast<std::uint32_t>(std::strtoul(argv[first], nullptr, 10));
  const std::filesystem::path path = argv[first + 1];
  try {
    const std::uint64_t size = std::filesystem::file_size(path);
    if (floor) {
      std::vector<std::uint8_t> buffer(std::size_t{kib} << 10);
      const std::uint64_t read = epsxmp::bench::FloorOnce(path, buffer);
      std::printf("bytes %llu read %llu\n", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(read));
      return 0;
    }
    BrambleSetBufferKib(kib);
    const epsxmp::refhost::Module module(epsxmp::refhost::DefaultModulePath());
    epsxmp::refhost::Instance instance(module);
    const std::uint64_t packets = epsxmp::bench::ScanFile(instance, path, epsxmp::bench::TypeIdOf(path));
    std::printf("bytes %llu packets %llu\n", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(packets));
    return packets != 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "scan_once: %s\n", error.what());
    return 1;
  }
}
