// The read-only limit: reads each file named in 64 KiB read() calls and looks at nothing, the
// least any program that reads the whole file does. Prints the bytes read.
//
// Usage: read_only FILE...
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  static char block[64 * 1024];
  std::uint64_t total = 0;
  for (int i = 1; i < argc; ++i) {
    const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[i]);
      return 1;
    }
    for (ssize_t got = 0; (got = read(fd, block, sizeof block)) > 0;) {
      total += static_cast<std::uint64_t>(got);
    }
    close(fd);
  }
  std::printf("bytes %llu\n", static_cast<unsigned long long>(total));
  return 0;
}
