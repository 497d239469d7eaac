// The command line and the --files-from lists. Input: a byte of choices, a byte for the
// pieces, then the bytes: split at NUL as the arguments of a run (argv holds no NUL), quoted
// into a Windows command line and split back, and read as a list of names, of lines or
// NUL-separated, whole and in pieces, with and without the Windows CR LF rule.
#include "text_checks.hpp"

#include "refhost/cli/command_line.hpp"
#include "refhost/cli/files_from.hpp"
#include "refhost/cli/options.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using epsxmp::fuzz::Require;
namespace cli = epsxmp::cli;

std::string Joined(const std::vector<std::string>& items) {
  std::string all;
  for (const std::string& item : items) {
    all += item;
    all += '|';
  }
  return all;
}

// The operands of a run as the wildcard expansion tells them from options: after "--"
// everything, before it what is not an option nor the value of one that takes the next argument.
std::vector<std::string> OperandsByExpansionRules(const std::vector<std::string>& arguments) {
  std::vector<std::string> operands;
  bool ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (ended || argument.size() < 2 || argument[0] != '-') {
      operands.push_back(argument);
    } else if (argument == "--") {
      ended = true;
    } else if (cli::TakesSeparateValue(argument)) {
      ++i;
    }
  }
  return operands;
}

void CheckOptions(const std::vector<std::string>& arguments) {
  cli::Options options;
  std::string error;
  const cli::Parsed parsed = cli::ParseOptions(arguments, &options, &error);
  if (parsed == cli::Parsed::kUsageError) {
    Require(!error.empty(), "a usage error without a reason", Joined(arguments));
    return;
  }
  if (parsed != cli::Parsed::kRun) {
    return;
  }
  Require(options.jobs >= 1 && options.jobs <= cli::kMaxJobs, "jobs out of range", Joined(arguments));
  Require(!options.bufferKib || (*options.bufferKib >= 1 && *options.bufferKib <= cli::kMaxBufferKib),
          "buffer out of range", Joined(arguments));
  Require(!options.files.empty() || !options.filesFrom.empty(), "a run without input", Joined(arguments));
  Require(std::none_of(options.filesFrom.begin(), options.filesFrom.end(),
                       [](const std::string& s) { return s.empty(); }),
          "an empty list name", Joined(arguments));
  // On Windows the file operands are expanded as wildcards and option values are not: the
  // expansion must tell the same arguments apart as the parser does.
  Require(options.files == OperandsByExpansionRules(arguments),
          "the parser and the wildcard expansion take different arguments for operands", Joined(arguments));
}

// An argument as the Microsoft C runtime reads it back: quoted when it holds a blank or a quote
// or is empty, with the backslashes before a quote (and before the closing one) doubled.
std::string Quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    return argument;
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

void CheckWindowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line = "epsxmp.exe";
  for (const std::string& argument : arguments) {
    line += ' ';
    line += Quoted(argument);
  }
  const std::vector<std::string> split = cli::SplitWindowsCommandLine(line);
  Require(split == arguments, "a quoted command line splits back into other arguments", line);
  // Wildcards: only operands are expanded, options and their values stand as they are; "/?"
  // before "--" is the help.
  const auto matcher = [](const std::string& pattern) { return std::vector<std::string>{pattern + "!"}; };
  const auto exists = [](const std::string& /*name*/) { return false; };
  const std::vector<std::string> expanded =
      cli::ExpandWildcards(split, cli::TakesSeparateValue, matcher, exists);
  Require(expanded.size() == arguments.size(), "the expansion changed the number of arguments", line);
  bool ended = false;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    const std::string& argument = arguments[k];
    const bool option = !ended && argument.size() >= 2 && argument[0] == '-';
    if (!ended && argument == "--") {
      ended = true;
    }
    if (option) {
      Require(expanded[k] == argument, "an option was expanded as a wildcard", line);
      if (cli::TakesSeparateValue(argument) && k + 1 < arguments.size()) {
        ++k;
        Require(expanded[k] == arguments[k], "an option's value was expanded as a wildcard", line);
      }
    } else if (!ended && argument == "/?") {
      Require(expanded[k] == "--help", "/? was not taken for the help", line);
    } else if (!cli::IsWildcardPattern(argument)) {
      Require(expanded[k] == argument, "an operand without a wildcard was changed", line);
    }
  }
}

// The names of a list by the rules, split here by hand: each separator ends a name, the last
// name needs none; with the CR LF rule, one CR before a line's LF belongs to the line end.
std::vector<std::string> ModelNames(std::string_view bytes, bool nul, bool crLf) {
  std::vector<std::string> names;
  std::string name;
  for (const char c : bytes) {
    if (c == (nul ? '\0' : '\n')) {
      if (!nul && crLf && !name.empty() && name.back() == '\r') {
        name.pop_back();
      }
      names.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  if (!name.empty()) {
    names.push_back(name);
  }
  return names;
}

void CheckNameList(std::string_view bytes, std::uint8_t pieces) {
  for (const bool nul : {false, true}) {
    std::vector<std::string> whole;
    std::string error;
    const bool read = cli::SplitNameList(bytes, nul, &whole, &error);
    const bool holdsNul = bytes.find('\0') != std::string_view::npos;
    Require(read == (nul || !holdsNul), "a list of lines with a NUL is taken, or one without is refused",
            bytes);
    Require(read || (whole.empty() && !error.empty()), "a refused list gave names or no reason", bytes);
    for (const std::string& name : whole) {
      Require(name.find('\0') == std::string::npos, "a name from a list holds a NUL", bytes);
    }
    if (read) {
      Require(whole == ModelNames(bytes, nul, cli::NameListSplitter::kCrLfLineEnds), "the list's names",
              bytes);
    }
    for (const bool crLf : {false, true}) {
      cli::NameListSplitter splitter(nul, crLf);
      std::vector<std::string> fed;
      std::string fedError;
      bool ok = true;
      std::size_t done = 0;
      for (const std::size_t size : epsxmp::fuzz::PieceSizes(pieces, bytes.size())) {
        if (!splitter.Feed(bytes.substr(done, size), &fed, &fedError)) {
          ok = false;
          break;
        }
        done += size;
      }
      Require(ok == (nul || !holdsNul), "a list fed in pieces is taken or refused otherwise than whole",
              bytes);
      if (ok) {
        splitter.Finish(&fed);
        Require(fed == ModelNames(bytes, nul, crLf), "a list fed in pieces gives other names", bytes);
      } else if (crLf == cli::NameListSplitter::kCrLfLineEnds) {
        Require(fedError == error, "a list fed in pieces is refused for another line", bytes);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  epsxmp::fuzz::FieldReader input(data, size);
  const std::uint8_t pieces = input.Byte();
  const std::string_view rest = input.Rest();
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start <= rest.size() && !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0', start), rest.size());
    arguments.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  CheckOptions(arguments);
  CheckWindowsCommandLine(arguments);
  CheckNameList(rest, pieces);
  return 0;
}
