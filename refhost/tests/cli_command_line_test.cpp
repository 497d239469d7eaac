// The options of epsxmp as its parser reads them, the Windows command line as epsxmp takes it
// apart, the wildcards it expands there, and the lists of names of --files-from.
#include "refhost/cli/command_line.hpp"
#include "refhost/cli/files_from.hpp"
#include "refhost/cli/options.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {
namespace {

// What a run was asked for, the defaults left out: "files=a.eps recursive". The workers are
// checked on their own (their default is the machine's).
std::string Asked(const Options& o) {
  // The comma is written only once there is text before it, so {"dc:*", "xmp:*"} becomes
  // "dc:*,xmp:*" and a single item stands bare.
  const auto joined = [](const std::vector<std::string>& items) {
    std::string all;
    for (const std::string& item : items) {
      all += (all.empty() ? "" : ",") + item;
    }
    return all;
  };
  // Each row pairs a condition with the text it adds. The rows fix the order of the result, so a
  // case reads the same whatever the order of its arguments. The files row is unconditional: a run
  // with only --files-from still starts with "files=", empty. Every text is built even when its
  // condition is false, which is why the optional fields are read with value_or.
  const std::pair<bool, std::string> items[] = {
      {true, "files=" + joined(o.files)},
      {!o.filesFrom.empty(), "filesFrom=" + joined(o.filesFrom)},
      {!o.tags.empty(), "tags=" + joined(o.tags)},
      {o.json, "json"},
      {o.properties, "properties"},
      {o.raw, "raw"},
      {o.recursive, "recursive"},
      {o.nulSeparated, "nul"},
      {o.summary, "summary"},
      {o.bufferKib != kDefaultBufferKib, "bufferKib=" + std::to_string(o.bufferKib.value_or(0))},
      {o.extractDir.has_value(), "extract=" + o.extractDir.value_or("")},
      {o.module.has_value(), "module=" + o.module.value_or("")},
      {o.progress == ProgressWhen::kAlways, "progress"},
      {o.progress == ProgressWhen::kNever, "no-progress"},
      {o.listing == Listing::kQuiet, "quiet"},
      {o.listing == Listing::kFilesWithXmp, "files-with-xmp"},
      {o.listing == Listing::kFilesWithoutXmp, "files-without-xmp"},
  };
  std::string asked;
  // A field added to Options shows up in these tests only when it has a row above; without one, a
  // wrong value for it goes unnoticed here.
  for (const auto& [given, item] : items) {
    if (given) {
      asked += (asked.empty() ? "" : " ") + item;
    }
  }
  return asked;
}

// Runs that must be accepted, compared as one line of text so that an option set by mistake shows
// up as well as one that is missing. The text leaves out the number of workers, so -j appears here
// only to prove that it does not disturb its neighbours.
TEST(CommandLineOptions, RunsTakeWhatWasAsked) {
  // Where options exclude or repeat each other the last one stands: -L gives way to
  // --files-without-xmp, --progress to --no-progress, and 1048576 to 1. --tag and --files-from add
  // up instead, and --tag turns on properties by itself. After "--" even "--json" is a file. A
  // separate value is taken whatever it looks like: "--extract -x" names the directory "-x", and
  // --module accepts an empty one.
  const struct {
    std::vector<std::string> arguments;
    std::string asked;
  } cases[] = {
      {{"a.eps", "-", "b.eps"}, "files=a.eps,-,b.eps"},
      {{"-rj4", "a.eps"}, "files=a.eps recursive"},
      {{"-rj", "4", "a.eps", "--jobs=256"}, "files=a.eps recursive"},
      {{"--tag", "dc:*", "--tag=xmp:*", "a.eps"}, "files=a.eps tags=dc:*,xmp:* properties"},
      {{"--", "-r", "--json", "-"}, "files=-r,--json,-"},
      {{"-0l", "--files-from", "-", "--files-from=list"}, "files= filesFrom=-,list nul files-with-xmp"},
      {{"-L", "--files-without-xmp", "a.eps"}, "files=a.eps files-without-xmp"},
      {{"-q", "--quiet", "--summary", "a.eps"}, "files=a.eps summary quiet"},
      {{"--progress", "--no-progress", "a.eps"}, "files=a.eps no-progress"},
      {{"--no-progress", "--progress", "a.eps"}, "files=a.eps progress"},
      {{"--buffer-kib", "1048576", "--buffer-kib=1", "a.eps"}, "files=a.eps bufferKib=1"},
      {{"--extract=out", "--module", "", "--raw", "a.eps"}, "files=a.eps raw extract=out module="},
      {{"--json", "--properties", "a.eps", "--extract", "-x"}, "files=a.eps json properties extract=-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Options options;
    std::string error;
    // ASSERT leaves the test at the first refused run, with the parser's message, since comparing
    // the options of a refused run would say nothing.
    ASSERT_EQ(ParseOptions(c.arguments, &options, &error), Parsed::kRun) << error;
    EXPECT_EQ(Asked(options), c.asked);
  }
}

// Zero stands for the default and is not a count of workers. It also undoes an earlier number: "-j
// 4 --jobs=0" ends at the processors available, because the last value given wins.
TEST(CommandLineOptions, WorkersAreOnePerProcessorUnlessAsked) {
  // Asked once and used as the expected value, so the cases hold on a machine with any number of
  // processors.
  const unsigned processors = ProcessorsAvailable();
  const struct {
    std::vector<std::string> arguments;
    unsigned jobs;
  } cases[] = {
      {{"a.eps"}, processors},
      {{"-j0", "a.eps"}, processors},
      {{"-j", "4", "--jobs=0", "a.eps"}, processors},
      {{"-j", "1", "a.eps"}, 1},
      {{"-rj4", "a.eps"}, 4},
      {{"-rj", "4", "a.eps", "--jobs=256"}, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Options options;
    std::string error;
    ASSERT_EQ(ParseOptions(c.arguments, &options, &error), Parsed::kRun) << error;
    EXPECT_EQ(options.jobs, c.jobs);
  }
}

#if defined(__linux__)
// Narrows the affinity of the running thread and puts it back at the end, since other tests in the
// same process read the number of processors too.
TEST(CommandLineOptions, TheProcessorsAvailableAreThoseOfTheAffinity) {
  // taskset narrows what the process may run on: the default follows it, not the machine.
  cpu_set_t all;
  // Process 0 means the calling thread. The set read here is both the upper limit for the narrowed
  // sets and what is restored at the end.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // The number is capped at kMaxJobs, so on a machine with more processors the default stays
  // within what --jobs accepts.
  EXPECT_EQ(ProcessorsAvailable(), std::min<unsigned>(CPU_COUNT(&all), kMaxJobs));
  int first = 0;
  // The first allowed processor need not be 0, for instance when the tests themselves run under
  // taskset. The loop ends because a running thread has at least one processor in its set.
  while (!CPU_ISSET(first, &all)) {
    ++first;
  }
  for (const int count : {1, 2}) {
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    // Takes up to count processors from the allowed ones, going upwards and skipping gaps: with 2,
    // 3 and 6 allowed, a count of 2 gives 2 and 3. Asking for a processor outside the allowed set
    // could be refused.
    for (int cpu = first, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &narrowed);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    // Compared with the size of the set and not with count: where a single processor is allowed,
    // the second round can take only that one, and 1 is then the right answer.
    EXPECT_EQ(ProcessorsAvailable(), static_cast<unsigned>(CPU_COUNT(&narrowed)));
  }
  // Restores the full set, so the tests that run afterwards do not see a machine of two
  // processors.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}
#endif

// Arguments are read from left to right, and the first one that settles the outcome ends the
// reading: --help before --bogus gives the help, --bogus before --help gives the error. Checks
// that need the whole line, such as a missing file or options that exclude each other, have their
// own messages.
TEST(CommandLineOptions, HelpVersionAndUsageErrors) {
  // The messages name the option as it was typed, "-j" or "--jobs", "-L" or "--files-with-xmp", so
  // a change to the wording must keep that spelling. In a group of letters, what follows j is its
  // value: "-jj" is refused because "j" is no number, not because j is repeated.
  const struct {
    std::vector<std::string> arguments;
    Parsed parsed;
    std::string error;
  } cases[] = {
      {{"-h"}, Parsed::kHelp, ""},
      {{"a.eps", "--help", "--bogus"}, Parsed::kHelp, ""},  // the rest is not read
      {{"-rh"}, Parsed::kHelp, ""},
      {{"--version", "-j0"}, Parsed::kVersion, ""},
      {{"--bogus", "--help"}, Parsed::kUsageError, "unknown option --bogus"},
      {{"--help=yes"}, Parsed::kUsageError, "option --help takes no value"},
      {{"--version=1"}, Parsed::kUsageError, "option --version takes no value"},
      {{}, Parsed::kUsageError, "no file given"},
      {{"-r", "--"}, Parsed::kUsageError, "no file given"},
      {{"--bogus=1", "a.eps"}, Parsed::kUsageError, "unknown option --bogus"},
      {{"-rx", "a.eps"}, Parsed::kUsageError, "unknown option -x"},
      {{"--json=yes", "a.eps"}, Parsed::kUsageError, "option --json takes no value"},
      {{"a.eps", "--jobs"}, Parsed::kUsageError, "option --jobs needs a value"},
      {{"a.eps", "-rj"}, Parsed::kUsageError, "option -j needs a value"},
      {{"-j-1", "a.eps"}, Parsed::kUsageError, "-j: '-1' is not a number from 0 to 256"},
      {{"-jj", "a.eps"}, Parsed::kUsageError, "-j: 'j' is not a number from 0 to 256"},
      {{"--jobs=257", "a.eps"}, Parsed::kUsageError, "--jobs: '257' is not a number from 0 to 256"},
      {{"--buffer-kib", "2x", "a.eps"},
       Parsed::kUsageError,
       "--buffer-kib: '2x' is not a number from 1 to 1048576"},
      {{"--buffer-kib=", "a.eps"}, Parsed::kUsageError, "--buffer-kib: '' is not a number from 1 to 1048576"},
      {{"--tag=", "a.eps"}, Parsed::kUsageError, "--tag needs a pattern"},
      {{"--extract", "", "a.eps"}, Parsed::kUsageError, "--extract needs a directory"},
      {{"--files-from="}, Parsed::kUsageError, "--files-from needs a file"},
      {{"-q", "-l", "a.eps"}, Parsed::kUsageError, "-q, -l and -L cannot be combined"},
      {{"-L", "--json", "a.eps"}, Parsed::kUsageError, "-L and --json cannot be combined"},
      {{"--json", "--files-with-xmp", "a.eps"},
       Parsed::kUsageError,
       "--files-with-xmp and --json cannot be combined"},
      {{"-0", "a.eps"}, Parsed::kUsageError, "-0 needs --files-from, -l or -L"},
      {{"--files-from", "-", "-"},
       Parsed::kUsageError,
       "standard input cannot be both the file list and an input, or two lists"},
      {{"--files-from=-", "--files-from", "-"},
       Parsed::kUsageError,
       "standard input cannot be both the file list and an input, or two lists"},
      {{"--raw", "--tag", "dc:*", "a.eps"},
       Parsed::kUsageError,
       "--raw writes the packets' bytes alone; it takes no --json, --properties, --tag, -q, -l or -L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Options options;
    std::string error;
    // Both checks are EXPECTs, so a wrong outcome still shows the message that came with it. The
    // message is compared for help and version too, where it must stay empty.
    EXPECT_EQ(ParseOptions(c.arguments, &options, &error), c.parsed);
    EXPECT_EQ(error, c.error);
  }
}

// The answer depends on the spelling alone. A group of letters asks for the next argument when its
// first j is its last letter: "-rj" does, "-j4" and "-jj" carry their value already.
TEST(CommandLineOptions, TheValueOfAnOptionIsNoOperand) {
  // Whether an argument hands the next one to an option as its value: the parser and the
  // wildcard expansion of Windows must tell the same arguments apart.
  for (const std::string_view argument : {"--tag", "--extract", "--buffer-kib", "--files-from", "--module",
                                          "--jobs", "-j", "-rj", "-0qj", "-xj"}) {
    // "-xj" counts although x is no option: the group still ends in j, and the parser is left to
    // refuse the x.
    EXPECT_TRUE(TakesSeparateValue(argument)) << argument;
  }
  // Long names must match in full, so neither "--j" nor "--tags" passes for a known option, and
  // "--tag=x" already holds its value.
  for (const std::string_view argument : {"--tag=x", "--json", "-j4", "-jr", "-jj", "-r", "--", "-", "j",
                                          "--j", "--bogus", "--help", "--tags"}) {
    EXPECT_FALSE(TakesSeparateValue(argument)) << argument;
  }
}

TEST(WindowsCommandLine, SplitsAsTheCRuntimeDoes) {
  const struct {
    const char* line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"epsxmp.exe", {}},
      {"epsxmp.exe  a.eps\tb.eps ", {"a.eps", "b.eps"}},
      {R"("C:\Program Files\epsxmp.exe" *.eps)", {"*.eps"}},
      {R"(epsxmp "my file.eps" "*.eps" x"*"y C:\My" "Drawings\*.eps)",
       {"my file.eps", "*.eps", "x*y", R"(C:\My Drawings\*.eps)"}},
      {R"(epsxmp a\b\c.eps C:\dir\ "C:\dir\\")", {R"(a\b\c.eps)", R"(C:\dir\)", R"(C:\dir\)"}},
      {R"(epsxmp \"a\" \\\"b\\\" "c""d" "")", {R"("a")", R"(\"b\")", R"(c"d)", ""}},
      {"epsxmp caf\xc3\xa9.eps", {"caf\xc3\xa9.eps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.arguments);
  }
}

// Takes one long command line through the splitter and the expansion, with the file system
// replaced by a table. The splitter has removed the quotes by the time wildcards are looked for,
// so "q*.eps" expands like a bare one.
TEST(WindowsCommandLine, WildcardsInFileOperandsAreExpandedQuotedOrNot) {
  // Stands in for the disk: each pattern maps to the names it would find, with the directory part
  // of the pattern left in the key. The expansion has to put that part back in front of each name,
  // with the separator that was typed: "C:/x/p?.eps" gives "C:/x/p1.eps".
  const std::map<std::string, std::vector<std::string>> directory = {
      {"*.eps", {"a.eps", "b.eps"}},
      {"samples\\*.eps", {"plain.eps", "two-packets.eps"}},
      {"C:/x/p?.eps", {"p1.eps"}},
      {"q*.eps", {"q1.eps"}},
      {"C:\\My Drawings\\*.eps", {"one.eps", "two.eps"}},
      {"-*.eps", {"-a.eps"}},
  };
  // Records each pattern the expansion looks up, in order and with the misses, so the test can
  // also prove what was not looked up.
  std::vector<std::string> asked;
  const WildcardMatcher matcher = [&](const std::string& pattern) {
    asked.push_back(pattern);
    const auto it = directory.find(pattern);
    // No match is an empty list, and the expansion then keeps the pattern as it was typed:
    // "none*.eps" reaches the program unchanged.
    return it != directory.end() ? it->second : std::vector<std::string>{};
  };
  // Only a file whose very name holds the wildcard (impossible on NTFS, not elsewhere) stands.
  const NameExists exists = [](const std::string& name) { return name == "literal*.eps"; };
  // TakesSeparateValue is what protects "dc:*", "out*" and "list*": without it the value of an
  // option would be replaced by file names. After "--" nothing is an option any more, yet
  // wildcards still expand, so "-*.eps" becomes "-a.eps".
  const std::vector<std::string> expanded = ExpandWildcards(
      SplitWindowsCommandLine(R"(epsxmp --tag dc:* --tag=xmp:* -j 2 *.eps samples\*.eps "q*.eps" none*.eps )"
                              R"(C:/x/p?.eps "C:\My Drawings\*.eps" C:\My" "Drawings\*.eps literal*.eps )"
                              R"(--extract out* --files-from list* -rj 3 -- -*.eps /?)"),
      TakesSeparateValue, matcher, exists);
  EXPECT_EQ(expanded, (std::vector<std::string>{"--tag",
                                                "dc:*",
                                                "--tag=xmp:*",
                                                "-j",
                                                "2",
                                                "a.eps",
                                                "b.eps",
                                                "samples\\plain.eps",
                                                "samples\\two-packets.eps",
                                                "q1.eps",
                                                "none*.eps",
                                                "C:/x/p1.eps",
                                                "C:\\My Drawings\\one.eps",
                                                "C:\\My Drawings\\two.eps",
                                                "C:\\My Drawings\\one.eps",
                                                "C:\\My Drawings\\two.eps",
                                                "literal*.eps",
                                                "--extract",
                                                "out*",
                                                "--files-from",
                                                "list*",
                                                "-rj",
                                                "3",
                                                "--",
                                                "-a.eps",
                                                "/?"}));
  // "literal*.eps" is absent because a file of that very name exists, which is settled before any
  // lookup. The values of options are absent as well. The pattern in My Drawings is there twice
  // since it was typed with two ways of quoting.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"*.eps", "samples\\*.eps", "q*.eps", "none*.eps", "C:/x/p?.eps",
                                      "C:\\My Drawings\\*.eps", "C:\\My Drawings\\*.eps", "-*.eps", "/?"}));
  // A wildcard in a directory name is not expanded, as the shells there do not.
  asked.clear();
  EXPECT_EQ(
      ExpandWildcards(SplitWindowsCommandLine("epsxmp dir*\\a.eps"), TakesSeparateValue, matcher, exists),
      std::vector<std::string>{"dir*\\a.eps"});
  // The result alone would not prove this: a lookup that found nothing would also have left the
  // pattern as it was.
  EXPECT_TRUE(asked.empty());
}

// "/?" looks like a wildcard for a one-letter name, so it has to be recognised before the
// expansion can turn it into files. It counts anywhere among the operands, as the second line
// shows.
TEST(WindowsCommandLine, SlashQuestionMarkAsksForTheHelp) {
  // Claims a match for every pattern, so that the help cannot result merely from "/?" finding no
  // file.
  const WildcardMatcher matcher = [](const std::string& pattern) {
    return std::vector<std::string>{pattern};
  };
  const NameExists exists = [](const std::string& /*name*/) { return false; };
  for (const char* line : {"epsxmp /?", "epsxmp.exe a.eps /? -r"}) {
    SCOPED_TRACE(line);
    const std::vector<std::string> arguments =
        ExpandWildcards(SplitWindowsCommandLine(line), TakesSeparateValue, matcher, exists);
    Options options;
    std::string error;
    EXPECT_EQ(ParseOptions(arguments, &options, &error), Parsed::kHelp);
  }
  // The value of an option, and an operand after "--", stay what they are.
  EXPECT_EQ(
      ExpandWildcards(SplitWindowsCommandLine("epsxmp --tag /? a.eps"), TakesSeparateValue, matcher, exists),
      (std::vector<std::string>{"--tag", "/?", "a.eps"}));
}

// A line end closes a name and does not separate two: "a.eps\n" holds one name, while a blank line
// in the middle is an empty name of its own. A last name without a line end still counts. With NUL
// separation, CR and LF are ordinary bytes of a name.
TEST(FileList, NamesAreSplitAtTheirLineEnds) {
  using namespace std::string_view_literals;
#if defined(_WIN32)
  const std::vector<std::string> crlf = {"a.eps", "b.eps", "", "c.eps\r"};  // the CR of a line end only
#else
  const std::vector<std::string> crlf = {"a.eps\r", "b.eps\r", "\r", "c.eps\r"};  // a CR is a name's byte
#endif
  // The sv suffix keeps the length of a literal that holds NUL bytes; converted from a plain
  // pointer, the view would stop at the first one.
  const struct {
    std::string_view bytes;
    bool nulSeparated;
    std::vector<std::string> names;
  } cases[] = {
      {"", false, {}},
      {"a.eps\nb.eps", false, {"a.eps", "b.eps"}},
      {"a.eps\n\nb.eps\n", false, {"a.eps", "", "b.eps"}},
      {"a.eps\r\nb.eps\r\n\r\nc.eps\r", false, crlf},
      {"in\rside.eps\n", false, {"in\rside.eps"}},
      {"a\nb.eps\0c.eps\r\n\0"sv, true, {"a\nb.eps", "c.eps\r\n"}},
      {"a.eps\0\0"sv, true, {"a.eps", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    // The list starts with a name already in it, because names read from a list are added after
    // the earlier ones and must not replace them. It is taken off again before the comparison.
    std::vector<std::string> names = {"operand.eps"};
    std::string error;
    ASSERT_TRUE(SplitNameList(c.bytes, c.nulSeparated, &names, &error)) << error;
    names.erase(names.begin());
    EXPECT_EQ(names, c.names);
    // Read a byte at a time, as a list from a pipe may come: the same names, a CR LF split too.
    NameListSplitter splitter(c.nulSeparated);
    std::vector<std::string> fed;
    for (const char byte : c.bytes) {
      ASSERT_TRUE(splitter.Feed(std::string_view(&byte, 1), &fed, &error)) << error;
    }
    // Finish delivers a last name that had no line end. Without it "a.eps\nb.eps" would lose
    // "b.eps".
    splitter.Finish(&fed);
    EXPECT_EQ(fed, c.names);
  }
  // The Windows rule wherever it is asked for: a CR at the end of one piece, its LF in the next.
  NameListSplitter windows(/*nulSeparated=*/false, /*crLfLineEnds=*/true);
  std::vector<std::string> names;
  std::string error;
  // Together the pieces read a.eps CR LF b.eps CR CR LF CR. Only the CR directly before an LF is
  // dropped, so the second name keeps one of its two. The last CR has no LF after it and becomes a
  // name when the splitter finishes.
  for (const std::string_view piece : {"a.eps\r"sv, "\nb.eps\r"sv, "\r"sv, "\n\r"sv}) {
    ASSERT_TRUE(windows.Feed(piece, &names, &error)) << error;
  }
  windows.Finish(&names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.eps", "b.eps\r", "\r"}));
}

// A NUL in a list read by lines means that it was most likely written for -0, so the list is
// refused with a hint instead of giving one long, wrong name.
TEST(FileList, ANulByteInALineAsksForMinus0) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes;
    int line;
  } cases[] = {
      {"./a.eps\0./b.eps\0"sv, 1},
      {"a.eps\nb.eps\n\nc\0d.eps\n"sv, 4},
      {"a.eps\n\0"sv, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> names;
    std::string error;
    // The second list has whole names before its NUL, yet they must not be delivered either: a
    // refused list adds nothing, so a run cannot start on half of it.
    EXPECT_FALSE(SplitNameList(c.bytes, false, &names, &error));
    EXPECT_EQ(error, "line " + std::to_string(c.line) +
                         " holds a NUL byte; use -0 (--null) for NUL-separated names");
    EXPECT_TRUE(names.empty()) << "no name of a refused list is kept";
  }
}

}  // namespace
}  // namespace epsxmp::cli
