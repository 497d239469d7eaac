// The epsxmp command's views for people: escaped text, the property listing and the packet view,
// as pure functions of what they show.
#include "refhost/cli/packet_view.hpp"
#include "refhost/cli/property_listing.hpp"
#include "refhost/cli/shown_text.hpp"
#include "tests/support/eps_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace epsxmp::cli {
namespace {

// Bytes a file name or a packet may hold, as a terminal is shown them.
struct ShownCase {
  // The label SCOPED_TRACE prints when a case fails; it plays no part in what is compared.
  const char* what;
  // A std::string rather than a char pointer, since a case may hold a NUL: the "NUL and DEL" bytes
  // are built with their length, 4, because a plain literal would end at the NUL.
  std::string raw;
  std::string shown;
};

// The table is built on the first call and shared after that. Some literals are split in two
// because a \x escape takes every hex digit that follows it: "\x9b2J" would swallow the 2, and
// "\x82b" the b. Keep the split when adding bytes followed by 0-9 or a-f.
const std::vector<ShownCase>& ShownCases() {
  static const std::vector<ShownCase> cases{
      {"plain", "samples/plain.eps", "samples/plain.eps"},
      {"retitle and recolour", "a\x1b]2;pwn\x07\x1b[41mb.eps", R"(a\x1b]2;pwn\x07\x1b[41mb.eps)"},
      {"line breaks and tab", "x\nforged: packet 1\r\t.eps", R"(x\nforged: packet 1\r\t.eps)"},
      {"NUL and DEL", std::string("n\0l\x7f", 4), R"(n\x00l\x7f)"},
      {"C1 controls as characters",
       "csi\xc2\x9b"
       "2J nel\xc2\x85 \xc2\x80\xc2\x9f",
       R"(csi\u009b2J nel\u0085 \u0080\u009f)"},
      {"C1 controls as raw bytes",
       "csi\x9b"
       "2J \x80\x9f",
       R"(csi\x9b2J \x80\x9f)"},
      {"Latin-1, not UTF-8", "caf\xe9.eps", R"(caf\xe9.eps)"},
      {"UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xe6\x9d\x8e \xf0\x9f\x93\x84 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xe6\x9d\x8e \xf0\x9f\x93\x84 \xc2\xa0"},
      {"cut short, then text",
       "a\xe2\x82"
       "b\xf0\x9f\x93",
       R"(a\xe2\x82b\xf0\x9f\x93)"},
      {"overlong, surrogate, past U+10FFFF", "\xc0\xaf \xe0\x80\x80 \xed\xa0\x80 \xf4\x90\x80\x80",
       R"(\xc0\xaf \xe0\x80\x80 \xed\xa0\x80 \xf4\x90\x80\x80)"},
      {"backslashes pass", R"(C:\dir\x1b.eps)", R"(C:\dir\x1b.eps)"},
  };
  return cases;
}

TEST(ShownText, NothingAFileControlsCanSteerTheTerminal) {
  for (const ShownCase& c : ShownCases()) {
    SCOPED_TRACE(c.what);
    // Three ways to the same text are held to one expectation: the whole string, the name form,
    // and the writer fed by bytes. A rule changed in one of them must hold in the others.
    const std::string shown = ShownText(c.raw);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(ShownName(c.raw), c.shown);
    // Holds because the shown form has no byte left to escape and a backslash passes unchanged.
    // The price is that a name spelling out \x1b in four plain characters looks the same as one
    // holding the escape byte, as the "backslashes pass" case has it.
    EXPECT_EQ(ShownText(shown), shown) << "escaping twice is escaping once";
    // Fed a byte at a time, as the packet text comes in pieces.
    std::string fed;
    // The writer carries an unfinished character from one Put to the next, so each string needs a
    // writer of its own and one Finish at its end.
    ShownTextWriter writer;
    for (const char byte : c.raw) {
      // Where char is signed, a byte such as 0x9b is negative; the cast gives the writer its value
      // from 0 to 255.
      writer.Put(static_cast<std::uint8_t>(byte), fed);
    }
    // Only the end of the input tells that a character stays incomplete. The case ending in f0 9f
    // 93 could still become an emoji with one more byte, so its three escapes are certain to be
    // out only after Finish.
    writer.Finish(fed);
    EXPECT_EQ(fed, c.shown);
  }
  // An empty name is given quotes so that it can still be seen in a message.
  EXPECT_EQ(ShownName(""), "''");
  // Both the name and the message are escaped, as the message repeats a path made from the name.
  // The one real line end is the last, so a file name cannot split the message into two lines.
  EXPECT_EQ(FileMessageLine("a\x1b[2J\n", "cannot extract to out/a\x1b[2J\n.1.xmp"),
            "epsxmp: a\\x1b[2J\\n: cannot extract to out/a\\x1b[2J\\n.1.xmp\n");
}

// Widths are counted in terminal columns, not in bytes or characters, and a cut must not leave
// half an escape or half a character: "\x1" or a lone combining mark would misstate the name.
TEST(ShownText, ColumnsAndCutsKeepEscapesAndCharactersWhole) {
  EXPECT_EQ(ShownColumns("abc"), 3U);
  EXPECT_EQ(ShownColumns("\xe6\x9d\x8e\xe9\x9b\xb7"), 4U);  // two CJK characters
  EXPECT_EQ(ShownColumns("\xf0\x9f\x93\x84"), 2U);          // an emoji
  EXPECT_EQ(ShownColumns("e\xcc\x81"), 1U);                 // e and a combining acute
  EXPECT_EQ(ShownColumns(R"(a\x1b\u009b\n)"), 13U);
  // Every cut of a name whose pieces are known falls between two of them.
  const std::vector<std::string> pieces{"a",         R"(\x1b)", "]",       "\xe6\x9d\x8e",     R"(\u009b)",
                                        "e\xcc\x81", R"(\n)",   R"(\xff)", "\xf0\x9f\x93\x84", "z"};
  std::string shown;
  for (const std::string& piece : pieces) {
    shown += piece;
  }
  // The pieces are written in their shown form already. If escaping changed them, the cuts below
  // would be compared with the wrong boundaries, so the test stops here.
  ASSERT_EQ(ShownText(shown), shown);
  // The pieces take 1+4+1+2+6+1+2+4+2+1 = 24 columns, so the widths run from 0, where nothing
  // fits, to 25, one more than the whole text needs.
  for (std::size_t columns = 0; columns <= ShownColumns(shown) + 1; ++columns) {
    SCOPED_TRACE("columns " + std::to_string(columns));
    // With 3 columns the head may hold "a" but not the start of the escape after it, which needs
    // columns 2 to 5.
    const std::string_view head = ShownHead(shown, columns);
    const std::string_view tail = ShownTail(shown, columns);
    EXPECT_LE(ShownColumns(head), columns);
    EXPECT_LE(ShownColumns(tail), columns);
    std::string prefix;
    // The loop compares only after adding a piece and so never sees the empty prefix; an empty
    // head, as at width 0, has to be accepted here.
    bool headWhole = head.empty();
    for (const std::string& piece : pieces) {
      prefix += piece;
      // The head is whole when it equals the first pieces joined, for some number of them. The
      // flag is kept once set, as later prefixes are longer and no longer match.
      headWhole = headWhole || prefix == head;
    }
    std::string suffix;
    bool tailWhole = tail.empty();
    // Testing before the decrement lets the unsigned index go from 9 down to 0 without wrapping
    // round inside the body.
    for (std::size_t i = pieces.size(); i-- > 0;) {
      // Pieces go in at the front, so the suffix grows from "z" towards the start of the text, the
      // mirror of the prefix above.
      suffix.insert(0, pieces[i]);
      tailWhole = tailWhole || suffix == tail;
    }
    EXPECT_TRUE(headWhole) << head;
    EXPECT_TRUE(tailWhole) << tail;
  }
}

// Builds leaves that all share one namespace, so the tests turn on path and value alone. The order
// of the pairs is kept, and the listing, filter and headline tests depend on it: a qualifier is
// written right after the value it belongs to.
std::vector<ThistleProperty> Leaves(const std::vector<std::pair<const char*, const char*>>& paths) {
  std::vector<ThistleProperty> leaves;
  leaves.reserve(paths.size());
  for (const auto& [path, value] : paths) {
    leaves.push_back({"http://ns.example/", path, value});
  }
  return leaves;
}

// Makes text with the shape of base64 for a given decoded size: four characters for each three
// bytes begun. 9258 bytes give 3086 groups, so 12344 characters, plus a line end after every 76.
std::string Base64Of(std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < (bytes + 2) / 3 * 4; ++i) {
    // As 7 and 64 share no factor, the steps of 7 visit all 64 letters before any comes again.
    text += kAlphabet[i * 7 % 64];
    if (i % 76 == 75) {
      text += '\n';  // wrapped as writers wrap thumbnails
    }
  }
  // The padding says how far the last group falls short: 9257 leaves 2 bytes over and gets one
  // "=", while 9258 divides evenly and gets none. The outer remainder turns a 3 into 0.
  const std::size_t padding = (3 - bytes % 3) % 3;
  text.replace(text.size() - padding, padding, padding, '=');
  return text;
}

// Unlike the text of file names, a value is quoted and its backslashes are doubled, so an escape
// can be told from the same characters in the packet. Long base64 and long binary give way to a
// summary, which counts bytes and points to the full output.
TEST(PropertyListing, ValuesAreQuotedOnOneLine) {
  // 333 characters, but with commas and spaces that base64 does not have: length alone must not
  // hide a text.
  const std::string longText = "A long description, " + std::string(300, 'x') + " with spaces.";
  // The bytes ff and fe cannot occur in UTF-8. After 300 letters they make a value of 302 bytes
  // that is summed up, while the short invalid values in the table are escaped byte by byte.
  const std::string binary = std::string(300, 'a') + "\xff\xfe";
  const struct {
    const char* what;
    std::string value;
    std::string shown;
  } cases[] = {
      {"plain", "A page", R"("A page")"},
      {"empty", "", R"("")"},
      {"line breaks of every style", "one\ntwo\r\nthree\rfour", R"("one\ntwo\r\nthree\rfour")"},
      {"tab, quote, backslash", "a\tb \"c\" d\\e", R"("a\tb \"c\" d\\e")"},
      {"control characters", std::string("bell\x07 esc\x1b[31m nul") + '\0' + "del\x7f",
       R"("bell\x07 esc\x1b[31m nul\x00del\x7f")"},
      {"UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84\""},
      {"invalid UTF-8 bytes", "a\xff b\xc3( c\xe2\x82 d\xed\xa0\x80",
       R"("a\xff b\xc3( c\xe2\x82 d\xed\xa0\x80")"},
      {"C1 controls and line separators", "x\xc2\x85y\xc2\x9bz\xe2\x80\xa8w", R"("x\u0085y\u009bz\u2028w")"},
      {"short base64 stays", Base64Of(30), "\"" + Base64Of(30) + "\""},
      {"long base64", Base64Of(9258), "<base64, 9258 bytes decoded; --json prints it whole>"},
      {"long base64, padded", Base64Of(9257), "<base64, 9257 bytes decoded; --json prints it whole>"},
      {"long text stays whole", longText, "\"" + longText + "\""},
      {"long binary", binary, "<binary, 302 bytes; --json prints it whole>"},
      {"long, '=' inside is not base64", Base64Of(300).insert(10, "=="), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = ShowValue(c.value);
    // An empty expectation stands for "any quoted value". It cannot clash with a real one, since
    // even an empty value is shown as two quotes. The last case uses it: "=" signs in the middle
    // rule base64 out, so the value must open with a quote and not with the summary's "<".
    if (c.shown.empty()) {
      EXPECT_EQ(shown.front(), '"');
    } else {
      EXPECT_EQ(shown, c.shown);
    }
    // Checked for every case, the wrapped base64 included, since the listing counts on one
    // property taking one line.
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\r'), std::string::npos);
  }
}

TEST(PropertyListing, LanguageAlternativesFoldAndPathsStayReadable) {
  // The 19 leaves become 14 lines, as five xml:lang qualifiers fold into the values before them.
  // The index goes only where each item has a language, so dc:rights keeps [1] and [2] because its
  // second item has none. A qualifier other than the language, such as ?ns:role, keeps a line of
  // its own.
  const std::vector<ThistleProperty> leaves = Leaves({
      {"dc:title[1]", "A page"},
      {"dc:title[1]/?xml:lang", "x-default"},
      {"dc:description[1]", "Deux lignes\nici"},
      {"dc:description[1]/?xml:lang", "fr"},
      {"dc:description[2]", "Two lines\nhere"},
      {"dc:description[2]/?xml:lang", "en"},
      {"dc:subject[1]", "eps"},
      {"dc:subject[2]", "xmp"},
      {"dc:rights[1]", "Mixed"},
      {"dc:rights[1]/?xml:lang", "en"},
      {"dc:rights[2]", "no language"},
      {"xmpMM:DerivedFrom/stRef:documentID", "uuid:1"},
      {"xmpMM:History[1]/stEvt:action", "created"},
      {"xmpMM:History[1]/stEvt:when", "2026-12-31T10:00:00Z"},
      {"xmpMM:History[2]/stEvt:action", "saved"},
      {"xmp:Label", "Draft"},
      {"xmp:Label/?xml:lang", "en"},
      {"dc:creator[1]", "Someone"},
      {"dc:creator[1]/?ns:role", "author"},
  });
  EXPECT_EQ(ListProperties(leaves), (std::vector<std::string>{
                                        R"(dc:title = "A page" [x-default])",
                                        R"(dc:description = "Deux lignes\nici" [fr])",
                                        R"(dc:description = "Two lines\nhere" [en])",
                                        R"(dc:subject[1] = "eps")",
                                        R"(dc:subject[2] = "xmp")",
                                        R"(dc:rights[1] = "Mixed" [en])",
                                        R"(dc:rights[2] = "no language")",
                                        R"(xmpMM:DerivedFrom/stRef:documentID = "uuid:1")",
                                        R"(xmpMM:History[1]/stEvt:action = "created")",
                                        R"(xmpMM:History[1]/stEvt:when = "2026-12-31T10:00:00Z")",
                                        R"(xmpMM:History[2]/stEvt:action = "saved")",
                                        R"(xmp:Label = "Draft" [en])",
                                        R"(dc:creator[1] = "Someone")",
                                        R"(dc:creator[1]/?ns:role = "author")",
                                    }));
  // The language and the path as the packet spells them, escaped as values are.
  EXPECT_EQ(ListProperties(Leaves({{"dc:title[1]", "T"},
                                   {"dc:title[1]/?xml:lang", "x\x1b[2J\xc2\x9b\n"},
                                   {"ns:a\x9b"
                                    "b",
                                    "v"}})),
            (std::vector<std::string>{R"(dc:title = "T" [x\x1b[2J\u009b\n])", R"(ns:a\x9bb = "v")"}));
  // A language selected without its value is listed as the qualifier it is.
  EXPECT_EQ(ListProperties(Leaves({{"dc:title[1]/?xml:lang", "x-default"}})),
            std::vector<std::string>{R"(dc:title[1]/?xml:lang = "x-default")"});
}

// A pattern must match a path whole or up to where an index or a slash begins, so dc:title takes
// dc:title[1] but not dc:titles[1]. A star also runs across slashes, a question mark is one
// character, and brackets stand for themselves. Case counts, and an empty pattern selects nothing.
TEST(PropertyListing, TagPatternsSelectPathsAndWhatLiesBelowThem) {
  const struct {
    const char* pattern;
    const char* path;
    bool selects;
  } cases[] = {
      {"dc:*", "dc:title[1]", true},
      {"dc:*", "dc:title[1]/?xml:lang", true},
      {"dc:*", "xmp:CreateDate", false},
      {"xmp:CreateDate", "xmp:CreateDate", true},
      {"xmp:CreateDate", "xmp:CreateDateTime", false},
      {"xmp:CreateDate", "xmp:ModifyDate", false},
      {"dc:title", "dc:title[1]", true},
      {"dc:title", "dc:title[1]/?xml:lang", true},
      {"dc:title", "dc:titles[1]", false},
      {"xmpMM:History[2]", "xmpMM:History[2]/stEvt:action", true},
      {"xmpMM:History[2]", "xmpMM:History[12]/stEvt:action", false},
      {"xmpMM:History[*]/stEvt:action", "xmpMM:History[12]/stEvt:action", true},
      {"xmpMM:History[*]/stEvt:action", "xmpMM:History[12]/stEvt:when", false},
      {"*:image", "xmp:Thumbnails[1]/xmpGImg:image", true},
      {"dc:subject[?]", "dc:subject[3]", true},
      {"dc:subject[?]", "dc:subject[10]", false},
      {"*", "anything/at[1]/all", true},
      {"", "dc:title[1]", false},
      {"DC:*", "dc:title[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
    EXPECT_EQ(TagSelects(c.pattern, c.path), c.selects);
  }
  const std::vector<ThistleProperty> leaves = Leaves({{"dc:title[1]", "T"},
                                                      {"dc:title[1]/?xml:lang", "x-default"},
                                                      {"xmp:CreateDate", "2026"},
                                                      {"xmp:CreatorTool", "Tool"}});
  // A filter without patterns lets everything through, unlike a filter asked for a pattern that
  // matches nothing.
  EXPECT_EQ(TagFilter().Apply(leaves).size(), 4U);
  // In the order asked, each leaf once; a language stays behind its value whatever selected it.
  const struct {
    // Patterns are taken in turn and each adds only what earlier ones left. In the second case
    // xmp:Creat* brings both xmp leaves in file order, so xmp:CreateDate adds no line. In the
    // last, the language is selected first yet waits for dc:title, which comes after
    // xmp:CreatorTool.
    std::vector<std::string> patterns;
    std::vector<std::string> lines;
  } orders[] = {
      {{"xmp:CreateDate", "dc:title"}, {R"(xmp:CreateDate = "2026")", R"(dc:title = "T" [x-default])"}},
      {{"xmp:Creat*", "xmp:CreateDate", "dc:*"},
       {R"(xmp:CreateDate = "2026")", R"(xmp:CreatorTool = "Tool")", R"(dc:title = "T" [x-default])"}},
      {{"xmp:CreatorTool", "*", "xmp:CreateDate"},
       {R"(xmp:CreatorTool = "Tool")", R"(dc:title = "T" [x-default])", R"(xmp:CreateDate = "2026")"}},
      {{"*?xml:lang", "xmp:CreatorTool", "dc:title"},
       {R"(xmp:CreatorTool = "Tool")", R"(dc:title = "T" [x-default])"}},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.patterns.front());
    EXPECT_EQ(ListProperties(TagFilter(order.patterns).Apply(leaves)), order.lines);
  }
}

// What a pattern gives a table cell: values without their language qualifiers, a language
// alternative's x-default text alone when it has one, the items of an array in order.
TEST(PropertyListing, TagValuesAreWhatATableCellHolds) {
  const std::vector<ThistleProperty> leaves = Leaves({{"dc:title[1]", "Map"},
                                                      {"dc:title[1]/?xml:lang", "x-default"},
                                                      {"dc:title[2]", "Karte"},
                                                      {"dc:title[2]/?xml:lang", "de"},
                                                      {"dc:rights[1]", "Free"},
                                                      {"dc:rights[1]/?xml:lang", "en"},
                                                      {"dc:rights[2]", "Libre"},
                                                      {"dc:rights[2]/?xml:lang", "fr"},
                                                      {"dc:creator[1]", "Ann"},
                                                      {"dc:creator[2]", "Bo, Jr."},
                                                      {"dc:format", ""},
                                                      {"xmpMM:History[1]/stEvt:action", "created"},
                                                      {"xmpMM:History[2]/stEvt:action", "saved"},
                                                      {"xmpMM:History[2]/stEvt:when", "2026"}});
  // No values and one empty value differ: dc:description is absent and gives an empty list, while
  // dc:format is present and gives one empty string. Choosing the x-default text is done for each
  // array apart, so dc:* drops "Karte" but keeps both texts of dc:rights; naming dc:title[2] or
  // the qualifier itself goes past that choice.
  const struct {
    const char* pattern;
    std::vector<std::string> values;
  } cases[] = {
      {"dc:title", {"Map"}},
      {"dc:title[2]", {"Karte"}},
      {"dc:rights", {"Free", "Libre"}},
      {"dc:creator", {"Ann", "Bo, Jr."}},
      {"dc:format", {""}},
      {"dc:description", {}},
      {"title", {}},
      {"dc:title[*]/?xml:lang", {"x-default", "de"}},
      {"xmpMM:History[*]/stEvt:action", {"created", "saved"}},
      {"xmpMM:History", {"created", "saved", "2026"}},
      {"dc:*", {"Map", "Free", "Libre", "Ann", "Bo, Jr.", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(TagValues(c.pattern, leaves), c.values);
  }
}

TEST(PropertyListing, HeadlineIsTheTitleElseTheFirstProperty) {
  // The x-default title wins although dc:format and a French title come before it; file order
  // decides only when there is no title.
  EXPECT_EQ(HeadlineProperty(Leaves({{"dc:format", "application/postscript"},
                                     {"dc:title[1]", "Titre"},
                                     {"dc:title[1]/?xml:lang", "fr"},
                                     {"dc:title[2]", "Title"},
                                     {"dc:title[2]/?xml:lang", "x-default"}})),
            R"(dc:title = "Title" [x-default])");
  EXPECT_EQ(HeadlineProperty(Leaves({{"dc:title[1]", "Only"}, {"dc:title[1]/?xml:lang", "de"}})),
            R"(dc:title = "Only" [de])");
  EXPECT_EQ(HeadlineProperty(Leaves({{"xmp:CreatorTool", "Line\nbreak"}, {"dc:format", "x"}})),
            R"(xmp:CreatorTool = "Line\nbreak")");
  // Without properties there is no headline at all, rather than an empty one, which fits the
  // optional headline of the packet header.
  EXPECT_EQ(HeadlineProperty({}), std::nullopt);
}

// Each char becomes its byte value from 0 to 255. The length comes from the view, so a NUL
// survives only when the caller passes a string of known length.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The packet text fed in pieces of every size in turn: the view must not depend on them.
std::string TextInPieces(std::string_view packet, std::size_t piece) {
  std::string text;
  // The writer hands its output on through this callback, in as many calls as it likes; the text
  // is declared first because the callback refers to it.
  PacketTextWriter writer([&](std::string_view out) { text.append(out); });
  const std::vector<std::uint8_t> bytes = Bytes(packet);
  // The piece must be greater than zero or the loop would not advance. The last piece is cut to
  // what is left.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    writer.Feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
  }
  // Text still held back, such as a last line without a line end, is settled only here; that line
  // gets its line end too.
  writer.Finish();
  return text;
}

TEST(PacketView, AnyLineEndsBecomeLinesAndThePaddingIsLeftOut) {
  const std::string& begin = epsxmp::testing::kBeginA;
  const std::string& end = epsxmp::testing::kEndA;
  // The blank line inside the packet stays, while those before the end line go: only there are
  // they padding.
  const std::string expected = begin + "\n<x:xmpmeta>\n\n  <rdf:RDF/>\n</x:xmpmeta>\n" + end + "\n";
  const std::string padding = std::string(100, ' ') + "\n";
  for (const char* newline : {"\n", "\r\n", "\r"}) {
    std::string packet = begin + newline + "<x:xmpmeta>" + newline + newline + "  <rdf:RDF/>" + newline +
                         "</x:xmpmeta>" + newline;
    for (int i = 0; i < 30; ++i) {
      packet += std::string(100, ' ') + newline;
    }
    packet += "\t \t";
    packet += newline;
    packet += end;
    // Pieces of one byte part each CR from its LF, where a writer that forgot the CR would add a
    // blank line. 101 is just one padding line with a one-byte line end, and drifts by a byte a
    // line when the end is CR LF.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{101}, packet.size()}) {
      SCOPED_TRACE(std::string("line end ") +
                   (newline[0] == '\r' ? (newline[1] != 0 ? "CR LF" : "CR") : "LF") + ", pieces of " +
                   std::to_string(piece));
      EXPECT_EQ(TextInPieces(packet, piece), expected);
    }
  }
}

TEST(PacketView, ControlCharactersCannotSteerTheTerminal) {
  // In packet text, tabs and line ends are layout and pass as they are; only the other controls
  // are escaped.
  EXPECT_EQ(PacketText(Bytes("<a>\x1b]0;title\x07</a>\n\tx\x7f\n<end/>")),
            "<a>\\x1b]0;title\\x07</a>\n\tx\\x7f\n<end/>\n");
  EXPECT_EQ(PacketText(Bytes(std::string("nul\0byte", 8))), "nul\\x00byte\n");
  // C1 controls, which an 8-bit terminal obeys: encoded in UTF-8, and as raw bytes of text that
  // is not UTF-8; a character cut short by a line end or a blank shows as its bytes. Fed in
  // pieces of every size, so that characters are split across them.
  const std::string packet =
      "<a>\xc2\x9b"
      "2J \x9b"
      "2J caf\xc3\xa9 \xe2\x82\xac\xe9t\xe9</a>\n<b>\xe2\x82\n\xe2\x82 \xf0\x9f\x93\x84</b>\xe2";
  const std::string shown =
      "<a>\\u009b2J \\x9b2J caf\xc3\xa9 \xe2\x82\xac\\xe9t\\xe9</a>\n<b>\\xe2\\x82\n\\xe2\\x82 "
      "\xf0\x9f\x93\x84</b>\\xe2\n";
  // None of the sizes below four can hold the emoji in one piece, so it is always split there, and
  // the last size feeds everything at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, packet.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(TextInPieces(packet, piece), shown);
  }
}

TEST(PacketView, HeldTextStaysBounded) {
  // Blank lines past the hold limit are written as they come rather than kept.
  const std::string blanks(PacketTextWriter::kHeldPadding + 10, ' ');
  // Ten blanks more than the limit. Blanks are held because they may turn out to be padding, and
  // the limit keeps a packet of endless blanks from filling memory.
  std::string text = PacketText(Bytes("<a/>\n" + blanks + "\n<end/>"));
  EXPECT_EQ(text, "<a/>\n" + blanks + "\n<end/>\n");
  // A line longer than any end line is written with the blanks before it.
  const std::string longLine(PacketTextWriter::kEndLineBytes + 1, 'x');
  // One byte over the limit is enough to know that this is not the end line, so the held blanks
  // before it were content and must come out first, unchanged.
  EXPECT_EQ(PacketText(Bytes("<a/>\n  \n" + longLine)), "<a/>\n  \n" + longLine + "\n");
  // A packet ending in blanks or a line end shows its text only.
  EXPECT_EQ(PacketText(Bytes("<a/>\n  \n \n")), "<a/>\n");
  EXPECT_EQ(PacketText({}), "");
}

TEST(PacketView, HeaderLine) {
  const std::string sha = "e48ef0b1ec5a0f6b4b7d6e0c1d2e3f405162738495a6b7c8d9e0f1a2b3c4d5e6";
  // The fields are filled by position, so their order matters here and in the later assignment.
  // With no headline, no extracted file and no failure, the line ends after the first 12 of the 64
  // hash digits.
  PacketHeader header{"samples/plain.eps", 1, 166661, 3199, sha, std::nullopt, std::nullopt, false};
  EXPECT_EQ(PacketHeaderLine(header),
            "samples/plain.eps: packet 1: offset 166661, length 3199, sha256 e48ef0b1ec5a\n");
  // The optional parts have a fixed order whatever order they are set in: kind, extraction,
  // headline. The headline comes last, so a comma inside it cannot be taken for the start of
  // another part.
  header.headline = R"(dc:title = "A, B" [x-default])";
  header.extractedTo = "out/plain.eps.1.xmp";
  header.kind = "DOS EPS";
  EXPECT_EQ(
      PacketHeaderLine(header),
      "samples/plain.eps: packet 1: offset 166661, length 3199, sha256 e48ef0b1ec5a, DOS EPS, extracted to "
      "out/plain.eps.1.xmp, dc:title = \"A, B\" [x-default]\n");
  header.kind = {};
  header.extractedTo = std::nullopt;
  // A failed extraction has words of its own; with this flag off and no path, the line says
  // nothing about extracting.
  header.extractFailed = true;
  EXPECT_EQ(PacketHeaderLine(header),
            "samples/plain.eps: packet 1: offset 166661, length 3199, sha256 e48ef0b1ec5a, not extracted, "
            "dc:title = \"A, B\" [x-default]\n");
  // A name cannot steer the terminal nor forge a header line; the extracted file's name comes from it.
  const std::string name = "a\x1b]2;pwn\x07\x1b[41m\nb.eps\x9b";
  const std::string extracted = "out/" + name + ".1.xmp";
  // The whole header is replaced, which also clears the headline and the failure flag left from
  // the steps above.
  header = {name, 2, 10, 20, sha, std::nullopt, extracted, false};
  EXPECT_EQ(PacketHeaderLine(header),
            "a\\x1b]2;pwn\\x07\\x1b[41m\\nb.eps\\x9b: packet 2: offset 10, length 20, sha256 e48ef0b1ec5a, "
            "extracted to out/a\\x1b]2;pwn\\x07\\x1b[41m\\nb.eps\\x9b.1.xmp\n");
}

}  // namespace
}  // namespace epsxmp::cli
