// Instances and the routine table, driven through the exported entries.
#include "module/instance/proc_block.hpp"
#include "tests/support/module_export.hpp"
#include "tests/support/recording_host.hpp"

#include <epsxmp/epsxmp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using epsxmp::testing::RecordingHost;
using epsxmp::testing::Trace;
using Routine = void (*)();

// Looks an export up by name, as a host that loads the module at run time does.
void* Export(const char* name) { return epsxmp::testing::ModuleExport(name); }

// SODummy as the module itself stores it (a Windows import thunk would differ).
Routine DummyAddress() { return reinterpret_cast<Routine>(Export("SODummy")); }

// The id-to-slot runs as hosts know them: ids first..last own slots from firstSlot on.
struct IdRun {
  int firstId, lastId, firstSlot;
};
// Within ids 1 to 148, ids 119 and 120 belong to no run, and no run reaches slots 127 and 128. The
// runs are not in slot order, so an id's slot cannot be worked out from a single offset.
constexpr std::array<IdRun, 29> kHostSlotTable{{
    {1, 1, 0},       {2, 26, 7},      {27, 30, 34},    {31, 35, 43},    {36, 69, 49},    {70, 75, 84},
    {76, 103, 91},   {104, 104, 48},  {105, 108, 119}, {109, 112, 39},  {113, 113, 38},  {114, 114, 90},
    {115, 118, 123}, {121, 121, 129}, {122, 122, 83},  {123, 128, 130}, {129, 129, 3},   {130, 130, 136},
    {131, 132, 5},   {133, 134, 137}, {135, 136, 32},  {137, 137, 139}, {138, 139, 1},   {140, 140, 140},
    {141, 142, 142}, {143, 143, 141}, {144, 145, 144}, {146, 146, 4},   {147, 148, 146},
}};

int ExpectedSlot(int id) {
  // Id 5 falls in the run {2, 26, 7}, which gives slot 7 + (5 - 2) = 10. The tests below that
  // register id 5 look at slot 10 for this reason.
  for (const IdRun& run : kHostSlotTable) {
    if (id >= run.firstId && id <= run.lastId) {
      return run.firstSlot + (id - run.firstId);
    }
  }
  return -1;
}

// Distinct routine addresses to register: the module only stores them.
void MarkerA() {}
void MarkerB() {}

// The block is allocated but not yet bound, so a test can look at it before VwLocalUp has filled
// the table. Tests that need the filled table call Bind themselves.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    pb = VwAllocProc();
    // A failed allocation skips the test body, but TearDown still runs and passes null to
    // VwFreeProc.
    ASSERT_NE(pb, nullptr);
  }
  void TearDown() override { VwFreeProc(pb); }
  void Bind() {
    void* location = nullptr;
    VwLocalUp(nullptr, &location, pb);
  }
  // Returns a copy of the whole table, so that comparing two copies shows a write to any slot, not
  // just to the one under test.
  [[nodiscard]] std::vector<Routine> Slots() const {
    return {std::begin(pb->routines), std::end(pb->routines)};
  }
  ProcBlock* pb = nullptr;
};

TEST_F(Instance, FreshBlockIsZeroButItsOwnAddress) {
  EXPECT_EQ(pb->allocBase, pb);
  // The comparison is made on raw bytes, so it covers every field and any padding without naming
  // them. The bytes of allocBase are cleared in the copy first, because that field alone holds the
  // block's own address.
  std::vector<unsigned char> bytes(sizeof(ProcBlock));
  std::memcpy(bytes.data(), pb, sizeof(ProcBlock));
  std::memset(bytes.data() + offsetof(ProcBlock, allocBase), 0, sizeof(void*));
  EXPECT_EQ(bytes, std::vector<unsigned char>(sizeof(ProcBlock), 0));
}

TEST_F(Instance, LocalUpStoresValueAndFillsEveryOwnedSlotWithDummy) {
  int value = 0;
  // Starts as a non-null value that differs from &value, so the check below can pass only if
  // VwLocalUp really stores there.
  void* location = reinterpret_cast<void*>(1);
  // The user values are set before VwLocalUp to show that binding resets the routines but keeps
  // userContext and userData.
  VwSetUser(&value, &location, pb);
  VwLocalUp(&value, &location, pb);
  EXPECT_EQ(location, &value);
  for (std::size_t slot = 0; slot < epsxmp::instance::kRoutineSlots; ++slot) {
    if (slot == 127 || slot == 128) {
      EXPECT_EQ(pb->routines[slot], nullptr) << "slot " << slot;
    } else {
      EXPECT_EQ(pb->routines[slot], DummyAddress()) << "slot " << slot;
    }
  }
  EXPECT_EQ(pb->userContext, &value);
  EXPECT_EQ(pb->userData, &location);
  EXPECT_EQ(pb->allocBase, pb);
}

TEST_F(Instance, EveryAcceptedIdChangesExactlyItsOwnSlot) {
  Bind();
  for (int id = 1; id <= 148; ++id) {
    // Taken anew for each id, so a stray write is blamed on the id that caused it.
    const std::vector<Routine> before = Slots();
    VwSetSoRtn(static_cast<std::int16_t>(id), &MarkerA, pb);
    std::vector<Routine> after = Slots();
    const int slot = ExpectedSlot(id);
    if (slot < 0) {
      EXPECT_EQ(after, before) << "id " << id << " is accepted and ignored";
      continue;
    }
    EXPECT_EQ(after[static_cast<std::size_t>(slot)], &MarkerA) << "id " << id;
    // Puts the old value back in the expected slot of the copy. Whatever still differs from the
    // earlier table is then a change to some other slot.
    after[static_cast<std::size_t>(slot)] = before[static_cast<std::size_t>(slot)];
    EXPECT_EQ(after, before) << "id " << id << " changed another slot";
    VwSetSoRtn(static_cast<std::int16_t>(id), nullptr, pb);
    EXPECT_EQ(Slots(), before) << "null puts SODummy back for id " << id;
  }
  EXPECT_EQ(pb->routines[127], nullptr);
  EXPECT_EQ(pb->routines[128], nullptr);
}

TEST_F(Instance, RejectedIdsChangeNothing) {
  Bind();
  const std::vector<Routine> before = Slots();
  // 0 and 149 lie just outside the accepted range, 119 and 120 lie inside it but own no slot, and
  // the two extremes of the 16-bit type would index far outside the table if they were used
  // unchecked.
  for (const std::int16_t id : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{149}, std::int16_t{119},
                                std::int16_t{120}, std::int16_t{-32768}, std::int16_t{32767}}) {
    VwSetSoRtn(id, &MarkerA, pb);
    EXPECT_EQ(Slots(), before) << "id " << id;
  }
}

TEST_F(Instance, LatestRegistrationWinsUntilLocalUpResets) {
  Bind();
  VwSetSoRtn(104, &MarkerA, pb);
  VwSetSoRtn(104, &MarkerB, pb);
  EXPECT_EQ(pb->routines[48], &MarkerB);
  VwSetSoRtn(1, &MarkerA, pb);
  VwSetSoRtn(146, &MarkerA, pb);
  // Id 148 is the second of the run {147, 148, 146}, so it owns slot 147, the last of the table.
  // Id 1 owns the first.
  VwSetSoRtn(148, &MarkerA, pb);
  EXPECT_EQ(pb->routines[0], &MarkerA);
  EXPECT_EQ(pb->routines[4], &MarkerA);
  EXPECT_EQ(pb->routines[147], &MarkerA);
  Bind();
  for (const std::size_t slot : {0U, 4U, 48U, 147U}) {
    EXPECT_EQ(pb->routines[slot], DummyAddress()) << "slot " << slot;
  }
}

// A host must call VwLocalUp before it registers routines. The early registration does reach slot
// 10, but binding then overwrites the slot with SODummy.
TEST_F(Instance, RegistrationBeforeLocalUpIsLost) {
  VwSetSoRtn(5, &MarkerA, pb);
  EXPECT_EQ(pb->routines[10], &MarkerA);
  Bind();
  EXPECT_EQ(pb->routines[10], DummyAddress());
}

TEST_F(Instance, UserValuesArriveLastAndTheLatestPairWins) {
  Bind();
  Trace trace;
  RecordingHost host(trace);
  host.Register(pb);
  EXPECT_EQ(VwStreamRead(nullptr, pb), -1);
  int otherCtx = 0;
  int otherData = 0;
  // Changes the user values with no new VwLocalUp or registration in between, so the second read
  // must pick up the new pair from the block at call time.
  host.SetUser(pb, &otherCtx, &otherData);
  EXPECT_EQ(VwStreamRead(nullptr, pb), -1);
  // A mismatch of either value would append " ctx?" or " data?".
  EXPECT_EQ(trace.events, (std::vector<std::string>{"r5(2,0)", "r5(2,0)"}));
  EXPECT_EQ(pb->userContext, &otherCtx);
  EXPECT_EQ(pb->userData, &otherData);
}

TEST_F(Instance, UnregisteredRoutinesLandInDummy) {
  Bind();
  EXPECT_EQ(VwStreamRead(nullptr, pb), -1);  // routine 5 is SODummy: nothing happens
}

TEST_F(Instance, LocalDownStoresValueAndLeavesTheBlockAlone) {
  Bind();
  std::vector<unsigned char> before(sizeof(ProcBlock));
  std::memcpy(before.data(), pb, sizeof(ProcBlock));
  int value = 0;
  void* location = nullptr;
  // VwLocalDown is not given the block, so it cannot release it. The block stays valid until
  // TearDown frees it.
  VwLocalDown(&value, &location);
  EXPECT_EQ(location, &value);
  std::vector<unsigned char> after(sizeof(ProcBlock));
  std::memcpy(after.data(), pb, sizeof(ProcBlock));
  EXPECT_EQ(after, before);
}

TEST(InstanceRelease, FreeWithNullBaseReleasesNothing) {
  ProcBlock* pb = VwAllocProc();
  ASSERT_NE(pb, nullptr);
  // VwFreeProc goes by allocBase rather than by the pointer it is given, so a null base turns the
  // call into a no-op.
  pb->allocBase = nullptr;
  VwFreeProc(pb);  // must not release: the block is still ours to use
  pb->state.fileId = 7;
  // The base has to be restored before the second call, or the block would leak.
  pb->allocBase = pb;
  VwFreeProc(pb);
  VwFreeProc(nullptr);
}

TEST(InstanceRelease, InstancesAreIndependent) {
  ProcBlock* first = VwAllocProc();
  ProcBlock* second = VwAllocProc();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  void* location = nullptr;
  VwLocalUp(nullptr, &location, first);
  VwSetSoRtn(5, &MarkerA, first);
  VwSetUser(first, first, first);
  // The second block was never bound, so its slot 10 must still be null. Either a routine or
  // SODummy there would mean that the two blocks share a table.
  EXPECT_EQ(second->routines[10], nullptr);
  EXPECT_EQ(second->userContext, nullptr);
  VwFreeProc(first);
  VwFreeProc(second);
}

TEST(SharedRoutines, EachGroupOfNamesIsOneRoutine) {
  void* dummy = Export("SODummy");
  void* special = Export("VwDoSpecial");
  // These checks come first because two null lookups would compare equal, and the group checks
  // below would then pass without proving anything.
  ASSERT_NE(dummy, nullptr);
  ASSERT_NE(special, nullptr);
  EXPECT_NE(dummy, special);
  for (const char* name :
       {"VwGetData", "VwSetData", "VwGetSectionDataFunc", "VwSetSectionDataFunc", "VwStreamReadRecord"}) {
    EXPECT_EQ(Export(name), dummy) << name;
  }
  for (const char* name : {"VwStreamSeek", "VwStreamTell"}) {
    EXPECT_EQ(Export(name), special) << name;
  }
}

TEST(SharedRoutines, TakeAnyArgumentsDummyDoesNothingSpecialReturnsZero) {
  using Special = std::int32_t (*)(void*, int, long long, void*);
  using Dummy = void (*)(void*, int, long long, void*);
  for (const char* name : {"VwDoSpecial", "VwStreamSeek", "VwStreamTell"}) {
    auto routine = reinterpret_cast<Special>(Export(name));
    ASSERT_NE(routine, nullptr) << name;
    // The arguments mix pointers and integers, with a negative number and one too large for 32
    // bits, to show that the result does not depend on them.
    EXPECT_EQ(routine(nullptr, -1, 1LL << 40, &routine), 0) << name;
  }
  auto dummy = reinterpret_cast<Dummy>(Export("VwGetData"));
  ASSERT_NE(dummy, nullptr);
  dummy(nullptr, 3, 4, nullptr);
}

}  // namespace
