// epsxmp: finds the XMP packets in EPS files through the filter module, as a host does.
//
// The jobs, each in a file of its own: the command line (options), the lists of
// --files-from (files_from), the files to scan (file_list), the scan of all of them in order, on -j workers
// (ordered_scan), one file (report_file, over the host library's file_driver; extract_file), what is said
// about it (report: json_records, text_listing), and where the text goes (console).
#include "console.hpp"
#include "file_list.hpp"
#include "files_from.hpp"
#include "interruption.hpp"
#include "options.hpp"
#include "ordered_scan.hpp"
#include "shown_text.hpp"

#include "refhost/bramble/bramble.h"
#include "refhost/hostlib/module.hpp"
#include "refhost/hostlib/written_path.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace epsxmp::cli {

namespace {

constexpr int kExitScanned = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;
// -q, -l and -L answer as grep does: something selected, nothing selected, trouble.
constexpr int kExitSelected = 0;
constexpr int kExitNoneSelected = 1;
constexpr int kExitTrouble = 2;

// The status of a run that got as far as scanning. A file that could not be scanned leaves
// the answer of -l and -L unknown, so it wins over theirs; -q that found a packet has its
// answer whatever file failed besides (grep -q exits 0 on a match despite errors), but not
// when what it was asked to write failed: an extracted file, or a message.
int RunStatus(const Options& options, const RunResult& run, bool written) {
  if (options.listing == Listing::kPackets) {
    return run.allScanned && written ? kExitScanned : kExitFileFailed;
  }
  if (options.listing == Listing::kQuiet && run.selected && written && !run.ended && !options.extractDir) {
    return kExitSelected;
  }
  if (!run.allScanned || !written) {
    return kExitTrouble;
  }
  return run.selected ? kExitSelected : kExitNoneSelected;
}

// The module to load and who named it.
struct ModuleChoice {
  std::filesystem::path path;  // with the platform's own separators, as messages show it
  const char* namedBy;         // how the message says where the path came from
};

// --module, else $EPSXMP_MODULE, else the module installed with the command.
ModuleChoice ChooseModule(const Options& options) {
  if (options.module) {
    return {PathOf(NativeSeparators(*options.module)), "given by --module"};
  }
  if (const char* fromEnvironment = std::getenv("EPSXMP_MODULE");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return {PathOf(NativeSeparators(fromEnvironment)), "named by EPSXMP_MODULE"};
  }
  return {refhost::DefaultModulePath().make_preferred(), "the one installed with the command"};
}

// Whether standard input was closed when the command started, before the console puts /dev/null
// in its place: reading it, as a list or as a file, is then an error and not an empty input.
bool StandardInputClosed() {
#if defined(_WIN32)
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input == nullptr || input == INVALID_HANDLE_VALUE;
#else
  return fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF;
#endif
}

constexpr const char* kStandardInputClosed = "standard input is closed";

int Main(int argc, char** argv) {
  const bool standardInputClosed = StandardInputClosed();
  Console console(OpenStandardDescriptors());
  interruption::Install();
  Options options;
  std::string error;
  switch (ParseOptions(CommandLineArguments(argc, argv), &options, &error)) {
    case Parsed::kHelp:
      console.Out(HelpText());
      return console.Close() ? kExitScanned : kExitFileFailed;
    case Parsed::kVersion:
      console.Out(std::string("epsxmp ") + EPSXMP_VERSION + "\n");
      return console.Close() ? kExitScanned : kExitFileFailed;
    case Parsed::kUsageError:
      console.Err(MessageLine(error) + "Try 'epsxmp --help' for more information.\n");
      return kExitUsage;
    case Parsed::kRun:
      break;
  }
  // Every list is opened before any file is scanned: one that cannot be read ends the run
  // before it starts. Their names are read as the scan takes them.
  std::vector<std::unique_ptr<NameListReader>> lists;
  for (const std::string& list : options.filesFrom) {
    std::unique_ptr<NameListReader> reader;
    if (list == "-" && standardInputClosed) {
      error = kStandardInputClosed;
    } else {
      reader = NameListReader::Open(list, options.nulSeparated, &error);
    }
    if (!reader) {
      std::string message = "--files-from ";
      message.append(list).append(": ").append(error);
      console.Err(MessageLine(message));
      return kExitUsage;
    }
    lists.push_back(std::move(reader));
  }
#if defined(_WIN32)
  if (options.raw || options.csv) {
    _setmode(_fileno(stdout), _O_BINARY);  // the bytes as they are: no LF made CR LF (CSV has its own)
  }
#endif
  if (options.extractDir) {
    // Made when missing, with the folders above it; "out." and "nul" are those folders on Windows too.
    const std::filesystem::path directory = PathOf(*options.extractDir);
    std::error_code status;
    refhost::CreateDirectories(directory, status);
    if (!refhost::IsDirectory(directory)) {
      console.Err(MessageLine("--extract " + NativeSeparators(*options.extractDir) + ": not a directory" +
                              (status ? ": " + status.message() : std::string())));
      return kExitUsage;
    }
  }
  std::unique_ptr<refhost::Module> module;
  const ModuleChoice choice = ChooseModule(options);
  try {
    module = std::make_unique<refhost::Module>(choice.path);
  } catch (const refhost::HostError& failure) {
    // Missing, or not loaded (one of its host libraries not found, say): the way out.
    console.Err(MessageLine(std::string(failure.what()) + " (" + choice.namedBy +
                            "; name the filter module with --module PATH or the environment variable "
                            "EPSXMP_MODULE)"));
    return kExitUsage;
  }
  if (options.bufferKib) {
    BrambleSetBufferKib(*options.bufferKib);
  }
  JobSource source(options, std::move(lists), standardInputClosed);
  const RunResult run = ScanInOrder(options, *module, console, source);
  const bool written = console.Close();
  if (run.listFailed) {
    return kExitUsage;  // as a list that cannot be opened: the run did not cover what was asked
  }
  return RunStatus(options, run, written);
}

}  // namespace

}  // namespace epsxmp::cli

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Each file takes and gives back the same blocks (its stream's, its records'): kept in the
  // heap rather than returned to the system and asked for again, which at tens of thousands of
  // small files a second is a system call or two a file. What is kept stays small beside the
  // held output's budget.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
  try {
    return epsxmp::cli::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "epsxmp: %s\n", failure.what());
    return 2;
  }
}
