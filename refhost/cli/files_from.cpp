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

bool SplitNameList(std::string_view bytes, bool nulSeparated, std::vector<std::string>* names,
                   std::string* error) {
  const char separator = nulSeparated ? '\0' : '\n';
  std::vector<std::string> split;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find(separator, start);
    if (end == std::string_view::npos) {
      end = bytes.size();
    }
    std::string_view name = bytes.substr(start, end - start);
    if (!nulSeparated) {
      if (name.find('\0') != std::string_view::npos) {
        *error = "line " + std::to_string(split.size() + 1) +
                 " holds a NUL byte; use -0 (--null) for NUL-separated names";
        return false;
      }
#if defined(_WIN32)
      if (end < bytes.size() && name.ends_with('\r')) {
        name.remove_suffix(1);
      }
#endif
    }
    split.emplace_back(name);
    start = end + 1;
  }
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
