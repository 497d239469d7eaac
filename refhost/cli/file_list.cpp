#include "file_list.hpp"

#include "refhost/hostlib/written_path.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include "command_line.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace epsxmp::cli {

namespace {

#if defined(_WIN32)
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparator = "/";
#endif

// A directory's entry, with what the walk makes of it.
struct Entry {
  fs::path path;
  enum class Kind { kFile, kDirectory, kSkipped } kind = Kind::kSkipped;
};

#if defined(_WIN32)

// Where a link (a reparse point that is not a directory) leads: a file is scanned; a directory
// (not followed) or nothing is skipped.
Entry::Kind KindOfLinkTarget(const fs::path& path) {
  HANDLE handle =
      CreateFileW(refhost::AsWritten(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Entry::Kind::kSkipped;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool file = GetFileInformationByHandle(handle, &information) != FALSE &&
                    (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(handle);
  return file ? Entry::Kind::kFile : Entry::Kind::kSkipped;
}

// The entries as the directory holds them: listed by the directory's verbatim path when Win32
// would rewrite its name, each under its own name ("aux.eps", "dot.eps."), whatever Win32 would
// make of it. Links to directories (symbolic links, junctions, mount points) are not followed.
std::error_code List(const fs::path& directory, std::vector<Entry>& entries) {
  WIN32_FIND_DATAW found{};
  const fs::path pattern = refhost::AsWritten(directory) / L"*";
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND ? std::error_code{}
                                        : std::error_code(static_cast<int>(code), std::system_category());
  }
  DWORD code = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    Entry entry{directory / name};
    const bool isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.kind = isDirectory ? (isLink ? Entry::Kind::kSkipped : Entry::Kind::kDirectory)
                             : (isLink ? KindOfLinkTarget(entry.path) : Entry::Kind::kFile);
    entries.push_back(std::move(entry));
  } while (FindNextFileW(search, &found) != FALSE || (code = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(search);
  return code == ERROR_NO_MORE_FILES ? std::error_code{}
                                     : std::error_code(static_cast<int>(code), std::system_category());
}

#else

// Symbolic links to directories are not followed (no cycles); only regular files are kept.
std::error_code List(const fs::path& directory, std::vector<Entry>& entries) {
  std::error_code status;
  for (fs::directory_iterator it(directory, status), end; !status && it != end; it.increment(status)) {
    std::error_code kind;
    Entry entry{it->path()};
    if (it->is_directory(kind)) {
      entry.kind = it->is_symlink(kind) ? Entry::Kind::kSkipped : Entry::Kind::kDirectory;
    } else if (it->is_regular_file(kind)) {
      entry.kind = Entry::Kind::kFile;
    }
    entries.push_back(std::move(entry));
  }
  return status;
}

#endif

// The files below a directory, sorted, subdirectories after the files of their parent.
// Recursive by design: the depth is the nesting of real directories below the operand.
// NOLINTNEXTLINE(misc-no-recursion)
void Walk(const fs::path& directory, const fs::path& relative, const std::string& name, std::size_t operand,
          std::vector<Job>& jobs) {
  std::vector<Entry> entries;
  if (const std::error_code status = List(directory, entries)) {
    jobs.push_back(Job{directory, name, operand, true, false, status.message(), {}, {}});
    return;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::Kind::kFile) {
      jobs.push_back(Job{refhost::AsWritten(entry.path),
                         name + kSeparator + DisplayPath(entry.path.filename()),
                         operand,
                         true,
                         false,
                         {},
                         relative / entry.path.filename(),
                         {}});
    }
  }
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::Kind::kDirectory) {
      Walk(entry.path, relative / entry.path.filename(),
           name + kSeparator + DisplayPath(entry.path.filename()), operand, jobs);
    }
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

// Which stream an input is when it is read as one rather than in place: "" for a regular file
// (or one that cannot be looked at: opening it says why). Files found below a directory are
// regular files.
std::string StreamIdentity(const Job& job) {
#if defined(_WIN32)
  if (!job.standardInput) {
    return {};
  }
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetFileType(input) == FILE_TYPE_DISK
             ? std::string()
             : std::string("stdin");
#else
  struct stat status {};
  if (job.standardInput ? fstat(STDIN_FILENO, &status) != 0 : stat(job.path.c_str(), &status) != 0) {
    return {};
  }
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    return {};
  }
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
#endif
}

// Numbers the streams that more than one job reads.
void MarkSharedStreams(std::vector<Job>& jobs) {
  std::map<std::string, std::vector<std::size_t>> readers;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    if (job.problem.empty() && !job.fromDirectory && (job.standardInput || !job.path.empty())) {
      if (std::string identity = StreamIdentity(job); !identity.empty()) {
        readers[identity].push_back(i);
      }
    }
  }
  std::size_t stream = 0;
  for (const auto& [identity, indices] : readers) {
    if (indices.size() > 1) {
      for (const std::size_t i : indices) {
        jobs[i].sharedStream = stream;
      }
      ++stream;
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
#if defined(_WIN32)
    // Windows names files in UTF-16: a name whose bytes are not UTF-8 (from a list, say) names
    // no file there, and fails alone rather than ending the run.
    if (!name.empty() && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                             static_cast<int>(name.size()), nullptr, 0) == 0) {
      jobs.push_back(Job{{}, name, operand, false, true, "the name is not valid UTF-8", {}, {}});
      continue;
    }
    // A pattern on the command line that was left as it stood: no name matched it.
    if (std::error_code status;
        operand < options.operands && IsWildcardPattern(name) && !fs::exists(PathOf(name), status)) {
      jobs.push_back(Job{{}, name, operand, false, true, "no file matches", {}, {}});
      continue;
    }
#endif
    const fs::path path = PathOf(name);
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
    if (!refhost::IsDirectory(path)) {
      jobs.push_back(Job{refhost::AsWritten(path), name, operand, false, true, {}, path.filename(), {}});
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
  MarkSharedStreams(jobs);
  return jobs;
}

}  // namespace epsxmp::cli
