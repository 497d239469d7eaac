// Soak: the module used for a long time in one process, with its memory watched. One instance
// runs many open / section / read / close cycles; then many instances live at once and are
// freed, round after round. Reports the resident set before and after and the module's heap
// balance from its test build's seam, and fails (exit 1) when a block is left behind, a host
// check breaks or a packet goes missing. A benchmark to run and read, not a timed test.
//
// Usage: epsxmp_soak [--cycles N] [--instances N] [--rounds N]
//        (defaults: 100000 cycles, 1000 instances, 10 rounds)
#include "tests/support/checking_host.hpp"
#include "tests/support/eps_text.hpp"

#include "refhost/bramble/bramble.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>
#endif

namespace {

using namespace epsxmp::testing;

// The process's resident set in KiB.
std::uint64_t ResidentKib() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  // The API takes the structure's size as an input, so it is set before the call.
  counters.cb = sizeof counters;
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
             ? counters.WorkingSetSize / 1024
             : 0;
#else
  // A line's first word is the key and its second the number. Where /proc is missing the stream
  // never opens, the loop does not run and the result is 0, the same as a failed query on Windows.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so the next word read is a key again and not a value.
    status.ignore(1 << 12, '\n');
  }
  return 0;
#endif
}

// Callers take one snapshot before a run and one after and work with the difference, so blocks the
// module already held do not count against the run.
EpsxmpHeapCounts Counts(const LinkedModule& module) {
  EpsxmpHeapCounts counts{};
  module.heapControl(kEpsxmpHeapQuery, 0, &counts);
  return counts;
}

// A small EPS file with two packets, one across the 1 KiB buffer's first edge.
std::vector<std::uint8_t> SoakFile() {
  std::string text = "%!PS-Adobe-3.0 EPSF-3.0\r\n";
  while (text.size() < 1000) {
    text += "%" + std::string(70, 's') + "\r\n";
  }
  // The two packets are a fixed expectation: ScanOnce requires 2 from each scan and main
  // multiplies by 2, so all three change together.
  for (int i = 0; i < 2; ++i) {
    text += Packet("\r\n") + "\r\n";
  }
  text += "showpage\r\n%%EOF\r\n";
  return {text.begin(), text.end()};
}

// What one run measured. Growth from rssStart to rssWarm is the cost of getting going; growth from
// rssWarm to rssEnd is what hints at a leak. An empty failure means the run passed.
struct Figures {
  std::uint64_t rssStart = 0;
  std::uint64_t rssWarm = 0;
  std::uint64_t rssEnd = 0;
  std::uint64_t allocations = 0;
  std::uint64_t releases = 0;
  // Signed, because it is a difference of two live counts.
  std::int64_t blocksLeft = 0;
  std::uint64_t packets = 0;
  double seconds = 0;
  std::string failure;
};

// Scans the file once on the host; every tenth time in property mode.
std::uint64_t ScanOnce(CheckingHost& host, const std::vector<std::uint8_t>& file, std::uint64_t i,
                       std::string& failure) {
  CheckingStream stream(file);
  FilePlan plan;
  // Cycles 9, 19, 29 and so on use property mode, 10000 of the default 100000. Both modes must
  // deliver the same number of packets.
  plan.openFlags = i % 10 == 9 ? EPSXMP_OPEN_PROPERTIES : EPSXMP_OPEN_RANGE;
  const FileRun run = host.Scan(stream, plan);
  const SectionRun& section = run.sections.at(0);
  // Only the first failure is kept, and a broken host check is looked at before the packet count,
  // so the check is what gets reported when both go wrong in one scan.
  if (failure.empty() && !host.violation().empty()) {
    failure = host.violation();
  }
  if (failure.empty() && section.packets.size() != 2) {
    failure = "cycle " + std::to_string(i) + ": " + std::to_string(section.packets.size()) + " packets";
  }
  return section.packets.size();
}

// Runs every cycle on one host, so whatever a cycle fails to give back piles up over the run.
// Stops at the first failure.
Figures Cycles(const LinkedModule& module, std::uint64_t cycles) {
  Figures f;
  const std::vector<std::uint8_t> file = SoakFile();
  f.rssStart = ResidentKib();
  const EpsxmpHeapCounts before = Counts(module);
  const auto start = std::chrono::steady_clock::now();
  {
    CheckingHost host(module);
    // 1000 cycles of the default 100000. Below 100 cycles this is 0, and the warm figure is taken
    // before the first scan.
    const std::uint64_t warmUp = cycles / 100;
    for (std::uint64_t i = 0; i < cycles && f.failure.empty(); ++i) {
      if (i == warmUp) {
        f.rssWarm = ResidentKib();
      }
      f.packets += ScanOnce(host, file, i, f.failure);
    }
    host.Free();
    // Read after Free, so that a check broken while freeing is reported too.
    if (f.failure.empty()) {
      f.failure = host.violation();
    }
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const EpsxmpHeapCounts after = Counts(module);
  f.rssEnd = ResidentKib();
  f.allocations = after.allocations - before.allocations;
  f.releases = after.releases - before.releases;
  f.blocksLeft = EpsxmpLiveBlocks(after) - EpsxmpLiveBlocks(before);
  return f;
}

// Keeps a whole round of hosts alive together before freeing them. peakBlocks is only ever raised,
// so the caller sets its starting value.
Figures Instances(const LinkedModule& module, std::uint64_t instances, std::uint64_t rounds,
                  std::int64_t& peakBlocks) {
  Figures f;
  const std::vector<std::uint8_t> file = SoakFile();
  f.rssStart = ResidentKib();
  const EpsxmpHeapCounts before = Counts(module);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t round = 0; round < rounds && f.failure.empty(); ++round) {
    // By now one full round has been built and freed. With a single round this is never reached
    // and rssWarm stays 0.
    if (round == 1) {
      f.rssWarm = ResidentKib();
    }
    std::vector<std::unique_ptr<CheckingHost>> hosts;
    hosts.reserve(instances);
    // Runs to the end even after a failure; only the outer loop stops, before the next round.
    for (std::uint64_t i = 0; i < instances; ++i) {
      hosts.push_back(std::make_unique<CheckingHost>(module));
      f.packets += ScanOnce(*hosts.back(), file, i, f.failure);
    }
    // Taken while all hosts of the round are still alive; after the frees below there would be no
    // peak to see.
    peakBlocks = std::max(peakBlocks, EpsxmpLiveBlocks(Counts(module)) - EpsxmpLiveBlocks(before));
    // Frees every host, whatever has failed already, so that a failed scan does not also show up
    // as kept blocks.
    for (auto& host : hosts) {
      host->Free();
      if (f.failure.empty()) {
        f.failure = host->violation();
      }
    }
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const EpsxmpHeapCounts after = Counts(module);
  f.rssEnd = ResidentKib();
  f.allocations = after.allocations - before.allocations;
  f.releases = after.releases - before.releases;
  f.blocksLeft = EpsxmpLiveBlocks(after) - EpsxmpLiveBlocks(before);
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("%s\n", what);
  std::printf("  resident set: %llu KiB at the start, %llu KiB after warming up, %llu KiB at the end\n",
              static_cast<unsigned long long>(f.rssStart), static_cast<unsigned long long>(f.rssWarm),
              static_cast<unsigned long long>(f.rssEnd));
  std::printf("  module heap: %llu blocks allocated, %llu released, %lld held at the end\n",
              static_cast<unsigned long long>(f.allocations), static_cast<unsigned long long>(f.releases),
              static_cast<long long>(f.blocksLeft));
  std::printf("  packets delivered: %llu; %.2f s\n", static_cast<unsigned long long>(f.packets), f.seconds);
}

// The value is the argument after the first match of name. A name in last place has no value and
// gives the fallback; text that is not a number gives 0. Unknown arguments are ignored.
std::uint64_t Option(int argc, char** argv, const char* name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      return std::strtoull(argv[i + 1], nullptr, 10);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t cycles = Option(argc, argv, "--cycles", 100000);
  const std::uint64_t instances = Option(argc, argv, "--instances", 1000);
  const std::uint64_t rounds = Option(argc, argv, "--rounds", 10);
  // Set before any host exists, so both runs scan with the 1 KiB buffer.
  BrambleSetBufferKib(1);
  const LinkedModule module = FetchModule(&VwGetRtns, &EpsxmpHeapControl);

  const Figures one = Cycles(module, cycles);
  Print(("one instance, " + std::to_string(cycles) +
         " open/section/read/close cycles (every tenth in property mode)")
            .c_str(),
        one);
  std::int64_t peak = 0;
  const Figures many = Instances(module, instances, rounds, peak);
  Print((std::to_string(instances) + " instances alive at once, each scanning one file, freed; " +
         std::to_string(rounds) + " rounds")
            .c_str(),
        many);
  std::printf("  module blocks held at the peak of a round: %lld\n", static_cast<long long>(peak));

  // Every check runs and prints its own message before the exit code is decided.
  bool ok = true;
  for (const Figures* f : {&one, &many}) {
    if (!f->failure.empty()) {
      std::printf("soak: %s\n", f->failure.c_str());
      ok = false;
    }
    if (f->blocksLeft != 0 || f->allocations != f->releases) {
      std::printf("soak: the module kept %lld blocks\n", static_cast<long long>(f->blocksLeft));
      ok = false;
    }
  }
  // With the defaults 200000 packets from the cycles and 2 * 1000 * 10 = 20000 from the instances.
  // A run cut short by a failure usually falls short here as well.
  if (one.packets != 2 * cycles || many.packets != 2 * instances * rounds) {
    std::printf("soak: packets went missing\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
