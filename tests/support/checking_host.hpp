// The checking host: one instance of the module driven through a checking stream, with every
// check a careful host can make of what the module does to it. The fuzz targets, the
// hostile-input tests, the thread test and the soak all drive the module through it.
//
// Checks (a breach is recorded as the host's first violation, in words), beside the stream's own
// (checking_stream.hpp):
//   - routines arrive with their documented arguments and the registered ctx and data; 18 first
//     in every section; 5 only while reading or from VwStreamRead, never during a delivery;
//   - range mode: 96 (value preset to 0), 147 (kind 8), 148, 123 (the value 96 left), in order;
//     property mode: OpenSubStream, 49, the property service with that sub-stream and the
//     packet's exact bytes, 50, the sub-stream's Close, in order, with none left open when the
//     section returns;
//   - every packet lies inside the file, and packets come in the order of their end offsets;
//   - the stream is used only inside VwStreamSection, never during a delivery;
//   - with a test build of the module, the reader is gone after VwStreamClose (heap balance).
#pragma once

#include "tests/support/checking_stream.hpp"
#include "tests/support/line_model.hpp"
#include "tests/support/linked_module.hpp"

#include <epsxmp/epsxmp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace epsxmp::testing {

// One section of a file: what the module delivered and reported.
struct SectionRun {
  std::int32_t result = 0;
  // Range mode: every packet. Property mode: every OpenSubStream the module made, in order;
  // skipped marks those the stream refused.
  struct Packet {
    PacketSpan span;
    bool skipped;
  };
  std::vector<Packet> packets;
  std::uint32_t endReports = 0;  // routine 5 calls during the section
  std::uint32_t streamOperations = 0;
  Refills refills;
};

struct FileRun {
  std::vector<SectionRun> sections;
  std::uint32_t readEndReports = 0;  // routine 5 calls from VwStreamRead
};

struct FilePlan {
  std::uint32_t openFlags = EPSXMP_OPEN_RANGE;
  std::uint16_t typeId = EPSXMP_TYPE_EPS;
  int sections = 1;   // VwStreamSection calls for the file
  int reads = 1;      // VwStreamRead calls after them
  bool close = true;  // VwStreamClose at the end (else the next open or the free must release)
};

// One instance of the module, bound, with the eight routines registered.
// Final, and never deleted through its private base: the watcher's destructor need not be virtual.
class CheckingHost final : private StreamWatcher {  // NOLINT(cppcoreguidelines-virtual-class-destructor)
 public:
  explicit CheckingHost(const LinkedModule& module);
  ~CheckingHost();  // Free(), unless done
  CheckingHost(const CheckingHost&) = delete;
  CheckingHost& operator=(const CheckingHost&) = delete;
  CheckingHost(CheckingHost&&) = delete;
  CheckingHost& operator=(CheckingHost&&) = delete;

  // False when VwAllocProc answered null; nothing else can be done then.
  [[nodiscard]] bool allocated() const { return block_ != nullptr; }

  FileRun Scan(CheckingStream& stream, const FilePlan& plan);

  // VwFreeProc; with the seam, checks that the instance and any reader left are gone.
  void Free();

  // The first breach of the host's contract seen so far; empty when none.
  [[nodiscard]] const std::string& violation() const { return violation_; }
  void Breach(const std::string& what) override;

  // Routines and the property service, called by the module.
  struct Routines;

 private:
  enum class Phase {
    kOutside,       // no section running
    kSectionStart,  // a section began; routine 18 not yet seen
    kReading,
    kRangeOpened,  // after 96
    kRangeGiven,   // after 147
    kRangeDone,    // after 148
    kSubOpen,      // after a successful OpenSubStream
    kPropsBegun,   // after 49
    kServiceDone,  // after XMPSPutDocPropsImp
    kPropsEnded,   // after 50
  };
  bool Step(Phase from, Phase to, const char* what);
  // What the stream reports of its use.
  void StreamUsed(const char* op) override;
  bool MayOpenSubStream() override;
  void SubStreamOpened(PacketSpan span, bool refused) override;
  bool SubStreamClosed() override;
  void RecordPacket(PacketSpan span, bool skipped, bool viaRange);
  // With the seam: the module's live blocks moved by change since before was read.
  [[nodiscard]] std::int64_t Blocks() const;
  void CheckHeap(std::int64_t before, std::int64_t change, const char* when);

  const LinkedModule& module_;
  ProcBlock* block_ = nullptr;
  void* localValue_ = nullptr;
  int dataMarker_ = 0;
  bool readerHeld_ = false;  // a section made a reader that no close has released yet
  Phase phase_ = Phase::kOutside;
  bool inRead_ = false;
  std::uint32_t openFlags_ = 0;
  std::uint32_t rangeValue_ = 0;  // what routine 96 answered
  std::uint32_t rangeCalls_ = 0;
  PacketSpan pending_{};  // the packet being delivered
  CheckingStream* stream_ = nullptr;
  SectionRun* section_ = nullptr;
  FileRun* file_ = nullptr;
  std::string violation_;
};

}  // namespace epsxmp::testing
