// An in-memory host for the module: a stream over bytes that fails, shortens or misreports its
// operations on request, the host routines, and the property service's sink, with every check
// a careful host can make of what the module does to it. The fuzz targets, the hostile-input
// tests, the thread test and the soak all drive the module through it.
//
// Checks (a breach is recorded as the host's first violation, in words):
//   - routines arrive with their documented arguments and the registered ctx and data; 18 first
//     in every section; 5 only while reading or from VwStreamRead, never during a delivery;
//   - range mode: 96 (value preset to 0), 147 (kind 8), 148, 123 (the value 96 left), in order;
//     property mode: OpenSubStream (kind 8, flag 1, this stream as parent), 49, the property
//     service with that sub-stream and the packet's exact bytes, 50, the sub-stream's Close, in
//     order, with never two sub-streams open and none left open when the section returns;
//   - every packet lies inside the file, and packets come in the order of their end offsets;
//   - the stream is used only inside VwStreamSection and never closed by the module; Seek has
//     mode 0, Tell and Tell64 get a position preset to 0, GetInfo is asked code 24;
//   - with a test build of the module, the reader is gone after VwStreamClose (heap balance).
#pragma once

#include "module/runtime/heap_control.h"
#include "tests/support/line_model.hpp"
#include "tests/support/stream_op.hpp"

#include <epsxmp/epsxmp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace epsxmp::testing {

// The module's entries as a host fetches them, through VwGetRtns (interface version 30), and
// the control of the heap seam when the module is a test build (null for the shipped module).
struct Module {
  decltype(&VwStreamOpen) streamOpen = nullptr;
  decltype(&VwStreamSection) streamSection = nullptr;
  decltype(&VwStreamRead) streamRead = nullptr;
  decltype(&VwLocalUp) localUp = nullptr;
  decltype(&VwAllocProc) allocProc = nullptr;
  decltype(&VwFreeProc) freeProc = nullptr;
  decltype(&VwSetUser) setUser = nullptr;
  decltype(&VwSetSoRtn) setSoRtn = nullptr;
  decltype(&VwStreamClose) streamClose = nullptr;
  decltype(&EpsxmpHeapControl) heapControl = nullptr;

  // Blocks the module's heap holds now; empty without the seam.
  [[nodiscard]] std::optional<std::int64_t> LiveBlocks() const;
};

Module FetchModule(decltype(&VwGetRtns) getRtns, decltype(&EpsxmpHeapControl) heapControl);

// What a stream operation can be made to do wrong, at the n-th call (from 1) of its operation
// (StreamOp, counted as the scripted stream counts them).
enum class Fault : std::uint8_t {
  kReadFails,           // result 1, no count stored
  kReadFailsWithCount,  // result 1, yet the count of the bytes it copied is stored
  kReadShort,           // delivers about half of what it could (at least one byte)
  kReadOverstates,      // copies what it can but stores a count above the size asked
  kReadMovesStream,     // after reading, the position jumps to 0, as if someone else used it
  kSeekFails,
  kSeek64Fails,
  kTellFails,  // result 1, position untouched
  kTellLies,   // result 0 and a position the stream is not at
  kTell64Fails,
  kTell64Lies,
  kGetInfoRefuses,  // GetInfo(24) answers 1: 32-bit positioning for that refill
  kOpenSubStreamFails,
  kCount
};

struct FaultAt {
  Fault fault;
  std::uint32_t call;
};

struct StreamShape {
  std::uint32_t readAtMost = 0;  // every Read delivers at most this many bytes; 0: as asked
  bool withoutSeek64 = false;    // slot 7 empty
  bool withoutTell64 = false;    // slot 8 empty
  bool refuseInfo24 = false;     // every GetInfo(24) answers 1
  std::uint64_t startPosition = 0;
  std::vector<FaultAt> faults;
  // No checks, no faults, no sub-streams: the bytes served as asked, for the benchmarks, which
  // measure the scan and not the host.
  bool plain = false;
};

// How the module's refills went, as the stream saw them (a refill: GetInfo, Tell or Tell64, a
// seek when needed, Read).
struct Refills {
  std::uint32_t count = 0;
  std::uint32_t noData = 0;  // refills that gave nothing: each must be one end report
  // The first refill that gave nothing before the true end of the file (a fault, or an empty
  // buffer), and where the reader wanted to read then.
  std::optional<std::uint64_t> firstLossAt;
  // The section ended with the reader moved to offset 0xFFFFFFFF, where it reads nothing and
  // asks the stream nothing: one end report more than the refills show.
  bool endedAtOffsetLimit = false;
};

class Host;

class MemoryStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes, StreamShape shape = {});
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  [[nodiscard]] HostStream* stream() { return &record_.ops; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] const Refills& refills() const { return refills_; }
  [[nodiscard]] std::uint32_t operations() const { return operations_; }
  [[nodiscard]] std::uint32_t reads() const { return calls_[IndexOf(StreamOp::kRead)]; }
  [[nodiscard]] std::uint32_t seeks() const {
    return calls_[IndexOf(StreamOp::kSeek)] + calls_[IndexOf(StreamOp::kSeek64)];
  }
  // The offset just past the last byte any Read delivered.
  [[nodiscard]] std::uint64_t farthestRead() const { return farthestRead_; }

 private:
  friend struct StreamOps;
  friend class Host;

  struct Record {
    HostStream ops;
    MemoryStream* owner;
  };
  struct SubStream {
    Record record;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t position = 0;  // within the view
    bool open = false;
  };

  [[nodiscard]] bool Faulted(StreamOp op, Fault fault) const;
  void Breach(const std::string& what);
  void EndRefill(bool gotData, bool lost, std::uint64_t wanted);

  Record record_{};
  SubStream sub_{};
  std::span<const std::uint8_t> bytes_;
  StreamShape shape_;
  std::uint64_t position_ = 0;
  std::uint64_t farthestRead_ = 0;
  std::uint32_t calls_[kStreamOps] = {};
  std::uint32_t operations_ = 0;
  bool inRefill_ = false;
  Refills refills_;
  Host* host_ = nullptr;   // the host scanning it, for the checks
  std::string violation_;  // a breach seen while no host was scanning
};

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
class Host {
 public:
  explicit Host(const Module& module);
  ~Host();  // Free(), unless done
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // False when VwAllocProc answered null; nothing else can be done then.
  [[nodiscard]] bool allocated() const { return block_ != nullptr; }

  FileRun Scan(MemoryStream& stream, const FilePlan& plan);

  // VwFreeProc; with the seam, checks that the instance and any reader left are gone.
  void Free();

  // The first breach of the host's contract seen so far; empty when none.
  [[nodiscard]] const std::string& violation() const { return violation_; }
  void Breach(const std::string& what);

  // Routines and the property service, called by the module.
  struct Routines;

 private:
  friend struct StreamOps;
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
  void StreamUsed(const char* op);
  void RecordPacket(PacketSpan span, bool skipped, bool viaRange);
  // With the seam: the module's live blocks moved by change since before was read.
  [[nodiscard]] std::int64_t Blocks() const;
  void CheckHeap(std::int64_t before, std::int64_t change, const char* when);

  const Module& module_;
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
  MemoryStream* stream_ = nullptr;
  SectionRun* section_ = nullptr;
  FileRun* file_ = nullptr;
  std::string violation_;
};

// The module's deliveries for one section against the model of the line rules. With every
// byte served, they equal the model's packets; when a refill lost data, all but the last are
// the model's first packets and the last is the model's next one or ends where the data was
// lost. Property mode compares its OpenSubStream calls. Returns what differs; empty when none.
std::string CompareWithModel(const SectionRun& section, std::span<const std::uint8_t> file, bool delivers);

}  // namespace epsxmp::testing
