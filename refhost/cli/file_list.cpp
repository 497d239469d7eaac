#include "file_list.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace epsxmp::cli {

namespace {

#if defined(_WIN32)
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparator = "/";
#endif

// A link to elsewhere: a symbolic link, and on Windows any reparse point (junctions and mount
// points too, which the library does not count as symbolic links).
bool IsLink(const fs::directory_entry& entry) {
  std::error_code status;
#if defined(_WIN32)
  const DWORD attributes = GetFileAttributesW(entry.path().c_str());
  return entry.is_symlink(status) ||
         (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
#else
  return entry.is_symlink(status);
#endif
}

// The files below a directory, sorted, subdirectories after the files of their parent.
// Symbolic links to directories are not followed (no cycles); only regular files are kept.
// Recursive by design: the depth is the nesting of real directories below the operand.
// NOLINTNEXTLINE(misc-no-recursion)
void Walk(const fs::path& directory, const fs::path& relative, const std::string& name, std::size_t operand,
          std::vector<Job>& jobs) {
  std::vector<fs::directory_entry> entries;
  std::error_code status;
  for (fs::directory_iterator it(directory, status), end; !status && it != end; it.increment(status)) {
    entries.push_back(*it);
  }
  if (status) {
    jobs.push_back(Job{directory, name, operand, true, false, status.message(), {}, {}});
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  std::vector<fs::directory_entry> directories;
  for (const fs::directory_entry& entry : entries) {
    const std::string entryName = name + kSeparator + DisplayPath(entry.path().filename());
    std::error_code kind;
    if (entry.is_directory(kind) && IsLink(entry)) {
      continue;
    }
    if (entry.is_directory(kind)) {
      directories.push_back(entry);
    } else if (entry.is_regular_file(kind)) {
      jobs.push_back(
          Job{entry.path(), entryName, operand, true, false, {}, relative / entry.path().filename(), {}});
    }
  }
  for (const fs::directory_entry& entry : directories) {
    Walk(entry.path(), relative / entry.path().filename(),
         name + kSeparator + DisplayPath(entry.path().filename()), operand, jobs);
  }
}

// Two bases that name one series of files; on Windows names differ in more than case.
std::string SeriesKey(const fs::path& base) {
  std::string key = DisplayPath(base.generic_u8string());
#if defined(_WIN32)
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
#endif
  return key;
}

// The first file of each base keeps it; later ones of the same base are refused extraction.
void SettleExtractNames(std::vector<Job>& jobs) {
  std::map<std::string, std::string> owners;
  for (Job& job : jobs) {
    if (job.extractBase.empty()) {
      continue;
    }
    const auto [owner, inserted] = owners.emplace(SeriesKey(job.extractBase), job.name);
    if (!inserted) {
      job.extractTakenBy = owner->second;
    }
  }
}

}  // namespace

fs::path PathOf(const std::string& utf8) { return {reinterpret_cast<const char8_t*>(utf8.c_str())}; }

std::string DisplayPath(const fs::path& path) { return DisplayPath(path.u8string()); }

std::string DisplayPath(const std::u8string& text) {
  return NativeSeparators({reinterpret_cast<const char*>(text.data()), text.size()});
}

std::string NativeSeparators(std::string path) {
#if defined(_WIN32)
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

std::vector<Job> ListJobs(const Options& options) {
  std::vector<Job> jobs;
  for (std::size_t operand = 0; operand < options.files.size(); ++operand) {
    const std::string name = NativeSeparators(options.files[operand]);
    const fs::path path = PathOf(name);
    std::error_code status;
    if (name.empty()) {
      jobs.push_back(Job{path, name, operand, false, true, "an empty name names no file", {}, {}});
      continue;
    }
    if (name == "-") {
      // A list read from standard input has taken it whole: a "-" in it names nothing left.
      // Extracted, standard input's packets are named stdin.N.xmp.
      const bool listIsStandardInput =
          std::find(options.filesFrom.begin(), options.filesFrom.end(), "-") != options.filesFrom.end();
      jobs.push_back(Job{path,
                         name,
                         operand,
                         false,
                         true,
                         listIsStandardInput ? "standard input is the file list" : "",
                         "stdin",
                         {},
                         !listIsStandardInput});
      continue;
    }
    if (!fs::is_directory(path, status)) {
      jobs.push_back(Job{path, name, operand, false, true, {}, path.filename(), {}});
      continue;
    }
    if (!options.recursive) {
      jobs.push_back(Job{path, name, operand, false, true, "is a directory (-r scans directories)", {}, {}});
      continue;
    }
    const std::size_t first = jobs.size();
    std::string shown = name;
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) {
      shown.pop_back();
    }
    Walk(path, {}, shown, operand, jobs);
    if (jobs.size() == first) {
      // An empty directory still gets its turn in the output: "no EPS files".
      jobs.push_back(Job{path, name, operand, true, true, {}, {}, {}});
      jobs.back().path.clear();
    }
    jobs.back().lastOfOperand = true;
  }
  SettleExtractNames(jobs);
  return jobs;
}

}  // namespace epsxmp::cli
