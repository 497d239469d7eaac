#include "command_line.hpp"

namespace epsxmp::cli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<CommandArgument> SplitWindowsCommandLine(std::string_view line) {
  std::size_t at = 0;
  if (at < line.size() && line[at] == '"') {
    const std::size_t close = line.find('"', 1);
    at = close == std::string_view::npos ? line.size() : close + 1;
  }
  while (at < line.size() && !IsBlank(line[at])) {
    ++at;
  }
  std::vector<CommandArgument> arguments;
  for (;;) {
    while (at < line.size() && IsBlank(line[at])) {
      ++at;
    }
    if (at >= line.size()) {
      return arguments;
    }
    CommandArgument argument;
    bool inQuotes = false;
    while (at < line.size() && (inQuotes || !IsBlank(line[at]))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        argument.text.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.text += '"';
        } else if (inQuotes && at + 1 < line.size() && line[at + 1] == '"') {
          argument.text += '"';
          ++at;
        } else {
          inQuotes = !inQuotes;
          argument.quoted = true;
        }
        ++at;
      } else {
        argument.text.append(backslashes, '\\');
        if (backslashes == 0 && at < line.size()) {
          argument.text += line[at++];
        }
      }
    }
    arguments.push_back(std::move(argument));
  }
}

std::vector<std::string> ExpandWildcards(const std::vector<CommandArgument>& arguments,
                                         const std::function<bool(std::string_view)>& takesValue,
                                         const WildcardMatcher& matcher) {
  std::vector<std::string> expanded;
  bool optionsEnded = false;
  bool valueNext = false;
  for (const CommandArgument& argument : arguments) {
    const std::string& text = argument.text;
    const bool operand = optionsEnded || (!valueNext && (text.size() < 2 || text[0] != '-'));
    if (!optionsEnded && !valueNext) {
      optionsEnded = text == "--";
      valueNext = !operand && takesValue(text);
    } else {
      valueNext = false;
    }
    const std::size_t nameStart = text.find_last_of("\\/:") + 1;  // npos + 1 == 0
    if (!operand || argument.quoted || text.find_first_of("*?", nameStart) == std::string::npos) {
      expanded.push_back(text);
      continue;
    }
    const std::vector<std::string> names = matcher(text);
    if (names.empty()) {
      expanded.push_back(text);
    }
    for (const std::string& name : names) {
      expanded.push_back(text.substr(0, nameStart) + name);
    }
  }
  return expanded;
}

}  // namespace epsxmp::cli
