/*
 * Reads lists of file names, separated by newlines or NULs, without loading a whole list first.
 * NameListReader::Next hands out names from a batch and calls Refill when it is used up; Refill
 * reads a piece and passes it to NameListSplitter, which keeps an unfinished name until the next
 * piece. SplitNameList applies the same splitter to bytes already in memory.
 */
#include "files_from.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace epsxmp::cli {

// After the pieces "a.e" and "ps\nb", names holds "a.eps" and "b" waits in name_. An empty line
// gives an empty name, not a skipped one.
bool NameListSplitter::Feed(std::string_view piece, std::vector<std::string>* names, std::string* error) {
  const char separator = nulSeparated_ ? '\0' : '\n';
  while (!piece.empty()) {
    const std::size_t end = piece.find(separator);
    const std::string_view part = piece.substr(0, end);
    if (!nulSeparated_ && part.find('\0') != std::string_view::npos) {
      *error =
          "line " + std::to_string(lines_ + 1) + " holds a NUL byte; use -0 (--null) for NUL-separated names";
      return false;
    }
    name_ += part;
    if (end == std::string_view::npos) {
      break;
    }
    // Tested on the joined name rather than on part, so a CR ending one piece is still removed
    // when its newline starts the next.
    if (!nulSeparated_ && crLfLineEnds_ && name_.ends_with('\r')) {
      name_.pop_back();
    }
    names->push_back(std::move(name_));
    name_.clear();
    ++lines_;
    piece.remove_prefix(end + 1);
  }
  return true;
}

// Gives the last name when no separator follows it: "a\nb" yields both names, while "a\n" yields
// no extra empty one.
void NameListSplitter::Finish(std::vector<std::string>* names) {
  if (!name_.empty()) {
    names->push_back(std::move(name_));
    name_.clear();
  }
}

bool SplitNameList(std::string_view bytes, bool nulSeparated, std::vector<std::string>* names,
                   std::string* error) {
  // Splitting into a separate vector leaves the caller's names unchanged on failure.
  NameListSplitter splitter(nulSeparated);
  std::vector<std::string> split;
  if (!splitter.Feed(bytes, &split, error)) {
    return false;
  }
  splitter.Finish(&split);
  for (std::string& name : split) {
    names->push_back(std::move(name));
  }
  return true;
}

std::unique_ptr<NameListReader> NameListReader::Open(const std::string& path, bool nulSeparated,
                                                     std::string* error) {
  if (path == "-") {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return std::unique_ptr<NameListReader>(new NameListReader(path, 0, false, nulSeparated));
  }
  const std::filesystem::path where(reinterpret_cast<const char8_t*>(path.c_str()));
  std::error_code status;
  // On POSIX systems a directory can be opened for reading and would fail only at the first read,
  // so it is refused here.
  if (std::filesystem::is_directory(where, status)) {
    *error = "is a directory";
    return nullptr;
  }
#if defined(_WIN32)
  const int descriptor = _wopen(where.c_str(), _O_RDONLY | _O_BINARY);
#else
  const int descriptor = open(where.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (descriptor < 0) {
    *error = std::system_category().message(errno);
    return nullptr;
  }
  return std::unique_ptr<NameListReader>(new NameListReader(path, descriptor, true, nulSeparated));
}

NameListReader::~NameListReader() {
  // Standard input is not owned and stays open.
  if (owned_) {
#if defined(_WIN32)
    _close(descriptor_);
#else
    close(descriptor_);
#endif
  }
}

// One read of what the list has now (a pipe gives what was written so far), split into names.
bool NameListReader::Refill() {
  names_.clear();
  given_ = 0;
  char piece[65536];
  // A name longer than one read completes none, so reading goes on until a name is ready or the
  // list ends.
  while (names_.empty() && !ended_) {
#if defined(_WIN32)
    const int got = _read(descriptor_, piece, sizeof piece);
#else
    const ssize_t got = read(descriptor_, piece, sizeof piece);
    if (got < 0 && errno == EINTR) {
      continue;
    }
#endif
    if (got < 0) {
      error_ = "read error";
      ended_ = true;
      return false;
    }
    if (got == 0) {
      splitter_.Finish(&names_);
      ended_ = true;
      break;
    }
    if (!splitter_.Feed(std::string_view(piece, static_cast<std::size_t>(got)), &names_, &error_)) {
      // The read that holds the line is refused whole, as a list read at once is: a list
      // written to be read with -0 fails at its first line, before any name of it is taken.
      names_.clear();
      ended_ = true;
    }
  }
  return !names_.empty();
}

// Returns false both at the end and after a failure; only error_ tells them apart.
bool NameListReader::Next(std::string* name) {
  if (given_ == names_.size() && !Refill()) {
    return false;
  }
  *name = std::move(names_[given_++]);
  return true;
}

}  // namespace epsxmp::cli
