// The fast scan checked on generated and fuzzed EPS text in two ways:
//
// - against the plain model of the line and packet rules (tests/support/line_model.hpp, which the
//   fuzz targets also check against): the packets delivered and the number of end reports must
//   be the ones the model predicts;
// - against the straightforward byte-at-a-time scan (reference_scan.cpp) on the same reader
//   primitives: every host routine call and every stream operation, in order, with the state the
//   host could see at that moment (the line buffer, lineStart, lineEndsCrLf, inputEnded and the
//   reader's position), must be identical, and so must the state left at the end.
//
// Inputs are random bytes biased towards CR, LF, NUL, 0xFF, the markers and "%%EOF", with runs
// that put line ends around the 255-byte piece limit, with and without a DOS EPS binary header,
// read with every buffer size from 1 KiB to 16 KiB and 64 KiB and with short-read patterns.
#include "module/scan/file_scan.hpp"
#include "module/scan/packet_scan.hpp"
#include "module/scan/plain_lines.hpp"
#include "module/scan/tests/reference_scan.hpp"
#include "module/scan/tests/test_heap.hpp"
#include "tests/support/line_model.hpp"
#include "tests/support/module_instance.hpp"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace epsxmp::testing;
using namespace std::string_literals;
namespace heap = epsxmp::testing::heap;

// ---------------------------------------------------------------------------------------------
// The model (tests/support/line_model.hpp): what a host sees for a fault-free stream, from the
// bytes alone.

struct Prediction {
  std::vector<std::string> ranges;  // "start,length" per delivery, in order
  int endReports = 0;
  bool operator==(const Prediction&) const = default;
};

Prediction Predict(const std::string& data) {
  // the text's bytes as they stand
  const ModelScan model = ModelOf({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  Prediction out;
  for (const PacketSpan& packet : model.packets) {
    out.ranges.push_back(std::to_string(packet.start) + "," + std::to_string(packet.end - packet.start));
  }
  out.endReports = model.endReports;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Inputs.

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // Text of about size bytes made of pieces that matter to the line and packet rules.
  std::string Text(std::size_t size) {
    static const std::vector<std::string> kPieces{
        "\r",
        "\n",
        "\r\n",
        "\r\r\n",
        "\n\r",
        "%%EOF",
        "%%EOF ",
        "\0"s,
        "\xFF",
        kBeginA,
        kBeginQ,
        kEndA,
        kEndQ,
        kEndA + "\0tail"s,
        "<?xpacket end='r'?>",
        "<?xpacket end=\"w'?>",
        "%",
        "<",
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    };
    std::string text;
    while (text.size() < size) {
      const std::uint32_t pick = Below(100);
      if (pick < 30) {
        text.push_back(static_cast<char>(Below(256)));
      } else if (pick < 45) {
        text += Pick(kPieces);
      } else if (pick < 80) {
        // A marker or a plain line with each of the three line ends behind it.
        text += Below(2) == 0 ? Pick(kPieces) : std::string(Below(90), 'h');
        text += Pick(std::vector<std::string>{"\n", "\r\n", "\r"});
      } else {
        // Runs that put the line end at, before or after the 255-byte piece limit, and markers
        // that begin exactly where a piece ends.
        text += std::string(250 + Below(12), 'x');
        text += Pick(
            std::vector<std::string>{"\n", "\r\n", "\r", "\rz", kEndA + "\n", kBeginA + "\r\n", "%%EOF\n"});
      }
    }
    return text;
  }

  // A file: text alone, or behind a DOS EPS binary header whose section starts right after it,
  // further on, or past the end, and ends mid-text, at the end or beyond it.
  std::string File(std::size_t size) {
    std::string text = Text(size);
    if (Below(3) != 0) {
      return text;
    }
    const auto gap = static_cast<std::uint32_t>(Below(3) == 0 ? Below(3000) : 0);
    const std::uint32_t offset = 30 + gap;
    const std::uint32_t lengths[] = {0,
                                     static_cast<std::uint32_t>(Below(static_cast<std::uint32_t>(size) + 1)),
                                     static_cast<std::uint32_t>(size), 0xFFFFFFFF};
    std::string file = BinaryHeader(Below(20) == 0 ? offset + static_cast<std::uint32_t>(size) + 100 : offset,
                                    lengths[Below(4)]);
    file += std::string(gap, '\x01');
    file += text;
    if (Below(10) == 0) {
      file.resize(Below(12));  // a header cut short
    }
    return file;
  }

  std::uint32_t Below(std::uint32_t bound) {
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
  }

 private:
  const std::string& Pick(const std::vector<std::string>& from) {
    return from[Below(static_cast<std::uint32_t>(from.size()))];
  }
  std::mt19937 random_;
};

// ---------------------------------------------------------------------------------------------
// A host that records every routine call and stream operation with the state it could see.

struct Recorder;
thread_local Recorder* recording = nullptr;

// The state of the instance as a host could look at it, and the reader's position.
std::string Snapshot(const ProcBlock& pb) {
  const epsxmp::instance::ProcState& state = pb.state;
  std::uint64_t hash = 1469598103934665603ULL;
  for (const std::uint8_t byte : state.line) {
    hash = (hash ^ byte) * 1099511628211ULL;
  }
  char text[160];
  std::snprintf(
      text, sizeof text, " | line %016llx start %u crlf %u ended %u at %lld",
      static_cast<unsigned long long>(hash), state.lineStart, state.lineEndsCrLf, state.inputEnded,
      state.reader != nullptr ? static_cast<long long>(epsxmp::scan::GetReaderPos(*state.reader)) : -1LL);
  return text;
}

struct Recorder {
  ProcBlock* pb = nullptr;
  Trace trace;
  void Add(const std::string& event) { trace.Add(event + Snapshot(*pb)); }
};

void Note(const std::string& event) {
  if (recording != nullptr) {
    recording->Add(event);
  }
}

void Routine5(std::int32_t a, std::int32_t b, void* /*ctx*/, void* /*data*/) {
  Note("r5(" + std::to_string(a) + "," + std::to_string(b) + ")");
}
void Routine18(std::int32_t /*a*/, std::int32_t /*b*/, std::int32_t /*c*/, void* /*ctx*/, void* /*data*/) {
  Note("r18");
}
void Routine49(std::uint32_t /*a*/, std::uint32_t /*b*/, std::int32_t /*c*/, void* /*ctx*/, void* /*data*/) {
  Note("r49");
}
void Routine50(std::uint32_t /*a*/, std::uint32_t /*b*/, void* /*ctx*/, void* /*data*/) { Note("r50"); }
void Routine96(std::uint32_t* value, void* /*ctx*/, void* /*data*/) {
  Note("r96(" + std::to_string(*value) + ")");
  *value = 7;
}
void Routine147(std::int32_t kind, std::uint32_t start, std::uint32_t length, void* /*ctx*/, void* /*data*/) {
  Note("r147(" + std::to_string(kind) + "," + std::to_string(start) + "," + std::to_string(length) + ")");
}
void Routine148(void* /*ctx*/, void* /*data*/) { Note("r148"); }
void Routine123(std::uint32_t value, std::int32_t zero, void* /*ctx*/, void* /*data*/) {
  Note("r123(" + std::to_string(value) + "," + std::to_string(zero) + ")");
}

template <typename Fn>
void Offer(ProcBlock* pb, std::int16_t id, Fn routine) {
  VwSetSoRtn(id, reinterpret_cast<void (*)()>(routine), pb);
}

// A host stream in front of a ScriptedStream: notes the state at every operation and cuts each
// Read to the next size of a short-read pattern (0: as asked).
struct PatternStream {
  HostStream ops;
  ScriptedStream* inner;
  std::vector<std::uint32_t> pattern;
  std::size_t reads = 0;

  static PatternStream& Of(HostStream* s) { return *reinterpret_cast<PatternStream*>(s); }
  static HostStream* Inner(HostStream* s) { return Of(s).inner->stream(); }

  static std::int32_t Read(HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) {
    PatternStream& self = Of(s);
    Note("Read(" + std::to_string(size) + ")");
    std::uint32_t asked = size;
    if (!self.pattern.empty()) {
      const std::uint32_t most = self.pattern[self.reads++ % self.pattern.size()];
      asked = most != 0 ? std::min(size, most) : size;
    }
    return Inner(s)->Read(Inner(s), buffer, asked, count);
  }
  static std::int32_t Seek(HostStream* s, std::int32_t mode, std::int32_t offset) {
    Note("Seek");
    return Inner(s)->Seek(Inner(s), mode, offset);
  }
  static std::int32_t Tell(HostStream* s, std::uint32_t* position) {
    Note("Tell");
    return Inner(s)->Tell(Inner(s), position);
  }
  static std::int32_t GetInfo(HostStream* s, std::int32_t code, void* arg) {
    Note("GetInfo");
    return Inner(s)->GetInfo(Inner(s), code, arg);
  }
  static std::int32_t Seek64(HostStream* s, std::int32_t mode, std::int64_t offset) {
    Note("Seek64");
    return Inner(s)->Seek64(Inner(s), mode, offset);
  }
  static std::int32_t Tell64(HostStream* s, std::uint64_t* position) {
    Note("Tell64");
    return Inner(s)->Tell64(Inner(s), position);
  }
  static std::int32_t OpenSubStream(HostStream** out, std::int32_t kind, SubStreamRange* range,
                                    std::int32_t flag) {
    Note("OpenSubStream");
    SubStreamRange innerRange{Inner(range->parent), range->start, range->end};
    return Inner(range->parent)->OpenSubStream(out, kind, &innerRange, flag);
  }

  PatternStream(ScriptedStream& stream, std::vector<std::uint32_t> reads)
      : ops{nullptr, &Read, nullptr, &Seek, &Tell, &GetInfo, &OpenSubStream, &Seek64, &Tell64},
        inner(&stream),
        pattern(std::move(reads)) {
    static_assert(offsetof(PatternStream, ops) == 0);
  }
};

// How the stream behaves in one run.
struct Reading {
  std::uint32_t bufferKib = 2;
  std::vector<std::uint32_t> pattern;  // short reads, cycled
  bool narrow = false;                 // 32-bit positions only
  int failingRead = 0;                 // this Read fails (0: none)
  int failingSeek = 0;                 // this Seek fails (0: none)
};

// Short-read patterns; the first kTinyReads are for small files only (a Read per byte or two).
const std::vector<std::vector<std::uint32_t>> kPatterns{
    {1}, {2, 0, 0, 13}, {}, {7}, {15, 16, 17}, {63, 1, 64, 65}, {255, 256, 3}, {1000, 24}, {4000, 1, 5000},
};
constexpr std::size_t kTinyReads = 2;

enum class Scan { kFast, kReference };

struct Outcome {
  Events events;
  std::string finalState;
};

Outcome RunScan(Scan scan, const std::string& file, const Reading& reading, std::uint32_t flags) {
  BrambleSetBufferKib(reading.bufferKib);
  Recorder recorder;
  Trace streamTrace;  // the scripted stream's own log; PatternStream notes what matters
  ScriptedStream inner(streamTrace, file);
  if (reading.narrow) {
    inner.RefuseInfo24();
  }
  if (reading.failingRead != 0) {
    inner.FailCall(StreamOp::kRead, reading.failingRead);
  }
  if (reading.failingSeek != 0) {
    inner.FailCall(StreamOp::kSeek, reading.failingSeek);
  }
  PatternStream stream(inner, reading.pattern);

  ProcBlock* pb = VwAllocProc();
  void* location = nullptr;
  VwLocalUp(nullptr, &location, pb);
  Offer(pb, 5, &Routine5);
  Offer(pb, 18, &Routine18);
  Offer(pb, 49, &Routine49);
  Offer(pb, 50, &Routine50);
  Offer(pb, 96, &Routine96);
  Offer(pb, 123, &Routine123);
  Offer(pb, 147, &Routine147);
  Offer(pb, 148, &Routine148);
  recorder.pb = pb;
  recording = &recorder;

  OpenInfo info{flags, 0};
  epsxmp::scan::ResetForFile(*pb, EPSXMP_TYPE_EPS, info);
  const std::int32_t result = scan == Scan::kFast ? epsxmp::scan::SectionFile(*pb, stream.ops)
                                                  : epsxmp::scan::reference::SectionFile(*pb, stream.ops);
  recording = nullptr;
  Outcome outcome{recorder.trace.events, "result " + std::to_string(result) + Snapshot(*pb)};
  if (const epsxmp::scan::ByteReader* reader = pb->state.reader; reader != nullptr) {
    outcome.finalState += " remaining " + std::to_string(reader->remaining) + " filled " +
                          std::to_string(reader->filled) + " bufferPos " + std::to_string(reader->bufferPos) +
                          " cursor " + std::to_string(reader->cursor - reader->buffer);
  }
  outcome.finalState += " header " + std::to_string(pb->state.hasBinaryHeader) + " " +
                        std::to_string(pb->state.psOffset) + " " + std::to_string(pb->state.psLength);
  epsxmp::scan::CloseFile(*pb);
  VwFreeProc(pb);
  return outcome;
}

Prediction Observed(const Events& events) {
  Prediction seen;
  for (const std::string& event : events) {
    if (event.rfind("r147(8,", 0) == 0) {
      seen.ranges.push_back(event.substr(7, event.find(')') - 7));
    } else if (event.rfind("r5(", 0) == 0) {
      ++seen.endReports;
    }
  }
  return seen;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

using epsxmp::scan::PlainLinesPass;
using epsxmp::scan::VectorWidth;

// The plain-line pass of one vector width as the test runs it.
struct WidthUnderTest {
  VectorWidth width;
  PlainLinesPass pass;
  const char* build;  // "native": the module's own code; "SIMDe": the same source, portable
};

// Every width: the module's own pass where this processor has the width's instructions, and
// always the same source built over SIMDe, so that each width runs on every machine (and the
// portable build is itself checked wherever the module's runs too).
std::vector<WidthUnderTest> WidthsUnderTest() {
  namespace plain = epsxmp::scan::plain;
  std::vector<WidthUnderTest> widths;
  for (const VectorWidth width : {VectorWidth::kSse2, VectorWidth::kAvx2, VectorWidth::kAvx512}) {
    if (width <= epsxmp::scan::ProcessorVectorWidth()) {
      widths.push_back({width, epsxmp::scan::PlainLinesPassFor(width), "native"});
    }
  }
  widths.push_back({VectorWidth::kAvx2, &plain::portable::PassPlainLinesAvx2, "SIMDe"});
  widths.push_back({VectorWidth::kAvx512, &plain::portable::PassPlainLinesAvx512, "SIMDe"});
  return widths;
}

class ScanModel : public ::testing::Test {
 protected:
  void SetUp() override { heap::Reset(); }
  void TearDown() override {
    BrambleSetBufferKib(2);
    ThistleSetSink(nullptr);
    EXPECT_EQ(heap::LiveBlocks(), 0);
  }

  // Runs the reference scan and the fast scan with the pass of each vector width on one file and
  // reading; false (with failures reported) when they differ.
  static bool Agree(const std::string& file, const Reading& reading, std::uint32_t flags, bool modelToo) {
    const Outcome reference = RunScan(Scan::kReference, file, reading, flags);
    bool same = true;
    for (const WidthUnderTest& width : WidthsUnderTest()) {
      epsxmp::scan::ChoosePlainLinesPass(width.pass);
      const Outcome fast = RunScan(Scan::kFast, file, reading, flags);
      bool agrees = fast.events == reference.events && fast.finalState == reference.finalState;
      EXPECT_EQ(fast.events, reference.events);
      EXPECT_EQ(fast.finalState, reference.finalState);
      if (modelToo) {
        const Prediction predicted = Predict(file);
        EXPECT_EQ(Observed(fast.events).ranges, predicted.ranges);
        EXPECT_EQ(Observed(fast.events).endReports, predicted.endReports);
        agrees = agrees && Observed(fast.events) == predicted;
      }
      if (!agrees) {
        ADD_FAILURE() << static_cast<int>(width.width) << "-byte vectors (" << width.build << "), buffer "
                      << reading.bufferKib << " KiB, " << reading.pattern.size()
                      << "-step read pattern, file of " << file.size() << " bytes: " << Printable(file);
      }
      same = same && agrees;
    }
    epsxmp::scan::ChoosePlainLinesPass(nullptr);
    return same;
  }
};

// The model agrees with itself on the cases the line rules spell out, so that it can be trusted
// as the judge of the generated ones.
TEST(ScanModelRules, PredictsTheSpelledOutCases) {
  const std::string packet = kBeginA + "\n<x/>\n" + kEndA;
  const auto length = static_cast<std::uint32_t>(packet.size());
  struct Case {
    const char* name;
    std::string file;
    Prediction expected;
  };
  const std::vector<Case> cases{
      {"LF", "%!PS\n" + packet + "\n", {{"5," + std::to_string(length)}, 1}},
      {"end line last, no terminator", packet, {{"0," + std::to_string(length)}, 1}},
      {"end line, lone CR last", packet + "\r", {{"0," + std::to_string(length)}, 1}},
      {"CR LF",
       kBeginA + "\r\n" + kEndA + "\r\n",
       {{"0," + std::to_string(kBeginA.size() + 2 + kEndA.size())}, 1}},
      {"%%EOF first", "%%EOF\n" + packet + "\n", {{}, 0}},
      {"end line alone delivers from 0",
       "abc\n" + kEndA + "\n",
       {{"0," + std::to_string(4 + kEndA.size())}, 1}},
      {"empty input", "", {{}, 5}},
      {"marker after a 255-byte piece",
       std::string(255, 'x') + kEndA + "\n",
       {{"0," + std::to_string(255 + kEndA.size())}, 1}},
      {"marker crossing a piece", std::string(250, 'x') + kEndA + "\n", {{}, 1}},
      {"section of length 0 reads one line",
       BinaryHeader(30, 0) + kEndA + "\n" + kEndA + "\n",
       {{"0," + std::to_string(30 + kEndA.size())}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Predict(c.file).ranges, c.expected.ranges);
    EXPECT_EQ(Predict(c.file).endReports, c.expected.endReports);
  }
}

// The widest vectors found are those the kernel lists for this processor (Linux: /proc/cpuinfo),
// and the module picks that width's pass; the model tests run the pass of every width.
TEST(ScanModelWidths, WidestVectorsAreTheProcessors) {
  std::printf("plain-line pass checked with vectors of");
  for (const WidthUnderTest& width : WidthsUnderTest()) {
    std::printf(" %d (%s)", static_cast<int>(width.width), width.build);
  }
  std::printf(" bytes\n");
  EXPECT_EQ(epsxmp::scan::ChosenPlainLinesPass(),
            epsxmp::scan::PlainLinesPassFor(epsxmp::scan::ProcessorVectorWidth()));
#if defined(__linux__)
  std::FILE* cpuinfo = std::fopen("/proc/cpuinfo", "r");
  ASSERT_NE(cpuinfo, nullptr);
  std::string flags;
  char text[4096];
  while (std::fgets(text, sizeof text, cpuinfo) != nullptr && flags.empty()) {
    if (std::strncmp(text, "flags", 5) == 0) {
      flags = std::string(text) + " ";
    }
  }
  std::fclose(cpuinfo);
  ASSERT_FALSE(flags.empty());
  const VectorWidth expected = flags.find(" avx512bw ") != std::string::npos ? VectorWidth::kAvx512
                               : flags.find(" avx2 ") != std::string::npos   ? VectorWidth::kAvx2
                                                                             : VectorWidth::kSse2;
  EXPECT_EQ(epsxmp::scan::ProcessorVectorWidth(), expected);
#endif
}

// Random files, every buffer size from 1 to 16 KiB and 64 KiB, a short-read pattern per run, in
// range mode; the model judges deliveries and end reports, the reference scan everything else.
TEST_F(ScanModel, GeneratedFilesMatchTheModelAndTheReference) {
  Generator generate(20240611);
  int failures = 0;
  for (int n = 0; n < 120 && failures < 3; ++n) {
    const std::string file = generate.File(generate.Below(14000));
    for (std::uint32_t kib = 1; kib <= 17 && failures < 3; ++kib) {
      Reading reading;
      reading.bufferKib = kib == 17 ? 64 : kib;
      reading.pattern = kPatterns[kTinyReads + (n + kib) % (kPatterns.size() - kTinyReads)];
      failures += Agree(file, reading, EPSXMP_OPEN_RANGE, true) ? 0 : 1;
    }
  }
}

// Small files dense in line ends and markers, where block and window edges fall on every byte.
TEST_F(ScanModel, DenseSmallFilesUnderEveryReadPattern) {
  Generator generate(7);
  int failures = 0;
  for (int n = 0; n < 200 && failures < 3; ++n) {
    const std::string file = generate.Text(generate.Below(3000));
    for (const auto& pattern : kPatterns) {
      failures += Agree(file, Reading{1, pattern}, EPSXMP_OPEN_RANGE, true) ? 0 : 1;
    }
  }
}

// A marker line slid over a block edge byte by byte, after lines of each length class.
TEST_F(ScanModel, MarkersAtEveryPlaceAroundABlockEdge) {
  int failures = 0;
  for (const std::string& lineEnd : {"\n"s, "\r\n"s, "\r"s}) {
    for (std::size_t lead = 900; lead < 1100 && failures < 3; ++lead) {
      std::string file(lead, 'a');
      for (std::size_t at = 70; at < lead; at += 71) {
        file[at] = '\n';
      }
      file += lineEnd + kBeginQ + lineEnd + "<x/>" + lineEnd + kEndQ + lineEnd + "%%EOF" + lineEnd + kEndA;
      failures += Agree(file, Reading{1, {}}, EPSXMP_OPEN_RANGE, true) ? 0 : 1;
    }
  }
}

// A marker right where a 255-byte piece ends, the piece's line starting at every place of a
// 64-byte window, and long runs of pieces: the pass must find each piece's end without a line
// end to guide it.
TEST_F(ScanModel, MarkersWherePiecesEnd) {
  int failures = 0;
  for (const std::string& marker : {"%%EOF"s, kEndQ, kBeginA}) {
    for (std::size_t lead = 0; lead < 130 && failures < 3; ++lead) {
      for (const std::size_t run : {255U, 510U, 1020U}) {
        const std::string file = std::string(lead, 'a') + "\n" + std::string(run, 'x') + marker + "\nz\n" +
                                 std::string(run + 3, 'y') + marker + "\r\nz\r\n" + kEndA;
        failures += Agree(file, Reading{1, {}}, EPSXMP_OPEN_RANGE, true) ? 0 : 1;
      }
    }
  }
}

// A DOS EPS section ending on every byte of plain text whose lines end in LF, CR, CR LF and
// CR CR LF, some with the CR at the last place that still looks ahead: the scan returns after
// the line that reaches the section's end, and what it leaves must be what the byte-at-a-time
// scan leaves (a CR LF pair is one line end, not a CR line and an empty one).
TEST_F(ScanModel, SectionsEndingOnEveryByteOfALineEnd) {
  const std::vector<std::string> lineEnds{"\r\n", "\n", "\r", "\r\r\n"};
  std::string text;
  for (std::size_t n = 0; text.size() < 1800; ++n) {
    const std::size_t length = n % 7 == 6 ? 252 + n % 3 : 20 + (n * 37) % 70;
    text += std::string(length, 'h') + lineEnds[n % lineEnds.size()];
  }
  int failures = 0;
  for (std::uint32_t psLength = 0; psLength <= text.size() + 1 && failures < 3; ++psLength) {
    const std::string file = BinaryHeader(30, psLength) + text;
    for (const auto& pattern : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{63, 1, 64, 65}}) {
      failures += Agree(file, Reading{1, pattern}, EPSXMP_OPEN_RANGE, true) ? 0 : 1;
    }
  }
}

// Streams that fail, positions of 32 bits only, property mode and no mode: the model does not
// cover faults, the reference scan does.
TEST_F(ScanModel, FaultsAndOtherModesMatchTheReference) {
  Generator generate(99);
  int failures = 0;
  for (int n = 0; n < 150 && failures < 3; ++n) {
    const std::string file = generate.File(generate.Below(9000));
    Reading reading;
    reading.bufferKib = 1 + generate.Below(4);
    reading.pattern = kPatterns[kTinyReads + n % (kPatterns.size() - kTinyReads)];
    reading.narrow = n % 2 == 0;
    reading.failingRead = n % 3 == 0 ? 1 + static_cast<int>(generate.Below(12)) : 0;
    reading.failingSeek = n % 5 == 0 ? 1 + static_cast<int>(generate.Below(3)) : 0;
    const std::uint32_t flags[] = {EPSXMP_OPEN_RANGE, EPSXMP_OPEN_PROPERTIES, 0};
    failures += Agree(file, reading, flags[n % 3], false) ? 0 : 1;
  }
}

}  // namespace
