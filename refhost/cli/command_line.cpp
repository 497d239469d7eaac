/*
 * Takes a raw command line apart into arguments, and replaces wildcard operands in an argument
 * list by file names. The splitter does not record which arguments were quoted, so the expansion
 * cannot tell them apart. Files are looked up only through the matcher and exists callbacks, so
 * the rules here run without a file system.
 */
#include "command_line.hpp"

namespace epsxmp::cli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the last component of a path starts: after its last "\", "/" or drive colon.
std::size_t NameStart(std::string_view path) {
  return path.find_last_of("\\/:") + 1;  // npos + 1 == 0
}

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  // Backslashes have no special meaning in the program's name; an unclosed quote there takes the
  // whole line and leaves no arguments.
  std::size_t at = 0;
  if (at < line.size() && line[at] == '"') {
    const std::size_t close = line.find('"', 1);
    at = close == std::string_view::npos ? line.size() : close + 1;
  }
  while (at < line.size() && !IsBlank(line[at])) {
    ++at;
  }
  std::vector<std::string> arguments;
  for (;;) {
    while (at < line.size() && IsBlank(line[at])) {
      ++at;
    }
    if (at >= line.size()) {
      return arguments;
    }
    std::string argument;
    bool inQuotes = false;
    // A pair of quotes alone still gives an empty argument, and an unclosed quote runs to the end
    // of the line.
    while (at < line.size() && (inQuotes || !IsBlank(line[at]))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        // Three backslashes and a quote give 3 / 2 = 1 backslash and, 3 being odd, a literal
        // quote.
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (inQuotes && at + 1 < line.size() && line[at + 1] == '"') {
          argument += '"';
          ++at;
        } else {
          inQuotes = !inQuotes;
        }
        ++at;
      } else {
        argument.append(backslashes, '\\');
        // After backslashes the next character waits for another round, as it may be a blank that
        // ends the argument.
        if (backslashes == 0 && at < line.size()) {
          argument += line[at++];
        }
      }
    }
    arguments.push_back(std::move(argument));
  }
}

bool IsWildcardPattern(std::string_view operand) {
  return operand.find_first_of("*?", NameStart(operand)) != std::string_view::npos;
}

std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments,
                                         const std::function<bool(std::string_view)>& takesValue,
                                         const WildcardMatcher& matcher, const NameExists& exists) {
  std::vector<std::string> expanded;
  bool optionsEnded = false;
  bool valueNext = false;
  for (const std::string& text : arguments) {
    // A lone "-" and an empty argument count as operands too.
    const bool operand = optionsEnded || (!valueNext && (text.size() < 2 || text[0] != '-'));
    const bool optionsGoOn = !optionsEnded;
    // An option's value is passed over here, so a "--" in that place does not end the options.
    if (!optionsEnded && !valueNext) {
      optionsEnded = text == "--";
      valueNext = !operand && takesValue(text);
    } else {
      valueNext = false;
    }
    if (operand && optionsGoOn && text == "/?") {
      expanded.emplace_back("--help");  // as Windows programs take it
      continue;
    }
    if (!operand || !IsWildcardPattern(text) || exists(text)) {
      expanded.push_back(text);
      continue;
    }
    const std::vector<std::string> names = matcher(text);
    if (names.empty()) {
      expanded.push_back(text);
    }
    // The matcher's names come without a folder: "art\*.eps" matching "a.eps" gives "art\a.eps".
    // Without matches the loop adds nothing.
    const std::string folder = text.substr(0, NameStart(text));
    for (const std::string& name : names) {
      expanded.push_back(folder + name);
    }
  }
  return expanded;
}

}  // namespace epsxmp::cli
