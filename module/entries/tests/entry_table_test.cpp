// The entry table by interface version, the calls a host makes through it, and the answers to
// every information id.
#include "tests/support/module_export.hpp"

#include <epsxmp/epsxmp.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Looks an export up by name, as a host that loads the module at run time does.
void* Export(const char* name) { return epsxmp::testing::ModuleExport(name); }

// The table as hosts know it: what each slot holds (nullptr: null) and from which version on.
struct SlotContract {
  const char* entry;
  // The lowest version that writes the slot; 0 means that every version writes it, version 0
  // included.
  unsigned fromVersion;
};
// Restates the layout slot by slot with literal version numbers, so a changed row or interface
// version in the module shows up as a mismatch. It is built at compile time, where an at() past
// slot 35 does not compile.
constexpr std::array<SlotContract, 36> kSlotContracts = [] {
  std::array<SlotContract, 36> slots{};
  constexpr std::array<const char*, 18> first{
      "VwStreamOpen", "VwStreamSection", "VwStreamRead",  "VwDoSpecial", "VwDoSpecial", "VwGetInfo",
      "SODummy",      "SODummy",         "VwLocalUp",     "VwLocalDown", "VwAllocProc", "VwFreeProc",
      "VwSetUser",    "VwSetSoRtn",      "VwStreamClose", nullptr,       nullptr,       "SODummy"};
  for (std::size_t slot = 0; slot < first.size(); ++slot) {
    slots.at(slot) = {first.at(slot), 1};
  }
  slots[18] = {"VwDoSpecial", 19};
  for (std::size_t slot = 19; slot <= 22; ++slot) {
    slots.at(slot) = {nullptr, 23};
  }
  // The literal 30 ties the last step to its version: the test passes only while
  // EPSXMP_INTERFACE_VERSION is 30.
  for (std::size_t slot = 23; slot <= 33; ++slot) {
    slots.at(slot) = {nullptr, 30};
  }
  slots[34] = {nullptr, 0};
  slots[35] = {nullptr, 0};
  return slots;
}();

constexpr std::size_t kHostSlots = 44;  // more than the module may touch
// The table's slots start out pointing here, an address no entry of the module can have.
char sentinelTarget = 0;
void* const kSentinel = &sentinelTarget;

std::vector<void*> FilledTable(std::uint16_t version) {
  // Null would not do as the filler: the module writes null into some slots, and a written null
  // must differ from a slot left alone.
  std::vector<void*> table(kHostSlots, kSentinel);
  VwGetRtns(table.data(), version);
  return table;
}

class EntryTableByVersion : public ::testing::TestWithParam<unsigned> {};

// Compares all 44 slots, so a write past slot 35 fails just as a missing or wrong entry does.
TEST_P(EntryTableByVersion, WritesExactlyTheSlotsTheVersionReaches) {
  const unsigned version = GetParam();
  std::vector<void*> expected(kHostSlots, kSentinel);
  for (std::size_t slot = 0; slot < kSlotContracts.size(); ++slot) {
    const SlotContract& contract = kSlotContracts.at(slot);
    // Version 19, for example, reaches slot 18 (from 19) but not slot 19 (from 23), which must
    // keep the sentinel. Version 0 reaches only slots 34 and 35.
    const bool reached = contract.fromVersion == 0 || (version != 0 && version >= contract.fromVersion);
    if (reached) {
      expected[slot] = contract.entry != nullptr ? Export(contract.entry) : nullptr;
      // A failed lookup gives null, which would otherwise be taken for a slot that should hold
      // null. The name is printed only on failure, when it cannot be null itself.
      ASSERT_TRUE(contract.entry == nullptr || expected[slot] != nullptr) << contract.entry;
    }
  }
  const std::vector<void*> table = FilledTable(static_cast<std::uint16_t>(version));
  for (std::size_t slot = 0; slot < kHostSlots; ++slot) {
    EXPECT_EQ(table[slot], expected[slot]) << "slot " << slot << ", version " << version;
  }
}

// The versions where a step begins or ends, and the largest.
INSTANTIATE_TEST_SUITE_P(Versions, EntryTableByVersion,
                         ::testing::Values(0U, 1U, 18U, 19U, 22U, 23U, 29U, 30U, 65535U),
                         ::testing::PrintToStringParamName());

// Version 65535 writes every row. The table then holds nulls too, so the test also fails if the
// lookup of VwGetRtns itself returns null.
TEST(EntryTable, VwGetRtnsIsNotInTheTable) {
  const std::vector<void*> table = FilledTable(65535);
  for (void* entry : table) {
    EXPECT_NE(entry, Export("VwGetRtns"));
  }
}

// --- A host that works only through the table --------------------------------------------

std::vector<std::string> routineCalls;
// Logs its arguments as text. The suffix " user?" appears when the context or data differs from
// what VwSetUser was given, which makes the later string comparisons fail.
void Routine5(std::int32_t a, std::int32_t b, void* ctx, void* data) {
  routineCalls.push_back("r5(" + std::to_string(a) + "," + std::to_string(b) + ")" +
                         (ctx == &routineCalls && data == nullptr ? "" : " user?"));
}
void Routine18(std::int32_t a, std::int32_t b, std::int32_t c, void* ctx, void* data) {
  routineCalls.push_back("r18(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
                         ")" + (ctx == &routineCalls && data == nullptr ? "" : " user?"));
}

// A stream with no data: every operation fails, so the file is empty.
std::int32_t Refuse(HostStream* /*s*/) { return 1; }
// Sets the count before failing, so a caller that looks at it despite the error finds zero bytes
// and not an unset value.
std::int32_t RefuseRead(HostStream* /*s*/, void* /*buffer*/, std::uint32_t /*size*/, std::uint32_t* count) {
  *count = 0;
  return 1;
}
std::int32_t RefuseSeek(HostStream* /*s*/, std::int32_t /*mode*/, std::int32_t /*offset*/) { return 1; }
std::int32_t RefuseTell(HostStream* /*s*/, std::uint32_t* /*position*/) { return 1; }
std::int32_t RefuseInfo(HostStream* /*s*/, std::int32_t /*code*/, void* /*arg*/) { return 1; }
std::int32_t RefuseSub(HostStream** /*out*/, std::int32_t /*kind*/, SubStreamRange* /*range*/,
                       std::int32_t /*flag*/) {
  return 1;
}

// Fn must match the entry's real signature, because the cast hides any mismatch from the compiler.
// A slot number beyond the table throws.
template <typename Fn>
Fn Slot(const std::vector<void*>& table, std::size_t slot) {
  return reinterpret_cast<Fn>(table.at(slot));  // the host casts slots back
}

// Follows one instance through its life: allocate, bind, register routines, set the user pointers,
// open, scan, read, close and free. Calls that need the instance stand before the free at the end.
TEST(EntryTable, SlotsReachTheirEntries) {
  const std::vector<void*> table = FilledTable(30);
  routineCalls.clear();

  auto* pb = Slot<ProcBlock* (*)()>(table, 10)();
  ASSERT_NE(pb, nullptr);
  int bound = 0;
  void* location = nullptr;
  // Binding comes before the registrations because VwLocalUp also calls ResetRoutines on the
  // instance.
  Slot<void (*)(void*, void**, ProcBlock*)>(table, 8)(&bound, &location, pb);
  EXPECT_EQ(location, &bound);
  using SetSoRtn = void (*)(std::int16_t, void (*)(), ProcBlock*);
  // Registration takes one generic function pointer type, so each routine is cast to it here and
  // must be called through its own signature again.
  Slot<SetSoRtn>(table, 13)(5, reinterpret_cast<void (*)()>(&Routine5), pb);
  Slot<SetSoRtn>(table, 13)(18, reinterpret_cast<void (*)()>(&Routine18), pb);
  // The address of the log serves as a context value that the routines can recognise when it comes
  // back to them.
  Slot<void (*)(void*, void*, ProcBlock*)>(table, 12)(&routineCalls, nullptr, pb);

  OpenInfo info{EPSXMP_OPEN_RANGE, 0};
  using Open = std::int32_t (*)(void*, std::uint16_t, void*, OpenInfo*, ProcBlock*);
  EXPECT_EQ(Slot<Open>(table, 0)(nullptr, EPSXMP_TYPE_EPS, nullptr, &info, pb), 0);
  EXPECT_EQ(info.openReply, static_cast<std::uint32_t>(EPSXMP_OPEN_REPLY));

  HostStream empty{&Refuse,     &RefuseRead, nullptr, &RefuseSeek, &RefuseTell,
                   &RefuseInfo, &RefuseSub,  nullptr, nullptr};
  EXPECT_EQ(Slot<std::int32_t (*)(HostStream*, ProcBlock*)>(table, 1)(&empty, pb), 0);
  // Stops the test here if nothing was logged, since front() on an empty vector is undefined.
  ASSERT_FALSE(routineCalls.empty());
  EXPECT_EQ(routineCalls.front(), "r18(0,0,0)");
  // Drops the calls made while scanning, so the comparison after the read sees only what
  // VwStreamRead causes: exactly one call, r5(2,0).
  routineCalls.clear();
  EXPECT_EQ(Slot<std::int32_t (*)(void*, ProcBlock*)>(table, 2)(nullptr, pb), -1);
  EXPECT_EQ(routineCalls, std::vector<std::string>{"r5(2,0)"});
  Slot<void (*)(void*, ProcBlock*)>(table, 14)(nullptr, pb);

  // The shared routines take whatever they are passed.
  using Special = std::int32_t (*)(void*, int, long long);
  using Dummy = void (*)(void*, int, long long);
  // These three slots all hold VwDoSpecial; slot 18 is filled only because the table was made for
  // version 19 or later.
  for (const std::size_t slot : {3U, 4U, 18U}) {
    EXPECT_EQ(Slot<Special>(table, slot)(pb, -1, 1LL << 40), 0) << "slot " << slot;
  }
  for (const std::size_t slot : {6U, 7U, 17U}) {
    Slot<Dummy>(table, slot)(pb, -1, 1LL << 40);
  }

  std::uint16_t stateSize = 0;
  EXPECT_EQ(Slot<std::int32_t (*)(void*, std::uint16_t)>(table, 5)(&stateSize, 2), 1);
  // Pins the size of ProcState as a host sees it. A change to that size fails here and in the id 2
  // case below.
  EXPECT_EQ(stateSize, 304);

  int unbound = 0;
  // Unbinding takes no instance; it only stores the given value, so location moves from bound to
  // unbound.
  Slot<void (*)(void*, void**)>(table, 9)(&unbound, &location);
  EXPECT_EQ(location, &unbound);
  Slot<void (*)(ProcBlock*)>(table, 11)(pb);
  // The one entry left is the r5 call from the read, so closing, freeing and the calls between
  // them logged nothing.
  EXPECT_TRUE(routineCalls.size() == 1) << "the shared routines called no host routine";
}

// --- Information ids ---------------------------------------------------------------------

constexpr std::size_t kArea = 24;
// No expected answer contains this byte, so a byte the module failed to write cannot pass for a
// correct one.
constexpr unsigned char kUntouched = 0xCC;

struct InfoCase {
  std::uint16_t id;
  std::vector<unsigned char> answer;  // the bytes written at the start of the area
};

// Low byte first: 400 is 0x0190 and gives 90 01. The module copies values in the machine's own
// byte order, so these expectations suit little-endian machines.
std::vector<unsigned char> Le16(std::initializer_list<std::uint16_t> values) {
  std::vector<unsigned char> bytes;
  for (const std::uint16_t value : values) {
    bytes.push_back(static_cast<unsigned char>(value & 0xFF));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
  }
  return bytes;
}
std::vector<unsigned char> Le32(std::uint32_t value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// Asks id with the area in the middle of a larger block, so bytes on both sides are watched.
struct Answer {
  std::int32_t result;
  std::vector<unsigned char> before, area;
};
Answer Ask(std::uint16_t id) {
  std::array<unsigned char, 8 + kArea> block{};
  block.fill(kUntouched);
  Answer answer{};
  answer.result = VwGetInfo(block.data() + 8, id);
  answer.before.assign(block.begin(), block.begin() + 8);
  answer.area.assign(block.begin() + 8, block.end());
  return answer;
}

// Ids 8 and 9 are left out because their text changes with the build; the stamp tests below cover
// them.
TEST(Information, EveryIdWritesExactlyItsAnswer) {
  const std::vector<InfoCase> cases{
      {1, Le16({1})},   {2, Le16({304})},       {3, Le16({1})},          {4, Le16({400})},
      {5, Le16({440})}, {6, Le16({2})},         {7, Le16({1504, 1580})}, {10, Le16({1})},
      {11, Le16({0})},  {12, Le32(0x12345678)}, {13, Le32(0)},
  };
  for (const InfoCase& c : cases) {
    const Answer answer = Ask(c.id);
    EXPECT_EQ(answer.result, 1) << "id " << c.id;
    std::vector<unsigned char> expected = c.answer;
    // Pads a two-byte answer with 22 untouched bytes, so the comparison checks the width of the
    // answer as well as its value.
    expected.resize(kArea, kUntouched);
    EXPECT_EQ(answer.area, expected) << "id " << c.id;
    EXPECT_EQ(answer.before, std::vector<unsigned char>(8, kUntouched)) << "id " << c.id;
  }
}

// Id 258 has 2 as its low byte, so it would be answered like id 2 if the id were ever cut to eight
// bits.
TEST(Information, IdsOutsideOneToThirteenWriteNothing) {
  for (const std::uint16_t id :
       {std::uint16_t{0}, std::uint16_t{14}, std::uint16_t{256 + 2}, std::uint16_t{65535}}) {
    const Answer answer = Ask(id);
    EXPECT_EQ(answer.result, 0) << "id " << id;
    EXPECT_EQ(answer.area, std::vector<unsigned char>(kArea, kUntouched)) << "id " << id;
    EXPECT_EQ(answer.before, std::vector<unsigned char>(8, kUntouched)) << "id " << id;
  }
}

// The written stamp: length bytes, the last one NUL, nothing after it.
std::string Stamp(std::uint16_t id, std::size_t length) {
  // The length counts the NUL and must lie between 1 and kArea, as it is used below to index the
  // area.
  const Answer answer = Ask(id);
  EXPECT_EQ(answer.result, 1) << "id " << id;
  EXPECT_EQ(answer.area[length - 1], 0) << "id " << id << " ends with its NUL";
  for (std::size_t k = length; k < kArea; ++k) {
    EXPECT_EQ(answer.area[k], kUntouched) << "id " << id << " wrote byte " << k;
  }
  EXPECT_EQ(answer.before, std::vector<unsigned char>(8, kUntouched));
  // Leaves out the final NUL, so a 12-byte date becomes 11 characters. A NUL earlier in the text
  // would stay in the string and fail the format checks.
  return {answer.area.begin(), answer.area.begin() + static_cast<std::ptrdiff_t>(length - 1)};
}

bool Digits(std::string_view text) {
  for (const char c : text) {
    // The cast matters because isdigit is undefined for a negative char.
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  // Empty text does not count as digits.
  return !text.empty();
}

TEST(Information, BuildDateReadsMonthPaddedDayAndYear) {
  const std::string date = Stamp(8, 12);
  ASSERT_EQ(date.size(), 11U) << date;
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t month = kMonths.find(date.substr(0, 3));
  // Names start at multiples of 3: "Mar" is found at 6, while a run across two names such as "anF"
  // is found at 1 and rejected.
  EXPECT_TRUE(month != std::string_view::npos && month % 3 == 0) << date;
  EXPECT_EQ(date[3], ' ') << date;
  // The day: two digits, or a space and one digit; never 0 or a leading zero.
  const bool padded = date[4] == ' ' && date[5] >= '1' && date[5] <= '9';
  // The digit check comes first because stoi throws on text without a number. "31" passes and "39"
  // does not; the length of the particular month is not considered.
  const bool twoDigits =
      date[4] >= '1' && date[4] <= '3' && Digits(date.substr(5, 1)) && std::stoi(date.substr(4, 2)) <= 31;
  EXPECT_TRUE(padded || twoDigits) << date;
  EXPECT_EQ(date[6], ' ') << date;
  EXPECT_TRUE(Digits(date.substr(7, 4))) << date;
}

TEST(Information, BuildTimeReadsHoursMinutesSeconds) {
  const std::string time = Stamp(9, 9);
  ASSERT_EQ(time.size(), 8U) << time;
  // An ASSERT, so that the stoi calls below run only on text known to be digits.
  ASSERT_TRUE(Digits(time.substr(0, 2)) && time[2] == ':' && Digits(time.substr(3, 2)) && time[5] == ':' &&
              Digits(time.substr(6, 2)))
      << time;
  EXPECT_LE(std::stoi(time.substr(0, 2)), 23) << time;
  EXPECT_LE(std::stoi(time.substr(3, 2)), 59) << time;
  EXPECT_LE(std::stoi(time.substr(6, 2)), 59) << time;
}

TEST(Information, StampsAreTheSameInEveryAnswer) {
  EXPECT_EQ(Stamp(8, 12), Stamp(8, 12));
  EXPECT_EQ(Stamp(9, 9), Stamp(9, 9));
}

#if defined(EPSXMP_TEST_SOURCE_DATE_EPOCH)
// The build was configured with SOURCE_DATE_EPOCH: the stamps are that moment in UTC.
TEST(Information, StampsFollowSourceDateEpoch) {
  const std::time_t epoch = EPSXMP_TEST_SOURCE_DATE_EPOCH;
  std::tm utc{};
#if defined(_WIN32)
  // The two platform functions take their arguments in opposite order.
  gmtime_s(&utc, &epoch);
#else
  gmtime_r(&epoch, &utc);
#endif
  constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<char, 32> date{};
  std::array<char, 32> time{};
  // %2d pads the day with a space as __DATE__ does; tm_mon counts from 0 and tm_year from 1900. An
  // epoch of 0 gives "Jan  1 1970" and "00:00:00".
  std::snprintf(date.data(), date.size(), "%s %2d %04d", kMonths.at(static_cast<std::size_t>(utc.tm_mon)),
                utc.tm_mday, utc.tm_year + 1900);
  std::snprintf(time.data(), time.size(), "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
  EXPECT_EQ(Stamp(8, 12), date.data());
  EXPECT_EQ(Stamp(9, 9), time.data());
}
#endif

}  // namespace
