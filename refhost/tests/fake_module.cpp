// A library that looks like the filter module but answers wrong in one way, chosen by
// FAKE_FAULT when it is built; the host must refuse it with a message that says how.
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#define FAULT_WRONG_TYPES 1
#define FAULT_WRONG_STATE_SIZE 2
#define FAULT_MISSING_SECTION_ENTRY 3
#define FAULT_WRITES_BEYOND_THE_TABLE 4

FAKE_EXPORT std::int32_t VwGetInfo(void* result, std::uint16_t id);

namespace {

std::int32_t Nothing() { return 0; }

}  // namespace

FAKE_EXPORT void VwGetRtns(void** table, std::uint16_t /*version*/) {
  for (int slot = 0; slot < 36; ++slot) {
    table[slot] = reinterpret_cast<void*>(&Nothing);
  }
  table[5] = reinterpret_cast<void*>(&VwGetInfo);
  if (FAKE_FAULT == FAULT_MISSING_SECTION_ENTRY) {
    table[1] = nullptr;
  }
  if (FAKE_FAULT == FAULT_WRITES_BEYOND_THE_TABLE) {
    table[36] = nullptr;
  }
}

FAKE_EXPORT std::int32_t VwGetInfo(void* result, std::uint16_t id) {
  std::uint16_t answer[2] = {0, 0};
  if (id == 7) {
    answer[0] = FAKE_FAULT == FAULT_WRONG_TYPES ? 1580 : 1504;
    answer[1] = FAKE_FAULT == FAULT_WRONG_TYPES ? 1504 : 1580;
  } else if (id == 2) {
    answer[0] = FAKE_FAULT == FAULT_WRONG_STATE_SIZE ? 300 : 304;
  } else {
    return 0;
  }
  std::memcpy(result, answer, sizeof answer);
  return 1;
}
