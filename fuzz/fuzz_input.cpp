/*
 * Turns one fuzz input into a run of the module under the checking host and aborts at the first
 * breach. RunFuzzInput cuts the bytes into header, fault pairs and file, and Decode makes a Plan
 * of the first two. The host scans the file by that plan, and its own violations are looked at
 * before CheckFile compares the sections with the refill counts and the line model. The buffer
 * option and the heap mode outlive a run, so both are set before the host is built and put back at
 * the end.
 */
#include "fuzz/fuzz_input.hpp"

#include "refhost/bramble/bramble.h"
#include "tests/support/model_check.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace epsxmp::fuzz {

using namespace epsxmp::testing;  // the test host

namespace {

constexpr std::size_t kHeaderBytes = 7;

// The second variant sets every bit except 0x80 and 0x100, so like 0 it asks for no delivery while
// the other bits are on.
constexpr std::array<std::uint32_t, 3> kRangeFlags{EPSXMP_OPEN_RANGE, 0xFFFFFE7FU, 0};
constexpr std::array<std::uint32_t, 3> kPropertyFlags{
    EPSXMP_OPEN_PROPERTIES, EPSXMP_OPEN_PROPERTIES | EPSXMP_OPEN_RANGE, 0xFFFFFFFFU};
// A marker within the table, not a size: RunFuzzInput clears the option for it instead of setting
// it.
constexpr std::uint32_t kOptionNotFound = 0xFFFFFFFEU;
constexpr std::array<std::uint32_t, 9> kBufferKib{2, 1, 0, 3, 64, kOptionNotFound, 4, 0xFFFFFFFFU, 7};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "epsxmp fuzz: %s\n", what.c_str());
  std::abort();
}

// Fetched once per process and shared by all inputs, which is why leaks are judged by a difference
// of counts.
const LinkedModule& TheModule() {
  static const LinkedModule module = FetchModule(&VwGetRtns, &EpsxmpHeapControl);
  return module;
}

struct Plan {
  FilePlan file;
  StreamShape shape;
  std::uint32_t bufferKib = 2;
  bool twice = false;
  std::uint64_t refuseAllocation = 0;
};

Plan Decode(std::span<const std::uint8_t> header, std::span<const std::uint8_t> faults, std::size_t fileSize,
            DeliveryPath path) {
  Plan plan;
  const auto& flags = path == DeliveryPath::kRange ? kRangeFlags : kPropertyFlags;
  plan.file.openFlags = flags[header[0] % flags.size()];
  plan.bufferKib = kBufferKib[header[1] % kBufferKib.size()];
  // 127 gives 127 bytes, 128 gives 61 and 255 gives 128 * 61 = 7808.
  plan.shape.readAtMost = header[2] < 128 ? header[2] : (header[2] - 127U) * 61U;
  plan.shape.withoutSeek64 = (header[3] & 1) != 0;
  plan.shape.withoutTell64 = (header[3] & 2) != 0;
  plan.shape.refuseInfo24 = (header[3] & 4) != 0;
  constexpr std::array<std::uint64_t, 4> starts{0, 500, 0, 1};
  const unsigned start = (header[3] >> 3) & 3;
  // Slot 2 of the table is a placeholder, since a start past the end depends on the file's size.
  plan.shape.startPosition = start == 2 ? fileSize + 7 : starts[start];
  plan.file.typeId = (header[3] & 0x20) != 0 ? EPSXMP_TYPE_EPS_TIFF : EPSXMP_TYPE_EPS;
  plan.twice = (header[4] & 1) != 0;
  plan.file.close = (header[4] & 2) == 0;
  plan.file.sections = (header[4] & 4) != 0 ? 2 : 1;
  plan.file.reads = (header[4] >> 3) & 3;
  plan.refuseAllocation = header[5];
  for (std::size_t i = 0; i + 1 < faults.size(); i += 2) {
    const auto kind = static_cast<Fault>(faults[i] % static_cast<unsigned>(Fault::kCount));
    // The stored byte counts from 0 and calls from 1, so a byte of 0 hits the first call.
    plan.shape.faults.push_back({kind, std::uint32_t{faults[i + 1]} + 1});
  }
  return plan;
}

// What the checking host cannot judge alone: the end reports against the refills that gave no
// data, and the deliveries against the model of the line rules.
void CheckFile(const FileRun& run, const CheckingStream& stream, const Plan& plan) {
  const bool delivers = (plan.file.openFlags & (EPSXMP_OPEN_RANGE | EPSXMP_OPEN_PROPERTIES)) != 0;
  for (std::size_t i = 0; i < run.sections.size(); ++i) {
    const SectionRun& section = run.sections[i];
    const std::string where = "section " + std::to_string(i + 1) + ": ";
    if (section.result == -1) {
      // The heap refused the reader: nothing is read, and the end is reported once.
      if (section.streamOperations != 0 || !section.packets.empty() || section.endReports != 1) {
        Fail(where + "a section without a reader used the stream, delivered or reported other than once");
      }
      continue;
    }
    if (section.result != 0) {
      Fail(where + "VwStreamSection returned " + std::to_string(section.result));
    }
    // One end report is due for each refill without data, and one more when the offset limit ended
    // the section.
    const std::uint32_t ends = section.refills.noData + (section.refills.endedAtOffsetLimit ? 1 : 0);
    if (section.endReports != ends) {
      Fail(where + std::to_string(section.endReports) + " end reports for " + std::to_string(ends) +
           " fetches that met the end");
    }
    const std::string differs = CompareWithModel(section, stream.bytes(), delivers);
    if (!differs.empty()) {
      Fail(where + differs);
    }
  }
}

}  // namespace

void RunFuzzInput(std::span<const std::uint8_t> input, DeliveryPath path) {
  if (input.size() < kHeaderBytes) {
    return;
  }
  const std::span<const std::uint8_t> header = input.first(kHeaderBytes);
  // At most 7 pairs, capped by what is left: 0x0B gives 3 pairs, 6 bytes. An odd last byte is
  // ignored by Decode.
  const std::size_t faultBytes =
      std::min<std::size_t>(std::size_t{2} * (header[6] % 8U), input.size() - kHeaderBytes);
  const std::span<const std::uint8_t> faults = input.subspan(kHeaderBytes, faultBytes);
  const std::span<const std::uint8_t> file = input.subspan(kHeaderBytes + faultBytes);
  const Plan plan = Decode(header, faults, file.size(), path);

  plan.bufferKib == kOptionNotFound ? BrambleClearBufferKib() : BrambleSetBufferKib(plan.bufferKib);
  const LinkedModule& module = TheModule();
  EpsxmpHeapCounts before{};
  // The call that arms the refusal also takes the baseline, so blocks held since earlier inputs
  // cancel out below.
  module.heapControl(plan.refuseAllocation == 0 ? kEpsxmpHeapAcceptAll : kEpsxmpHeapRefuseNth,
                     plan.refuseAllocation, &before);
  {
    CheckingHost host(module);
    if (host.allocated()) {
      for (int pass = 0; pass < (plan.twice ? 2 : 1); ++pass) {
        CheckingStream stream(file, plan.shape);
        const FileRun run = host.Scan(stream, plan.file);
        if (!host.violation().empty()) {
          Fail(host.violation());
        }
        CheckFile(run, stream, plan);
      }
    } else if (plan.refuseAllocation != 1) {
      // Only a refusal of allocation 1, the instance itself, excuses a null here.
      Fail("VwAllocProc answered null though the heap gave the block");
    }
    host.Free();
    if (!host.violation().empty()) {
      Fail(host.violation());
    }
  }
  EpsxmpHeapCounts after{};
  module.heapControl(kEpsxmpHeapAcceptAll, 0, &after);
  if (EpsxmpLiveBlocks(after) != EpsxmpLiveBlocks(before)) {
    Fail("the module holds " + std::to_string(EpsxmpLiveBlocks(after) - EpsxmpLiveBlocks(before)) +
         " blocks after VwFreeProc");
  }
  BrambleSetBufferKib(2);
}

}  // namespace epsxmp::fuzz
