/*
 * Has a module fill a zeroed table with its entries and copies the slots into typed pointers,
 * beside the heap control that later answers how many blocks are held.
 */
#include "tests/support/linked_module.hpp"

#include <array>
#include <cstddef>

namespace epsxmp::testing {

namespace {

constexpr std::size_t kEntrySlots = 64;  // more than the EPSXMP_ENTRY_SLOTS the module may write

// The type comes from the caller alone: a slot constant paired with the wrong field still compiles
// and goes wrong when the entry is called.
template <typename Fn>
Fn EntryAt(void* const* table, std::size_t slot) {
  return reinterpret_cast<Fn>(table[slot]);  // NOLINT: the table holds entries by slot
}

}  // namespace

// An empty result means the blocks cannot be counted, which a caller must keep apart from a count
// of 0.
std::optional<std::int64_t> LinkedModule::LiveBlocks() const {
  if (heapControl == nullptr) {
    return std::nullopt;
  }
  EpsxmpHeapCounts counts{};
  heapControl(kEpsxmpHeapQuery, 0, &counts);
  return EpsxmpLiveBlocks(counts);
}

LinkedModule FetchModule(decltype(&VwGetRtns) getRtns, decltype(&EpsxmpHeapControl) heapControl) {
  // Zeroed first, so a slot the module leaves unwritten is fetched as null.
  std::array<void*, kEntrySlots> table{};
  getRtns(table.data(), EPSXMP_INTERFACE_VERSION);
  LinkedModule module;
  module.streamOpen = EntryAt<decltype(module.streamOpen)>(table.data(), EPSXMP_ENTRY_STREAM_OPEN);
  module.streamSection = EntryAt<decltype(module.streamSection)>(table.data(), EPSXMP_ENTRY_STREAM_SECTION);
  module.streamRead = EntryAt<decltype(module.streamRead)>(table.data(), EPSXMP_ENTRY_STREAM_READ);
  module.localUp = EntryAt<decltype(module.localUp)>(table.data(), EPSXMP_ENTRY_LOCAL_UP);
  module.allocProc = EntryAt<decltype(module.allocProc)>(table.data(), EPSXMP_ENTRY_ALLOC_PROC);
  module.freeProc = EntryAt<decltype(module.freeProc)>(table.data(), EPSXMP_ENTRY_FREE_PROC);
  module.setUser = EntryAt<decltype(module.setUser)>(table.data(), EPSXMP_ENTRY_SET_USER);
  module.setSoRtn = EntryAt<decltype(module.setSoRtn)>(table.data(), EPSXMP_ENTRY_SET_SO_RTN);
  module.streamClose = EntryAt<decltype(module.streamClose)>(table.data(), EPSXMP_ENTRY_STREAM_CLOSE);
  module.heapControl = heapControl;
  return module;
}

}  // namespace epsxmp::testing
