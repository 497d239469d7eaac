// An instance of the real module bound to a recording host, through which the module's tests run
// files, and the range-mode calls of a packet as that host logs them. The EPS text comes from
// eps_text.hpp.
#pragma once

#include "tests/support/eps_text.hpp"
#include "tests/support/recording_host.hpp"
#include "tests/support/scripted_stream.hpp"

#include "refhost/bramble/bramble.h"
#include "refhost/thistle/thistle.h"

#include <epsxmp/epsxmp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace epsxmp::testing {

using Events = std::vector<std::string>;

// The range-mode calls for one packet, as the recording host logs them.
inline Events RangeCalls(std::uint32_t start, std::uint32_t length, std::uint32_t rangeValue = 0) {
  return {"r96(0)", "r147(8," + std::to_string(start) + "," + std::to_string(length) + ")", "r148",
          "r123(" + std::to_string(rangeValue) + ",0)"};
}

inline std::string Range(std::uint32_t start, std::uint32_t length) {
  return "r147(8," + std::to_string(start) + "," + std::to_string(length) + ")";
}

// One instance of the module, bound, with the eight routines registered.
class ModuleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    BrambleSetBufferKib(2);
    pb = VwAllocProc();
    ASSERT_NE(pb, nullptr);
    void* location = nullptr;
    VwLocalUp(nullptr, &location, pb);
    host.Register(pb);
  }
  void TearDown() override {
    VwFreeProc(pb);
    BrambleSetBufferKib(2);
    ThistleSetSink(nullptr);
  }
  // VwStreamOpen and VwStreamSection; the file stays open (reader held) until Close().
  std::int32_t Run(ScriptedStream& stream, std::uint32_t flags = EPSXMP_OPEN_RANGE,
                   std::uint16_t typeId = EPSXMP_TYPE_EPS) {
    OpenInfo info{flags, 0};
    EXPECT_EQ(VwStreamOpen(nullptr, typeId, nullptr, &info, pb), 0);
    EXPECT_EQ(info.openReply, 0x30100U);
    return VwStreamSection(stream.stream(), pb);
  }
  void Close() { VwStreamClose(nullptr, pb); }
  // The packets delivered in range mode, as their r147 lines.
  [[nodiscard]] Events Ranges() const { return trace.Only("r147"); }
  [[nodiscard]] Events Routines() const { return trace.Only("r"); }

  Trace trace;
  RecordingHost host{trace};
  ProcBlock* pb = nullptr;
};

}  // namespace epsxmp::testing
