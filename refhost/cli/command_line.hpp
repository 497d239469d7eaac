// The command line as Windows programs take it apart: the shells there (cmd) pass it whole,
// and leave wildcards in file names to the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

// The arguments after the program's name, by the rules of the Microsoft C runtime: blanks
// separate arguments outside double quotes; 2n backslashes before a quote give n and the quote
// opens or closes quoting, 2n+1 give n and a literal quote; "" inside quotes is a literal quote;
// other backslashes stand for themselves. The program's name ends at the first blank, or at
// the closing quote when it starts with one.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

// The names in a pattern's folder that its last component matches, sorted; none when nothing
// matches or the folder is not there.
using WildcardMatcher = std::function<std::vector<std::string>(const std::string& pattern)>;
// Whether a file or folder of exactly this name is there.
using NameExists = std::function<bool(const std::string& name)>;

// The arguments as a Windows program takes them: each file operand with "*" or "?" in its last
// component replaced by the names it matches, quoted or not (quotes only keep a name with
// blanks whole: "C:\My Drawings\*.eps"), each with the pattern's folder before it, unless a
// file has that very name; a pattern that matches nothing stays as it is (and names no file).
// "/?" asks for the help. Options, and the values of options that take the next argument
// (takesValue), are left alone; every argument after "--" is an operand.
std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments,
                                         const std::function<bool(std::string_view)>& takesValue,
                                         const WildcardMatcher& matcher, const NameExists& exists);

// Whether an operand is a pattern that ExpandWildcards expands: "*" or "?" in its last component.
bool IsWildcardPattern(std::string_view operand);

}  // namespace epsxmp::cli
