/*
 * Keeps a settable answer and a query count in process-wide atomics, so threads can share them
 * without a mutex.
 */
#include "juniper.h"

#include <epsxmp/host.h>

#include <atomic>

namespace {

std::atomic<std::int32_t> answer{1};
std::atomic<std::uint32_t> queries{0};

}  // namespace

extern "C" {

HOST_EXPORT void JuniperSetOverrunAnswer(std::int32_t value) { answer = value; }

HOST_EXPORT std::uint32_t JuniperOverrunQueries(void) { return queries.load(); }

HOST_EXPORT std::int32_t Win32VGetUseNewSBOHandler(void) {
  // Counts the call whatever the answer, zero included.
  ++queries;
  return answer.load();
}

}  // extern "C"
