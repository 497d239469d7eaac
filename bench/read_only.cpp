// The read-only limit: reads each file named in 64 KiB read() calls and looks at nothing, the
// least any program that reads the whole file does. Prints the bytes read.
//
// Usage: read_only FILE...
//        read_only --files-from LIST   (one path a line: more files than a command line holds)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::uint64_t total = 0;

bool ReadWhole(const char* path) {
  static char block[64 * 1024];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return false;
  }
  ssize_t got = 0;
  while ((got = read(fd, block, sizeof block)) > 0) {
    total += static_cast<std::uint64_t>(got);
  }
  if (got < 0) {
    std::perror(path);
  }
  close(fd);
  return got == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--files-from") {
    std::ifstream list(argv[2]);
    if (!list) {
      std::perror(argv[2]);
      return 1;
    }
    for (std::string path; std::getline(list, path);) {
      if (!path.empty() && !ReadWhole(path.c_str())) {
        return 1;
      }
    }
  } else {
    for (int i = 1; i < argc; ++i) {
      if (!ReadWhole(argv[i])) {
        return 1;
      }
    }
  }
  std::printf("bytes %llu\n", static_cast<unsigned long long>(total));
  return 0;
}
