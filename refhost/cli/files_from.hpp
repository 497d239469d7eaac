// The names of a --files-from list: one per line, or, with -0, each ended by a NUL byte (as
// find -print0 writes them), for names that hold a line break.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

// Splits a list's bytes into names, each exactly as it stands (a CR before a line's end is part
// of the name). The last name needs no separator after it; every other empty entry is kept, an
// empty name that the run reports as an error of its own.
std::vector<std::string> SplitNameList(std::string_view bytes, bool nulSeparated);

// Reads the list in the file at path, or standard input for "-", and appends its names to
// *names. False with a reason in *error when the list cannot be read.
bool ReadNameList(const std::string& path, bool nulSeparated, std::vector<std::string>* names,
                  std::string* error);

}  // namespace epsxmp::cli
