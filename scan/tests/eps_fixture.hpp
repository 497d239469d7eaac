// Building blocks of the scan tests: the XMP wrapper lines, DOS EPS binary headers, and an
// instance of the real module bound to a recording host, through which files are run.
#pragma once

#include "instance/proc_block.hpp"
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

inline const std::string kBeginA = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
inline const std::string kBeginQ = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
inline const std::string kEndA = "<?xpacket end='w'?>";
inline const std::string kEndQ = "<?xpacket end=\"w\"?>";

inline std::string Le32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return bytes;
}

// A 30-byte DOS EPS binary header: magic, PostScript offset and length, then zeros where the
// previews' places and the checksum stand.
inline std::string BinaryHeader(std::uint32_t psOffset, std::uint32_t psLength) {
  std::string header = "\xC5\xD0\xD3\xC6" + Le32(psOffset) + Le32(psLength);
  header.resize(30, '\0');
  return header;
}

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
  Events Ranges() const { return trace.Only("r147"); }
  Events Routines() const { return trace.Only("r"); }

  Trace trace;
  RecordingHost host{trace};
  ProcBlock* pb = nullptr;
};

}  // namespace epsxmp::testing
