// The command line as Windows programs take it apart: the shells there (cmd) pass it whole,
// and leave wildcards in file names to the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

struct CommandArgument {
  std::string text;
  bool quoted = false;  // some of it stood in double quotes: no wildcard expansion
};

// The arguments after the program's name, by the rules of the Microsoft C runtime: blanks
// separate arguments outside double quotes; 2n backslashes before a quote give n and the quote
// opens or closes quoting, 2n+1 give n and a literal quote; "" inside quotes is a literal quote;
// other backslashes stand for themselves. The program's name ends at the first blank, or at
// the closing quote when it starts with one.
std::vector<CommandArgument> SplitWindowsCommandLine(std::string_view line);

// The names that a pattern stands for, sorted; none when nothing matches.
using WildcardMatcher = std::function<std::vector<std::string>(const std::string& pattern)>;

// Each unquoted file operand with "*" or "?" in its last component replaced by the names it
// matches, in the order the matcher gives them, each with the pattern's directory before it; a
// pattern that matches nothing stays as it is. Options, and the values of options that take the
// next argument (takesValue), are left alone; every argument after "--" is an operand.
std::vector<std::string> ExpandWildcards(const std::vector<CommandArgument>& arguments,
                                         const std::function<bool(std::string_view)>& takesValue,
                                         const WildcardMatcher& matcher);

}  // namespace epsxmp::cli
