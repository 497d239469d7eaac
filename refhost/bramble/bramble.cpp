#include "bramble.h"

#include <epsxmp/host.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> bufferKibSet{true};
std::atomic<std::uint32_t> bufferKib{BRAMBLE_DEFAULT_BUFFER_KIB};
std::atomic<std::uint32_t> valueBytes{0};
// Counted by every worker's instance as it starts a file: on a line of its own, so that the
// count does not take from the workers the line of the values they read.
alignas(64) std::atomic<std::uint32_t> queries{0};

}  // namespace

extern "C" {

HOST_EXPORT void BrambleSetBufferKib(std::uint32_t kib) {
  bufferKib = kib;
  bufferKibSet = true;
}

HOST_EXPORT void BrambleClearBufferKib(void) { bufferKibSet = false; }

HOST_EXPORT void BrambleSetValueBytes(std::uint32_t bytes) { valueBytes = bytes; }

HOST_EXPORT std::uint32_t BrambleOptionQueries(void) { return queries.load(std::memory_order_relaxed); }

HOST_EXPORT std::int32_t UTGetGlobalOption(std::int32_t id, void* value, std::uint32_t* size) {
  queries.fetch_add(1, std::memory_order_relaxed);
  if (id != EPSXMP_OPTION_BUFFER_KIB || !bufferKibSet || value == nullptr || size == nullptr) {
    return 1;
  }
  const std::uint32_t kib = bufferKib;
  auto* bytes = static_cast<unsigned char*>(value);
  std::memcpy(bytes, &kib, sizeof kib);
  // Deliberately honours the test control even past *size: it provokes a stack overrun in the
  // caller, which is how the module's overrun policy is tested.
  for (std::uint32_t i = sizeof kib; i < valueBytes.load(); ++i) {
    bytes[i] = 0xA5;
  }
  if (valueBytes.load() == 0) {
    *size = sizeof kib;
  }
  return 0;
}

}  // extern "C"
