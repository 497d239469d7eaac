// The command line of epsxmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

// What a run prints on standard output besides its messages.
enum class Listing {
  kPackets,          // every packet (text or --json records)
  kQuiet,            // -q: nothing; the exit status and the error messages tell
  kFilesWithXmp,     // -l: the name of each file with a packet
  kFilesWithoutXmp,  // -L: the name of each file scanned whole without one
};

// When the progress line is drawn (on a terminal only): after the first second, at once, never.
enum class ProgressWhen { kLongRuns, kAlways, kNever };

// The module's read buffer (option 112) without --buffer-kib: the fastest size for the command
// in the benchmarks. Reads of 256 KiB cost the kernel less per byte than reads of 64 KiB (the
// host library's own default), and the command's heap keeps blocks of that size between files
// (main.cpp), where a heap that maps each one afresh would make small files slower. Every size
// from 1 KiB to kMaxBufferKib can be asked for.
inline constexpr std::uint32_t kDefaultBufferKib = 256;
inline constexpr std::uint32_t kMaxBufferKib = 1024 * 1024;

struct Options {
  bool json = false;
  bool properties = false;
  bool raw = false;               // each packet's exact bytes, nothing else
  std::vector<std::string> tags;  // --tag patterns: the properties listed (all when none)
  bool table = false;             // -T: one line per file, a column per --tag
  bool csv = false;               // --csv: that table as CSV, under a heading row
  bool packetRows = false;        // --packets: the table has a line per packet
  bool dsc = false;               // --dsc: each file's DSC header comments too
  ProgressWhen progress = ProgressWhen::kLongRuns;
  bool recursive = false;
  std::optional<std::string> extractDir;
  std::optional<std::uint32_t> bufferKib{kDefaultBufferKib};  // always set: --buffer-kib or the default
  unsigned jobs = 0;  // -j; 0 until parsed, then -j's number or the processors available
  std::optional<std::string> module;
  std::vector<std::string> files;      // the operands, then the names of the --files-from lists
  std::size_t operands = 0;            // how many of files are operands
  std::vector<std::string> filesFrom;  // --files-from, in order; "-" is standard input
  bool nulSeparated = false;           // -0: the lists' names, and the names -l and -L print, end with NUL
  Listing listing = Listing::kPackets;
  bool summary = false;  // --summary: the closing summary whatever standard error is
};

inline constexpr unsigned kMaxJobs = 256;

// The processors this process may run on, 1 to kMaxJobs: those of its CPU affinity (so that
// taskset, cpusets and a Windows job's affinity are honoured), else all the system has.
unsigned ProcessorsAvailable();

enum class Parsed { kRun, kHelp, kVersion, kUsageError };

// What the bash completion offers for an option's value.
enum class ValueKind : std::uint8_t {
  kNone,       // a flag: no value
  kText,       // a pattern or a number: nothing to offer
  kFile,       // file names
  kDirectory,  // directory names
};

struct ParseState;  // a parse under way (options.cpp)

// One option, declared once: the parser, --help, the list of options whose value is the next
// argument, the manual page and the bash completion all read it from this row.
struct OptionRow {
  std::string_view longName{};  // without its "--"
  std::string_view value{};     // the value's name in --help and the manual page ("DIR"); empty for a flag
  char shortName = '\0';        // '\0': none
  ValueKind completes = ValueKind::kNone;
  std::string_view help{};    // its text in --help, broken into lines as shown, without their indent
  std::string_view manual{};  // its entry under OPTIONS in the manual page (roff), after the tag line
  // Applies the option, named as given ("-j" or "--jobs"), with its value ("" for a flag). kRun
  // goes on with the next option; kUsageError has set the state's error. No default, so that a
  // row without it draws the compiler's missing-initializer warning.
  Parsed (*apply)(ParseState& state, std::string_view name, const std::string& value);
};

// Every option, in the order --help and the manual page list them.
std::span<const OptionRow> OptionTable();

// The program's arguments after its name, as UTF-8 (on Windows whatever the console's code page,
// with wildcards in file operands expanded and "/?" taken for --help, as the command shells
// there leave them to programs: command_line.hpp).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Whether the option takes the next argument as its value ("--extract DIR", "-rj 4"): that
// argument is not a file operand.
bool TakesSeparateValue(std::string_view argument);

// Parses the arguments after the program name. On kUsageError, *error says what is wrong.
Parsed ParseOptions(const std::vector<std::string>& arguments, Options* options, std::string* error);

// The text of --help.
std::string HelpText();

}  // namespace epsxmp::cli
