// The DSC header comments of plain and DOS EPS files: the header as real tools write it, values
// deferred to the trailer, line ends of every kind, and reads that stay in the PostScript
// section, within its head and tail.
#include "refhost/hostlib/dsc_comments.hpp"

#include "refhost/hostlib/file_source.hpp"
#include "refhost/hostlib/file_type.hpp"

#include "refhost/tests/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace epsxmp::refhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::WriteFile;
using namespace std::string_literals;

const std::filesystem::path kSamples = EPSXMP_TEST_SAMPLES;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Order and repeats are kept, so a comparison of pairs also checks the order in which comments are
// reported and that none comes twice.
Pairs AsPairs(const DscComments& read) {
  Pairs pairs;
  for (const DscComment& comment : read.comments) {
    pairs.emplace_back(comment.key, comment.value);
  }
  return pairs;
}

// Takes a file the whole way: open it, identify its type, then read the comments with that type.
// Any read error fails the test here, while warnings are left for the caller to look at.
DscComments ReadFile(const std::filesystem::path& path) {
  std::string error;
  const std::unique_ptr<FileSource> source = FileSource::Open(path, &error);
  EXPECT_TRUE(source) << error;
  // An ASSERT cannot be used in a function that returns a value, so the failed open is noted above
  // and left by hand before the pointer is used.
  if (!source) {
    return {};
  }
  const FileType type = IdentifyFile(*source);
  // A type id of 0 means the file was refused, and the refusal text tells why.
  EXPECT_NE(type.typeId, 0) << type.refusal;
  DscComments read = ReadDscComments(*source, type);
  EXPECT_EQ(read.error, "");
  return read;
}

// A file's comments as pairs, the file written from bytes.
Pairs Comments(std::string_view bytes) { return AsPairs(ReadFile(WriteFile("file.eps", bytes))); }

// Writes the low byte first: 4000, which is 0xFA0, becomes A0 0F 00 00. The four bytes must
// already exist, as nothing is appended.
void PutLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) {
    bytes[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
  }
}

// A DOS EPS file: the 30-byte header, then the parts in the order given. The section lengths
// in the header are those of the parts unless psLength says otherwise.
std::string DosEps(std::string_view postScript, std::string_view preview, bool previewFirst,
                   std::optional<std::uint32_t> psLength = std::nullopt) {
  // Starting from zeros leaves bytes 12 to 19 empty, so the header names no metafile, only the
  // PostScript and the TIFF sections.
  std::string bytes(30, '\0');
  bytes[0] = '\xC5';
  bytes[1] = '\xD0';
  bytes[2] = '\xD3';
  bytes[3] = '\xC6';
  // The offsets must agree with the order in which the parts are appended below. With a 100-byte
  // preview first, PostScript begins at 130; otherwise it begins at 30, right after the header.
  const auto psAt = static_cast<std::uint32_t>(previewFirst ? 30 + preview.size() : 30);
  const auto previewAt = static_cast<std::uint32_t>(previewFirst ? 30 : 30 + postScript.size());
  PutLe32(bytes, 4, psAt);
  // A given length replaces the real one, so that a test can claim a section longer than what the
  // file holds.
  PutLe32(bytes, 8, psLength.value_or(static_cast<std::uint32_t>(postScript.size())));
  PutLe32(bytes, 20, previewAt);
  PutLe32(bytes, 24, static_cast<std::uint32_t>(preview.size()));
  // FF FF in the checksum field says that the header carries no checksum.
  bytes[28] = '\xFF';
  bytes[29] = '\xFF';
  if (previewFirst) {
    bytes.append(preview).append(postScript);
  } else {
    bytes.append(postScript).append(preview);
  }
  return bytes;
}

// A TIFF whose strip happens to hold comment-like bytes, as a preview's pixels may.
const std::string kPreview = std::string("II*\0\x08\0\0\0", 8) +
                             "\n%%Creator: fake\n%%Title: (fake)\n%%Trailer\n%%BoundingBox: 6 6 6 6\n"
                             "%%LanguageLevel: 9\n%%EOF\n" +
                             std::string(64, '\x7F');

TEST(DscComments, HeadersAsToolsWriteThem) {
  struct Case {
    const char* what;
    // A std::string, so that the binary case can hold NUL bytes, which its s suffix keeps.
    std::string bytes;
    // In the order of the header. Pages, Invocation, Orientation, DocumentMedia and DocumentData
    // occur in the inputs but in no expected list, as they are not reported. Values stay as
    // written, parentheses and backslashes included, and a %%+ line is joined with one space:
    // (3/7/01) and (4:15 PM) become one value, while an empty %%+ adds nothing.
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"Ghostscript's eps2write",
       "%!PS-Adobe-3.0 EPSF-3.0\n"
       "%%Invocation: gs -q -dNOPAUSE -dBATCH -sDEVICE=eps2write -sOutputFile=? ?\n"
       "%%BoundingBox: 39 40 261 151\n"
       "%%HiResBoundingBox: 39.00 40.00 261.00 151.00\n"
       "%%Creator: GPL Ghostscript 10000 (eps2write)\n"
       "%%LanguageLevel: 2\n"
       "%%CreationDate: D:20230105101010Z00'00'\n"
       "%%Pages: 1\n"
       "%%EndComments\n"
       "%%BeginProlog\n",
       {{"BoundingBox", "39 40 261 151"},
        {"HiResBoundingBox", "39.00 40.00 261.00 151.00"},
        {"Creator", "GPL Ghostscript 10000 (eps2write)"},
        {"LanguageLevel", "2"},
        {"CreationDate", "D:20230105101010Z00'00'"}}},
      {"ImageMagick: text in parentheses, kept as written",
       "%!PS-Adobe-3.0 EPSF-3.0\n"
       "%%Creator: (ImageMagick)\n"
       "%%Title: (logo \\(final\\).eps)\n"
       "%%CreationDate: (2023-01-05T10:10:10+00:00)\n"
       "%%BoundingBox: 0 0 64 64\n"
       "%%HiResBoundingBox: 0 0 64 64\n"
       "%%DocumentData: Clean7Bit\n"
       "%%LanguageLevel: 1\n"
       "%%Pages: 1\n"
       "%%EndComments\n",
       {{"Creator", "(ImageMagick)"},
        {"Title", "(logo \\(final\\).eps)"},
        {"CreationDate", "(2023-01-05T10:10:10+00:00)"},
        {"BoundingBox", "0 0 64 64"},
        {"HiResBoundingBox", "0 0 64 64"},
        {"LanguageLevel", "1"}}},
      {"Inkscape 0.46, no %%EndComments: the header ends at the first line of code",
       "%!PS-Adobe-3.0 EPSF-3.0\n"
       "%%Creator: inkscape 0.46\n"
       "%%Pages: 1\n"
       "%%Orientation: Portrait\n"
       "%%BoundingBox: 0 0 100 100\n"
       "%%HiResBoundingBox: 0 0 100 100\n"
       "%%DocumentMedia: plain 100 100 0 () ()\n"
       "/inkscape_save save def\n"
       "%%Title: (after the header)\n",
       {{"Creator", "inkscape 0.46"}, {"BoundingBox", "0 0 100 100"}, {"HiResBoundingBox", "0 0 100 100"}}},
      {"Illustrator on a Mac: CR line ends, %%+ continuations, blanks trimmed",
       "%!PS-Adobe-3.0 EPSF-3.0\r"
       "%%Creator: Adobe Illustrator(R) 8.0\r"
       "%%For: (Jane Doe) \t\r"
       "%%+ (Studio)\r"
       "%%Title:\t(logo.eps)\r"
       "%%CreationDate: (3/7/01)\r"
       "%%+(4:15 PM)\r"
       "%%+   \r"
       "%%BoundingBox: 10 10 200 90\r"
       "%%EndComments\r",
       {{"Creator", "Adobe Illustrator(R) 8.0"},
        {"For", "(Jane Doe) (Studio)"},
        {"Title", "(logo.eps)"},
        {"CreationDate", "(3/7/01) (4:15 PM)"},
        {"BoundingBox", "10 10 200 90"}}},
      {"CorelDRAW on Windows: CR LF line ends, an empty value",
       "%!PS-Adobe-3.0 EPSF-3.0\r\n"
       "%%Title: plan.eps\r\n"
       "%%Creator: CorelDRAW X5\r\n"
       "%%For:\r\n"
       "%%CreationDate: Mon Jan 02 10:00:00 2012\r\n"
       "%%BoundingBox: 0 0 595 842\r\n"
       "%%EndComments\r\n",
       {{"Title", "plan.eps"},
        {"Creator", "CorelDRAW X5"},
        {"For", ""},
        {"CreationDate", "Mon Jan 02 10:00:00 2012"},
        {"BoundingBox", "0 0 595 842"}}},
      {"the first of a comment given twice; keys are case-sensitive and whole",
       "%!PS-Adobe-3.0 EPSF-3.0\n"
       "%%Creator: first\n"
       "%%creator: lower case\n"
       "%%CreatorTool: longer key\n"
       "%%Creator: second\n"
       "%%+ continues the second\n"
       "%%Title:no space\n",
       {{"Creator", "first"}, {"Title", "no space"}}},
      {"a remark with a space (\"% \") ends the header",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: before\n% a remark\n%%Title: after\n",
       {{"Creator", "before"}}},
      {"a blank line ends the header",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: before\n\n%%Title: after\n",
       {{"Creator", "before"}}},
      {"a %%Begin line ends the header: an embedded document's comments are not the file's",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 320 200\n%%BeginDocument: inner.eps\n"
       "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: inner\n",
       {{"BoundingBox", "0 0 320 200"}}},
      {"the last line, without a line end, at the file's end",
       "%!PS-Adobe-3.0 EPSF-3.0\n%%Title: (t)\r\n%%Creator: last",
       {{"Title", "(t)"}, {"Creator", "last"}}},
      {"no comments", "%!PS\n/Helvetica findfont 20 scalefont setfont\n%%Creator: in the code\n", {}},
      {"a binary file", "%!PS\x00\x01\x02\r\n\xFF\xFE%%Creator: x\n"s + std::string(5000, '\0'), {}},
  };
  for (const Case& c : cases) {
    // When a comment is given twice in the header the first one counts, and a %%+ line after the
    // second belongs to that second one, so it is dropped with it and not added to the first.
    EXPECT_EQ(Comments(c.bytes), c.expected) << c.what;
  }
}

TEST(DscComments, AtendValuesComeFromTheLastTrailer) {
  // Cairo's and ps2write's way: the bounding box is known once the page is drawn.
  const std::string header =
      "%!PS-Adobe-3.0 EPSF-3.0\n"
      "%%Creator: cairo 1.16.0 (https://cairographics.org)\n"
      "%%BoundingBox: (atend)\n"
      "%%HiResBoundingBox: (atend)\n"
      "%%Title: (atend)\n"
      "%%LanguageLevel: 2\n"
      "%%EndComments\n";
  // An embedded document with a trailer of its own: its 1 1 1 1 and (inner) must not be taken for
  // the page's values.
  const std::string embedded =
      "%%BeginDocument: inner.eps\n%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n"
      "%%Trailer\n%%BoundingBox: 1 1 1 1\n%%Title: (inner)\n%%EOF\n%%EndDocument\n";
  const std::string body = "0 0 moveto 10 10 lineto stroke\nshowpage\n";
  // In a trailer the last of two counts, the reverse of the header, so 0 -1 11 11 wins.
  // LanguageLevel stays 2 because the header did not defer it. Title has no value, as the only one
  // after the last %%Trailer comes behind %%EOF. The result keeps the header's order, though the
  // trailer names LanguageLevel before HiResBoundingBox.
  EXPECT_EQ(Comments(header + embedded + body +
                     "%%Trailer\n%%BoundingBox: 0 0 10 10\n%%BoundingBox: 0 -1 11 11\n%%LanguageLevel: 3\n"
                     "%%HiResBoundingBox: 0.5 -0.5\n%%+ 10.5 10.5\n%%EOF\n%%Title: (after the end)\n"),
            (Pairs{{"Creator", "cairo 1.16.0 (https://cairographics.org)"},
                   {"BoundingBox", "0 -1 11 11"},
                   {"HiResBoundingBox", "0.5 -0.5 10.5 10.5"},
                   {"LanguageLevel", "2"}}))
      << "the last of each deferred comment after the last %%Trailer; the header's own values stay";
  // The embedded document is left out here, since its %%Trailer would otherwise be the last in the
  // file.
  EXPECT_EQ(Comments(header + body + "%%EOF\n"),
            (Pairs{{"Creator", "cairo 1.16.0 (https://cairographics.org)"}, {"LanguageLevel", "2"}}))
      << "with no trailer, a deferred comment has no value and is left out";
}

// A section larger than head and tail together: the trailer is found in the tail whatever line
// its first byte falls in, and the header's head is all that is read of the header.
TEST(DscComments, BoundedHeadAndTail) {
  const std::string header = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n";
  const std::string trailer = "%%Trailer\n%%BoundingBox: 1 2 3 4\n%%EOF\n";
  // Returns exactly the number of bytes asked for, ending in a line end, so that the trailer can
  // be placed to the byte.
  const auto filler = [](std::size_t bytes) {
    std::string lines;
    // A line has 31 bytes, and the loop stops while at least two are still to fill, so the
    // subtraction below cannot wrap. For 100 bytes it writes three lines, 93 bytes, and leaves six
    // x and a line end.
    while (lines.size() + 32 < bytes) {
      lines += "0 0 moveto 10 10 lineto stroke\n";
    }
    lines += std::string(bytes - lines.size() - 1, 'x') + "\n";
    return lines;
  };
  struct Case {
    const char* what;
    int at;        // where the %%Trailer line begins, from the tail's first byte (the last kDscTailBytes)
    char lineEnd;  // the byte before the %%Trailer line
    bool found;
  };
  for (const Case& c : {Case{"the tail's first line", 0, '\n', true},
                        Case{"a line that begins before the tail", 0, 'x', false},
                        Case{"a line that begins a byte before the tail", -1, 'x', false},
                        Case{"the tail's second line", 1, '\n', true}}) {
    // The file is the header plus four tails long, so its last kDscTailBytes begin at this offset,
    // well away from the header.
    const std::size_t tailAt = header.size() + 3 * kDscTailBytes;
    // The sum is made in signed numbers because the offset may be -1.
    const auto trailerAt = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tailAt) + c.at);
    std::string bytes = header;
    bytes += filler(trailerAt - header.size());
    bytes += trailer;
    // Blanks fill the file up to its exact size; one byte more or less would move the tail's start
    // and turn each case into another.
    bytes += std::string(tailAt + kDscTailBytes - bytes.size() - 1, ' ') + "\n";
    ASSERT_EQ(bytes.size(), tailAt + kDscTailBytes);
    // This byte decides whether %%Trailer starts a line. At offset 0 it lies just before the tail,
    // so the reader has to look one byte further back to tell the first case from the second. An x
    // there puts %%Trailer in the middle of a line, where it does not count.
    bytes[trailerAt - 1] = c.lineEnd;
    // When no trailer is found, the deferred BoundingBox has no value, and as the only comment it
    // leaves an empty list.
    EXPECT_EQ(Comments(bytes), (c.found ? Pairs{{"BoundingBox", "1 2 3 4"}} : Pairs{})) << c.what;
  }

  // Comments past the head are not read.
  std::string longHeader = "%!PS-Adobe-3.0 EPSF-3.0\n%%Title: (near)\n";
  // Lines are added until the head is full, so the Creator line after them begins at its limit or
  // beyond.
  while (longHeader.size() < kDscHeadBytes) {
    longHeader += "%%DocumentNeededResources: font Times-Roman\n";
  }
  EXPECT_EQ(Comments(longHeader + "%%Creator: (far)\n%%EndComments\n"), (Pairs{{"Title", "(near)"}}));
}

TEST(DscComments, ReadsStayInTheSectionHeadAndTail) {
  // Every read the reader asks for, against a section in the middle of a larger file.
  std::string file(1000, '#');
  // 300 KiB of line ends part the header from the trailer, and the # bytes on both sides of the
  // section stand for data that is not to be read.
  const std::string section = "%!PS-Adobe-3.0 EPSF-3.0\n%%Title: (atend)\n%%EndComments\n" +
                              std::string(std::size_t{300} * 1024, '\n') + "%%Trailer\n%%Title: (end)\n";
  file += section + std::string(1000, '#');
  // The header takes 55 bytes, so a length of 100 covers it but ends long before the trailer.
  // Title then has no value, although the file does hold one further on.
  for (const std::uint64_t length : {std::uint64_t{section.size()}, std::uint64_t{100}}) {
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    const DscComments read = ReadDscComments(
        [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<std::size_t> {
          // Notes what was asked for, not what was delivered, so a request past the section is
          // caught even when the file could serve it.
          reads.emplace_back(at, out.size());
          // Past the end of the file the answer is 0 bytes; testing for that first keeps the
          // unsigned subtraction from wrapping.
          const std::size_t got = at >= file.size() ? 0 : std::min(out.size(), file.size() - at);
          std::copy_n(file.data() + at, got, reinterpret_cast<char*>(out.data()));
          return got;
        },
        1000, length);
    EXPECT_EQ(AsPairs(read), (length == 100 ? Pairs{} : Pairs{{"Title", "(end)"}}));
    // One read for the head and one for the tail at most, however large the section is.
    EXPECT_LE(reads.size(), 2U);
    for (const auto& [at, bytes] : reads) {
      EXPECT_GE(at, 1000U);
      EXPECT_LE(at + bytes, 1000 + length);
      // The extra byte is the one before the tail, which tells whether the tail starts at the
      // start of a line.
      EXPECT_LE(bytes, kDscTailBytes + 1);
    }
  }
  // A failed read is an error, not an empty header.
  const DscComments failed = ReadDscComments(
      [](std::uint64_t, std::span<std::uint8_t>) -> std::optional<std::size_t> { return std::nullopt; }, 0,
      100);
  EXPECT_THAT(failed.error, HasSubstr("read error"));
  EXPECT_THAT(failed.comments, IsEmpty());
}

TEST(DscComments, DosEpsReadsOnlyThePostScriptSection) {
  const std::string postScript =
      "%!PS-Adobe-3.0 EPSF-3.0\r\n%%Creator: CorelDRAW X5\r\n%%BoundingBox: (atend)\r\n%%EndComments\r\n"
      "showpage\r\n%%Trailer\r\n%%BoundingBox: 0 0 100 50\r\n%%EOF\r\n";
  const Pairs expected{{"Creator", "CorelDRAW X5"}, {"BoundingBox", "0 0 100 50"}};
  EXPECT_EQ(Comments(DosEps(postScript, kPreview, false)), expected) << "preview after the section";
  EXPECT_EQ(Comments(DosEps(postScript, kPreview, true)), expected) << "preview before the section";
  // A section without comments stays without, whatever the preview holds around it.
  EXPECT_EQ(Comments(DosEps("0 0 moveto\n", kPreview, false)), Pairs{});
  // Nor does a deferred value come from a trailer in the preview, even when the section is large
  // enough to be read as head and tail.
  for (const std::size_t filler : {std::size_t{0}, 2 * kDscTailBytes}) {
    const std::string deferred =
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n" + std::string(filler, '\n');
    EXPECT_EQ(Comments(DosEps(deferred, kPreview, false)), Pairs{});
    EXPECT_EQ(Comments(DosEps(deferred, kPreview, true)), Pairs{});
  }

  // A section cut short: what the file holds of it is read, and its end is the file's end.
  for (const std::size_t body : {std::size_t{0}, 3 * kDscTailBytes}) {
    std::string large = postScript;
    // The line ends go in after %%EndComments and before the code, so the header and the trailer
    // keep their text and only the distance between them grows.
    large.insert(large.find("showpage"), std::string(body, '\n'));
    // The header claims two tails more than the file has. A tail counted back from the claimed end
    // would begin one tail past the end of the file and find nothing, so it has to be counted from
    // where the file ends.
    const std::string cut =
        DosEps(large, "", false, static_cast<std::uint32_t>(large.size() + 2 * kDscTailBytes));
    EXPECT_EQ(Comments(cut), expected)
        << "a section of " << large.size() << " bytes, twice the tail more in the header";
  }
  // The last line has no line end, and the header promises 4000 bytes; the value is still taken as
  // complete, because nothing follows it.
  const std::string cutInHeader = DosEps("%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: Corel", "", false, 4000);
  EXPECT_EQ(Comments(cutInHeader), (Pairs{{"Creator", "Corel"}}));
}

TEST(DscComments, LinesTooLongAreNamedAndSkipped) {
  // The x alone fill the line limit, so the key and parentheses push this line over it.
  const std::string longTitle = "%%Title: (" + std::string(kDscLineBytes, 'x') + ")\n";
  // Three lines are too long but only two are named: the third has no known key, so it is skipped
  // without a warning. Creator keeps "before" without its continuation, and reading goes on to
  // For.
  const DscComments read = ReadFile(
      WriteFile("long.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: before\n%%+ " +
                                std::string(kDscLineBytes, 'y') + "\n" + longTitle + "%%" +
                                std::string(kDscLineBytes, 'z') + "\n%%For: after\n%%EndComments\n"));
  EXPECT_EQ(AsPairs(read), (Pairs{{"Creator", "before"}, {"For", "after"}}));
  EXPECT_THAT(read.warnings, ElementsAre(HasSubstr("%%+"), HasSubstr("%%Title")));
  EXPECT_THAT(read.warnings[1], HasSubstr("more than 4096 bytes"));
}

TEST(DscComments, SamplesFromRealTools) {
  // Ghostscript's eps2write; exiftool's packet; epstool's TIFF preview before or after.
  const Pairs eps2write{{"BoundingBox", "39 40 261 151"},
                        {"HiResBoundingBox", "39.00 40.00 261.00 151.00"},
                        {"Creator", "GPL Ghostscript 10000 (eps2write)"},
                        {"LanguageLevel", "2"},
                        {"CreationDate", "D:20261231073207Z00'00'"}};
  EXPECT_EQ(AsPairs(ReadFile(kSamples / "no-xmp.eps")), eps2write);
  EXPECT_EQ(AsPairs(ReadFile(kSamples / "plain.eps")), eps2write);
  for (const char* dos : {"preview-tiff.eps", "preview-first.eps"}) {
    Pairs withPreview = eps2write;
    // Index 1 is HiResBoundingBox in the list above, so a change of order there must be followed
    // here. These two samples give it with three decimals instead of two, and the rest is the
    // same.
    withPreview[1].second = "39.000 40.000 261.000 151.000";
    EXPECT_EQ(AsPairs(ReadFile(kSamples / dos)), withPreview) << dos;
  }
  EXPECT_EQ(AsPairs(ReadFile(kSamples / "two-packets.eps")),
            (Pairs{{"BoundingBox", "0 0 320 200"}, {"Creator", "make-samples.sh"}}))
      << "the embedded document's comments are not the page's";
}

}  // namespace
}  // namespace epsxmp::refhost
