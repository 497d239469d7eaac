// The Windows command line as epsxmp takes it apart, and the wildcards it expands there.
#include "refhost/cli/command_line.hpp"
#include "refhost/cli/options.hpp"

#include <gtest/gtest.h>

#include <map>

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
                              R"(C:/x/p?.eps --extract out* -rj 3 -- -*.eps)"),
      TakesSeparateValue, matcher);
  EXPECT_EQ(expanded,
            (std::vector<std::string>{"--tag", "dc:*", "--tag=xmp:*", "-j", "2", "a.eps", "b.eps",
                                      "samples\\plain.eps", "samples\\two-packets.eps", "q*.eps", "none*.eps",
                                      "C:/x/p1.eps", "--extract", "out*", "-rj", "3", "--", "-*.eps"}));
  EXPECT_EQ(asked,
            (std::vector<std::string>{"*.eps", "samples\\*.eps", "none*.eps", "C:/x/p?.eps", "-*.eps"}));
  // A wildcard in a directory name is not expanded, as the shells there do not.
  asked.clear();
  EXPECT_EQ(ExpandWildcards(SplitWindowsCommandLine("epsxmp dir*\\a.eps"), TakesSeparateValue, matcher),
            std::vector<std::string>{"dir*\\a.eps"});
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace epsxmp::cli
