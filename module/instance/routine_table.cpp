/*
 * Keeps null out of the slots that CallRoutine calls through unchecked.
 */
#include "module/instance/routine_table.hpp"

namespace epsxmp::instance {

void ResetRoutines(ProcBlock& pb) noexcept {
  for (const SlotRun& run : kSlotRuns) {
    // Run {119, -1, 2} owns no slot; without the firstSlot test, k = 0 would write routines[-1].
    for (int k = 0; k < run.count && run.firstSlot >= 0; ++k) {
      pb.routines[run.firstSlot + k] = &SODummy;
    }
  }
}

void SetRoutine(ProcBlock& pb, std::int16_t id, HostRoutine routine) noexcept {
  const int slot = SlotOfId(id);
  if (slot >= 0) {
    pb.routines[slot] = routine != nullptr ? routine : &SODummy;
  }
}

}  // namespace epsxmp::instance
