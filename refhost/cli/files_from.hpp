// The names of a --files-from list: one per line, or, with -0, each ended by a NUL byte (as
// find -print0 writes them), for names that hold a line break.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

// Splits a list's bytes into names, each exactly as it stands: on Windows a CR before a line's
// LF is part of the line end (as the command shells write lists); elsewhere it is a byte of the
// name. The last name needs no separator after it; every other empty entry is kept, an empty
// name that the run reports as an error of its own. A NUL byte in a list of lines fails the
// list (false, with the line in *error): names cannot hold one, and such a list was written to
// be read with -0.
bool SplitNameList(std::string_view bytes, bool nulSeparated, std::vector<std::string>* names,
                   std::string* error);

// SplitNameList over a list that comes in pieces of any size, as it is read: the same names
// at any split. crLfLineEnds: a CR before a line's LF is part of the line end (the Windows rule).
class NameListSplitter {
 public:
#if defined(_WIN32)
  static constexpr bool kCrLfLineEnds = true;
#else
  static constexpr bool kCrLfLineEnds = false;
#endif
  explicit NameListSplitter(bool nulSeparated, bool crLfLineEnds = kCrLfLineEnds)
      : nulSeparated_(nulSeparated), crLfLineEnds_(crLfLineEnds) {}
  // Appends the names that the piece ends; false (with the line in *error) at a NUL byte in a
  // list of lines, after which the list is refused whatever follows.
  bool Feed(std::string_view piece, std::vector<std::string>* names, std::string* error);
  // Appends the last name, which needs no separator after it.
  void Finish(std::vector<std::string>* names);

 private:
  bool nulSeparated_;
  bool crLfLineEnds_;
  std::string name_;  // the name under way
  std::size_t lines_ = 0;
};

// A --files-from list read as the run goes: names come as the list's bytes arrive, so that a
// list fed through a pipe is scanned while it is still being written, and a list of any length
// takes the memory of one read of it.
class NameListReader {
 public:
  // Opens the list at path, or standard input for "-": nullptr with a reason in *error when it
  // cannot be read (a directory, missing, not permitted).
  static std::unique_ptr<NameListReader> Open(const std::string& path, bool nulSeparated, std::string* error);
  ~NameListReader();
  NameListReader(const NameListReader&) = delete;
  NameListReader& operator=(const NameListReader&) = delete;
  NameListReader(NameListReader&&) = delete;
  NameListReader& operator=(NameListReader&&) = delete;

  // The next name of the list; false at its end, and false with error() set when a read fails
  // or a line holds a NUL byte (the names of earlier reads have been given; none of the read
  // that holds the line, so that a short list with such a line is refused whole).
  bool Next(std::string* name);
  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  NameListReader(std::string path, int descriptor, bool owned, bool nulSeparated)
      : path_(std::move(path)), descriptor_(descriptor), owned_(owned), splitter_(nulSeparated) {}
  bool Refill();

  std::string path_;
  int descriptor_;
  bool owned_;  // opened here, closed here; standard input is left open
  NameListSplitter splitter_;
  std::vector<std::string> names_;  // split from the last read, not yet given
  std::size_t given_ = 0;
  bool ended_ = false;
  std::string error_;
};

}  // namespace epsxmp::cli
