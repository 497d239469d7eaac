#include "files_from.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace epsxmp::cli {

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

void NameListSplitter::Finish(std::vector<std::string>* names) {
  if (!name_.empty()) {
    names->push_back(std::move(name_));
    name_.clear();
  }
}

bool SplitNameList(std::string_view bytes, bool nulSeparated, std::vector<std::string>* names,
                   std::string* error) {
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

bool ReadNameList(const std::string& path, bool nulSeparated, std::vector<std::string>* names,
                  std::string* error) {
  struct Closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> opened;
  std::FILE* file = stdin;
  if (path == "-") {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
  } else {
    const std::filesystem::path where(reinterpret_cast<const char8_t*>(path.c_str()));
    std::error_code status;
    if (std::filesystem::is_directory(where, status)) {
      *error = "is a directory";
      return false;
    }
#if defined(_WIN32)
    opened.reset(_wfopen(where.c_str(), L"rb"));
#else
    opened.reset(std::fopen(where.c_str(), "rb"));
#endif
    if (!opened) {
      *error = std::system_category().message(errno);
      return false;
    }
    file = opened.get();
  }
  std::string bytes;
  char piece[65536];
  for (;;) {
    const std::size_t got = std::fread(piece, 1, sizeof piece, file);
    bytes.append(piece, got);
    if (got < sizeof piece) {
      break;
    }
  }
  if (std::ferror(file) != 0) {
    *error = "read error";
    return false;
  }
  return SplitNameList(bytes, nulSeparated, names, error);
}

}  // namespace epsxmp::cli
