// The Windows command line as epsxmp takes it apart, the wildcards it expands there, and the
// lists of names of --files-from.
#include "refhost/cli/command_line.hpp"
#include "refhost/cli/files_from.hpp"
#include "refhost/cli/options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {
namespace {

TEST(WindowsCommandLine, SplitsAsTheCRuntimeDoes) {
  const struct {
    const char* line;
    std::vector<std::pair<std::string, bool>> arguments;  // text, quoted
  } cases[] = {
      {"epsxmp.exe", {}},
      {"epsxmp.exe  a.eps\tb.eps ", {{"a.eps", false}, {"b.eps", false}}},
      {R"("C:\Program Files\epsxmp.exe" *.eps)", {{"*.eps", false}}},
      {R"(epsxmp "my file.eps" "*.eps" x"*"y)", {{"my file.eps", true}, {"*.eps", true}, {"x*y", true}}},
      {R"(epsxmp a\b\c.eps C:\dir\ "C:\dir\\")",
       {{R"(a\b\c.eps)", false}, {R"(C:\dir\)", false}, {R"(C:\dir\)", true}}},
      {R"(epsxmp \"a\" \\\"b\\\" "c""d" "")",
       {{R"("a")", false}, {R"(\"b\")", false}, {R"(c"d)", true}, {"", true}}},
      {"epsxmp caf\xc3\xa9.eps", {{"caf\xc3\xa9.eps", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::pair<std::string, bool>> got;
    for (const CommandArgument& argument : SplitWindowsCommandLine(c.line)) {
      got.emplace_back(argument.text, argument.quoted);
    }
    EXPECT_EQ(got, c.arguments);
  }
}

TEST(WindowsCommandLine, WildcardsInFileOperandsAreExpanded) {
  const std::map<std::string, std::vector<std::string>> directory = {
      {"*.eps", {"a.eps", "b.eps"}},
      {"samples\\*.eps", {"plain.eps", "two-packets.eps"}},
      {"C:/x/p?.eps", {"p1.eps"}},
  };
  std::vector<std::string> asked;
  const WildcardMatcher matcher = [&](const std::string& pattern) {
    asked.push_back(pattern);
    const auto it = directory.find(pattern);
    return it != directory.end() ? it->second : std::vector<std::string>{};
  };
  const std::vector<std::string> expanded = ExpandWildcards(
      SplitWindowsCommandLine(R"(epsxmp --tag dc:* --tag=xmp:* -j 2 *.eps samples\*.eps "q*.eps" none*.eps )"
                              R"(C:/x/p?.eps --extract out* --files-from list* -rj 3 -- -*.eps)"),
      TakesSeparateValue, matcher);
  EXPECT_EQ(expanded, (std::vector<std::string>{"--tag",
                                                "dc:*",
                                                "--tag=xmp:*",
                                                "-j",
                                                "2",
                                                "a.eps",
                                                "b.eps",
                                                "samples\\plain.eps",
                                                "samples\\two-packets.eps",
                                                "q*.eps",
                                                "none*.eps",
                                                "C:/x/p1.eps",
                                                "--extract",
                                                "out*",
                                                "--files-from",
                                                "list*",
                                                "-rj",
                                                "3",
                                                "--",
                                                "-*.eps"}));
  EXPECT_EQ(asked,
            (std::vector<std::string>{"*.eps", "samples\\*.eps", "none*.eps", "C:/x/p?.eps", "-*.eps"}));
  // A wildcard in a directory name is not expanded, as the shells there do not.
  asked.clear();
  EXPECT_EQ(ExpandWildcards(SplitWindowsCommandLine("epsxmp dir*\\a.eps"), TakesSeparateValue, matcher),
            std::vector<std::string>{"dir*\\a.eps"});
  EXPECT_TRUE(asked.empty());
}

TEST(FileList, NamesAreSplitAtTheirLineEnds) {
  using namespace std::string_view_literals;
#if defined(_WIN32)
  const std::vector<std::string> crlf = {"a.eps", "b.eps", "", "c.eps\r"};  // the CR of a line end only
#else
  const std::vector<std::string> crlf = {"a.eps\r", "b.eps\r", "\r", "c.eps\r"};  // a CR is a name's byte
#endif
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
    splitter.Finish(&fed);
    EXPECT_EQ(fed, c.names);
  }
  // The Windows rule wherever it is asked for: a CR at the end of one piece, its LF in the next.
  NameListSplitter windows(/*nulSeparated=*/false, /*crLfLineEnds=*/true);
  std::vector<std::string> names;
  std::string error;
  for (const std::string_view piece : {"a.eps\r"sv, "\nb.eps\r"sv, "\r"sv, "\n\r"sv}) {
    ASSERT_TRUE(windows.Feed(piece, &names, &error)) << error;
  }
  windows.Finish(&names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.eps", "b.eps\r", "\r"}));
}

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
    EXPECT_FALSE(SplitNameList(c.bytes, false, &names, &error));
    EXPECT_EQ(error, "line " + std::to_string(c.line) +
                         " holds a NUL byte; use -0 (--null) for NUL-separated names");
    EXPECT_TRUE(names.empty()) << "no name of a refused list is kept";
  }
}

}  // namespace
}  // namespace epsxmp::cli
