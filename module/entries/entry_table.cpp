// Entry table and information queries: the two entries a host calls without an instance.
#include "module/entries/build_stamp.hpp"
#include "module/instance/proc_block.hpp"
#include "module/runtime/export.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace epsxmp::filter {
namespace {

// The entries VwGetRtns hands out; kNull marks a slot written as null.
enum class Entry : std::uint8_t {
  kNull,
  kStreamOpen,
  kStreamSection,
  kStreamRead,
  kStreamClose,
  kDoSpecial,
  kGetInfo,
  kDummy,
  kLocalUp,
  kLocalDown,
  kAllocProc,
  kFreeProc,
  kSetUser,
  kSetSoRtn,
};

inline constexpr std::size_t kEntrySlots = EPSXMP_ENTRY_SLOTS;  // the host's table holds at least these
inline constexpr std::size_t kMaxStepSlots = 18;

// A version from fromVersion on gets slots firstSlot .. firstSlot+count-1 written with entries.
struct VersionStep {
  std::uint16_t fromVersion;
  std::uint8_t firstSlot;
  std::uint8_t count;
  std::array<Entry, kMaxStepSlots> entries;  // unused tail: kNull
};

using enum Entry;

// One row per interface version step; every slot 0 to 35 belongs to exactly one row.
inline constexpr std::array<VersionStep, 5> kVersionSteps{{
    {0, 34, 2, {}},
    {1,
     0,
     18,
     {kStreamOpen, kStreamSection, kStreamRead, kDoSpecial, kDoSpecial, kGetInfo, kDummy, kDummy, kLocalUp,
      kLocalDown, kAllocProc, kFreeProc, kSetUser, kSetSoRtn, kStreamClose, kNull, kNull, kDummy}},
    {19, 18, 1, {kDoSpecial}},
    {23, 19, 4, {}},
    {EPSXMP_INTERFACE_VERSION, 23, 11, {}},
}};

constexpr bool VersionStepsAreSound() {
  std::array<int, kEntrySlots> writers{};
  std::uint16_t previousVersion = 0;
  for (const VersionStep& step : kVersionSteps) {
    if (step.fromVersion < previousVersion || step.count > kMaxStepSlots ||
        step.firstSlot + step.count > kEntrySlots) {
      return false;
    }
    previousVersion = step.fromVersion;
    for (std::size_t k = 0; k < kMaxStepSlots; ++k) {
      if (k < step.count) {
        ++writers.at(step.firstSlot + k);
      } else if (step.entries.at(k) != kNull) {
        return false;
      }
    }
  }
  for (const int count : writers) {
    if (count != 1) {
      return false;
    }
  }
  return kVersionSteps.front().fromVersion == 0;
}
static_assert(VersionStepsAreSound(),
              "each slot 0-35 is written by exactly one version step, and every version writes 34-35");

// The entry a version's table holds in slot, or kNull when the version does not reach it.
constexpr Entry EntryInSlot(std::uint16_t version, std::size_t slot) {
  Entry found = kNull;
  for (const VersionStep& step : kVersionSteps) {
    if (version >= step.fromVersion && slot >= step.firstSlot && slot < step.firstSlot + step.count) {
      found = step.entries.at(slot - step.firstSlot);
    }
  }
  return found;
}
static_assert(EntryInSlot(1, EPSXMP_ENTRY_STREAM_OPEN) == kStreamOpen &&
                  EntryInSlot(1, EPSXMP_ENTRY_STREAM_SECTION) == kStreamSection &&
                  EntryInSlot(1, EPSXMP_ENTRY_STREAM_READ) == kStreamRead &&
                  EntryInSlot(1, EPSXMP_ENTRY_GET_INFO) == kGetInfo &&
                  EntryInSlot(1, EPSXMP_ENTRY_LOCAL_UP) == kLocalUp &&
                  EntryInSlot(1, EPSXMP_ENTRY_LOCAL_DOWN) == kLocalDown &&
                  EntryInSlot(1, EPSXMP_ENTRY_ALLOC_PROC) == kAllocProc &&
                  EntryInSlot(1, EPSXMP_ENTRY_FREE_PROC) == kFreeProc &&
                  EntryInSlot(1, EPSXMP_ENTRY_SET_USER) == kSetUser &&
                  EntryInSlot(1, EPSXMP_ENTRY_SET_SO_RTN) == kSetSoRtn &&
                  EntryInSlot(1, EPSXMP_ENTRY_STREAM_CLOSE) == kStreamClose,
              "hosts take each entry from the slot epsxmp.h names for it");

// The address a host finds in a slot for entry.
void* EntryAddress(Entry entry) noexcept {
  // Entries of several prototypes share one table of untyped slots; the host casts them back.
  switch (entry) {
    case kNull:
      return nullptr;
    case kStreamOpen:
      return reinterpret_cast<void*>(&VwStreamOpen);
    case kStreamSection:
      return reinterpret_cast<void*>(&VwStreamSection);
    case kStreamRead:
      return reinterpret_cast<void*>(&VwStreamRead);
    case kStreamClose:
      return reinterpret_cast<void*>(&VwStreamClose);
    case kDoSpecial:
      return reinterpret_cast<void*>(&VwDoSpecial);
    case kGetInfo:
      return reinterpret_cast<void*>(&VwGetInfo);
    case kDummy:
      return reinterpret_cast<void*>(&SODummy);
    case kLocalUp:
      return reinterpret_cast<void*>(&VwLocalUp);
    case kLocalDown:
      return reinterpret_cast<void*>(&VwLocalDown);
    case kAllocProc:
      return reinterpret_cast<void*>(&VwAllocProc);
    case kFreeProc:
      return reinterpret_cast<void*>(&VwFreeProc);
    case kSetUser:
      return reinterpret_cast<void*>(&VwSetUser);
    case kSetSoRtn:
      return reinterpret_cast<void*>(&VwSetSoRtn);
  }
  return nullptr;
}

void FillEntryTable(void** table, std::uint16_t version) noexcept {
  for (const VersionStep& step : kVersionSteps) {
    if (version < step.fromVersion) {
      break;  // rows are in ascending version order
    }
    for (std::size_t k = 0; k < step.count; ++k) {  // count <= kMaxStepSlots, checked above
      table[step.firstSlot + k] = EntryAddress(step.entries[k]);
    }
  }
}

// The file types the module handles, in the order information id 7 reports them. The byte and
// the names stay inside the module.
struct FileType {
  std::uint16_t typeId;
  std::uint8_t flags;
  const char* name;
};
inline constexpr std::array<FileType, 2> kFileTypes{{
    {EPSXMP_TYPE_EPS_TIFF, 0, "Encapsulated Post Script TIFF"},
    {EPSXMP_TYPE_EPS, 0, "Encapsulated Post Script"},
}};

template <typename Value>
void WriteValue(void* result, Value value) noexcept {
  std::memcpy(result, &value, sizeof value);  // the host's area need not be aligned
}

std::int32_t AnswerInfo(void* result, std::uint16_t id) noexcept {
  switch (id) {
    case 1:
    case 3:
    case 10:
      WriteValue<std::uint16_t>(result, 1);
      return 1;
    case EPSXMP_INFO_STATE_BYTES:
      WriteValue<std::uint16_t>(result, sizeof(instance::ProcState));
      return 1;
    case 4:
      WriteValue<std::uint16_t>(result, 400);
      return 1;
    case 5:
      WriteValue<std::uint16_t>(result, 440);
      return 1;
    case 6:
      WriteValue<std::uint16_t>(result, 2);
      return 1;
    case EPSXMP_INFO_TYPE_IDS:
      WriteValue<std::array<std::uint16_t, 2>>(result, {kFileTypes[0].typeId, kFileTypes[1].typeId});
      return 1;
    case EPSXMP_INFO_BUILD_DATE:
      std::memcpy(result, kBuildDate.data(), kBuildDate.size());
      return 1;
    case EPSXMP_INFO_BUILD_TIME:
      std::memcpy(result, kBuildTime.data(), kBuildTime.size());
      return 1;
    case 11:
      WriteValue<std::uint16_t>(result, 0);
      return 1;
    case 12:
      WriteValue<std::uint32_t>(result, 0x12345678U);
      return 1;
    case 13:
      WriteValue<std::uint32_t>(result, 0);
      return 1;
    default:
      return 0;
  }
}

}  // namespace
}  // namespace epsxmp::filter

extern "C" {

// Reached by name only: the table it fills does not hold it.
EPSXMP_EXPORT void VwGetRtns(void** entryTable, std::uint16_t version) noexcept {
  epsxmp::filter::FillEntryTable(entryTable, version);
}

EPSXMP_EXPORT std::int32_t VwGetInfo(void* result, std::uint16_t id) noexcept {
  return epsxmp::filter::AnswerInfo(result, id);
}

}  // extern "C"
