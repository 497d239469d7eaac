// Many instances at once, one per thread, each scanning its own files in both delivery modes:
// the module keeps all state in the instance, so the runs do not disturb one another. Built
// into every suite; the tsan preset runs it under ThreadSanitizer.
#include "tests/support/eps_text.hpp"
#include "tests/support/model_check.hpp"

#include "refhost/bramble/bramble.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace epsxmp::testing;

constexpr int kThreads = 16;
constexpr int kFilesPerThread = 50;

// File f of thread t: f % 4 packets, line ends by (t + f) % 3, every fifth behind a DOS EPS
// header, with filler of a length that differs from file to file.
std::vector<std::uint8_t> MakeFile(int t, int f) {
  const std::string eol = std::vector<std::string>{"\n", "\r\n", "\r"}[(t + f) % 3];
  std::string text = kProlog + eol + "%%Creator: thread " + std::to_string(t) + eol;
  for (int p = 0; p < f % 4; ++p) {
    text += Filler(40 + static_cast<std::size_t>((t * 131 + f * 17 + p * 7) % 1500), eol) + Packet(eol) + eol;
  }
  // Text behind "%%EOF", so that the look-ahead of its lone CR meets a byte, not the end.
  text += "%%EOF" + eol + "%%Trailer" + eol;
  if (f % 5 == 0) {
    text = BinaryHeader(30, static_cast<std::uint32_t>(text.size())) + text + "TIFF preview";
  }
  return Bytes(text);
}

struct ThreadResult {
  int files = 0;
  int packets = 0;
  std::string failure;
};

void Work(const LinkedModule& module, int t, ThreadResult& result) {
  CheckingHost host(module);
  if (!host.allocated()) {
    result.failure = "no instance";
    return;
  }
  for (int f = 0; f < kFilesPerThread && result.failure.empty(); ++f) {
    const std::vector<std::uint8_t> file = MakeFile(t, f);
    CheckingStream stream(file);
    FilePlan plan;
    plan.openFlags = f % 2 == 0 ? EPSXMP_OPEN_RANGE : EPSXMP_OPEN_PROPERTIES;
    plan.typeId = f % 5 == 0 ? EPSXMP_TYPE_EPS_TIFF : EPSXMP_TYPE_EPS;
    const FileRun run = host.Scan(stream, plan);
    const SectionRun& section = run.sections.at(0);
    std::string differs = CompareWithModel(section, file, true);
    if (differs.empty() && section.packets.size() != static_cast<std::size_t>(f % 4)) {
      differs = std::to_string(section.packets.size()) + " packets";
    }
    if (differs.empty() && section.endReports != 0) {
      differs = "an end report before %%EOF";
    }
    if (!host.violation().empty() || !differs.empty()) {
      result.failure = "file " + std::to_string(f) + ": " + host.violation() + differs;
    }
    ++result.files;
    result.packets += static_cast<int>(section.packets.size());
  }
  host.Free();
  if (result.failure.empty()) {
    result.failure = host.violation();
  }
}

TEST(Threads, SixteenInstancesScanFiftyFilesEachAtOnce) {
  BrambleSetBufferKib(1);
  const LinkedModule module = FetchModule(&VwGetRtns, nullptr);
  std::vector<ThreadResult> results(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(Work, std::cref(module), t, std::ref(results[static_cast<std::size_t>(t)]));
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  BrambleSetBufferKib(2);
  int packets = 0;
  int expected = 0;
  for (int f = 0; f < kFilesPerThread; ++f) {
    expected += kThreads * (f % 4);
  }
  for (int t = 0; t < kThreads; ++t) {
    const ThreadResult& r = results[static_cast<std::size_t>(t)];
    EXPECT_EQ(r.failure, "") << "thread " << t;
    EXPECT_EQ(r.files, kFilesPerThread) << "thread " << t;
    packets += r.packets;
  }
  EXPECT_EQ(packets, expected);
}

}  // namespace
