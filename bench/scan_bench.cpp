// Throughput of the scan inside one process (Google Benchmark), over the EPS files given:
//
//   scan/NAME/KIB     the module scans the file through the reference host's file stream, with
//                     a read buffer of KIB KiB (option 112), one instance, range mode
//   floor/NAME/KIB    the same file read through the same stream in reads of KIB KiB, nothing
//                     else done with the bytes: what reading alone costs
//   memscan/NAME/KIB  the scan over the file's bytes already in memory (no file I/O at all)
//   memfloor/NAME/KIB copying those bytes through the memory stream alone
//   threads/KIB/N     N instances on N threads, each scanning its own file once per iteration
//   threadfloor/KIB/N N threads, each reading its own file through the stream alone
//
// Usage: scan_bench --eps=NAME=PATH... [--memory=NAME...] [--thread-eps=PATH...]
//                   [--kib=2,16,64] [--threads=1,2,4] [benchmark flags]
// Throughput is bytes_per_second; for threads/ it counts every thread's file. Nothing is
// asserted beyond the packets being found.
#include "bench/bench_host.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace epsxmp;

struct EpsFile {
  std::string name;
  std::filesystem::path path;
  std::uint16_t typeId;
  std::uint64_t size;
};

std::vector<std::uint32_t> NumberList(const std::string& text) {
  std::vector<std::uint32_t> numbers;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) {
      comma = text.size();
    }
    numbers.push_back(
        static_cast<std::uint32_t>(std::strtoul(text.substr(at, comma - at).c_str(), nullptr, 10)));
    at = comma + 1;
  }
  return numbers;
}

EpsFile Describe(const std::string& name, const std::filesystem::path& path) {
  return EpsFile{name, path, bench::TypeIdOf(path), std::filesystem::file_size(path)};
}

void Scan(benchmark::State& state, const refhost::Module* module, const EpsFile& file, std::uint32_t kib) {
  BrambleSetBufferKib(kib);
  refhost::Instance instance(*module);
  std::uint64_t packets = 0;
  for (auto _ : state) {
    packets += bench::ScanFile(instance, file.path, file.typeId);
  }
  if (packets == 0) {
    state.SkipWithError("no packet found");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}

void Floor(benchmark::State& state, const EpsFile& file, std::uint32_t kib) {
  std::vector<std::uint8_t> buffer(std::size_t{kib} << 10);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += bench::ReadThroughStream(file.path, buffer);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}

void MemoryScan(benchmark::State& state, const std::vector<std::uint8_t>* bytes, std::uint16_t typeId,
                std::uint32_t kib) {
  BrambleSetBufferKib(kib);
  ProcBlock* pb = VwAllocProc();
  void* location = nullptr;
  VwLocalUp(nullptr, &location, pb);
  for (auto _ : state) {
    testing::CheckingStream stream(*bytes, bench::kPlainStream);
    OpenInfo info{EPSXMP_OPEN_RANGE, 0};
    VwStreamOpen(nullptr, typeId, nullptr, &info, pb);
    VwStreamSection(stream.stream(), pb);
    VwStreamClose(nullptr, pb);
  }
  VwFreeProc(pb);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

void MemoryFloor(benchmark::State& state, const std::vector<std::uint8_t>* bytes, std::uint32_t kib) {
  std::vector<std::uint8_t> buffer(std::size_t{kib} << 10);
  for (auto _ : state) {
    testing::CheckingStream stream(*bytes, bench::kPlainStream);
    HostStream* ops = stream.stream();
    std::uint32_t count = 0;
    while (ops->Read(ops, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &count) == 0 &&
           count != 0) {
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

// One instance per thread, made before the clock starts; thread t scans file t. Thread 0 sets
// the buffer size before the threads start together.
void Threads(benchmark::State& state, const refhost::Module* module, const std::vector<EpsFile>* files,
             std::uint32_t kib) {
  if (state.thread_index() == 0) {
    BrambleSetBufferKib(kib);
  }
  const EpsFile& file = (*files)[static_cast<std::size_t>(state.thread_index()) % files->size()];
  refhost::Instance instance(*module);
  std::uint64_t packets = 0;
  for (auto _ : state) {
    packets += bench::ScanFile(instance, file.path, file.typeId);
  }
  if (packets == 0) {
    state.SkipWithError("no packet found");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}

// The I/O floor of Threads: each thread reads its own file through the stream alone.
void ThreadsFloor(benchmark::State& state, const std::vector<EpsFile>* files, std::uint32_t kib) {
  const EpsFile& file = (*files)[static_cast<std::size_t>(state.thread_index()) % files->size()];
  std::vector<std::uint8_t> buffer(std::size_t{kib} << 10);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += bench::ReadThroughStream(file.path, buffer);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<EpsFile> files;
  std::vector<std::string> inMemory;
  std::vector<EpsFile> threadFiles;
  std::vector<std::uint32_t> sizes{2, 16, 64};
  std::vector<std::uint32_t> threadCounts;
  std::vector<std::uint32_t> threadKibs{2};
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](const char* option) -> const char* {
      const std::size_t length = std::strlen(option);
      return argument.compare(0, length, option) == 0 ? argv[i] + length : nullptr;
    };
    if (const char* eps = value("--eps=")) {
      const std::string namedPath = eps;
      const std::size_t equals = namedPath.find('=');
      if (equals == std::string::npos) {
        std::fprintf(stderr, "scan_bench: --eps=NAME=PATH\n");
        return 2;
      }
      files.push_back(Describe(namedPath.substr(0, equals), namedPath.substr(equals + 1)));
    } else if (const char* name = value("--memory=")) {
      inMemory.emplace_back(name);
    } else if (const char* path = value("--thread-eps=")) {
      threadFiles.push_back(Describe("thread", path));
    } else if (const char* list = value("--kib=")) {
      sizes = NumberList(list);
    } else if (const char* counts = value("--threads=")) {
      threadCounts = NumberList(counts);
    } else if (const char* kibs = value("--thread-kib=")) {
      threadKibs = NumberList(kibs);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (threadCounts.empty()) {
    for (std::uint32_t n = 1; n < std::thread::hardware_concurrency(); n *= 2) {
      threadCounts.push_back(n);
    }
    threadCounts.push_back(std::max(1U, std::thread::hardware_concurrency()));
  }

  const refhost::Module module(refhost::DefaultModulePath());
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> loaded;
  for (const EpsFile& file : files) {
    for (const std::uint32_t kib : sizes) {
      const std::string suffix = file.name + "/" + std::to_string(kib);
      benchmark::RegisterBenchmark(("scan/" + suffix).c_str(), Scan, &module, file, kib)->UseRealTime();
      benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), Floor, file, kib)->UseRealTime();
    }
    if (std::find(inMemory.begin(), inMemory.end(), file.name) != inMemory.end()) {
      loaded.push_back(std::make_unique<std::vector<std::uint8_t>>(bench::LoadFile(file.path)));
      for (const std::uint32_t kib : sizes) {
        const std::string suffix = file.name + "/" + std::to_string(kib);
        benchmark::RegisterBenchmark(("memscan/" + suffix).c_str(), MemoryScan, loaded.back().get(),
                                     file.typeId, kib)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("memfloor/" + suffix).c_str(), MemoryFloor, loaded.back().get(), kib)
            ->UseRealTime();
      }
    }
  }
  if (!threadFiles.empty()) {
    for (const std::uint32_t threadKib : threadKibs) {
      for (const std::uint32_t n : threadCounts) {
        benchmark::RegisterBenchmark(("threads/" + std::to_string(threadKib)).c_str(), Threads, &module,
                                     &threadFiles, threadKib)
            ->Threads(static_cast<int>(n))
            ->UseRealTime();
        benchmark::RegisterBenchmark(("threadfloor/" + std::to_string(threadKib)).c_str(), ThreadsFloor,
                                     &threadFiles, threadKib)
            ->Threads(static_cast<int>(n))
            ->UseRealTime();
      }
    }
  }

  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) {
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
