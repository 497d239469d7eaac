/*
 * Turns the module's routine calls into lines of text in a trace, so that tests can compare order
 * and arguments as strings. The routines are plain functions and reach their host through a
 * thread-local pointer, which the constructor sets and the destructor puts back. Calls are
 * therefore recorded only on a thread with an active host, and nested hosts must be destroyed in
 * reverse order of construction.
 */
#include "tests/support/recording_host.hpp"

#include <cstdio>
#include <string>

namespace epsxmp::testing {

std::vector<std::string> Trace::Only(const std::string& prefix) const {
  std::vector<std::string> kept;
  for (const std::string& event : events) {
    // Searching backwards from position 0 can match only at the start, so "r147" keeps
    // "r147(8,0,10)" and an empty prefix keeps every event.
    if (event.rfind(prefix, 0) == 0) {
      kept.push_back(event);
    }
  }
  return kept;
}

namespace {

thread_local RecordingHost* activeHost = nullptr;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

void Record(std::string event, void* ctx, void* data) {
  RecordingHost* host = activeHost;
  if (host == nullptr) {
    return;
  }
  // A pointer other than the expected one becomes part of the line, as in "r148 ctx?", so a
  // comparison with the plain text fails.
  if (ctx != host->expectedCtx) {
    event += " ctx?";
  }
  if (data != host->expectedData) {
    event += " data?";
  }
  host->trace.Add(std::move(event));
}

void Routine5(std::int32_t a, std::int32_t b, void* ctx, void* data) {
  Record("r5(" + std::to_string(a) + "," + std::to_string(b) + ")", ctx, data);
}
void Routine18(std::int32_t a, std::int32_t b, std::int32_t c, void* ctx, void* data) {
  Record("r18(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + ")", ctx, data);
}
void Routine49(std::uint32_t a, std::uint32_t b, std::int32_t c, void* ctx, void* data) {
  Record("r49(" + Hex(a) + "," + Hex(b) + "," + std::to_string(c) + ")", ctx, data);
}
void Routine50(std::uint32_t a, std::uint32_t b, void* ctx, void* data) {
  Record("r50(" + Hex(a) + "," + Hex(b) + ")", ctx, data);
}
void Routine96(std::uint32_t* value, void* ctx, void* data) {
  // Logged before any answer is stored, so the line shows the value the module passed in; without
  // an answer that value stays.
  Record("r96(" + std::to_string(*value) + ")", ctx, data);
  if (activeHost != nullptr && activeHost->rangeOpenAnswer) {
    *value = *activeHost->rangeOpenAnswer;
  }
}
void Routine147(std::int32_t kind, std::uint32_t start, std::uint32_t length, void* ctx, void* data) {
  Record("r147(" + std::to_string(kind) + "," + std::to_string(start) + "," + std::to_string(length) + ")",
         ctx, data);
}
void Routine148(void* ctx, void* data) { Record("r148", ctx, data); }
void Routine123(std::uint32_t value, std::int32_t zero, void* ctx, void* data) {
  Record("r123(" + std::to_string(value) + "," + std::to_string(zero) + ")", ctx, data);
}

template <typename Fn>
void Offer(ProcBlock* pb, std::int16_t id, Fn routine) {
  // The module stores every routine as void(*)(void) and calls it with its own prototype.
  VwSetSoRtn(id, reinterpret_cast<void (*)()>(routine), pb);
}

}  // namespace

RecordingHost::RecordingHost(Trace& trace) : trace(trace), previous_(activeHost) { activeHost = this; }

RecordingHost::~RecordingHost() { activeHost = previous_; }

void RecordingHost::Register(ProcBlock* pb) {
  Offer(pb, 5, &Routine5);
  Offer(pb, 18, &Routine18);
  Offer(pb, 49, &Routine49);
  Offer(pb, 50, &Routine50);
  Offer(pb, 96, &Routine96);
  Offer(pb, 123, &Routine123);
  Offer(pb, 147, &Routine147);
  Offer(pb, 148, &Routine148);
  SetUser(pb, this, &dataMarker_);
}

void RecordingHost::SetUser(ProcBlock* pb, void* ctx, void* data) {
  VwSetUser(ctx, data, pb);
  // The expectations change together with the registration, so a test can swap the pointers midway
  // without later lines being marked.
  expectedCtx = ctx;
  expectedData = data;
}

}  // namespace epsxmp::testing
