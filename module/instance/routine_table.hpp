// The host routine table: which slot each routine id owns, and the one way the filter calls a
// host routine. The slot order is shared with the host's libraries (the XMP property service
// gets the table's address), so it is fixed data, checked at compile time.
#pragma once

#include "module/host_interface/host_api.hpp"
#include "module/instance/proc_block.hpp"

#include <array>
#include <cstdint>

namespace epsxmp::instance {

// Ids firstId .. firstId+count-1 own slots firstSlot .. firstSlot+count-1.
struct SlotRun {
  std::int16_t firstId;
  std::int16_t firstSlot;  // -1: the ids are accepted and ignored
  std::int16_t count;
};

inline constexpr std::array<SlotRun, 30> kSlotRuns{{
    {1, 0, 1},     {2, 7, 25},    {27, 34, 4},   {31, 43, 5},   {36, 49, 34},  {70, 84, 6},
    {76, 91, 28},  {104, 48, 1},  {105, 119, 4}, {109, 39, 4},  {113, 38, 1},  {114, 90, 1},
    {115, 123, 4}, {119, -1, 2},  {121, 129, 1}, {122, 83, 1},  {123, 130, 6}, {129, 3, 1},
    {130, 136, 1}, {131, 5, 2},   {133, 137, 2}, {135, 32, 2},  {137, 139, 1}, {138, 1, 2},
    {140, 140, 1}, {141, 142, 2}, {143, 141, 1}, {144, 144, 2}, {146, 4, 1},   {147, 146, 2},
}};

inline constexpr std::int16_t kFirstRoutineId = 1;
inline constexpr std::int16_t kLastRoutineId = EPSXMP_ROUTINE_LAST_ID;

// The slot an id owns, or -1 when the id owns none (119, 120 and ids outside 1 to 148).
constexpr int SlotOfId(std::int16_t id) {
  for (const SlotRun& run : kSlotRuns) {
    if (id >= run.firstId && id < run.firstId + run.count) {
      return run.firstSlot < 0 ? -1 : run.firstSlot + (id - run.firstId);
    }
  }
  return -1;
}

namespace detail {
// Every id from 1 to 148 in exactly one run, and every slot but 127 and 128 owned exactly once.
constexpr bool SlotMapIsSound() {
  std::array<int, kRoutineSlots> owners{};
  for (int id = kFirstRoutineId; id <= kLastRoutineId; ++id) {
    int runs = 0;
    for (const SlotRun& run : kSlotRuns) {
      if (id >= run.firstId && id < run.firstId + run.count) {
        ++runs;
      }
    }
    if (runs != 1) {
      return false;
    }
    const int slot = SlotOfId(static_cast<std::int16_t>(id));
    if (slot >= 0) {
      ++owners.at(static_cast<std::size_t>(slot));
    }
  }
  int owned = 0;
  for (std::size_t slot = 0; slot < kRoutineSlots; ++slot) {
    const bool unowned = slot == 127 || slot == 128;
    if (owners.at(slot) != (unowned ? 0 : 1)) {
      return false;
    }
    owned += owners.at(slot);
  }
  return owned == 146;
}
}  // namespace detail

static_assert(detail::SlotMapIsSound(),
              "each id 1-148 but 119/120 owns one slot; 146 slots are owned, 127 and 128 are free");
static_assert(SlotOfId(1) == 0 && SlotOfId(104) == 48 && SlotOfId(146) == 4 && SlotOfId(148) == 147);

// Puts SODummy in every slot an id owns; slots 127 and 128 keep what they hold.
void ResetRoutines(ProcBlock& pb) noexcept;

// Stores routine (SODummy when null) in the slot of id; ids that own no slot change nothing.
void SetRoutine(ProcBlock& pb, std::int16_t id, HostRoutine routine) noexcept;

// Calls the host routine registered under Id with args, then userContext and userData. The
// argument types are the routine's prototype: pass exactly the widths host.h lists.
template <host::Routine Id, typename... Args>
inline void CallRoutine(const ProcBlock& pb, Args... args) noexcept {
  constexpr int slot = SlotOfId(static_cast<std::int16_t>(Id));
  static_assert(slot >= 0, "the filter calls only routines that own a slot");
  using Prototype = void (*)(Args..., void*, void*);
  // The host registered this slot for exactly this prototype.
  reinterpret_cast<Prototype>(pb.routines[slot])(args..., pb.userContext, pb.userData);
}

}  // namespace epsxmp::instance
