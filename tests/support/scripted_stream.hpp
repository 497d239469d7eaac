// A host stream over bytes in memory that logs every operation into a Trace and fails,
// shortens or misreports operations on request. Sub-streams opened through it are readable
// views over its bytes and log their own operations with a "sub." prefix.
//
// Log lines (one per operation, in call order):
//   GetInfo(24)=0          GetInfo(24)=1 (refused)
//   Tell=500  Tell=fail    Tell64=500  Tell64=fail
//   Seek(0,500)=0          Seek(0,500)=fail          Seek64(0,4294967296)=0
//   Read(2048)=2048        Read(2048)=0 (no data)    Read(2048)=fail  Read(2048)=fail(100)
//                          (a failing Read that still stored the count 100)
//   OpenSubStream(8,10-60,1)=0    OpenSubStream(8,10-60,1)=fail
//   sub.Read(4096)=50      sub.Close
#pragma once

#include "tests/support/stream_double.hpp"
#include "tests/support/trace.hpp"

#include <epsxmp/host.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::testing {

class ScriptedStream {
 public:
  ScriptedStream(Trace& trace, std::string_view bytes);
  ~ScriptedStream();
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;
  ScriptedStream(ScriptedStream&&) = delete;
  ScriptedStream& operator=(ScriptedStream&&) = delete;

  // The object to hand the module.
  HostStream* stream() { return &record_.ops; }

  // --- The source ---
  // Writes bytes at offset, growing the source when they reach past its end.
  void Place(std::uint64_t offset, std::string_view bytes);
  // Makes the source size bytes long; bytes never placed read as fillByte.
  void Resize(std::uint64_t size);
  [[nodiscard]] std::uint64_t size() const { return size_; }
  std::uint8_t fillByte = 0;

  // --- The position ---
  void SetPosition(std::uint64_t position) { position_ = position; }
  [[nodiscard]] std::uint64_t position() const { return position_; }
  // After the n-th Read the position jumps to position, as if someone else used the stream.
  void MoveAfterRead(int n, std::uint64_t position) { moves_[n] = position; }

  // --- Faults ---
  // The n-th call (from 1) of op fails with result 1.
  void FailCall(StreamOp op, int n) { failAt_[IndexOf(op)].insert(n); }
  // Every Read delivers at most k bytes (0: as many as asked and available).
  void ReadAtMost(std::uint32_t k) { readAtMost_ = k; }
  // A failing Read still stores this count (the module must not use it).
  void StoreCountOnFailure(std::uint32_t count) { countOnFailure_ = count; }
  // The n-th Read delivers its bytes but stores a count extra above the size asked.
  void OverstateCount(int n, std::uint32_t extra) { overstate_[n] = extra; }
  // A failing Tell or Tell64 stores this position instead of leaving it alone.
  void TellFailureStores(std::uint64_t position) { tellFailureValue_ = position, tellFailureStores_ = true; }
  // Slot 7 or 8 empty (null).
  void WithoutSeek64() { record_.ops.Seek64 = nullptr; }
  void WithoutTell64() { record_.ops.Tell64 = nullptr; }
  // GetInfo(24) answers 1: 32-bit positioning only.
  void RefuseInfo24() { info24Result_ = 1; }

  // --- What happened ---
  [[nodiscard]] int calls(StreamOp op) const { return static_cast<int>(calls_[op]); }
  [[nodiscard]] int openSubStreams() const;  // opened and not yet closed

  Trace& trace;

 private:
  struct SubStream;
  friend struct Operations;

  bool Fails(StreamOp op);  // counts the call
  void ReadInto(std::uint64_t from, std::uint8_t* into, std::uint32_t count) const;

  StreamRecord<ScriptedStream> record_{};
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> pieces_;
  std::map<int, std::uint64_t> moves_;
  std::set<int> failAt_[kStreamOps];
  StreamCalls calls_;
  std::uint32_t readAtMost_ = 0;
  std::uint32_t countOnFailure_ = 0;
  std::map<int, std::uint32_t> overstate_;
  std::uint64_t tellFailureValue_ = 0;
  bool tellFailureStores_ = false;
  std::int32_t info24Result_ = 0;
  std::vector<std::unique_ptr<SubStream>> subs_;
};

}  // namespace epsxmp::testing
