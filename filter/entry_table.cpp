// Entry table and information queries.
#include "filter/proc_block.hpp"
#include "runtime/export.hpp"

extern "C" {

EPSXMP_EXPORT void VwGetRtns(void** /*entryTable*/, std::uint16_t /*version*/) noexcept {}

EPSXMP_EXPORT std::int32_t VwGetInfo(void* /*result*/, std::uint16_t /*id*/) noexcept { return 0; }

}  // extern "C"
