// The stream entries' work, called directly over the counting heap: what happens when the heap
// cannot supply the reader, and that every path releases what it holds.
#include "module/scan/file_scan.hpp"
#include "module/instance/proc_block.hpp"
#include "module/scan/tests/test_heap.hpp"
#include "tests/support/module_instance.hpp"

#include <string>

namespace {

namespace heap = epsxmp::testing::heap;
using namespace epsxmp::testing;

// Runs the section and close functions straight on the process block, with readers taken from the
// counting heap. SetUp opens in range mode, which the sections in the tests rely on. TearDown
// closes before it counts blocks, because a finished section still holds its reader.
class Direct : public ModuleInstance {
 protected:
  void SetUp() override {
    heap::Reset();
    ModuleInstance::SetUp();
    OpenInfo info{EPSXMP_OPEN_RANGE, 0};
    epsxmp::scan::ResetForFile(*pb, EPSXMP_TYPE_EPS, info);
  }
  void TearDown() override {
    epsxmp::scan::CloseFile(*pb);  // the reader came from this heap, not the module's
    EXPECT_EQ(heap::LiveBlocks(), 0);
    ModuleInstance::TearDown();
  }
};

TEST_F(Direct, WithoutAReaderNothingIsReadAndTheEndIsReportedOnce) {
  const std::string file = kBeginA + "\n" + kEndA + "\n";
  for (const int refused : {1, 2}) {  // the reader record, then its buffer
    SCOPED_TRACE(refused);
    trace.Clear();
    pb->state.inputEnded = 0;
    ScriptedStream stream(trace, file);
    heap::RefuseAllocation(refused);
    EXPECT_EQ(epsxmp::scan::SectionFile(*pb, *stream.stream()), epsxmp::scan::kNotScanned);
    // Only two host routines are called and the stream is not touched at all: the end is reported
    // although no byte was read.
    EXPECT_EQ(trace.events, (Events{"r18(0,0,0)", "r5(2,0)"}));
    EXPECT_EQ(pb->state.reader, nullptr);
    EXPECT_EQ(pb->state.inputEnded, 1U);
    EXPECT_EQ(heap::LiveBlocks(), 0);
    EXPECT_EQ(epsxmp::scan::ReadContent(*pb), -1);
    epsxmp::scan::CloseFile(*pb);
  }
  trace.Clear();
  ScriptedStream stream(trace, file);
  EXPECT_EQ(epsxmp::scan::SectionFile(*pb, *stream.stream()), 0) << "the heap has recovered";
  EXPECT_EQ(Ranges().size(), 1U);
  EXPECT_EQ(pb->state.inputEnded, 1U);
}

TEST_F(Direct, EveryPathReleasesTheReaderItReplaces) {
  ScriptedStream stream(trace, kBeginA + "\n" + kEndA + "\n");
  epsxmp::scan::SectionFile(*pb, *stream.stream());
  // A reader is two heap blocks, its record and its buffer, and it outlives the section until a
  // close, an open or another section releases it. A count of 4 after the second section would
  // mean that the first reader was dropped without being freed.
  EXPECT_EQ(heap::LiveBlocks(), 2);
  epsxmp::scan::SectionFile(*pb, *stream.stream());
  EXPECT_EQ(heap::LiveBlocks(), 2) << "a second section replaces the reader";
  OpenInfo info{0, 0};
  epsxmp::scan::ResetForFile(*pb, EPSXMP_TYPE_EPS, info);
  EXPECT_EQ(heap::LiveBlocks(), 0) << "an open releases a reader still held";
  epsxmp::scan::SectionFile(*pb, *stream.stream());
  epsxmp::scan::CloseFile(*pb);
  EXPECT_EQ(heap::LiveBlocks(), 0);
  EXPECT_EQ(pb->state.reader, nullptr);
}

}  // namespace
