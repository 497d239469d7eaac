// Host routines that record their calls. Register() offers the eight routines the module calls
// and sets the user values; each call appends "r<id>(args)" to the trace, plus " ctx?" or
// " data?" when the user values that arrive are not the ones registered last.
#pragma once

#include "tests/support/trace.hpp"

#include <epsxmp/epsxmp.h>

#include <cstdint>
#include <optional>

namespace epsxmp::testing {

class RecordingHost {
 public:
  explicit RecordingHost(Trace& trace);
  ~RecordingHost();
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;
  RecordingHost(RecordingHost&&) = delete;
  RecordingHost& operator=(RecordingHost&&) = delete;

  // VwSetSoRtn for ids 5, 18, 49, 50, 96, 123, 147, 148 and VwSetUser(ctx, data).
  void Register(ProcBlock* pb);
  // VwSetUser with other values; later calls are checked against these.
  void SetUser(ProcBlock* pb, void* ctx, void* data);

  // The value routine 96 writes into the module's variable; none leaves it as preset.
  std::optional<std::uint32_t> rangeOpenAnswer;

  Trace& trace;
  void* expectedCtx = nullptr;
  void* expectedData = nullptr;

 private:
  RecordingHost* previous_;
  int dataMarker_ = 0;
};

}  // namespace epsxmp::testing
