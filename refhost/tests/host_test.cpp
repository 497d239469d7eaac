// The reference host library: loading the module and refusing what is not one, identifying
// files, and scanning them through instances in both deliveries and on many threads.
#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/file_type.hpp"
#include "refhost/hostlib/instance.hpp"
#include "refhost/hostlib/module.hpp"

#include "refhost/tests/test_files.hpp"
#include "tests/support/eps_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace epsxmp::refhost {
namespace {

using ::testing::HasSubstr;
using testing::WriteFile;

// Both paths are fixed when the tests are built, so the tests can run from any working directory
// as long as these macros hold absolute paths.
const std::filesystem::path kModule = EPSXMP_TEST_MODULE;
const std::filesystem::path kSamples = EPSXMP_TEST_SAMPLES;

using epsxmp::testing::BinaryHeader;
using epsxmp::testing::kProlog;
// The begin line that the sample packets must start with, and that the tests put into the files
// they build themselves.
const std::string& kBegin = epsxmp::testing::kBeginA;
const std::string& kEnd = epsxmp::testing::kEndA;

// Loads the module on the first call and keeps it for the rest of the run; C++ runs this
// initialization once even when threads race for it. If the load throws, the exception reaches the
// test that called, and the next call tries again.
const Module& TheModule() {
  static const Module module(kModule);
  return module;
}

// Reads the whole file in binary, so that an index into the string is also a byte offset in the
// file. A file that can't be opened gives an empty string.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects what a scan delivers.
struct Collected final : PacketHandler {
  std::vector<PacketRange> ranges;
  // One packet from property mode, copied into strings of its own so that the tests can look at it
  // after the callback has returned.
  struct Properties {
    std::string bytes;
    std::int32_t status;
    // Keyed by property path; if a path were reported twice, the later value would replace the
    // earlier one.
    std::map<std::string, std::string> values;
  };
  std::vector<Properties> properties;
  // Only OnRange looks at this, so it has no effect on a scan in property mode.
  int throwAt = 0;  // the delivery that throws, counted from 1; 0: none

  void OnRange(const PacketRange& range) override {
    // The range is stored before the count is compared, so the delivery that throws is itself
    // counted: with throwAt 1, ranges holds one entry when the exception leaves. The size is at
    // least 1 here, which is why 0 never matches.
    ranges.push_back(range);
    if (static_cast<int>(ranges.size()) == throwAt) {
      throw std::runtime_error("handler gave up");
    }
  }
  void OnProperties(const PacketProperties& packet) override {
    Properties seen{std::string(packet.bytes.begin(), packet.bytes.end()), packet.status, {}};
    for (const ThistleProperty& property : packet.properties) {
      seen.values[property.path] = property.value;
    }
    properties.push_back(std::move(seen));
  }
};

// Opens the file, identifies it and scans it with the type found, as a host would. The checks are
// EXPECT and not ASSERT because a fatal check can't be used in a function that returns a value. If
// the file does not open, the failure is recorded, the result is empty and the outcome is left
// untouched.
Collected Scan(Instance& instance, const std::filesystem::path& path, Delivery delivery,
               ScanOutcome* outcome = nullptr) {
  std::string error;
  auto file = FileStream::Open(path, &error);
  EXPECT_TRUE(file) << error;
  Collected collected;
  if (file) {
    const FileType type = IdentifyFile(file->source());
    EXPECT_NE(type.typeId, 0) << type.refusal;
    const ScanOutcome result = instance.Scan(*file->stream(), type.typeId, delivery, collected);
    if (outcome != nullptr) {
      *outcome = result;
    }
  }
  return collected;
}

TEST(ModuleLoading, RefusesWhatIsNotAWorkingFilterModule) {
  const std::filesystem::path text = WriteFile("not-a-library.so", "just text\n");
  // Each case pairs a path with a part of the text that the HostError must hold.
  struct Case {
    const char* what;
    std::filesystem::path path;
    const char* message;
  };
  for (const Case& c : {
           // Only the path is made here; no file is written to it, which is what the case needs.
           Case{"missing", testing::TempPath("libnothing.so"), "filter module not found: "},
           Case{"not a library", text, "cannot load filter module "},
           Case{"a library without the entries", EPSXMP_TEST_NOT_A_MODULE, "exports no VwGetRtns"},
           Case{"wrong type ids", EPSXMP_TEST_FAKE_WRONG_TYPES,
                "answers wrong: VwGetInfo(7) gave the file types 1580 and 1504, not 1504 and 1580"},
           Case{"wrong state size", EPSXMP_TEST_FAKE_WRONG_STATE_SIZE,
                "answers wrong: VwGetInfo(2) gave a state size of 300 bytes, not 304"},
           Case{"an entry missing", EPSXMP_TEST_FAKE_MISSING_ENTRY,
                "answers wrong: its entry table for version 30 has no VwStreamSection in slot 1"},
           Case{"writing past the table", EPSXMP_TEST_FAKE_WRITES_BEYOND,
                "answers wrong: VwGetRtns wrote slot 36, beyond the 36 slots of the entry table"},
       }) {
    SCOPED_TRACE(c.what);
    // A try block instead of EXPECT_THROW, because the text of the error is checked too. An
    // exception of another type is not caught here and fails the test.
    try {
      Module module(c.path);
      // Reached only when the constructor returns, that is, when a bad module was accepted.
      ADD_FAILURE() << "loaded";
    } catch (const HostError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      // Only the last part of the path is required, so for the text file the message must hold
      // both "cannot load filter module " and "not-a-library.so".
      EXPECT_THAT(error.what(), HasSubstr(c.path.filename().string())) << "the message names the module";
    }
  }
}

TEST(ModuleLoading, TheModuleAnswersAndStampsItsBuild) {
  const Module& module = TheModule();
  // "Mmm dd yyyy hh:mm:ss", the day padded with a space.
  const std::string& stamp = module.buildStamp();
  // Fatal, because the loop below indexes the stamp by the positions of a shape that is 20
  // characters long.
  ASSERT_EQ(stamp.size(), 20U) << stamp;
  // A pattern for the stamp: A stands for a capital, a for a small letter and 0 for a digit, while
  // spaces and colons stand for themselves.
  const std::string shape = "Aaa 00 0000 00:00:00";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = stamp[i];
    // Index 4 is the first place of the day, the one digit that may also be a space: "Jan  5 2024
    // 10:20:30" fits, but a space at index 5 would not.
    const bool fits = shape[i] == 'A'   ? c >= 'A' && c <= 'Z'
                      : shape[i] == 'a' ? c >= 'a' && c <= 'z'
                      : shape[i] == '0' ? (c >= '0' && c <= '9') || (i == 4 && c == ' ')
                                        : c == shape[i];
    EXPECT_TRUE(fits) << stamp << " at " << i;
  }
  EXPECT_NE(module.entries().streamSection, nullptr);
}

TEST(FileType, IdentifiesAsAHostDoes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t type;
    // Looked for in the refusal when type is 0 and in the warning otherwise. An empty text is
    // found in any string, so it asks nothing of the message.
    const char* refusalOrWarning;
  };
  // The DOS EPS header is 30 bytes long, and BinaryHeader takes the offset and the length of the
  // PostScript section. With (30, 5) the section is exactly the five bytes that follow. With
  // (4000, 10) it starts beyond the 35 bytes of the file, which is refused. With (30, 1000) it
  // starts inside the file and only its end is missing, so the file keeps its type and gets a
  // warning.
  for (const Case& c : {
           Case{"plain EPS", kProlog + "\n", 1580, ""},
           Case{"just the signature", "%!PS", 1580, ""},
           Case{"DOS EPS", BinaryHeader(30, 5) + "%!PS\n", 1504, ""},
           Case{"empty", "", 0, "empty file, not EPS"},
           Case{"text", "hello, world\n", 0,
                "not an EPS file: it starts with neither %!PS nor the DOS EPS header"},
           Case{"signature cut short", "%!P", 0, "not an EPS file"},
           Case{"lower case", "%!ps\n", 0, "not an EPS file"},
           Case{"header cut short", BinaryHeader(30, 100).substr(0, 12), 0,
                "truncated DOS EPS header (12 of 30 bytes)"},
           Case{"section past the end", BinaryHeader(4000, 10) + "%!PS\n", 0,
                "puts the PostScript section at offset 4000, past the end of the file (35 bytes)"},
           Case{"section cut short", BinaryHeader(30, 1000) + "%!PS\n", 1504,
                "the PostScript section runs past the end"},
       }) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto file = FileStream::Open(WriteFile("typed.eps", c.bytes), &error);
    ASSERT_TRUE(file) << error;
    const FileType type = IdentifyFile(file->source());
    EXPECT_EQ(type.typeId, c.type);
    EXPECT_THAT(c.type == 0 ? type.refusal : type.warning, HasSubstr(c.refusalOrWarning));
    // The signature is reported apart from the verdict: a cut header or a section past the end is
    // refused with type 0 and still has hasSignature set. The expectation goes by the case names,
    // so renaming one of these four cases means changing it here as well.
    EXPECT_EQ(type.hasSignature, std::string(c.what) != "empty" && std::string(c.what) != "text" &&
                                     std::string(c.what) != "signature cut short" &&
                                     std::string(c.what) != "lower case");
  }
  // Nothing at or past 4 GiB less one byte is read: a file that goes on past that point, read
  // up to it, was cut (sparse files; one read stands for the module's last).
  struct Cut {
    const char* what;
    std::uint64_t size;
    // Where the test's single read ends, as an offset in the file.
    std::uint64_t readTo;
    bool cut;
  };
  for (const Cut& c : {Cut{"4 GiB less one, read to its end", kScanLimit, kScanLimit, false},
                       Cut{"exactly 4 GiB, read to the limit", 0x100000000ULL, kScanLimit, true},
                       Cut{"larger, read to the limit", 0x100000001ULL, kScanLimit, true},
                       Cut{"larger, read only in part (an %%EOF line)", 0x100000001ULL, 4096, false}}) {
    SCOPED_TRACE(c.what);
    // The signature is written at offset 0 and the rest of the size is a hole, so these files take
    // hardly any disk space.
    const auto path = testing::WriteSparse("big.eps", c.size, 0, "%!PS-Adobe-3.0\n");
    std::string error;
    auto file = FileStream::Open(path, &error);
    ASSERT_TRUE(file) << error;
    const FileType type = IdentifyFile(file->source());
    EXPECT_EQ(type.typeId, 1580);
    EXPECT_EQ(type.warning, "");
    std::array<std::uint8_t, 16> last{};
    // Reads the 16 bytes that end exactly at readTo; for the partial case that is 4080 to 4095.
    // ScanWasCut is asked afterwards because its answer depends on how far the source has been
    // read.
    ASSERT_EQ(file->source().ReadAt(c.readTo - last.size(), last), last.size());
    EXPECT_EQ(ScanWasCut(file->source()), c.cut);
  }
}

TEST(Instance, DeliversEverySamplePacketAsARangeOfTheFile) {
  Instance instance(TheModule());
  struct Case {
    const char* sample;
    std::size_t packets;
    // This shows that offsets count from the start of the file and not of the PostScript section:
    // behind the 30 byte header of preview-tiff.eps, a packet must start later than 30.
    std::uint64_t after;  // every packet starts past this offset
  };
  for (const Case& c : {Case{"no-xmp.eps", 0, 0}, Case{"plain.eps", 1, 0}, Case{"preview-tiff.eps", 1, 30},
                        Case{"preview-first.eps", 1, 1000}, Case{"two-packets.eps", 2, 0}}) {
    SCOPED_TRACE(c.sample);
    ScanOutcome outcome;
    const Collected got = Scan(instance, kSamples / c.sample, Delivery::kRanges, &outcome);
    EXPECT_EQ(outcome.sectionResult, 0);
    EXPECT_EQ(outcome.sectionStarts, 1U);
    EXPECT_EQ(outcome.packets, c.packets);
    ASSERT_EQ(got.ranges.size(), c.packets);
    const std::string bytes = Slurp(kSamples / c.sample);
    for (const PacketRange& range : got.ranges) {
      EXPECT_GT(range.offset, c.after);
      // Fatal, because substr throws when the offset lies past the end, and would quietly shorten
      // a range that runs over it.
      ASSERT_LE(range.offset + range.length, bytes.size());
      const std::string packet = bytes.substr(range.offset, range.length);
      EXPECT_TRUE(packet.starts_with(kBegin)) << packet.substr(0, 80);
      EXPECT_TRUE(packet.ends_with(kEnd));
      EXPECT_EQ(bytes[range.offset - 1], '\n') << "the begin line is a line of its own";
      // For a packet that ended with the file, this index would equal the size, where a const
      // std::string gives a null character, so the check would fail without reading out of bounds.
      EXPECT_EQ(bytes[range.offset + range.length], '\n') << "the terminator is not part of the packet";
    }
  }
}

// Scans one file in both deliveries and uses the ranges as the reference: the bytes handed over in
// property mode must equal the slices of the file that range mode points to.
TEST(Instance, PropertyModeHandsBackTheSamePacketWithItsProperties) {
  Instance instance(TheModule());
  const Collected ranges = Scan(instance, kSamples / "two-packets.eps", Delivery::kRanges);
  const Collected properties = Scan(instance, kSamples / "two-packets.eps", Delivery::kProperties);
  EXPECT_EQ(FileStream::OpenSubStreams(), 0) << "every sub-stream is closed with its delivery";
  ASSERT_EQ(ranges.ranges.size(), 2U);
  ASSERT_EQ(properties.properties.size(), 2U);
  EXPECT_TRUE(properties.ranges.empty());
  const std::string bytes = Slurp(kSamples / "two-packets.eps");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(properties.properties[i].bytes, bytes.substr(ranges.ranges[i].offset, ranges.ranges[i].length));
  }
  // Fatal, because at() below throws for a path that is missing, as it would be after a failed
  // parse. In the paths, array items count from 1 and a qualifier follows its item after "/?".
  ASSERT_EQ(properties.properties[0].status, THISTLE_PARSED);
  EXPECT_EQ(properties.properties[0].values.at("dc:title[1]"), "A page that places plain.eps");
  EXPECT_EQ(properties.properties[0].values.at("dc:title[1]/?xml:lang"), "x-default");
  EXPECT_EQ(properties.properties[1].values.at("dc:title[1]"), "A plain EPS sample");
  EXPECT_EQ(properties.properties[1].values.at("dc:subject[2]"), "xmp");
  EXPECT_EQ(properties.properties[1].values.at("dc:creator[1]"), "Sample Maker");

  // A packet whose wrapper is right but whose content is not XMP is still delivered.
  const std::string broken = "%!PS\n" + kBegin + "\n<x:xmpmeta><unclosed>\n" + kEnd + "\n";
  const Collected refused = Scan(instance, WriteFile("broken.eps", broken), Delivery::kProperties);
  ASSERT_EQ(refused.properties.size(), 1U);
  EXPECT_EQ(refused.properties[0].status, THISTLE_NOT_XMP);
  EXPECT_TRUE(refused.properties[0].values.empty());
}

// The XMP toolkit moves the x-default item of a language alternative first and, when there are
// two items, copies its text over the other's while it parses: property mode reports the
// packet's own text of every item, whatever the namespace, depth, order or case of languages.
TEST(Instance, PropertyModeKeepsTheTextOfEveryLanguageAlternativeItem) {
  // Each case is the inside of one rdf:Description and the values that must come out of it.
  struct Case {
    const char* what;
    std::string properties;                       // inside the top-level rdf:Description
    std::map<std::string, std::string> expected;  // path -> value, among all reported
  };
  const auto alt = [](const std::string& element, const std::string& items) {
    return "<" + element + "><rdf:Alt>" + items + "</rdf:Alt></" + element + ">";
  };
  const auto li = [](const std::string& lang, const std::string& text) {
    return "<rdf:li xml:lang='" + lang + "'>" + text + "</rdf:li>";
  };
  // The shape that sets off the copying: two items, one of them x-default. If the parsed values
  // were reported as they stand, item 2 would read "Title" instead of "Titel".
  const std::string titleDe = li("x-default", "Title") + li("de", "Titel");
  const std::vector<Case> cases = {
      {"x-default first",
       alt("dc:title", titleDe),
       {{"dc:title[1]", "Title"}, {"dc:title[2]", "Titel"}, {"dc:title[2]/?xml:lang", "de"}}},
      {"x-default last: moved first",
       alt("dc:title", li("de", "Titel") + li("x-default", "Title")),
       {{"dc:title[1]", "Title"},
        {"dc:title[1]/?xml:lang", "x-default"},
        {"dc:title[2]", "Titel"},
        {"dc:title[2]/?xml:lang", "de"}}},
      {"any namespace", alt("ex:caption", titleDe), {{"ex:caption[1]", "Title"}, {"ex:caption[2]", "Titel"}}},
      {"a field of a structure",
       "<ex:info rdf:parseType='Resource'>" + alt("ex:caption", titleDe) + "</ex:info>",
       {{"ex:info/ex:caption[1]", "Title"}, {"ex:info/ex:caption[2]", "Titel"}}},
      {"a field of an array item",
       "<ex:list><rdf:Seq><rdf:li>first</rdf:li><rdf:li rdf:parseType='Resource'>" +
           alt("ex:caption", li("x-default", "Deux") + li("fr", "Zwei")) + "</rdf:li></rdf:Seq></ex:list>",
       {{"ex:list[1]", "first"}, {"ex:list[2]/ex:caption[1]", "Deux"}, {"ex:list[2]/ex:caption[2]", "Zwei"}}},
      {"languages in any case",
       alt("dc:rights", li("X-Default", "Free") + li("DE-ch", "Frei")),
       {{"dc:rights[1]", "Free"}, {"dc:rights[2]", "Frei"}, {"dc:rights[2]/?xml:lang", "de-CH"}}},
      {"the packet's own prefix",
       alt("d:description", titleDe),
       {{"dc:description[1]", "Title"}, {"dc:description[2]", "Titel"}}},
      {"references in the text",
       alt("dc:title", li("x-default", "A &amp; B") + li("de", "A &#x26; C")),
       {{"dc:title[1]", "A & B"}, {"dc:title[2]", "A & C"}}},
      {"alternatives with the same x-default text",
       alt("dc:title", li("x-default", "Same") + li("de", "Erste")) +
           alt("dc:description", li("x-default", "Same") + li("de", "Zweite")),
       {{"dc:title[2]", "Erste"}, {"dc:description[2]", "Zweite"}}},
      {"equal texts",
       alt("dc:title", li("x-default", "Same") + li("de", "Same")),
       {{"dc:title[1]", "Same"}, {"dc:title[2]", "Same"}}},
      {"three items: only moved",
       alt("dc:title", li("de", "Titel") + li("x-default", "Title") + li("fr", "Titre")),
       {{"dc:title[1]", "Title"}, {"dc:title[2]", "Titel"}, {"dc:title[3]", "Titre"}}},
      {"no x-default",
       alt("dc:title", li("en", "Title") + li("de", "Titel")),
       {{"dc:title[1]", "Title"}, {"dc:title[2]", "Titel"}}},
  };
  // One instance serves all the cases, so anything kept from one packet would show up in the next.
  Instance instance(TheModule());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::string file = kProlog;
    file += "\n";
    file += kBegin;
    // The prefixes dc and d are bound to the same namespace. That is why the case written with
    // d:description expects its values under dc:description.
    file +=
        "\n<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
        " xmlns:d='http://purl.org/dc/elements/1.1/' xmlns:ex='http://example.com/ex/'>";
    file += test.properties;
    file += "</rdf:Description></rdf:RDF></x:xmpmeta>\n";
    file += kEnd;
    file += "\n%%EOF\n";
    const Collected got = Scan(instance, WriteFile("alternatives.eps", file), Delivery::kProperties);
    ASSERT_EQ(got.properties.size(), 1U);
    ASSERT_EQ(got.properties[0].status, THISTLE_PARSED);
    // Only the listed paths are compared; a packet may report more, such as the language
    // qualifiers that some cases leave out.
    for (const auto& [path, value] : test.expected) {
      const auto found = got.properties[0].values.find(path);
      ASSERT_NE(found, got.properties[0].values.end()) << path;
      EXPECT_EQ(found->second, value) << path;
    }
  }
}

TEST(Instance, FindsAPacketBeyondTwoGibibytes) {
  // A DOS EPS header whose PostScript section starts at 2.25 GiB: the module must seek there.
  const std::uint64_t section = 0x90000000ULL;
  const std::string ps = kProlog + "\n" + epsxmp::testing::Packet() + "\n%%EOF\n";
  const std::string header =
      BinaryHeader(static_cast<std::uint32_t>(section), static_cast<std::uint32_t>(ps.size()));
  // Creates the file at its full size with the PostScript text at its end; the first bytes stay
  // zero until the header is written over them. The offset is above 2147483647, so it is negative
  // when taken as a signed 32-bit number.
  const auto path = testing::WriteSparse("far.eps", section + ps.size(), section, ps);
  {
    // Opening for both input and output keeps the existing content, where output alone would empty
    // the file. The block closes the stream, and so flushes the header, before the scan opens the
    // file.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
  }
  Instance instance(TheModule());
  const Collected got = Scan(instance, path, Delivery::kRanges);
  ASSERT_EQ(got.ranges.size(), 1U);
  // The prolog line with its newline takes 24 bytes, and the packet follows directly.
  EXPECT_EQ(got.ranges[0].offset, section + 24);
  // The begin line and its newline, 38 bytes of content, and the end line without the newline
  // after it.
  EXPECT_EQ(got.ranges[0].length, kBegin.size() + 1 + 38 + kEnd.size());
}

// The exception starts in a callback that the module's scan leads to, and must still arrive at the
// caller of Scan with its own type.
TEST(Instance, AHandlerFailureComesBackFromScanAndTheInstanceGoesOn) {
  Instance instance(TheModule());
  std::string error;
  auto file = FileStream::Open(kSamples / "two-packets.eps", &error);
  ASSERT_TRUE(file) << error;
  Collected throwing;
  throwing.throwAt = 1;
  EXPECT_THROW(instance.Scan(*file->stream(), 1580, Delivery::kRanges, throwing), std::runtime_error);
  EXPECT_EQ(throwing.ranges.size(), 1U) << "nothing is delivered after the failure";
  // The same instance, not a new one: both packets must come again, so the failed scan left
  // nothing behind that stops a later one.
  EXPECT_EQ(Scan(instance, kSamples / "two-packets.eps", Delivery::kRanges).ranges.size(), 2U);
}

TEST(Instance, OneInstancePerThreadScansInParallel) {
  const std::vector<std::string> samples = {"no-xmp.eps", "plain.eps", "preview-tiff.eps",
                                            "preview-first.eps", "two-packets.eps"};
  std::map<std::string, std::vector<std::uint64_t>> expected;
  {
    Instance instance(TheModule());
    for (const std::string& sample : samples) {
      // Makes an entry even for a sample without packets. Otherwise at() would throw in a thread
      // for no-xmp.eps, and an exception that leaves a thread ends the program.
      expected[sample];  // the threads only read the map
      for (const PacketRange& range : Scan(instance, kSamples / sample, Delivery::kRanges).ranges) {
        expected[sample].push_back(range.offset);
      }
    }
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  // One counter for each thread: they write to separate elements of a vector that is not resized,
  // so no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      Instance instance(TheModule());
      for (int round = 0; round < kRounds; ++round) {
        // Threads start on different samples: thread 3 in round 4 takes index 7 % 5 = 2,
        // preview-tiff.eps. With ten rounds over five samples, a thread meets each sample twice,
        // five rounds apart, and so once in each delivery.
        const std::string& sample = samples[(t + round) % samples.size()];
        const Delivery delivery = round % 2 == 0 ? Delivery::kRanges : Delivery::kProperties;
        const Collected got = Scan(instance, kSamples / sample, delivery);
        const std::size_t count = delivery == Delivery::kRanges ? got.ranges.size() : got.properties.size();
        const std::vector<std::uint64_t>& offsets = expected.at(sample);
        // Skips the comparison below, which would otherwise index past the end of offsets when too
        // many ranges came.
        if (count != offsets.size()) {
          ++mismatches[t];
          continue;
        }
        // Property mode carries no offsets, so the loop does not run for it and only the count is
        // checked.
        for (std::size_t i = 0; delivery == Delivery::kRanges && i < got.ranges.size(); ++i) {
          mismatches[t] += got.ranges[i].offset != offsets[i] ? 1 : 0;
        }
      }
    });
  }
  // All threads must have ended before the counters are read.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_THAT(mismatches, ::testing::Each(0));
}

}  // namespace
}  // namespace epsxmp::refhost
