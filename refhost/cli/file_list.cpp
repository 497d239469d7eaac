#include "file_list.hpp"

#include "refhost/hostlib/written_path.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>

#include "command_line.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#endif

namespace fs = std::filesystem;

namespace epsxmp::cli {

namespace {

#if defined(_WIN32)
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparator = "/";
#endif

// A directory's entry, by its name there, with what the walk makes of it.
struct Entry {
  fs::path::string_type leaf;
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
std::error_code List(const fs::path& directory, std::vector<Entry>& entries, FolderDescriptor* /*opened*/,
                     int /*mostHeld*/) {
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
    Entry entry{fs::path::string_type(name)};
    const bool isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.kind = isDirectory ? (isLink ? Entry::Kind::kSkipped : Entry::Kind::kDirectory)
                             : (isLink ? KindOfLinkTarget(directory / name) : Entry::Kind::kFile);
    entries.push_back(std::move(entry));
  } while (FindNextFileW(search, &found) != FALSE || (code = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(search);
  return code == ERROR_NO_MORE_FILES ? std::error_code{}
                                     : std::error_code(static_cast<int>(code), std::system_category());
}

#else

// What an entry is, looked at by name in the open directory: links are followed, and a link
// to a directory is not walked (no cycles).
Entry::Kind KindOf(int directory, const char* name, bool maybeLink) {
  struct stat status {};
  if (!maybeLink) {
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return Entry::Kind::kSkipped;
    }
    if (S_ISDIR(status.st_mode)) {
      return Entry::Kind::kDirectory;
    }
    if (!S_ISLNK(status.st_mode)) {
      return S_ISREG(status.st_mode) ? Entry::Kind::kFile : Entry::Kind::kSkipped;
    }
  }
  if (fstatat(directory, name, &status, 0) != 0 || S_ISDIR(status.st_mode)) {
    return Entry::Kind::kSkipped;
  }
  return S_ISREG(status.st_mode) ? Entry::Kind::kFile : Entry::Kind::kSkipped;
}

// Read with readdir, which tells most entries' kind without a look at each: a walk over many
// small files lists them for all the workers, one folder at a time. The folder is held open
// in *opened while fewer than mostHeld are.
std::error_code List(const fs::path& directory, std::vector<Entry>& entries, FolderDescriptor* opened,
                     int mostHeld) {
  DIR* const listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return {errno, std::generic_category()};
  }
  errno = 0;
  while (const dirent* found = readdir(listing)) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    Entry::Kind kind = Entry::Kind::kSkipped;
    switch (found->d_type) {
      case DT_DIR:
        kind = Entry::Kind::kDirectory;
        break;
      case DT_REG:
        kind = Entry::Kind::kFile;
        break;
      case DT_LNK:
      case DT_UNKNOWN:
        kind = KindOf(dirfd(listing), found->d_name, found->d_type == DT_LNK);
        break;
      default:
        break;
    }
    entries.push_back(Entry{std::string(name), kind});
    errno = 0;
  }
  const int failure = errno;
  if (failure == 0) {
    *opened = FolderDescriptor::HoldCopyOf(dirfd(listing), mostHeld);
  }
  closedir(listing);
  return failure != 0 ? std::error_code(failure, std::generic_category()) : std::error_code();
}

#endif

#if !defined(_WIN32)
// Folders held open now, over every walk of the run.
std::atomic<int> heldFolders{0};
#endif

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

FolderDescriptor::~FolderDescriptor() {
#if !defined(_WIN32)
  if (descriptor_ >= 0) {
    close(descriptor_);
    heldFolders.fetch_sub(1, std::memory_order_relaxed);
  }
#endif
}

FolderDescriptor::FolderDescriptor(FolderDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FolderDescriptor& FolderDescriptor::operator=(FolderDescriptor&& other) noexcept {
  if (this != &other) {
    FolderDescriptor gone(std::move(*this));
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

FolderDescriptor FolderDescriptor::HoldCopyOf([[maybe_unused]] int listing,
                                              [[maybe_unused]] int most) noexcept {
  FolderDescriptor held;
#if !defined(_WIN32)
  if (heldFolders.fetch_add(1, std::memory_order_relaxed) >= most) {
    heldFolders.fetch_sub(1, std::memory_order_relaxed);
    return held;
  }
  held.descriptor_ = fcntl(listing, F_DUPFD_CLOEXEC, 0);
  if (held.descriptor_ < 0) {
    heldFolders.fetch_sub(1, std::memory_order_relaxed);
  }
#endif
  return held;
}

// A folder of the walk: listed when the walk comes to it, its files given in name order, then
// its subfolders walked in name order, each after the files of its parent.
struct JobSource::Folder {
  std::shared_ptr<WalkFolder> place;  // also held by the jobs of its files until they are written
  std::size_t operand = 0;
  std::vector<Entry> entries{};  // sorted; once its files are given, only its subfolders
  std::size_t at = 0;
  bool listed = false;
  bool filesGiven = false;
};

JobSource::JobSource(const Options& options, std::vector<std::unique_ptr<NameListReader>> lists,
                     bool standardInputClosed)
    : options_(options),
      lists_(std::move(lists)),
      standardInputClosed_(standardInputClosed),
      // A list read from standard input has taken it whole: a "-" in it names nothing left.
      listIsStandardInput_(std::find(options.filesFrom.begin(), options.filesFrom.end(), "-") !=
                           options.filesFrom.end()),
      operandsOnly_(lists_.empty() && !options.recursive) {}

JobSource::~JobSource() = default;

void JobSource::HoldFoldersFor([[maybe_unused]] unsigned workers) {
#if !defined(_WIN32)
  // Each worker may have a file and a packet being extracted open; the process's own use
  // (standard streams, the module, the folder being listed, temporary files) is put at 16.
  // A quarter of what is left goes to folders, at most 64: a folder held saves a path walk a
  // file, not more, and needs no more than the files in flight.
  constexpr rlim_t kMost = 64;
  constexpr rlim_t kProcessOwn = 16;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  const rlim_t needed = kProcessOwn + rlim_t{2} * workers;
  const rlim_t spare = limit.rlim_cur == RLIM_INFINITY ? needed + kMost * 4 : limit.rlim_cur;
  mostHeldFolders_ = spare <= needed ? 0 : static_cast<int>(std::min(kMost, (spare - needed) / 4));
#endif
}

std::optional<Job> JobSource::Next() {
  std::optional<Job> job = NextListed();
  if (job) {
    Settle(*job);
  }
  return job;
}

std::optional<Job> JobSource::NextListed() {
  if (walkAhead_) {
    Job job = std::move(*walkAhead_);
    walkAhead_ = NextOfWalk();
    job.lastOfOperand = !walkAhead_;
    return job;
  }
  if (operand_ < options_.files.size()) {
    const std::size_t operand = operand_++;
    return JobOf(options_.files[operand], operand);
  }
  for (; list_ < lists_.size(); lists_[list_++].reset()) {
    std::string name;
    if (lists_[list_]->Next(&name)) {
      return JobOf(name, operand_++);
    }
    if (!lists_[list_]->error().empty()) {
      listError_ = "--files-from " + lists_[list_]->path() + ": " + lists_[list_]->error();
      lists_.clear();
      list_ = 0;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Job> JobSource::JobOf(const std::string& given, std::size_t operand) {
  const std::string name = NativeSeparators(given);
  const auto failed = [&](const fs::path& path, const char* problem) {
    return Job{.path = path, .name = name, .operand = operand, .problem = problem};
  };
#if defined(_WIN32)
  // Windows names files in UTF-16: a name whose bytes are not UTF-8 (from a list, say) names
  // no file there, and fails alone rather than ending the run.
  if (!name.empty() && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0) == 0) {
    return failed({}, "the name is not valid UTF-8");
  }
  // A pattern on the command line that was left as it stood: no name matched it.
  if (std::error_code status;
      operand < options_.operands && IsWildcardPattern(name) && !fs::exists(PathOf(name), status)) {
    return failed({}, "no file matches");
  }
#endif
  const fs::path path = PathOf(name);
  if (name.empty()) {
    return failed(path, "an empty name names no file");
  }
  if (name == "-") {
    // Extracted, standard input's packets are named stdin.N.xmp.
    Job job = failed(path, listIsStandardInput_ ? "standard input is the file list" : "");
    job.extractBase = "stdin";
    job.standardInput = !listIsStandardInput_;
    return job;
  }
#if defined(_WIN32)
  const bool directory = refhost::IsDirectory(path);
#else
  // One look tells whether it is a directory and, if not, which stream it is: a list of many
  // names takes one system call a name here.
  struct stat status {};
  const bool looked = stat(path.c_str(), &status) == 0;
  const bool directory = looked && S_ISDIR(status.st_mode);
  if (!directory) {
    streamOfListed_ = looked && !S_ISREG(status.st_mode)
                          ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)
                          : std::string();
  }
#endif
  if (!directory) {
#if defined(_WIN32)
    const bool regular = false;
#else
    const bool regular = looked && S_ISREG(status.st_mode);
#endif
    return Job{.path = refhost::AsWritten(path),
               .name = name,
               .operand = operand,
               .extractBase = path.filename(),
               .listedRegular = regular};
  }
  if (!options_.recursive) {
    return failed(path, "is a directory (-r scans directories)");
  }
  std::string shown = name;
  while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) {
    shown.pop_back();
  }
  walk_.push_back(Folder{.place = std::make_shared<WalkFolder>(
                             WalkFolder{.directory = path, .name = shown, .operandName = name}),
                         .operand = operand});
  std::optional<Job> first = NextOfWalk();
  if (!first) {
    // An empty directory still gets its turn in the output: "no EPS files".
    return Job{.name = name, .operand = operand, .operandName = name, .fromDirectory = true};
  }
  walkAhead_ = NextOfWalk();
  first->lastOfOperand = !walkAhead_;
  return first;
}

// The next file of the walk under way, or the message of a folder that cannot be listed. A
// file's job holds its folder and its name there: CompleteJob makes the rest of it.
std::optional<Job> JobSource::NextOfWalk() {
  while (!walk_.empty()) {
    Folder& folder = walk_.back();
    WalkFolder& place = *folder.place;
    if (!folder.listed) {
      folder.listed = true;
      if (const std::error_code status =
              List(place.directory, folder.entries, &place.opened, mostHeldFolders_)) {
        Job job{.path = place.directory,
                .name = place.name,
                .operand = folder.operand,
                .operandName = place.operandName,
                .fromDirectory = true,
                .lastOfOperand = false,
                .problem = status.message()};
        walk_.pop_back();
        return job;
      }
      std::sort(folder.entries.begin(), folder.entries.end(),
                [](const Entry& a, const Entry& b) { return a.leaf < b.leaf; });
    }
    if (!folder.filesGiven) {
      while (folder.at < folder.entries.size()) {
        Entry& entry = folder.entries[folder.at++];
        if (entry.kind == Entry::Kind::kFile) {
          Job job{.operand = folder.operand,
                  .fromDirectory = true,
                  .lastOfOperand = false,
                  .listedRegular = true,
                  .folder = folder.place,
                  .leaf = std::move(entry.leaf)};
          if (options_.extractDir) {
            // Its series name, its path below the operand, is settled in order.
            CompleteJob(job);
            job.extractBase = place.relative / fs::path(job.leaf);
          }
          return job;
        }
      }
      // Only the subfolders are kept while they are walked.
      std::erase_if(folder.entries, [](const Entry& entry) { return entry.kind != Entry::Kind::kDirectory; });
      folder.entries.shrink_to_fit();
      folder.at = 0;
      folder.filesGiven = true;
    }
    if (folder.at == folder.entries.size()) {
      walk_.pop_back();
      continue;
    }
    const fs::path leaf = std::move(folder.entries[folder.at++].leaf);
    Folder inner{
        .place = std::make_shared<WalkFolder>(WalkFolder{.directory = place.directory / leaf,
                                                         .relative = place.relative / leaf,
                                                         .name = place.name + kSeparator + DisplayPath(leaf),
                                                         .operandName = place.operandName}),
        .operand = folder.operand};
    walk_.push_back(std::move(inner));  // folder is not used past here: the push may move it
  }
  return std::nullopt;
}

void CompleteJob(Job& job) {
  if (!job.folder || !job.path.empty()) {
    return;
  }
  const WalkFolder& place = *job.folder;
  const fs::path leaf(job.leaf);  // the name it is opened by in its folder held open
  job.path = refhost::AsWritten(place.directory / leaf);
  job.name = place.name + kSeparator + DisplayPath(leaf);
}

const std::string& OperandNameOf(const Job& job) {
  return job.folder ? job.folder->operandName : job.operandName;
}

// What a job is given from the jobs before it: whether standard input can be read, whether its
// packets' series name is taken, its turn on a stream that other jobs read.
void JobSource::Settle(Job& job) {
  std::optional<std::string> streamOfListed;
  streamOfListed.swap(streamOfListed_);  // looked at by JobOf for this job only
  if (job.standardInput && standardInputClosed_) {
    job.standardInput = false;
    job.problem = "standard input is closed";
  }
  if (options_.extractDir && !job.extractBase.empty()) {
    // The first file of each base keeps it; later ones of the same base are refused extraction.
    const auto [owner, inserted] = extractOwners_.emplace(SeriesKey(job.extractBase), job.name);
    if (!inserted) {
      job.extractTakenBy = owner->second;
    }
  }
  if (job.problem.empty() && !job.fromDirectory && (job.standardInput || !job.path.empty())) {
    std::string identity = streamOfListed && !job.standardInput ? *streamOfListed : StreamIdentity(job);
    if (!identity.empty()) {
      auto [stream, inserted] = streams_.try_emplace(std::move(identity), streams_.size(), 0);
      job.sharedStream = stream->second.first;
      job.streamRank = stream->second.second++;
    }
  }
}

}  // namespace epsxmp::cli
