// The command line of epsxmp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace epsxmp::cli {

struct Options {
  bool json = false;
  bool properties = false;
  bool recursive = false;
  std::optional<std::string> extractDir;
  std::optional<std::uint32_t> bufferKib;
  unsigned jobs = 1;
  std::optional<std::string> module;
  std::vector<std::string> files;
};

inline constexpr std::uint32_t kMaxBufferKib = 1024 * 1024;
inline constexpr unsigned kMaxJobs = 256;

// The program's arguments after its name, as UTF-8 (on Windows whatever the console's code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

enum class Parsed { kRun, kHelp, kVersion, kUsageError };

// Parses the arguments after the program name. On kUsageError, *error says what is wrong.
Parsed ParseOptions(const std::vector<std::string>& arguments, Options* options, std::string* error);

// The text of --help.
std::string HelpText();

}  // namespace epsxmp::cli
