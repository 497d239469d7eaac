#include "options.hpp"

#include <algorithm>
#include <charconv>

#if defined(_WIN32)
#include <windows.h>

#include "command_line.hpp"
#endif

namespace epsxmp::cli {

namespace {

bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t* value) {
  std::uint64_t parsed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || status != std::errc() || stop != end || parsed < min || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

#if defined(_WIN32)
namespace {

std::string Utf8Of(const wchar_t* wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(bytes, 1)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), bytes, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

std::wstring WideOf(const std::string& utf8) {
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(std::max(count, 1)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), count);
  text.resize(text.size() - 1);
  return text;
}

// The names in a directory that a pattern's last component matches, sorted.
std::vector<std::string> MatchingNames(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(WideOf(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    const std::string name = Utf8Of(found.cFileName);
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace
#endif

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
#if defined(_WIN32)
  // The whole line as the shell passed it: argv has lost the quotes that keep a pattern whole.
  (void)argc;
  (void)argv;
  return ExpandWildcards(SplitWindowsCommandLine(Utf8Of(GetCommandLineW())), TakesSeparateValue,
                         MatchingNames);
#else
  return {argv + 1, argv + argc};
#endif
}

bool TakesSeparateValue(std::string_view argument) {
  for (const std::string_view name :
       {"--extract", "--module", "--buffer-kib", "--jobs", "--tag", "--files-from"}) {
    if (argument == name) {
      return true;
    }
  }
  // "-j" alone, or ending a bundle of short flags ("-rj").
  return argument.size() >= 2 && argument[0] == '-' && argument[1] != '-' && argument.back() == 'j' &&
         argument.find('j') == argument.size() - 1;
}

Parsed ParseOptions(const std::vector<std::string>& arguments, Options* options, std::string* error) {
  bool optionsEnded = false;
  std::string listingOption;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      options->files.push_back(argument);  // "-" too: standard input
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // The option's name and a value attached to it: "--name=value", "-j4"; short flags
    // bundle ("-rj4" is "-r -j4").
    std::vector<std::pair<std::string, std::optional<std::string>>> given;
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      if (equals == std::string::npos) {
        given.emplace_back(argument, std::nullopt);
      } else {
        given.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
      }
    } else {
      for (std::size_t k = 1; k < argument.size(); ++k) {
        std::string name = std::string("-") + argument[k];
        if (argument[k] == 'j' && k + 1 < argument.size()) {
          given.emplace_back(name, argument.substr(k + 1));
          break;
        }
        given.emplace_back(name, std::nullopt);
      }
    }
    for (const auto& [name, attached] : given) {
      auto value = [&, &name = name, &attached = attached](std::string* out) {
        if (attached) {
          *out = *attached;
          return true;
        }
        if (i + 1 >= arguments.size()) {
          *error = "option " + name + " needs a value";
          return false;
        }
        *out = arguments[++i];
        return true;
      };
      auto flag = [&, &name = name, &attached = attached](bool* out) {
        if (attached) {
          *error = "option " + name + " takes no value";
          return false;
        }
        *out = true;
        return true;
      };
      std::string text;
      if (name == "-h" || name == "--help") {
        return Parsed::kHelp;
      }
      if (name == "--version") {
        return Parsed::kVersion;
      }
      // -q, -l and -L each choose the listing; only one of them, and not with --json.
      auto listing = [&, &name = name](Listing chosen) {
        bool given = false;
        if (!flag(&given)) {
          return false;
        }
        if (options->listing != Listing::kPackets && options->listing != chosen) {
          *error = "-q, -l and -L cannot be combined";
          return false;
        }
        options->listing = chosen;
        listingOption = name;
        return true;
      };
      if (name == "--json") {
        if (!flag(&options->json)) {
          return Parsed::kUsageError;
        }
      } else if (name == "-q" || name == "--quiet") {
        if (!listing(Listing::kQuiet)) {
          return Parsed::kUsageError;
        }
      } else if (name == "-l" || name == "--files-with-xmp") {
        if (!listing(Listing::kFilesWithXmp)) {
          return Parsed::kUsageError;
        }
      } else if (name == "-L" || name == "--files-without-xmp") {
        if (!listing(Listing::kFilesWithoutXmp)) {
          return Parsed::kUsageError;
        }
      } else if (name == "--summary") {
        if (!flag(&options->summary)) {
          return Parsed::kUsageError;
        }
      } else if (name == "-0" || name == "--null") {
        if (!flag(&options->nulSeparated)) {
          return Parsed::kUsageError;
        }
      } else if (name == "--files-from") {
        if (!value(&text)) {
          return Parsed::kUsageError;
        }
        if (text.empty()) {
          *error = "--files-from needs a file";
          return Parsed::kUsageError;
        }
        options->filesFrom.push_back(text);
      } else if (name == "--properties") {
        if (!flag(&options->properties)) {
          return Parsed::kUsageError;
        }
      } else if (name == "--raw") {
        if (!flag(&options->raw)) {
          return Parsed::kUsageError;
        }
      } else if (name == "--tag") {
        if (!value(&text)) {
          return Parsed::kUsageError;
        }
        if (text.empty()) {
          *error = "--tag needs a pattern";
          return Parsed::kUsageError;
        }
        options->tags.push_back(text);
      } else if (name == "--progress" || name == "--no-progress") {
        bool given = false;
        if (!flag(&given)) {
          return Parsed::kUsageError;
        }
        options->progress = name == "--progress" ? ProgressWhen::kAlways : ProgressWhen::kNever;
      } else if (name == "-r" || name == "--recursive") {
        if (!flag(&options->recursive)) {
          return Parsed::kUsageError;
        }
      } else if (name == "--extract") {
        if (!value(&text)) {
          return Parsed::kUsageError;
        }
        if (text.empty()) {
          *error = "--extract needs a directory";
          return Parsed::kUsageError;
        }
        options->extractDir = text;
      } else if (name == "--module") {
        if (!value(&text)) {
          return Parsed::kUsageError;
        }
        options->module = text;
      } else if (name == "--buffer-kib") {
        std::uint64_t kib = 0;
        if (!value(&text)) {
          return Parsed::kUsageError;
        }
        if (!ParseNumber(text, 1, kMaxBufferKib, &kib)) {
          *error = "--buffer-kib: '" + text + "' is not a number from 1 to " + std::to_string(kMaxBufferKib);
          return Parsed::kUsageError;
        }
        options->bufferKib = static_cast<std::uint32_t>(kib);
      } else if (name == "-j" || name == "--jobs") {
        std::uint64_t jobs = 0;
        if (!value(&text)) {
          return Parsed::kUsageError;
        }
        if (!ParseNumber(text, 1, kMaxJobs, &jobs)) {
          *error = name;
          error->append(": '")
              .append(text)
              .append("' is not a number from 1 to ")
              .append(std::to_string(kMaxJobs));
          return Parsed::kUsageError;
        }
        options->jobs = static_cast<unsigned>(jobs);
      } else {
        *error = "unknown option " + name;
        return Parsed::kUsageError;
      }
    }
  }
  if (options->files.empty() && options->filesFrom.empty()) {
    *error = "no file given";
    return Parsed::kUsageError;
  }
  if (options->listing != Listing::kPackets && options->json) {
    *error = listingOption + " and --json cannot be combined";
    return Parsed::kUsageError;
  }
  if (options->nulSeparated && options->filesFrom.empty() && options->listing != Listing::kFilesWithXmp &&
      options->listing != Listing::kFilesWithoutXmp) {
    *error = "-0 needs --files-from, -l or -L";
    return Parsed::kUsageError;
  }
  const auto count = [](const std::vector<std::string>& names) {
    return std::count(names.begin(), names.end(), std::string("-"));
  };
  if (count(options->filesFrom) > 1 || (count(options->filesFrom) == 1 && count(options->files) > 0)) {
    *error = "standard input cannot be both the file list and an input, or two lists";
    return Parsed::kUsageError;
  }
  if (options->raw && (options->json || options->properties || !options->tags.empty() ||
                       options->listing != Listing::kPackets)) {
    *error = "--raw writes the packets' bytes alone; it takes no --json, --properties, --tag, -q, -l or -L";
    return Parsed::kUsageError;
  }
  // Selecting properties asks for them.
  options->properties = options->properties || !options->tags.empty();
  return Parsed::kRun;
}

std::string HelpText() {
  return R"(Usage: epsxmp [OPTION]... FILE...
Find the XMP metadata packets in Encapsulated PostScript files and print them.

Each FILE is identified as a host does: the DOS EPS binary header (bytes C5 D0 D3 C6)
makes type 1504, text starting with %!PS type 1580; any other file is refused. For
each packet epsxmp prints a header line (file, index, offset and length in the file,
the start of its SHA-256 digest, its title or first property) and the packet text,
line by line whatever its line ends, without the padding at its end. Packets are
numbered from 1 in the order of their end lines. A range that no begin line opened
(an end line came first) is flagged: "no begin line: the range starts at offset 0".
FILE "-" is standard input; it, pipes and FIFOs are kept in a temporary file as they
are read, so any size is scanned in the same memory.

Options:
      --json           JSON Lines, at least one record per input: per packet
                       {"file", "type", "index", "offset", "length", "sha256",
                       "packet"}; {"file", "type", "packets": 0} for a file
                       without packets; {"file", "error"} for an input refused or
                       not opened; {"file", "type", "error", "partial": true,
                       "packets"} after the packets of a file that failed midway;
                       "beginLine": false on a packet that no begin line opened;
                       a scan cut at 4 GiB ends with {"file", "type", "packets",
                       "truncated": true, "scannedBytes"}. Their JSON Schema is
                       installed as share/epsxmp/epsxmp-records.schema.json
      --properties     property mode: each packet goes to the host's XMP property
                       service, and its properties are listed, one line each:
                       path = "value" (escaped; a language alternative as
                       dc:title = "..." [x-default]; long base64 or binary values
                       summarised); with --json, "properties": [{"schema", "path",
                       "value"}, ...] holds every leaf as it is, in place of
                       "packet"
      --tag PATTERN    list only the properties whose path, or the start of it up
                       to a "[" or "/", matches PATTERN ("*" any characters, "?"
                       any one); repeatable; implies --properties. Examples:
                       --tag 'dc:*' --tag xmp:CreateDate
      --raw            write each packet's exact bytes to standard output and
                       nothing else (for pipes and redirection)
      --extract DIR    also write each packet's exact bytes to DIR/NAME.N.xmp (NAME
                       the file's name, N the packet's index); the listing then names
                       the file in place of the packet text. Nothing is ever
                       overwritten: a name that exists is an error for that file
      --buffer-kib N   the module's read buffer in KiB, 1 to 1048576 (default 64)
  -r, --recursive      scan directories and everything below them; files there
                       that are not EPS are skipped, and a directory without any
                       EPS file is an error
      --files-from FILE
                       also scan the files named in FILE ("-": standard input),
                       one name per line, after the FILE operands
  -0, --null           the names of --files-from end with a NUL byte, as find
                       -print0 writes them (for names that hold a line break);
                       the names -l and -L print end with one too
  -q, --quiet          print nothing but error messages: the exit status tells
  -l, --files-with-xmp
                       print only the name of each file with an XMP packet (also
                       of one whose reading failed after a packet was found)
  -L, --files-without-xmp
                       print only the name of each file scanned whole without
                       finding one
      --summary        end with a summary on standard error (files, packets, files
                       with XMP, errors); a run of several files prints it anyway
                       when standard error is a terminal, unless -q is given
  -j, --jobs N         scan N files at once (one module instance each); the output
                       keeps the order of the files (default 1)
      --module PATH    the filter module to load (default: )"
#if defined(_WIN32)
         R"(epsxmp.dll beside epsxmp.exe)"
#else
         R"(../lib/libepsxmp.so from
                       the program's folder)"
#endif
         R"(; the environment variable EPSXMP_MODULE
                       names one too)
      --progress       draw the progress line on a terminal from the start
      --no-progress    never draw the progress line
  -h, --help           show this help and exit
      --version        show the version and exit

JSON strings are written from the raw bytes: valid UTF-8 as it stands, and each byte
that is not part of valid UTF-8 as the lone surrogate \udcXX (XX the byte's value, the
convention of Python's "surrogateescape"), so the output is always valid JSON and the
exact bytes, which "sha256" covers, can be recovered.

When standard error is a terminal and the run lasts more than a second, a progress
line shows the bytes scanned of the total, the rate and the current file.

Exit status: 0 when every file was scanned, 1 when any file could not be read, was
refused, failed midway or was scanned only up to 4 GiB (the module's offsets are
32-bit), or a packet could not be extracted (the other files are still scanned), 2 for
a usage error, a --files-from list that cannot be read, or a filter module that cannot
be loaded.
)";
}

}  // namespace epsxmp::cli
