// Writes the manual page and the bash completion of epsxmp from their templates, each option's
// part taken from the option table, so that neither can name an option the command lacks or miss
// one it has. Run by the build: option_docs TEMPLATE OUTPUT.
//
// The template's placeholders: @OPTIONS@ (the manual page's entries under OPTIONS),
// @OPTION_WORDS@ (every option name, for the completion to offer) and @VALUE_CASES@ (the
// completion's case arms for the word after an option that takes a value).
#include "refhost/cli/options.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace epsxmp::cli {
namespace {

// An option's name or value in roff: a hyphen is "\-", the minus sign man shows and searches as "-".
std::string Roff(std::string_view text) {
  std::string roff;
  for (const char c : text) {
    roff += c == '-' ? std::string("\\-") : std::string(1, c);
  }
  return roff;
}

std::string ShortName(const OptionRow& option) { return {'-', option.shortName}; }
std::string LongName(const OptionRow& option) { return "--" + std::string(option.longName); }

// The entries under OPTIONS: a tagged paragraph per option, its names in bold and its value's
// name in italics ("-j, --jobs N").
std::string ManualEntries() {
  std::string entries;
  for (const OptionRow& option : OptionTable()) {
    const std::string value = option.value.empty() ? "" : " \" " + Roff(option.value) + "\"";
    entries += entries.empty() ? ".TP\n" : "\n.TP\n";
    if (option.shortName != '\0') {
      entries += ".BR " + Roff(ShortName(option)) + " \", \" " + Roff(LongName(option));
      entries += option.value.empty() ? "" : " \" \\fI" + Roff(option.value) + "\\fP\"";
    } else {
      entries += (option.value.empty() ? ".B " : ".BI ") + Roff(LongName(option)) + value;
    }
    entries += "\n";
    entries += option.manual;
  }
  return entries;
}

// Every name of every option, short before long, in lines the completion script can hold.
std::string OptionWords() {
  std::string words;
  std::size_t lineStart = 0;
  for (const OptionRow& option : OptionTable()) {
    for (const std::string& name : option.shortName != '\0' ? std::vector{ShortName(option), LongName(option)}
                                                            : std::vector{LongName(option)}) {
      if (words.size() - lineStart + name.size() > 90) {
        words += "\n   ";
        lineStart = words.size();
      }
      words += (words.empty() ? "" : " ") + name;
    }
  }
  return words;
}

// The completion's case arms for the word after an option that takes the next argument: the
// directories, the files, or nothing (a pattern, a number).
std::string ValueCases() {
  const std::pair<ValueKind, std::string_view> offers[] = {
      {ValueKind::kDirectory, "COMPREPLY=($(compgen -d -- \"$cur\"))"},
      {ValueKind::kFile, "COMPREPLY=($(compgen -f -- \"$cur\"))"},
      {ValueKind::kText, "COMPREPLY=()"},
  };
  std::string cases;
  for (const auto& [kind, reply] : offers) {
    std::string names;
    for (const OptionRow& option : OptionTable()) {
      if (option.completes == kind) {
        if (option.shortName != '\0') {
          names += (names.empty() ? "" : " | ") + ShortName(option);
        }
        names += (names.empty() ? "" : " | ") + LongName(option);
      }
    }
    if (!names.empty()) {
      cases += (cases.empty() ? "    " : "\n    ") + names + ")\n      " + std::string(reply) +
               "\n      return\n      ;;";
    }
  }
  return cases;
}

}  // namespace
}  // namespace epsxmp::cli

namespace {

int WriteDocument(const char* templatePath, const char* outputPath) {
  std::ifstream in(templatePath, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  if (!in) {
    std::cerr << "option_docs: cannot read " << templatePath << "\n";
    return 1;
  }
  const std::map<std::string, std::string> parts = {
      {"@OPTIONS@", epsxmp::cli::ManualEntries()},
      {"@OPTION_WORDS@", epsxmp::cli::OptionWords()},
      {"@VALUE_CASES@", epsxmp::cli::ValueCases()},
  };
  const std::string text = read.str();
  std::string written;
  const std::regex placeholder("@[A-Z_]+@");
  std::size_t done = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator();
       ++it) {
    const auto part = parts.find(it->str());
    if (part == parts.end()) {
      std::cerr << "option_docs: " << templatePath << " holds the unknown placeholder " << it->str() << "\n";
      return 1;
    }
    written.append(text, done, static_cast<std::size_t>(it->position()) - done).append(part->second);
    done = static_cast<std::size_t>(it->position() + it->length());
  }
  written.append(text, done);
  std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
  out << written;
  out.close();
  if (!out) {
    std::cerr << "option_docs: cannot write " << outputPath << "\n";
    std::remove(outputPath);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: option_docs TEMPLATE OUTPUT\n";
    return 2;
  }
  try {
    return WriteDocument(argv[1], argv[2]);
  } catch (const std::exception& failure) {
    std::cerr << "option_docs: " << failure.what() << "\n";
    return 1;
  }
}
