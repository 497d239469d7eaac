/*
 * Turns the command line into an Options value, starting from one table of option rows that also
 * supplies the option list of the help text and, through OptionTable, can serve other readers.
 * CommandLineArguments yields the arguments, on Windows after splitting the raw line and expanding
 * wildcards. ParseOptions then walks them: OptionsIn breaks an argument into options with their
 * rows, and each row's apply function writes into a ParseState that refers to the caller's Options
 * and error text. Rules that span several options are checked after the walk, since options may
 * come in any order, and some options then switch on others. The table itself is checked at
 * compile time.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>

#include <bit>
#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include "command_line.hpp"
#else
#include <sched.h>

#include <cerrno>
#endif

namespace epsxmp::cli {

// A parse under way: what the options ask for so far, and why the parse failed.
struct ParseState {
  // Both references are to the caller's objects, so what an applying function writes is seen there
  // at once and stays there even when a later argument fails the parse.
  Options& options;
  std::string& error;
  std::string listingOption;  // the -q, -l or -L given, named as given, for the message refusing --json
};

namespace {

// Accepts plain decimal digits only: from_chars takes no leading space or plus sign, and no minus
// for an unsigned type. The value behind the pointer is written only on success, so a caller's
// initial value survives a refusal.
bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t* value) {
  std::uint64_t parsed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, status] = std::from_chars(text.data(), end, parsed);
  // An overflowing number shows up in status, trailing text in stop: "12k" parses as 12 but stops
  // at the k, short of the end, and is refused. The range check comes last and includes both
  // bounds.
  if (text.empty() || status != std::errc() || stop != end || parsed < min || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

// A number option's value, 1 to max; the message names the option as given.
bool Count(ParseState& state, std::string_view name, const std::string& value, std::uint64_t max,
           std::uint64_t* count) {
  // Zero is refused here. An option for which 0 has a meaning, as --jobs, calls ParseNumber itself
  // and words its own range.
  if (!ParseNumber(value, 1, max, count)) {
    // assign drops whatever the error text held before, so the message starts afresh with the
    // option's name.
    state.error.assign(name).append(": '").append(value).append("' is not a number from 1 to ");
    state.error.append(std::to_string(max));
    return false;
  }
  return true;
}

// A value that must not be empty ("--tag needs a pattern").
bool NonEmpty(ParseState& state, std::string_view name, const std::string& value, std::string_view what) {
  // An empty value does get this far: "--tag=" attaches an empty string, and a quoted empty
  // argument after "--tag" is taken as its value.
  if (value.empty()) {
    state.error.assign(name).append(" needs ").append(what);
    return false;
  }
  return true;
}

// The applying functions of the options that take no value.
template <bool Options::*kFlag>
Parsed SetFlag(ParseState& state, std::string_view /*name*/, const std::string& /*value*/) {
  // The member is a template argument, so every flag gets a function of its own with the signature
  // that apply expects, and a new flag needs no new code. Giving a flag twice changes nothing.
  state.options.*kFlag = true;
  return Parsed::kRun;
}

// --progress and --no-progress write the same field, so the one given last wins and the pair is no
// error.
template <ProgressWhen kWhen>
Parsed SetProgress(ParseState& state, std::string_view /*name*/, const std::string& /*value*/) {
  state.options.progress = kWhen;
  return Parsed::kRun;
}

// -q, -l and -L each choose what is listed; only one of them (checked against --json at the end).
template <Listing kChosen>
Parsed ChooseListing(ParseState& state, std::string_view name, const std::string& /*value*/) {
  // kPackets stands for no choice made yet. Repeating the same choice passes, as in "-l
  // --files-with-xmp"; "-l -q" is refused at the second option.
  if (state.options.listing != Listing::kPackets && state.options.listing != kChosen) {
    state.error = "-q, -l and -L cannot be combined";
    return Parsed::kUsageError;
  }
  state.options.listing = kChosen;
  // The name is copied, because the view points into a GivenOption that is gone once ParseOptions
  // moves on to the next argument.
  state.listingOption = name;
  return Parsed::kRun;
}

// --help and --version: the parse ends with what they ask for.
template <Parsed kAsked>
Parsed Stop(ParseState& /*state*/, std::string_view /*name*/, const std::string& /*value*/) {
  // A result other than kRun makes ParseOptions return at once, before the checks that follow its
  // loop. So --help works without a file, but a faulty option placed before it is still reported
  // first.
  return kAsked;
}

// Every option of the command, in the order of --help and the manual page.
constexpr OptionRow kOptions[] = {
    {.longName = "json",
     .help = "JSON Lines, at least one record per input: per packet\n"
             "{\"file\", \"type\", \"index\", \"offset\", \"length\", \"sha256\",\n"
             "\"packet\"}; {\"file\", \"type\", \"packets\": 0} for a file\n"
             "without packets; {\"file\", \"error\"} for an input refused or\n"
             "not opened; {\"file\", \"type\", \"error\", \"partial\": true,\n"
             "\"packets\"} after the packets of a file that failed midway;\n"
             "\"beginLine\": false on a packet that no begin line opened;\n"
             "a scan cut at 4 GiB ends with {\"file\", \"type\", \"packets\",\n"
             "\"truncated\": true, \"scannedBytes\"}; \"format\" (\"eps\", \"dos-eps\")\n"
             "follows each \"type\"; with -T a record per file of\n"
             "{\"file\", \"type\", \"format\", \"columns\": {TAG: [values]}}, and\n"
             "with --dsc {\"file\", \"type\", \"format\", \"dsc\": {NAME: value}}\n"
             "after a file's packets. Their JSON Schema is installed as\n"
             "share/epsxmp/epsxmp-records.schema.json",
     .manual = R"(Write JSON Lines, as above.)",
     .apply = SetFlag<&Options::json>},
    {.longName = "properties",
     .help = "property mode: each packet goes to the host's XMP property\n"
             "service, and its properties are listed, one line each:\n"
             "path = \"value\" (escaped; a language alternative as\n"
             "dc:title = \"...\" [x-default]; long base64 or binary values\n"
             "summarised); with --json, \"properties\": [{\"schema\", \"path\",\n"
             "\"value\"}, ...] holds every leaf as it is, in place of\n"
             "\"packet\"",
     .manual = R"(Property mode: list each packet's properties as the property service parsed them.)",
     .apply = SetFlag<&Options::properties>},
    {.longName = "tag",
     .value = "PATTERN",
     .completes = ValueKind::kText,
     .help = "list only the properties whose path, or the start of it up\n"
             "to a \"[\" or \"/\", matches PATTERN (\"*\" any characters, \"?\"\n"
             "any one); repeatable, listed in the order given; packets\n"
             "with none of them are left out; a PATTERN that selects\n"
             "nothing in the whole run is warned of with the names it may\n"
             "mean (title: dc:title); implies --properties. Examples:\n"
             "--tag 'dc:*' --tag xmp:CreateDate",
     .manual = R"(List only the properties whose path, or its start up to a
.B [
or
.BR / ,
matches
.IR PATTERN :
.B *
stands for any characters,
.B ?
for any one, everything else (brackets too) for itself.
.B dc:title
selects
.B dc:title[1]
and its language;
.B \(aqxmpMM:History[*]/stEvt:action\(aq
the actions of every history entry.
Repeatable; the properties are listed in the order of the patterns that select them (each once,
in the packet's order under one pattern), in text and JSON alike, and a packet with none of them
is left out of the text listing.
A pattern that selects nothing in any file of the run is named in a warning at the end, with the
names of the run that it may have meant
.RB ( title :
.BR dc:title ).
Implies
.BR \-\-properties .)",
     .apply =
         [](ParseState& state, std::string_view name, const std::string& value) {
           // An empty pattern is refused before it is stored, so ParseOptions can take a non-empty
           // tags list to mean that a real pattern was given.
           if (!NonEmpty(state, name, value, "a pattern")) {
             return Parsed::kUsageError;
           }
           // Patterns are kept in the order given, repeats included. That they also turn on
           // property mode is settled after the whole line is read, not here.
           state.options.tags.push_back(value);
           return Parsed::kRun;
         }},
    {.longName = "table",
     .shortName = 'T',
     .help = "one line per file: the name, then each --tag's values in\n"
             "the order asked, tab-separated (\"-\" where absent; several\n"
             "values joined with \", \"; tabs, line breaks and backslashes\n"
             "escaped as \\t, \\n, \\\\); with --json, a record per file\n"
             "{\"file\", \"type\", \"format\", \"columns\": {TAG: [values]}}",
     .manual = R"(One line per file (per packet with
.BR \-\-packets ):
the file's name, then the values of each
.B \-\-tag
in the order given, separated by tabs.
A cell without values is
.BR \- ;
several values (the items of an array, the packets of a file) are joined with
.RB \(dq ",\ " \(dq;
a language alternative gives its
.B x\-default
text when it has one.
Tabs, line breaks, backslashes and control characters in names and values are escaped
.RB ( \et ,
.BR \en ,
.BR \e\e ,
.BR \exNN ),
so that a line is always one file.
No heading line is written.
With
.BR \-\-json ,
a record per line, {"file", "type", "columns": {TAG: [values, ...]}} (a tag given twice is one
member), and "index" with
.BR \-\-packets .
Needs
.BR \-\-tag .)",
     .apply = SetFlag<&Options::table>},
    {.longName = "csv",
     .help = "the table of -T as CSV (RFC 4180): a heading row\n"
             "file,TAG,..., then a row per file, values exact, quoted\n"
             "where needed; an empty cell where absent",
     .manual = R"(The table of
.B \-T
as CSV (RFC 4180): a heading row
.BR file ,\c
.IR TAG ,...
(with a
.B packet
column under
.BR \-\-packets ),
then a row per file; values are exact, a cell with a comma, a quote or a line break is
quoted with its quotes doubled, a cell without values is empty, rows end with CR LF.
Implies
.BR \-T ;
not with
.BR \-\-json .)",
     .apply = SetFlag<&Options::csv>},
    {.longName = "packets",
     .help = "with -T or --csv, one line per packet (after the name, the\n"
             "packet's index; \"-\" for a file without packets)",
     .manual = R"(With
.B \-T
or
.BR \-\-csv ,
one line per packet: after the file's name the packet's index, then the packet's values;
a file without packets has one line, its index
.BR \- .)",
     .apply = SetFlag<&Options::packetRows>},
    {.longName = "dsc",
     .help = "also read each file's DSC header comments (%%Title,\n"
             "%%Creator, %%CreationDate, %%For, %%BoundingBox,\n"
             "%%HiResBoundingBox, %%LanguageLevel; (atend) from the\n"
             "trailer) from the PostScript section, never a preview:\n"
             "listed after the packets, selected by --tag as dsc:Creator\n"
             "and so on; with --json a record {\"file\", \"type\", \"format\", \"dsc\"}",
     .manual = R"(Also read each file's DSC header comments:
.BR %%Title ,
.BR %%Creator ,
.BR %%CreationDate ,
.BR %%For ,
.BR %%BoundingBox ,
.B %%HiResBoundingBox
and
.BR %%LanguageLevel ,
from the header of the PostScript section up to
.B %%EndComments
(an
.B (atend)
value from the trailer), in the section's first and last 64 KiB; a DOS EPS preview is never
read.
Text lists them after the file's packets, as
.B dsc:Creator = \(dq...\(dq
lines;
.B \-\-json
writes a record {"file", "type", "dsc": {"Creator": "...", ...}} after the packet records;
.B \-\-tag
selects them by those names
.RB ( dsc:Creator ,
.BR dsc:* ),
in the table too.
A
.B \-\-tag
pattern that starts with
.B dsc:
implies
.BR \-\-dsc .)",
     .apply = SetFlag<&Options::dsc>},
    {.longName = "raw",
     .help = "write each packet's exact bytes to standard output and\n"
             "nothing else (for pipes and redirection)",
     .manual = R"(Write each packet's exact bytes to standard output and nothing else, for pipes and
redirection.
Not with
.BR \-\-json ,
.B \-\-properties
or
.BR \-\-tag .)",
     .apply = SetFlag<&Options::raw>},
    {.longName = "extract",
     .value = "DIR",
     .completes = ValueKind::kDirectory,
     .help = "also write each packet's exact bytes to DIR/NAME.N.xmp (NAME\n"
             "the file's name, N the packet's index); the listing then names\n"
             "the file in place of the packet text. Nothing is ever\n"
             "overwritten: a name that exists is an error for that file",
     .manual = R"(Also write each packet's exact bytes to
.IB DIR / NAME . N .xmp
.RI ( NAME
the file's name,
.I N
the packet's index); the listing then names that file in place of the packet text.
Nothing is ever overwritten: a name that exists is an error of that file.
A file carries its name only when whole; until then it has none (on Windows, and on file
systems without unnamed files, a hidden temporary name beside it), so an interrupted run
leaves nothing behind, and a killed one nothing but, on such a file system, that hidden file.)",
     .apply =
         [](ParseState& state, std::string_view name, const std::string& value) {
           if (!NonEmpty(state, name, value, "a directory")) {
             return Parsed::kUsageError;
           }
           // There is one directory for the run: a second --extract replaces the first.
           state.options.extractDir = value;
           return Parsed::kRun;
         }},
    {.longName = "buffer-kib",
     .value = "N",
     .completes = ValueKind::kText,
     .help = "the module's read buffer in KiB, 1 to 1048576 (default 256)",
     .manual = R"(The module's read buffer in KiB, 1 to 1048576 (default 256, the fastest; smaller buffers
cost a host call per refill, and reads of less than 256 KiB cost the kernel more per byte).)",
     .apply =
         [](ParseState& state, std::string_view name, const std::string& value) {
           std::uint64_t kib = 0;
           // Count has already written the message when it fails, and leaves kib at 0, which is
           // never stored.
           if (!Count(state, name, value, kMaxBufferKib, &kib)) {
             return Parsed::kUsageError;
           }
           // The narrowing loses nothing as long as kMaxBufferKib fits 32 bits, because Count has
           // just bounded the value by it.
           state.options.bufferKib = static_cast<std::uint32_t>(kib);
           return Parsed::kRun;
         }},
    {.longName = "recursive",
     .shortName = 'r',
     .help = "scan directories and everything below them; files there\n"
             "that are not EPS are skipped, and a directory without any\n"
             "EPS file is an error",
     .manual = R"(Scan directories and everything below them, in name order; files there that are not EPS
are skipped, a directory without any EPS file is an error; links to directories are not
followed.)",
     .apply = SetFlag<&Options::recursive>},
    {.longName = "files-from",
     .value = "FILE",
     .completes = ValueKind::kFile,
     .help = "also scan the files named in FILE (\"-\": standard input),\n"
             "one name per line, after the FILE operands",
     .manual = R"(Also scan the files named in
.I FILE
.RB ( \-
for standard input), one name per line exactly as it stands, after the operands;
repeatable.
The list is read as the scan goes: a list fed through a pipe is scanned while it is
written.
A line that holds a NUL byte fails the list (after the files named before the read
that holds it): such a list is read with
.BR \-0 .
On Windows a CR before the LF is part of the line end; elsewhere it is a byte of the name.)",
     .apply =
         [](ParseState& state, std::string_view name, const std::string& value) {
           if (!NonEmpty(state, name, value, "a file")) {
             return Parsed::kUsageError;
           }
           // Lists add up rather than replace each other. A list named "-" is accepted here;
           // whether standard input is asked for twice can only be told once all operands are
           // known.
           state.options.filesFrom.push_back(value);
           return Parsed::kRun;
         }},
    {.longName = "null",
     .shortName = '0',
     .help = "the names of --files-from end with a NUL byte, as find\n"
             "-print0 writes them (for names that hold a line break);\n"
             "the names -l and -L print end with one too",
     .manual = R"(The names of
.B \-\-files\-from
each end with a NUL byte, as
.B find \-print0
writes them; the names that
.B \-l
and
.B \-L
print end with one too.)",
     .apply = SetFlag<&Options::nulSeparated>},
    {.longName = "quiet",
     .shortName = 'q',
     .help = "print nothing but error messages: the exit status tells\n"
             "(0: a packet found, 1: none, 2: a file not scanned)",
     .manual = R"(Print nothing on standard output, and no warnings: the error messages and the exit status
tell: 0 when a packet was found, even if another file could not be scanned, 1 when none was,
2 when none was and a file could not be scanned.)",
     .apply = ChooseListing<Listing::kQuiet>},
    {.longName = "files-with-xmp",
     .shortName = 'l',
     .help = "print only the name of each file with an XMP packet (also\n"
             "of one whose reading failed after a packet was found)",
     .manual = R"(Print only the name of each file with an XMP packet, also of a file whose reading failed
after a packet was found (as
.B grep \-l
lists a file once a match is seen; the exit status is still 2), which
.B \-\-summary
counts as a file with XMP too.)",
     .apply = ChooseListing<Listing::kFilesWithXmp>},
    {.longName = "files-without-xmp",
     .shortName = 'L',
     .help = "print only the name of each file scanned whole without\n"
             "finding one",
     .manual = R"(Print only the name of each file scanned whole without one; a file that failed is never
listed.
.IP
.BR \-q ,
.B \-l
and
.B \-L
print no packet and read none: only the scan's one pass over the file is read, unless
.B \-\-extract
is given.)",
     .apply = ChooseListing<Listing::kFilesWithoutXmp>},
    {.longName = "summary",
     .help = "end with a summary on standard error (files, packets, files\n"
             "with XMP, errors); a run of several files prints it anyway\n"
             "when standard error is a terminal, unless -q is given",
     .manual = R"(End with a summary on standard error: files, packets, files with XMP, errors.
A run of several files prints it anyway when standard error is a terminal, unless
.B \-q
is given.)",
     .apply = SetFlag<&Options::summary>},
    {.longName = "jobs",
     .value = "N",
     .shortName = 'j',
     .completes = ValueKind::kText,
     .help = "scan N files at once (one module instance each), 0 to 256;\n"
             "0, the default, is one per processor the run may use (its\n"
             "CPU affinity); the output keeps the order of the files",
     .manual = R"(Scan
.I N
files at once, one module instance each (0 to 256); the output keeps the order of the files
whatever
.IR N .
0, the default, is one per processor the command may run on: its CPU affinity, so that
.B taskset
and cpusets are honoured (on Windows, the process's affinity mask).
.B \-j 1
scans one file after another, each file's output written before the next is read.)",
     .apply =
         [](ParseState& state, std::string_view name, const std::string& value) {
           std::uint64_t jobs = 0;
           // The lower bound is 0, unlike Count's 1, because 0 asks for one job per available
           // processor.
           if (!ParseNumber(value, 0, kMaxJobs, &jobs)) {
             state.error.assign(name).append(": '").append(value).append("' is not a number from 0 to ");
             state.error.append(std::to_string(kMaxJobs));
             return Parsed::kUsageError;
           }
           // A 0 is stored as it is and replaced by the processor count at the end of
           // ParseOptions, so that the count is taken only for a command line that is accepted.
           state.options.jobs = static_cast<unsigned>(jobs);
           return Parsed::kRun;
         }},
    {.longName = "module",
     .value = "PATH",
     .completes = ValueKind::kFile,
#if defined(_WIN32)
     .help = "the filter module to load (default: epsxmp.dll beside\n"
             "epsxmp.exe; the environment variable EPSXMP_MODULE names\n"
             "one too)",
#else
     .help = "the filter module to load (default: ../lib/libepsxmp.so from\n"
             "the program's folder, else libepsxmp.so beside it; the\n"
             "environment variable EPSXMP_MODULE names one too)",
#endif
     .manual = R"(The filter module to load instead of the one installed with the command
.RB ( ../lib/libepsxmp.so
from the program's folder, else
.B libepsxmp.so
beside it;
.B epsxmp.dll
beside
.B epsxmp.exe
on Windows).)",
     .apply =
         [](ParseState& state, std::string_view, const std::string& value) {
           // The last --module given wins. The option's name is not needed, since no value is
           // refused here.
           state.options.module = value;
           return Parsed::kRun;
         }},
    {.longName = "progress",
     .help = "draw the progress line on a terminal from the start",
     .manual = R"(Draw the progress line from the start of the run (on a terminal only).)",
     .apply = SetProgress<ProgressWhen::kAlways>},
    {.longName = "no-progress",
     .help = "never draw the progress line",
     .manual = R"(Never draw the progress line.)",
     .apply = SetProgress<ProgressWhen::kNever>},
    {.longName = "help",
     .shortName = 'h',
     .help = "show this help and exit",
     .manual = R"(Show the options and exit.)",
     .apply = Stop<Parsed::kHelp>},
    {.longName = "version",
     .help = "show the version and exit",
     .manual = R"(Show the version and exit.)",
     .apply = Stop<Parsed::kVersion>},
};

// The table as the parser and the documents rely on it: every option named, no name twice, a
// value named exactly where the completion has one to offer, and its text everywhere.
constexpr bool IsSound(std::span<const OptionRow> table) {
  // Being constexpr, this runs in the static_assert below: a row that breaks a rule stops the
  // build instead of misleading the parser or the help.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OptionRow& row = table[i];
    // The two tests must agree: a row with a value such as "N" needs a completion kind, even if
    // only kText, and a row without a value must have kNone. The parser looks at value alone to
    // decide whether an option takes one.
    if (row.longName.empty() || row.value.empty() != (row.completes == ValueKind::kNone) ||
        row.help.empty() || row.manual.empty()) {
      return false;
    }
    // Each row is compared with the rows before it only, which covers every pair once.
    for (std::size_t k = 0; k < i; ++k) {
      // A short name of '\0' means that the row has none. Many rows share it, so it must not count
      // as a repeat.
      if (table[k].longName == row.longName ||
          (row.shortName != '\0' && table[k].shortName == row.shortName)) {
        return false;
      }
    }
  }
  // The order of the rows and their apply functions are not checked here.
  return true;
}
// This makes a lookup by name unambiguous: the first match in the table is the only one.
static_assert(
    IsSound(kOptions),
    "an option is unnamed or named twice, lacks its text, or names a value the completion does not know");

// The match is exact, so "js" does not find "json". The empty name left by "--=x" finds nothing
// either, since IsSound refuses a row without a long name.
const OptionRow* WithLongName(std::string_view name) {
  const auto* row = std::find_if(std::begin(kOptions), std::end(kOptions),
                                 [&](const OptionRow& option) { return option.longName == name; });
  // The pointer leads into the constant table and stays valid for the whole run.
  return row != std::end(kOptions) ? row : nullptr;
}

// The name must not be '\0': that would find the first row that has no short name.
const OptionRow* WithShortName(char name) {
  const auto* row = std::find_if(std::begin(kOptions), std::end(kOptions),
                                 [&](const OptionRow& option) { return option.shortName == name; });
  return row != std::end(kOptions) ? row : nullptr;
}

// An option as an argument gives it: its name as typed, its row (null when there is no such
// option) and the value attached to it ("--name=value", "-j4").
struct GivenOption {
  // Without any value: "--jobs" for "--jobs=4", and "-j" for the j in "-rj4". Error messages quote
  // it in this form.
  std::string name;
  // A null row is no failure yet: OptionsIn passes it on, and ParseOptions reports it when its
  // turn comes.
  const OptionRow* row = nullptr;
  // Unset and empty differ: "--tag=" attaches an empty value, which is then refused, while "--tag"
  // has none attached and takes the next argument.
  std::optional<std::string> attached;
};

// The options in an argument that starts with "-" and is not "-" or "--": one for "--name" or
// "--name=value"; one per letter of a bundle of short options, where the first letter that
// takes a value takes the rest of the bundle as it ("-rj4" is "-r -j4").
std::vector<GivenOption> OptionsIn(std::string_view argument) {
  // For an argument that meets the precondition the result holds at least one option, which
  // TakesSeparateValue relies on when it reads the last one.
  std::vector<GivenOption> given;
  if (argument.starts_with("--")) {
    // Only the first equals sign splits, so a value may contain others: "--tag=a=b" gives the name
    // "--tag" and the value "a=b".
    const std::size_t equals = argument.find('=');
    GivenOption option;
    // Without an equals sign the position is npos, and substr then takes the whole argument.
    option.name = argument.substr(0, equals);
    // The two hyphens are dropped for the lookup only; the stored name keeps them for messages.
    option.row = WithLongName(std::string_view(option.name).substr(2));
    if (equals != std::string_view::npos) {
      option.attached = std::string(argument.substr(equals + 1));
    }
    given.push_back(std::move(option));
    return given;
  }
  // In "-rj4" the r takes no value and stands alone; at j one character follows, so "4" is
  // attached and the loop ends. A letter without a row does not end it, and the letters after it
  // are still listed.
  for (std::size_t k = 1; k < argument.size(); ++k) {
    GivenOption option;
    option.name = {'-', argument[k]};
    option.row = WithShortName(argument[k]);
    // When a letter that takes a value is the last in the bundle, as in "-rj", nothing is attached
    // and the value must come from the next argument. An equals sign is not skipped here: "-j=4"
    // attaches "=4", which ParseNumber refuses.
    const bool takesRest = option.row != nullptr && !option.row->value.empty() && k + 1 < argument.size();
    if (takesRest) {
      option.attached = std::string(argument.substr(k + 1));
    }
    given.push_back(std::move(option));
    // Without this the characters of the value would be read as further options, the 4 of "-j4"
    // among them.
    if (takesRest) {
      break;
    }
  }
  return given;
}

// A lone "-" is an operand, standard input, and fails the length test. "--" passes it, so callers
// must deal with that one before they call OptionsIn.
bool IsOption(std::string_view argument) { return argument.size() >= 2 && argument[0] == '-'; }

// The column where --help starts each option's text, and the gap before it at least.
constexpr std::size_t kHelpColumn = 23;
// If fewer than two spaces would remain before the text column, the text starts on the next line
// instead.
constexpr std::size_t kHelpGap = 2;

// Builds the option list of --help from the table rows, in table order, so a new row shows up here
// without further work.
std::string OptionsHelp() {
  std::string text;
  for (const OptionRow& option : kOptions) {
    // All entries share one string, so the width of this entry's names is measured from where it
    // began.
    const std::size_t start = text.size();
    // Both forms are six characters wide, which lines up the long names whether or not an option
    // has a short one.
    text += option.shortName != '\0' ? std::string{' ', ' ', '-', option.shortName, ',', ' '} : "      ";
    text.append("--").append(option.longName);
    if (!option.value.empty()) {
      text.append(" ").append(option.value);
    }
    // "  -j, --jobs N" is 14 wide and is padded to 23. "      --files-from FILE" is already 23
    // wide, 25 with the gap, so its text moves to a line of its own, indented by 23.
    if (text.size() - start + kHelpGap <= kHelpColumn) {
      text.resize(start + kHelpColumn, ' ');
    } else {
      text.append("\n").append(kHelpColumn, ' ');
    }
    // The help texts in the table carry line breaks but no indentation; it is added after each
    // break here, so the text column can be changed in one place.
    for (const char c : option.help) {
      text += c;
      if (c == '\n') {
        text.append(kHelpColumn, ' ');
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace

// The span views static storage, so callers may keep it and the rows' texts for as long as the
// program runs.
std::span<const OptionRow> OptionTable() { return kOptions; }

// Asks the system for the processors this process may use, falls back on the number the standard
// library reports, and finally clamps, so the result is from 1 to kMaxJobs even if both sources
// yield nothing.
unsigned ProcessorsAvailable() {
  unsigned count = 0;
#if defined(_WIN32)
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // Both masks are 0 when the process's threads span several processor groups.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    // Each set bit is one processor the process may run on: a mask of 0x0F gives 4.
    count = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  } else {
    // Without a usable mask, the active processors of all groups are counted instead, regardless
    // of affinity.
    count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  }
#else
  // A set as large as the kernel's: sched_getaffinity fails with EINVAL while it is smaller.
  for (int cpus = CPU_SETSIZE; count == 0 && cpus <= (1 << 16); cpus *= 2) {
    // The set is allocated by size because a plain cpu_set_t is fixed at CPU_SETSIZE processors.
    // The loop doubles the size from there up to 65536 until the call accepts it.
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      break;
    }
    // The size in bytes is rounded up to whole words of the mask; the call and the count below
    // must both use this same size.
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    // errno is read before CPU_FREE, since a later library call may change it.
    const bool tooSmall = !got && errno == EINVAL;
    if (got) {
      count = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
    }
    CPU_FREE(set);
    // Only a set that is too small is worth another round; after any other error a larger one
    // would fail as well, and the fallback below takes over.
    if (!got && !tooSmall) {
      break;
    }
  }
#endif
  // hardware_concurrency may itself return 0 when the number is not known; the clamp below then
  // makes it 1.
  if (count == 0) {
    count = std::thread::hardware_concurrency();
  }
  return std::clamp(count, 1U, kMaxJobs);
}

#if defined(_WIN32)
namespace {

// The first call only measures. With a length of -1 the count includes the ending NUL, so one
// accented letter of two UTF-8 bytes measures 3, and the final resize drops the NUL. If measuring
// fails the count is 0, the buffer still gets one character, and the result is an empty string.
std::string Utf8Of(const wchar_t* wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(bytes, 1)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), bytes, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

// The reverse of Utf8Of, with the same measuring and trimming. The input is read as a C string, so
// anything after an embedded NUL is left out.
std::wstring WideOf(const std::string& utf8) {
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(std::max(count, 1)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), count);
  text.resize(text.size() - 1);
  return text;
}

// The names in a directory that a pattern's last component matches, sorted.
std::vector<std::string> MatchingNames(const std::string& pattern) {
  // The names come back without the pattern's directory, as the system reports only the last
  // component. An empty result means no match, or equally a directory that could not be searched.
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(WideOf(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  // The opening call has already delivered the first match, so it must be handled before the next
  // one is asked for.
  do {
    const std::string name = Utf8Of(found.cFileName);
    // A pattern such as "*" also matches the directory itself and its parent, which are no names
    // to scan.
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
  // The system's order depends on the file system. This one compares UTF-8 bytes, so "B.eps" comes
  // before "a.eps".
  std::sort(names.begin(), names.end());
  return names;
}

// True for directories as well as files. Any failure to read the attributes counts as not there,
// including one for lack of access.
bool IsThere(const std::string& name) {
  return GetFileAttributesW(WideOf(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace
#endif

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
#if defined(_WIN32)
  // The whole line as the shell passed it, in UTF-16 whatever the console's code page.
  (void)argc;
  (void)argv;
  // The line is split before anything is expanded. The three functions let the expansion tell
  // which arguments are followed by a value of their own, what a pattern matches, and whether a
  // name exists as it stands.
  return ExpandWildcards(SplitWindowsCommandLine(Utf8Of(GetCommandLineW())), TakesSeparateValue,
                         MatchingNames, IsThere);
#else
  // The program's name is left out, so argc must be at least 1. The shell has already expanded
  // wildcards on these systems.
  return {argv + 1, argv + argc};
#endif
}

// Answers for one argument whether ParseOptions would take the next one as its value. The two must
// agree, or a value such as a --tag pattern could be treated as a file name.
bool TakesSeparateValue(std::string_view argument) {
  if (!IsOption(argument) || argument == "--") {
    return false;
  }
  const std::vector<GivenOption> given = OptionsIn(argument);
  // Only the last option can still lack its value, because a letter that takes one claims the rest
  // of its bundle. So "-rj" and "--jobs" give true, "-rj4" and "--jobs=4" false.
  const GivenOption& last = given.back();
  return last.row != nullptr && !last.row->value.empty() && !last.attached;
}

// Only fields that an option or a rule touches are written, so the caller's Options must hold the
// defaults on entry. After any result but kRun they may be partly filled, and the error text is
// set for kUsageError.
Parsed ParseOptions(const std::vector<std::string>& arguments, Options* options, std::string* error) {
  ParseState state{.options = *options, .error = *error, .listingOption = {}};
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Operands may stand between options, and after "--" everything is one, even a name that
    // starts with a hyphen.
    if (optionsEnded || !IsOption(argument)) {
      options->files.push_back(argument);  // "-" too: standard input
      continue;
    }
    // Only the first "--" ends the options; a second one is taken as a file name by the branch
    // above.
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    for (const GivenOption& option : OptionsIn(argument)) {
      // The options before this one have already been applied, also those in the same bundle:
      // "-rx" sets recursive before the x is refused.
      if (option.row == nullptr) {
        *error = "unknown option " + option.name;
        return Parsed::kUsageError;
      }
      std::string value;
      if (option.row->value.empty()) {
        // This concerns long options such as "--json=1"; in a bundle, a letter that takes no value
        // never gets one attached.
        if (option.attached) {
          *error = "option " + option.name + " takes no value";
          return Parsed::kUsageError;
        }
      } else if (option.attached) {
        value = *option.attached;
      } else if (i + 1 < arguments.size()) {
        // The next argument is taken whatever it looks like, so "--tag --json" makes "--json" the
        // pattern. Advancing i keeps the outer loop from reading it again, and happens at most
        // once per argument, as only a bundle's last letter can get here.
        value = arguments[++i];
      } else {
        *error = "option " + option.name + " needs a value";
        return Parsed::kUsageError;
      }
      if (const Parsed parsed = option.row->apply(state, option.name, value); parsed != Parsed::kRun) {
        return parsed;
      }
    }
  }
  // A --files-from list alone is enough; it may still turn out to be empty when it is read.
  if (options->files.empty() && options->filesFrom.empty()) {
    *error = "no file given";
    return Parsed::kUsageError;
  }
  // Tested after the loop, so that "--json -l" and "-l --json" are refused alike. The message
  // names the option as it was typed, "-l" or "--files-with-xmp".
  if (options->listing != Listing::kPackets && options->json) {
    *error = state.listingOption + " and --json cannot be combined";
    return Parsed::kUsageError;
  }
  // NUL endings matter only to name lists, read or printed. -q prints no names, so "-q -0" without
  // a list is refused too.
  if (options->nulSeparated && options->filesFrom.empty() && options->listing != Listing::kFilesWithXmp &&
      options->listing != Listing::kFilesWithoutXmp) {
    *error = "-0 needs --files-from, -l or -L";
    return Parsed::kUsageError;
  }
  const auto count = [](const std::vector<std::string>& names) {
    return std::count(names.begin(), names.end(), std::string("-"));
  };
  // Standard input can be read only once. Refused are two lists named "-", and one such list
  // together with an operand "-"; a single "-" on either side passes.
  if (count(options->filesFrom) > 1 || (count(options->filesFrom) == 1 && count(options->files) > 0)) {
    *error = "standard input cannot be both the file list and an input, or two lists";
    return Parsed::kUsageError;
  }
  // This must come before tags switch on property mode below only in the sense that both are
  // tested here, so an explicit --properties and a bare --tag are refused by the same message.
  if (options->raw && (options->json || options->properties || !options->tags.empty() ||
                       options->listing != Listing::kPackets)) {
    *error = "--raw writes the packets' bytes alone; it takes no --json, --properties, --tag, -q, -l or -L";
    return Parsed::kUsageError;
  }
  // The table: -T, --csv and --packets go together, with --tag to name the columns.
  options->table = options->table || options->csv;
  // --csv has just switched on the table, so the checks from here on need to look at table alone,
  // and "--csv --packets" passes the next one.
  if (options->csv && options->json) {
    *error = "--csv and --json cannot be combined";
    return Parsed::kUsageError;
  }
  if (options->packetRows && !options->table) {
    *error = "--packets goes with -T or --csv";
    return Parsed::kUsageError;
  }
  // The tags are the columns, so a table without any would hold nothing but file names.
  if (options->table && options->tags.empty()) {
    *error = "-T and --csv need a --tag for each column";
    return Parsed::kUsageError;
  }
  // For --raw only --dsc matters at this point: a table needs a tag, and --raw with a tag was
  // refused above. The dsc flag still holds just what was asked for by name, since patterns set it
  // only afterwards.
  if ((options->table || options->dsc) && (options->raw || options->listing != Listing::kPackets)) {
    *error = "-T, --csv and --dsc list what files hold; they take no --raw, -q, -l or -L";
    return Parsed::kUsageError;
  }
  // A pattern for a DSC comment asks for them.
  options->dsc = options->dsc || std::ranges::any_of(options->tags, [](const std::string& pattern) {
                   // The test is on the literal start of the pattern, so "dsc:Creator" and "dsc:*"
                   // switch the comments on, while "*" alone does not.
                   return pattern.starts_with("dsc:");
                 });
  // Selecting properties asks for them.
  options->properties = options->properties || !options->tags.empty();
  // After a successful parse jobs is therefore at least 1, and callers need not handle 0.
  if (options->jobs == 0) {
    options->jobs = ProcessorsAvailable();
  }
  // Records how many names came from the command line itself; no --files-from list has been read
  // at this point.
  options->operands = options->files.size();
  return Parsed::kRun;
}

namespace {

// What the Windows build does as programs there do.
std::string WindowsHelp() {
#if defined(_WIN32)
  // The text opens with a line break, which sets it off from the paragraph before it in HelpText.
  return R"(
Wildcards (* and ?) in the last part of a FILE are expanded, quoted or not, so that
"C:\My Drawings\*.eps" works; a pattern that matches nothing is an error of its own
("no file matches"). /? shows this help.
)";
#else
  // An empty string lets HelpText join the parts in the same way on every platform.
  return {};
#endif
}

}  // namespace

// The option list is generated, but the prose around it is fixed text: a change to the exit
// statuses, the header types or the progress line has to be made here by hand.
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
)" + OptionsHelp() +
         R"(
JSON strings are written from the raw bytes: valid UTF-8 as it stands, and each byte
that is not part of valid UTF-8 as the lone surrogate \udcXX (XX the byte's value, the
convention of Python's "surrogateescape"), so the output is always valid JSON and the
exact bytes, which "sha256" covers, can be recovered.

When standard error is a terminal and the run lasts more than a second, a progress
line shows the bytes scanned of the total, the rate and the current file.
)" + WindowsHelp() +
         R"(
Exit status: 0 when every file was scanned, 1 when any file could not be read, was
refused, failed midway or was scanned only up to 4 GiB (the module's offsets are
32-bit), or a packet could not be extracted (the other files are still scanned), 2 for
a usage error, a --files-from list that cannot be read, or a filter module that cannot
be loaded. -q, -l and -L answer as grep does: 0 when a file was selected (-q, -l: one
with a packet; -L: one scanned whole without), 1 when none was, 2 when a file could not
be scanned or the list not written, even if another was selected; but -q that found a
packet exits 0 (unless --extract was given or a write failed).
)";
}

}  // namespace epsxmp::cli
