// The names of a --files-from list: one per line, or, with -0, each ended by a NUL byte (as
// find -print0 writes them), for names that hold a line break.
#pragma once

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

// Reads the list in the file at path, or standard input for "-", and appends its names to
// *names. False with a reason in *error when the list cannot be read or holds a NUL byte
// where it is not the separator.
bool ReadNameList(const std::string& path, bool nulSeparated, std::vector<std::string>* names,
                  std::string* error);

}  // namespace epsxmp::cli
