/* Faults of the file system for the command's tests, preloaded (LD_PRELOAD) into epsxmp. It
 * wraps pread and acts only on descriptors open on the file whose path ends with
 * $EPSXMP_FAULT_FILE:
 *   EPSXMP_FAULT_EIO_AT=OFFSET         a read that starts at OFFSET or later fails with EIO; one
 *                                      that runs across OFFSET stops there (as at a bad sector)
 *   EPSXMP_FAULT_CHANGE_AT=OFFSET:NTH:SIZE
 *                                      before the NTH read that covers OFFSET, the file is cut to
 *                                      SIZE bytes, or (SIZE -1) the byte at OFFSET is rewritten
 *                                      in place, its size kept
 *   EPSXMP_FAULT_COUNT_TO=PATH         the bytes read from the file, added up, are written to
 *                                      PATH as a decimal number when the process exits
 *   EPSXMP_FAULT_PAUSE_AT=OFFSET:NTH:FIFO
 *                                      the NTH read that covers OFFSET writes a line to FIFO
 *                                      (which the test holds open for reading) and then waits
 *                                      for ever: the run is held there until a signal ends it
 * It also wraps open and write, acting on files in the folder $EPSXMP_FAULT_DIR (named or
 * unnamed):
 *   EPSXMP_FAULT_NO_TMPFILE=1          an unnamed file (O_TMPFILE) there fails with EOPNOTSUPP
 *   EPSXMP_FAULT_WRITE_ZERO=1          a write there takes no byte
 *   EPSXMP_FAULT_GATE=READY:GO         before each write there, one byte is written to the
 *                                      descriptor READY and one read from GO: the write waits
 *                                      for the test's step; at the end of GO, writes go freely
 * And it wraps pthread_create:
 *   EPSXMP_FAULT_THREADS=N             the threads asked for after the first N are refused with
 *                                      EAGAIN, as when a process has no room for another stack
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);

static int PathOf(int fd, char* target, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, size - 1);
  if (length < 0) {
    return 0;
  }
  target[length] = '\0';
  return 1;
}

static int Watched(int fd, char* path, size_t size) {
  const char* suffix = getenv("EPSXMP_FAULT_FILE");
  if (suffix == NULL || *suffix == '\0' || !PathOf(fd, path, size)) {
    return 0;
  }
  const size_t have = strlen(path);
  const size_t want = strlen(suffix);
  return have >= want && strcmp(path + have - want, suffix) == 0;
}

static long changeReads = 0;             /* reads seen so far that cover the change's offset */
static long pauseReads = 0;              /* and the pause's */
static unsigned long long bytesRead = 0; /* from the watched file, over all threads */

static void WriteCount(void) {
  const char* to = getenv("EPSXMP_FAULT_COUNT_TO");
  FILE* out = to != NULL && *to != '\0' ? fopen(to, "w") : NULL;
  if (out == NULL) {
    return;
  }
  fprintf(out, "%llu\n", __atomic_load_n(&bytesRead, __ATOMIC_RELAXED));
  fclose(out);
}

__attribute__((constructor)) static void CountAtExit(void) {
  const char* to = getenv("EPSXMP_FAULT_COUNT_TO");
  if (to != NULL && *to != '\0') {
    atexit(WriteCount);
  }
}

static void PauseIfAsked(size_t count, off_t offset) {
  const char* pauseAt = getenv("EPSXMP_FAULT_PAUSE_AT");
  long long at = 0;
  long nth = 0;
  char fifo[PATH_MAX];
  if (pauseAt == NULL || sscanf(pauseAt, "%lld:%ld:%4095s", &at, &nth, fifo) != 3 || offset > at ||
      at >= offset + (off_t)count || ++pauseReads != nth) {
    return;
  }
  const int out = open(fifo, O_WRONLY);
  if (out < 0 || write(out, "paused\n", 7) != 7) {
    perror("io_fault_shim: pause");
  }
  for (;;) {
    pause();
  }
}

static ssize_t Faulty(PreadFn real, int fd, void* buffer, size_t count, off_t offset) {
  char path[PATH_MAX];
  if (!Watched(fd, path, sizeof path)) {
    return real(fd, buffer, count, offset);
  }
  const char* change = getenv("EPSXMP_FAULT_CHANGE_AT");
  long long at = 0;
  long nth = 0;
  long long size = 0;
  if (change != NULL && sscanf(change, "%lld:%ld:%lld", &at, &nth, &size) == 3 && offset <= at &&
      at < offset + (off_t)count && ++changeReads == nth) {
    if (size >= 0) {
      if (truncate(path, size) != 0) {
        perror("io_fault_shim: truncate");
      }
    } else {
      const int out = open(path, O_WRONLY);
      char byte = 0;
      if (out < 0 || real(fd, &byte, 1, at) != 1) {
        perror("io_fault_shim: rewrite");
      }
      byte = (char)(byte ^ 0x20);
      if (out >= 0 && pwrite(out, &byte, 1, at) != 1) {
        perror("io_fault_shim: rewrite");
      }
      if (out >= 0) {
        close(out);
      }
    }
  }
  PauseIfAsked(count, offset);
  const char* eio = getenv("EPSXMP_FAULT_EIO_AT");
  if (eio != NULL) {
    const long long bad = atoll(eio);
    if (offset >= bad) {
      errno = EIO;
      return -1;
    }
    if (offset + (off_t)count > bad) {
      count = (size_t)(bad - offset);
    }
  }
  const ssize_t got = real(fd, buffer, count, offset);
  if (got > 0) {
    __atomic_add_fetch(&bytesRead, (unsigned long long)got, __ATOMIC_RELAXED);
  }
  return got;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static PreadFn real = NULL;
  if (real == NULL) {
    *(void**)&real = dlsym(RTLD_NEXT, "pread"); /* POSIX: a function's address as data */
  }
  return Faulty(real, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static PreadFn real = NULL;
  if (real == NULL) {
    *(void**)&real = dlsym(RTLD_NEXT, "pread64");
  }
  return Faulty(real, fd, buffer, count, offset);
}

/* Whether path is the fault folder or in it. */
static int InFaultDir(const char* path) {
  const char* dir = getenv("EPSXMP_FAULT_DIR");
  if (dir == NULL || *dir == '\0') {
    return 0;
  }
  const size_t want = strlen(dir);
  return strncmp(path, dir, want) == 0 && (path[want] == '\0' || path[want] == '/');
}

static int Refused(const char* path, int flags) {
  const char* refuse = getenv("EPSXMP_FAULT_NO_TMPFILE");
  return (flags & O_TMPFILE) == O_TMPFILE && refuse != NULL && *refuse == '1' && InFaultDir(path);
}

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

#define WRAP_OPEN(name)                                                                  \
  int name(const char* path, int flags, ...) {                                           \
    static OpenFn real = NULL;                                                           \
    if (real == NULL) {                                                                  \
      *(void**)&real = dlsym(RTLD_NEXT, #name);                                          \
    }                                                                                    \
    va_list more;                                                                        \
    va_start(more, flags);                                                               \
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(more, int) : 0; \
    va_end(more);                                                                        \
    if (Refused(path, flags)) {                                                          \
      errno = EOPNOTSUPP;                                                                \
      return -1;                                                                         \
    }                                                                                    \
    return real(path, flags, mode);                                                      \
  }

#define WRAP_OPENAT(name)                                                                \
  int name(int at, const char* path, int flags, ...) {                                   \
    static OpenAtFn real = NULL;                                                         \
    if (real == NULL) {                                                                  \
      *(void**)&real = dlsym(RTLD_NEXT, #name);                                          \
    }                                                                                    \
    va_list more;                                                                        \
    va_start(more, flags);                                                               \
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(more, int) : 0; \
    va_end(more);                                                                        \
    if (Refused(path, flags)) { /* the command names folders by whole paths */           \
      errno = EOPNOTSUPP;                                                                \
      return -1;                                                                         \
    }                                                                                    \
    return real(at, path, flags, mode);                                                  \
  }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

typedef ssize_t (*WriteFn)(int, const void*, size_t);

static pthread_mutex_t gateLock = PTHREAD_MUTEX_INITIALIZER;
static int gateOpen = 0; /* GO reached its end */

/* Tells the test that a write is due and waits for its step, until GO ends. */
static void PassGate(void) {
  const char* gate = getenv("EPSXMP_FAULT_GATE");
  int ready = -1;
  int go = -1;
  if (gate == NULL || sscanf(gate, "%d:%d", &ready, &go) != 2) {
    return;
  }
  pthread_mutex_lock(&gateLock);
  if (!gateOpen) {
    char step = 'w';
    static WriteFn real = NULL;
    if (real == NULL) {
      *(void**)&real = dlsym(RTLD_NEXT, "write");
    }
    if (real(ready, &step, 1) != 1) {
      perror("io_fault_shim: gate");
    }
    /* Only the end of GO opens the gate: a read that is interrupted, or finds the descriptor
     * non-blocking, waits on; any other failure is said, and opens it. */
    ssize_t got = 0;
    for (;;) {
      got = read(go, &step, 1);
      if (got >= 0) {
        break;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        perror("io_fault_shim: gate");
        break;
      }
      struct pollfd readable = {go, POLLIN, 0};
      poll(&readable, 1, -1);
    }
    gateOpen = got <= 0;
  }
  pthread_mutex_unlock(&gateLock);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static WriteFn real = NULL;
  if (real == NULL) {
    *(void**)&real = dlsym(RTLD_NEXT, "write");
  }
  char path[PATH_MAX];
  if (getenv("EPSXMP_FAULT_DIR") == NULL || !PathOf(fd, path, sizeof path) || !InFaultDir(path)) {
    return real(fd, buffer, count);
  }
  PassGate();
  const char* zero = getenv("EPSXMP_FAULT_WRITE_ZERO");
  if (zero != NULL && *zero == '1') {
    return 0;
  }
  return real(fd, buffer, count);
}

typedef int (*PthreadCreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static PthreadCreateFn real = NULL;
  static long made = 0;
  if (real == NULL) {
    *(void**)&real = dlsym(RTLD_NEXT, "pthread_create"); /* POSIX: a function's address as data */
  }
  const char* most = getenv("EPSXMP_FAULT_THREADS");
  if (most != NULL && *most != '\0' && __atomic_add_fetch(&made, 1, __ATOMIC_RELAXED) > atol(most)) {
    return EAGAIN;
  }
  return real(thread, attributes, start, argument);
}
