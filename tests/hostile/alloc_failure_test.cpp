// The heap refusing memory: the module's test build (epsxmp_faulty) refuses the n-th allocation
// of a whole host session, for n = 1, 2, 3 ... until nothing is refused. Each refusal has its
// defined result (VwAllocProc null; a VwStreamSection without a reader reads nothing, reports
// the end once and returns -1), the files around it are scanned as usual, and the session
// ends with every block returned.
#include "tests/support/eps_text.hpp"
#include "tests/support/model_check.hpp"

#include "refhost/bramble/bramble.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace epsxmp::testing;

const LinkedModule& Faulty() {
  static const LinkedModule module = FetchModule(&VwGetRtns, &EpsxmpHeapControl);
  return module;
}

EpsxmpHeapCounts Counts(std::int32_t command = kEpsxmpHeapQuery, std::uint64_t n = 0) {
  EpsxmpHeapCounts counts{};
  Faulty().heapControl(command, n, &counts);
  return counts;
}

// One host session: an instance and three files on it, in range, property and range mode.
struct Session {
  bool allocated = false;
  std::vector<SectionRun> sections;  // one per file
  std::string violation;
};

const std::vector<std::uint8_t>& File() {
  static const std::vector<std::uint8_t> file =
      Bytes(kProlog + "\n" + Packet() + "\n%%Trailer\n" + Packet("\r\n") + "\r\n");
  return file;
}

Session RunSession() {
  Session session;
  CheckingHost host(Faulty());
  session.allocated = host.allocated();
  if (host.allocated()) {
    for (const std::uint32_t flags : {EPSXMP_OPEN_RANGE, EPSXMP_OPEN_PROPERTIES, EPSXMP_OPEN_RANGE}) {
      CheckingStream stream(File());
      FilePlan plan;
      plan.openFlags = flags;
      session.sections.push_back(host.Scan(stream, plan).sections.at(0));
    }
  }
  host.Free();
  session.violation = host.violation();
  return session;
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { BrambleSetBufferKib(2); }
  void TearDown() override { Counts(kEpsxmpHeapAcceptAll); }
};

// A section that had its reader: the file's two packets, and one end report (no "%%EOF": the
// scan runs to the end of the file).
void ExpectScanned(const SectionRun& section) {
  EXPECT_EQ(section.result, 0);
  ASSERT_EQ(section.packets.size(), 2U);
  EXPECT_EQ(CompareWithModel(section, File(), true), "");
  EXPECT_EQ(section.endReports, 1U);
}

void ExpectNotScanned(const SectionRun& section) {
  EXPECT_EQ(section.result, -1);
  EXPECT_EQ(section.streamOperations, 0U) << "nothing of the file is read without a reader";
  EXPECT_TRUE(section.packets.empty());
  EXPECT_EQ(section.endReports, 1U) << "the end of input is reported once";
}

TEST_F(AllocationFailure, EachRefusalInTurnHasItsDefinedResultAndLeaksNothing) {
  // The session allocates seven blocks: the instance, then a reader record and its buffer per
  // file. Refusing the n-th hits, in turn: the instance; file 1's record, its buffer; file 2's
  // record, its buffer; file 3's record, its buffer; and at n = 8 nothing.
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(testing::Message() << "refusing allocation " << n);
    ASSERT_LE(n, 8U) << "the session allocates more than it should";
    const EpsxmpHeapCounts before = Counts(kEpsxmpHeapRefuseNth, n);
    const Session session = RunSession();
    const EpsxmpHeapCounts after = Counts(kEpsxmpHeapAcceptAll);
    EXPECT_EQ(session.violation, "");
    EXPECT_EQ(EpsxmpLiveBlocks(after), EpsxmpLiveBlocks(before)) << "blocks leaked";
    const std::uint64_t refused = after.refusals - before.refusals;
    if (refused == 0) {
      ASSERT_TRUE(session.allocated);
      for (const SectionRun& section : session.sections) {
        ExpectScanned(section);
      }
      EXPECT_EQ(after.allocations - before.allocations, 7U);
      break;
    }
    EXPECT_EQ(refused, 1U);
    if (n == 1) {
      EXPECT_FALSE(session.allocated) << "VwAllocProc answers null";
      EXPECT_EQ(after.allocations - before.allocations, 1U) << "and asks for nothing else";
      continue;
    }
    ASSERT_TRUE(session.allocated);
    ASSERT_EQ(session.sections.size(), 3U);
    const std::size_t hit = (n - 2) / 2;  // the file whose record (even n) or buffer (odd n) failed
    for (std::size_t file = 0; file < 3; ++file) {
      SCOPED_TRACE(testing::Message() << "file " << file + 1);
      file == hit ? ExpectNotScanned(session.sections[file]) : ExpectScanned(session.sections[file]);
    }
  }
  EXPECT_EQ(n, 8U);
}

TEST_F(AllocationFailure, AHeapThatStaysExhaustedFailsEveryFileAlike) {
  for (std::uint64_t from = 1; from <= 7; ++from) {
    SCOPED_TRACE(testing::Message() << "refusing from allocation " << from);
    const EpsxmpHeapCounts before = Counts(kEpsxmpHeapRefuseFrom, from);
    const Session session = RunSession();
    const EpsxmpHeapCounts after = Counts(kEpsxmpHeapAcceptAll);
    EXPECT_EQ(session.violation, "");
    EXPECT_EQ(EpsxmpLiveBlocks(after), EpsxmpLiveBlocks(before));
    EXPECT_EQ(session.allocated, from > 1);
    for (std::size_t file = 0; file < session.sections.size(); ++file) {
      // Allocations 2k and 2k+1 are file k's; a file scans only when both came before the refusal.
      const bool hasReader = 2 * file + 3 < from;
      SCOPED_TRACE(testing::Message() << "file " << file + 1);
      hasReader ? ExpectScanned(session.sections[file]) : ExpectNotScanned(session.sections[file]);
    }
  }
}

// The instance survives a file without a reader whatever the host does next: a second section,
// no close before the next open, a free with the file still open.
TEST_F(AllocationFailure, CallsOutOfOrderAfterARefusalLeaveNothingBehind) {
  const EpsxmpHeapCounts before = Counts();
  {
    CheckingHost host(Faulty());
    ASSERT_TRUE(host.allocated());
    CheckingStream stream(File());
    FilePlan plan;
    plan.sections = 2;
    plan.close = false;
    Counts(kEpsxmpHeapRefuseNth, 2);  // the first section's buffer
    const FileRun run = host.Scan(stream, plan);
    ASSERT_EQ(run.sections.size(), 2U);
    ExpectNotScanned(run.sections[0]);
    ExpectScanned(run.sections[1]);
    CheckingStream next(File());
    Counts(kEpsxmpHeapRefuseNth, 1);  // the next file's record
    plan.sections = 1;
    ExpectNotScanned(host.Scan(next, plan).sections.at(0));
    host.Free();
    EXPECT_EQ(host.violation(), "");
  }
  EXPECT_EQ(EpsxmpLiveBlocks(Counts(kEpsxmpHeapAcceptAll)), EpsxmpLiveBlocks(before));
}

}  // namespace
