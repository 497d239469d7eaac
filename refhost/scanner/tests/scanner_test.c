/* The scanning interface from C: compiles as C, and each source and delivery gives the packets
 * of the sample with two packets (offsets 824 and 170652). Usage: scanner_test MODULE SAMPLE
 * Linux and Windows alike: descriptors are the C runtime's, pipes are anonymous pipes. */
#define _GNU_SOURCE
#include <epsxmp/scanner.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
/* Binary mode keeps the C runtime from turning CR LF into LF and from taking a byte 0x1A as the
   end, either of which would shift the offsets the checks expect. The pipe asks for 65536 bytes,
   less than the tests write at once, so a reader must be at work during the write. */
#define MakePipe(fds) _pipe(fds, 65536, _O_BINARY)
#define OPEN_FLAGS (O_RDONLY | O_BINARY)
#else
#include <sys/syscall.h>
#include <unistd.h>
#define MakePipe(fds) pipe(fds)
#define OPEN_FLAGS O_RDONLY
#endif

/* A plain int is enough: the functions run by the two extra threads never call Check, so only the
   main thread counts here. main turns a count above zero into exit code 1. */
static int failures;

/* Returns after a failure, so one run reports every check that fails. Code that needs the checked
   condition to go on must test it again itself. */
static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Filled by Record through the options' context pointer. The count goes on past the four offsets
   kept, and a stopAfter of 0 never stops the scan, because the count is at least 1 when the two
   are compared. */
typedef struct Seen {
  uint64_t offsets[4];
  int count;
  int stopAfter;
} Seen;

static int Record(void* context, const EpsxmpPacket* packet) {
  Seen* seen = context;
  if (seen->count < 4) {
    seen->offsets[seen->count] = packet->offset;
  }
  ++seen->count;
  /* A return other than 0 stops the scan. With stopAfter 1 the first packet makes count 1, the
     comparison gives 1, and the scan ends with EPSXMP_SCAN_E_STOPPED. */
  return seen->count == seen->stopAfter;
}

/* Takes over the result and frees it, so a caller must look at anything else in it beforehand. */
static void CheckTwoPackets(EpsxmpScanResult* result, int32_t code, const char* what) {
  Check(code == EPSXMP_SCAN_OK && EpsxmpScanCode(result) == EPSXMP_SCAN_OK, what);
  Check(EpsxmpScanPacketCount(result) == 2 && EpsxmpScanType(result) == 1580, what);
  /* Positions asked for count from 0, while the packet's own index field counts from 1: position 0
     holds index 1. */
  const EpsxmpPacket* first = EpsxmpScanPacket(result, 0);
  const EpsxmpPacket* second = EpsxmpScanPacket(result, 1);
  Check(first != NULL && first->index == 1 && first->offset == 824 && first->length == 2880 &&
            memcmp(first->bytes, "<?xpacket begin=", 16) == 0 && strlen(first->sha256) == 64,
        what);
  /* Position 2 is one past the last of two packets and must give NULL. */
  Check(
      second != NULL && second->index == 2 && second->offset == 170652 && EpsxmpScanPacket(result, 2) == NULL,
      what);
  EpsxmpScanFree(result);
}

/* Whether record is text exactly, and releases it. */
static int RecordIs(char* record, const char* text) {
  const int same = record != NULL && strcmp(record, text) == 0;
  if (!same) {
    fprintf(stderr, "record: %s\nwanted: %s\n", record != NULL ? record : "(null)", text);
  }
  /* Reached for a null record too; CheckRecords also passes NULL to this call directly. */
  EpsxmpRecordFree(record);
  return same;
}

/* Whether record starts with start and ends with end, and releases it. */
static int RecordFrames(char* record, const char* start, const char* end) {
  const size_t size = record != NULL ? strlen(record) : 0;
  /* The size test must stand before strcmp: with a record shorter than end, record + size -
     strlen(end) would point before the record's first byte. */
  const int framed = record != NULL && strncmp(record, start, strlen(start)) == 0 && size >= strlen(end) &&
                     strcmp(record + size - strlen(end), end) == 0;
  if (!framed) {
    fprintf(stderr, "record: %s\n", record != NULL ? record : "(null)");
  }
  EpsxmpRecordFree(record);
  return framed;
}

/* The --json records of a packet, a file and a failure; the bytes are the command's (the
 * Python tests compare them with the command's own on many files). */
static void CheckRecords(EpsxmpScanner* scanner, const char* sample) {
  EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, NULL, NULL};
  EpsxmpScanResult* result = NULL;
  EpsxmpScanPath(scanner, sample, &options, &result);
  /* A copy of the structure, so that fields can be changed below to build other records. Its
     pointers still lead into the result, which is therefore freed only after the last of these
     records is made. */
  EpsxmpPacket packet = *EpsxmpScanPacket(result, 0);
  Check(packet.noBeginLine == 0, "a begin line opened the first packet");
  char start[192];
  snprintf(start, sizeof start,
           "{\"file\":\"a\\\"b\\udcff\",\"type\":1580,\"format\":\"eps\",\"index\":1,\"offset\":824,"
           "\"length\":2880,\"sha256\":"
           "\"%s\",",
           packet.sha256);
  char withPacket[240];
  snprintf(withPacket, sizeof withPacket, "%s\"packet\":\"<?xpacket begin=", start);
  Check(RecordFrames(EpsxmpPacketRecord("a\"b\xff", 1580, &packet), withPacket, "<?xpacket end='w'?>\"}\n"),
        "a packet's record escapes the name and holds the text");
  /* Null bytes make the record say "withheld":true in place of the packet's text, and noBeginLine
     adds "beginLine":false. Neither key may stand in the record checked above, where the text
     follows the digest directly. */
  packet.bytes = NULL;
  packet.noBeginLine = 1;
  char withheld[240];
  snprintf(withheld, sizeof withheld, "%s\"beginLine\":false,\"withheld\":true}\n", start);
  Check(RecordIs(EpsxmpPacketRecord("a\"b\xff", 1580, &packet), withheld),
        "a packet without its bytes, that no begin line opened");
  EpsxmpScanFree(result);
  options.mode = EPSXMP_SCAN_PROPERTIES;
  EpsxmpScanPath(scanner, sample, &options, &result);
  Check(RecordFrames(
            EpsxmpPacketRecord("f", 1580, EpsxmpScanPacket(result, 0)),
            "{\"file\":\"f\",\"type\":1580,\"format\":\"eps\",",
            "\"properties\":[{\"schema\":\"http://purl.org/dc/elements/1.1/\",\"path\":\"dc:title[1]\","
            "\"value\":\"A page that places plain.eps\"},{\"schema\":\"http://purl.org/dc/elements/1.1/\","
            "\"path\":\"dc:title[1]/?xml:lang\",\"value\":\"x-default\"}]}\n"),
        "a property-mode packet's record lists its properties");
  /* Again a changed copy: the status, the error text and a count of 0 imitate a packet whose
     properties could not be read. The record must then carry the error and still an empty list,
     not leave the list out. */
  packet = *EpsxmpScanPacket(result, 0);
  packet.propertyStatus = EPSXMP_PROPERTIES_NOT_XMP;
  packet.propertyError = "not XMP";
  packet.propertyCount = 0;
  Check(RecordFrames(EpsxmpPacketRecord("f", 1580, &packet), "{\"file\":\"f\",",
                     "\"error\":\"not XMP\",\"properties\":[]}\n"),
        "a packet not parsed says why");
  EpsxmpScanFree(result);
  Check(RecordIs(EpsxmpFileRecord("f", 1504, 0, 0),
                 "{\"file\":\"f\",\"type\":1504,\"format\":\"dos-eps\",\"packets\":0}\n"),
        "a file without packets");
  /* Empty text, not NULL: with packets found and nothing cut there is nothing left to say about
     the file, while NULL is the answer to a null argument. */
  Check(RecordIs(EpsxmpFileRecord("f", 1580, 2, 0), ""), "a file whose packets said all");
  /* The last argument is the number of bytes scanned when the file was cut, here 2^32 - 1. Any
     packets found do not silence this record, unlike the one before. */
  Check(RecordIs(EpsxmpFileRecord("f", 1580, 2, 4294967295u),
                 "{\"file\":\"f\",\"type\":1580,\"format\":\"eps\",\"packets\":2,\"truncated\":true,"
                 "\"scannedBytes\":4294967295}\n"),
        "a file cut at 4 GiB");
  Check(RecordIs(EpsxmpFailureRecord("f", 1580, "read error", 1),
                 "{\"file\":\"f\",\"type\":1580,\"format\":\"eps\",\"error\":\"read "
                 "error\",\"partial\":true,\"packets\":1}\n"),
        "a file failed midway");
  /* Type 0 leaves out both type and format, and a last argument of 0 leaves out "partial" and the
     count, which the record of a read error above does carry. */
  Check(RecordIs(EpsxmpFailureRecord("f", 0, "not an EPS file", 0),
                 "{\"file\":\"f\",\"error\":\"not an EPS file\"}\n"),
        "an input refused");
  Check(EpsxmpPacketRecord(NULL, 1580, &packet) == NULL && EpsxmpPacketRecord("f", 1580, NULL) == NULL &&
            EpsxmpFileRecord(NULL, 1580, 0, 0) == NULL && EpsxmpFailureRecord("f", 0, NULL, 0) == NULL,
        "a null argument gives no record");
  EpsxmpRecordFree(NULL);
}

/* A write to a pipe may take only part of the bytes, so the loop goes on from where the last one
   ended. It blocks while the pipe is full, so whoever calls it with more than the pipe holds needs
   a reader already running. */
static void WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, bytes, size);
    if (wrote <= 0) {
      Check(0, "write to the pipe");
      return;
    }
    bytes += wrote;
    size -= (size_t)wrote;
  }
}

/* Bounded collection: the bytes of the packets that fit, the digests of all. */
static void CheckBounded(EpsxmpScanner* scanner, const char* sample) {
  /* Runs through both modes by counting up from one constant to the other; the limits must act
     alike in each. */
  for (uint32_t mode = EPSXMP_SCAN_RANGES; mode <= EPSXMP_SCAN_PROPERTIES; ++mode) {
    EpsxmpScanOptions options = {mode, 2, NULL, NULL};
    EpsxmpScanResult* whole = NULL;
    EpsxmpScanPath(scanner, sample, &options, &whole);
    const uint64_t limits[] = {0, 2880, 2879, 2880 + 3199, UINT64_MAX};
    /* How many of the two packets lose their bytes at the limit in the same place above. The first
       has 2880 bytes: a limit of 2880 holds it alone, 2879 holds neither, and 6079 (2880 + 3199)
       holds both. */
    const size_t withheld[] = {2, 1, 2, 0, 0};
    for (size_t i = 0; i < sizeof limits / sizeof limits[0]; ++i) {
      EpsxmpScanResult* result = NULL;
      Check(EpsxmpScanPathBounded(scanner, sample, &options, limits[i], &result) == EPSXMP_SCAN_OK &&
                EpsxmpScanPacketCount(result) == 2 && EpsxmpScanWithheld(result) == withheld[i],
            "a bounded collection holds the bytes that fit");
      /* The NULL test ends the loop when the result is short, so a failed count above is reported
         without reading a packet that is not there. */
      for (size_t k = 0; k < 2 && EpsxmpScanPacket(result, k) != NULL; ++k) {
        const EpsxmpPacket* got = EpsxmpScanPacket(result, k);
        const EpsxmpPacket* all = EpsxmpScanPacket(whole, k);
        /* The first packet keeps its bytes unless both are withheld, the second only if none is.
           With one withheld, k = 0 gives 1 and k = 1 gives 0. */
        int held = k == 0 ? withheld[i] < 2 : withheld[i] == 0;
        Check(got->length == all->length && strcmp(got->sha256, all->sha256) == 0 &&
                  got->propertyCount == all->propertyCount &&
                  (held ? got->bytes != NULL && memcmp(got->bytes, all->bytes, got->length) == 0
                        : got->bytes == NULL),
              "a packet collected without its bytes has its place and digest");
      }
      EpsxmpScanFree(result);
    }
    EpsxmpScanFree(whole);
  }
}

/* Whether message is "FILE: " and the system's reason for a missing file: its words on Linux;
 * Windows words it by its language (and Wine its own way). */
static int NamesMissingFile(const char* message, const char* file) {
  const size_t length = strlen(file);
  if (strncmp(message, file, length) != 0 || strncmp(message + length, ": ", 2) != 0) {
    return 0;
  }
#if defined(_WIN32)
  /* Longer than the name and ": " together means that some reason follows, whatever its words. */
  return strlen(message) > length + 2;
#else
  return strcmp(message + length + 2, "No such file or directory") == 0;
#endif
}

/* Paths are UTF-8 on every system: a name beyond ASCII (and beyond any Windows code page) is
 * found, and on Windows bytes that are not UTF-8 are refused, not read as the code page. */
static void CheckUtf8Path(EpsxmpScanner* scanner, const char* bytes, size_t size) {
  const char* name = "scan-\xc3\xa9\xe4\xb8\xad.eps"; /* scan-e acute, CJK "middle" */
#if defined(_WIN32)
  /* The file is made under its wide name but scanned by the UTF-8 bytes in name, so the scan finds
     it only if the library converts the path correctly. */
  FILE* file = _wfopen(L"scan-\u00e9\u4e2d.eps", L"wb");
#else
  FILE* file = fopen(name, "wb");
#endif
  /* The close belongs to the check: buffered bytes reach the file only then, and the scan below
     opens it anew. */
  Check(file != NULL && fwrite(bytes, 1, size, file) == size && fclose(file) == 0, "write the copy");
  EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, NULL, NULL};
  EpsxmpScanResult* result = NULL;
  CheckTwoPackets(result, EpsxmpScanPath(scanner, name, &options, &result), "a UTF-8 path");
#if defined(_WIN32)
  _wremove(L"scan-\u00e9\u4e2d.eps");
  Check(EpsxmpScanPath(scanner, "scan-\xff.eps", &options, &result) == EPSXMP_SCAN_E_ARGUMENT &&
            strcmp(EpsxmpScanMessage(result), "scan-\xff.eps: the path is not UTF-8") == 0,
        "a path that is not UTF-8");
#else
  remove(name);
  /* A Linux file name is plain bytes, so this path is tried as it stands and fails only because no
     such file exists: an open error, not an argument error. */
  Check(EpsxmpScanPath(scanner, "scan-\xff.eps", &options, &result) == EPSXMP_SCAN_E_OPEN,
        "a path of other bytes names a file of those bytes");
#endif
  EpsxmpScanFree(result);
}

/* Takes a cursor through its life: start, next until NULL, then finish, which hands over a result
   the caller frees. Path and memory sources must behave alike, and the three ways to go wrong
   follow: finishing early, a source that cannot be opened, and options with a callback. */
static void CheckCursor(EpsxmpScanner* scanner, const char* sample, const char* bytes, size_t size) {
  EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, NULL, NULL};
  EpsxmpScanCursor* cursor = NULL;
  EpsxmpScanResult* result = NULL;
  for (int source = 0; source < 2; ++source) {
    Check((source == 0
               ? EpsxmpScanStartPath(scanner, sample, &options, &cursor)
               : EpsxmpScanStartMemory(scanner, bytes, size, NULL, &options, &cursor)) == EPSXMP_SCAN_OK,
          "a cursor starts");
    const EpsxmpPacket* first = EpsxmpScanNext(cursor);
    Check(first != NULL && first->index == 1 && first->offset == 824 &&
              memcmp(first->bytes, "<?xpacket begin=", 16) == 0,
          "the cursor's first packet");
    const EpsxmpPacket* second = EpsxmpScanNext(cursor);
    Check(second != NULL && second->index == 2 && second->offset == 170652, "the cursor's second packet");
    Check(EpsxmpScanNext(cursor) == NULL, "the cursor ends");
    Check(EpsxmpScanNext(cursor) == NULL, "the cursor stays ended");
    /* The packets went out through the cursor, so the result holds none, yet it still tells the
       type and the code. */
    Check(EpsxmpScanFinish(cursor, &result) == EPSXMP_SCAN_OK && EpsxmpScanType(result) == 1580 &&
              EpsxmpScanPacketCount(result) == 0,
          "a cursor's result");
    EpsxmpScanFree(result);
  }
  EpsxmpScanStartPath(scanner, sample, &options, &cursor);
  Check(EpsxmpScanNext(cursor) != NULL, "a packet before the stop");
  /* Only one of the two packets was taken and the cursor has not returned NULL, so finishing here
     counts as a stop. */
  Check(EpsxmpScanFinish(cursor, &result) == EPSXMP_SCAN_E_STOPPED &&
            strstr(EpsxmpScanReason(result), "finished") != NULL,
        "a cursor finished early is stopped");
  EpsxmpScanFree(result);
  /* A failed start still sets a cursor: it yields no packet, and finishing it returns the same
     code with the message. */
  Check(EpsxmpScanStartPath(scanner, "/nonexistent.eps", &options, &cursor) == EPSXMP_SCAN_E_OPEN &&
            EpsxmpScanNext(cursor) == NULL && EpsxmpScanFinish(cursor, &result) == EPSXMP_SCAN_E_OPEN &&
            NamesMissingFile(EpsxmpScanMessage(result), "/nonexistent.eps"),
        "a cursor that cannot start says why");
  EpsxmpScanFree(result);
  Seen seen = {{0}, 0, 0};
  options = (EpsxmpScanOptions){EPSXMP_SCAN_RANGES, 2, Record, &seen};
  /* Finishing with NULL in place of the result's address is accepted and still returns the code. */
  Check(EpsxmpScanStartPath(scanner, sample, &options, &cursor) == EPSXMP_SCAN_E_ARGUMENT &&
            EpsxmpScanFinish(cursor, NULL) == EPSXMP_SCAN_E_ARGUMENT,
        "a cursor takes no callback");
}

/* A scan of a pipe that this test feeds, and a close on another thread while it runs. */
typedef struct PipeScan {
  EpsxmpScanner* scanner;
  int fd;
  /* Atomic because the main thread polls it while the scanning thread counts. */
  atomic_int packets;
  atomic_int closeThread; /* its thread id once it is about to close */
  atomic_int closed;
  atomic_int order;           /* counts the last packet and the close's end */
  /* Plain integers, each written by one thread and read by the main thread only after both joins. */
  int lastPacket, closeEnded; /* their places in that count */
  int32_t code;
  size_t count;
} PipeScan;

static int CountPacket(void* context, const EpsxmpPacket* packet) {
  PipeScan* scan = context;
  /* The addition returns the old value, so 1 means the second packet, the last of the sample. If
     it comes before the close ends it takes place 0 and the close takes 1; a close that did not
     wait would take 0. */
  if (atomic_fetch_add(&scan->packets, 1) == 1) {
    scan->lastPacket = atomic_fetch_add(&scan->order, 1);
  }
  (void)packet;
  return 0;
}

static void* ScanPipe(void* context) {
  PipeScan* scan = context;
  EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, CountPacket, scan};
  EpsxmpScanResult* result = NULL;
  scan->code = EpsxmpScanDescriptor(scan->scanner, scan->fd, "pipe", &options, &result);
  EpsxmpScanFree(result);
  return NULL;
}

static void* CloseScanner(void* context) {
  PipeScan* scan = context;
#if defined(_WIN32)
  atomic_store(&scan->closeThread, (int)GetCurrentThreadId());
#else
  /* The kernel's thread id, since /proc/self/task is sorted by that and not by pthread_t. It is
     stored just before the close, so that the main thread can start watching. */
  atomic_store(&scan->closeThread, (int)syscall(SYS_gettid));
#endif
  EpsxmpScannerClose(scan->scanner);
  /* The place is taken before closed is set, so whoever sees the flag knows that the order is
     settled. */
  scan->closeEnded = atomic_fetch_add(&scan->order, 1);
  atomic_store(&scan->closed, 1);
  return NULL;
}

#if defined(_WIN32)
/* Windows tells no thread's state that Wine reports (NtQuerySystemInformation's ThreadState is
 * always 0 there): the close is given many turns to return early instead. A close that does not
 * wait is caught by the order of the two ends, checked after; this never fails a close that
 * waits. */
static int Blocked(int tid) {
  (void)tid;
  static int turns;
  /* True on every 20000th call, so the watching loop yields 19999 times before it takes the close
     to be waiting. */
  return ++turns % 20000 == 0;
}
#else
/* Whether the thread sleeps (state S): blocked, here in the close's wait for the scan. */
static int Blocked(int tid) {
  char path[64];
  char stat[512] = {0};
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  FILE* file = fopen(path, "r");
  /* A thread that has ended has no such file. The answer is then no, and the watching loop ends
     through the closed flag instead. */
  if (file == NULL) {
    return 0;
  }
  size_t got = fread(stat, 1, sizeof stat - 1, file);
  fclose(file);
  stat[got] = 0;
  /* The thread's name stands in parentheses and may itself hold spaces or a parenthesis, so the
     last one is sought. In "4711 (scanner_test) S 1" it is followed by a space and the state
     letter S. */
  const char* state = strrchr(stat, ')');
  return state != NULL && state[1] == ' ' && state[2] == 'S';
}
#endif

/* Two closes with a scan under way. The first, on another thread, must wait until a callback scan
   has read its pipe to the end. The second, on this thread, must stop an open cursor instead of
   waiting for it, as only this thread could finish that cursor. */
static void CheckCloseWaitsForScans(const char* module, const char* bytes, size_t size) {
  PipeScan scan = {.packets = 0, .closeThread = 0, .closed = 0, .order = 0};
  int fds[2];
  if (EpsxmpScannerOpen(module, &scan.scanner) != EPSXMP_SCAN_OK || MakePipe(fds) != 0) {
    Check(0, "a scanner and a pipe");
    return;
  }
  scan.fd = fds[0];
  pthread_t scanning = {0};
  pthread_t closing = {0};
  pthread_create(&scanning, NULL, ScanPipe, &scan);
  /* Past the first packet by more than the host's read-ahead block (64 KiB), short of the
   * second: the scan delivers the first, then waits for more. */
  const size_t firstEnd = 100000;
  WriteAll(fds[1], bytes, firstEnd);
  /* Starting the close only after the first packet makes sure that it meets a running scan, not
     one yet to begin. */
  while (atomic_load(&scan.packets) == 0) {
    sched_yield();
  }
  pthread_create(&closing, NULL, CloseScanner, &scan);
  while (atomic_load(&scan.closeThread) == 0) {
    sched_yield();
  }
  int early = 0;
  /* Ends when the close is seen waiting or has already returned; the second case is the failure. */
  while (!Blocked(atomic_load(&scan.closeThread))) {
    if (atomic_load(&scan.closed)) {
      early = 1;
      break;
    }
    sched_yield();
  }
  Check(!early, "the close waits for the scan under way");
  WriteAll(fds[1], bytes + firstEnd, size - firstEnd);
  /* Closing the write end gives the scan its end of file. Without it the scan would wait for more
     bytes, the close for the scan, and both joins would hang. */
  close(fds[1]);
  pthread_join(scanning, NULL);
  pthread_join(closing, NULL);
  Check(scan.code == EPSXMP_SCAN_OK && atomic_load(&scan.packets) == 2, "the scan ends whole");
  Check(scan.lastPacket == 0 && scan.closeEnded == 1, "the close ends after the scan's last packet");
  close(fds[0]);

  /* A cursor whose caller holds a packet: the close stops it, and the packet stays readable. */
  EpsxmpScanner* scanner = NULL;
  EpsxmpScanCursor* cursor = NULL;
  EpsxmpScanResult* result = NULL;
  if (EpsxmpScannerOpen(module, &scanner) != EPSXMP_SCAN_OK || MakePipe(fds) != 0) {
    Check(0, "a scanner and a pipe");
    return;
  }
  EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, NULL, NULL};
  Check(EpsxmpScanStartDescriptor(scanner, fds[0], "pipe", &options, &cursor) == EPSXMP_SCAN_OK,
        "a cursor over a pipe");
  /* These 100000 bytes are more than the pipe takes by default, and nobody has called
     EpsxmpScanNext yet, so the write can end only if the cursor reads on its own once started. */
  WriteAll(fds[1], bytes, firstEnd);
  const EpsxmpPacket* first = EpsxmpScanNext(cursor);
  EpsxmpScannerClose(scanner);
  Check(first != NULL && first->offset == 824 && memcmp(first->bytes, "<?xpacket begin=", 16) == 0,
        "the packet held across the close");
  /* The write end is still open, so no end of file can explain the NULL: it comes from the close.
     The cursor is finished, and its result read and freed, after the scanner is gone. */
  Check(EpsxmpScanNext(cursor) == NULL && EpsxmpScanFinish(cursor, &result) == EPSXMP_SCAN_E_STOPPED &&
            strstr(EpsxmpScanReason(result), "closed") != NULL,
        "a cursor of a closed scanner ends, stopped");
  EpsxmpScanFree(result);
  close(fds[1]);
  close(fds[0]);
}

/* Checks how the module is found first, then opens the one named on the command line and shares
   that scanner and the sample's bytes among the checks. Exit code 2 means wrong usage, 1 a failed
   check or no scanner, 0 success. */
int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  EpsxmpScanner* scanner = NULL;
  Check(EpsxmpScannerOpen("/nonexistent/libepsxmp.so", &scanner) == EPSXMP_SCAN_E_MODULE &&
            strstr(EpsxmpScannerMessage(scanner), "/nonexistent/libepsxmp.so") != NULL,
        "a missing module is named");
  /* A scanner that failed to open still holds the message and has to be closed like any other. */
  EpsxmpScannerClose(scanner);
  /* NULL: EPSXMP_MODULE when set, else the module beside the library (both in the build's
   * library folder, as in an install). */
#if defined(_WIN32)
  _wputenv(L"EPSXMP_MODULE=Z:\\nonexistent\\epsxmp.dll");
#else
  setenv("EPSXMP_MODULE", "/nonexistent/libepsxmp.so", 1);
#endif
  Check(EpsxmpScannerOpen(NULL, &scanner) == EPSXMP_SCAN_E_MODULE &&
            strstr(EpsxmpScannerMessage(scanner), "nonexistent") != NULL,
        "EPSXMP_MODULE names the module");
  EpsxmpScannerClose(scanner);
#if defined(_WIN32)
  /* An empty value removes the variable in the Windows C runtime, so the next open falls back to
     the module beside the library. */
  _wputenv(L"EPSXMP_MODULE=");
#else
  unsetenv("EPSXMP_MODULE");
#endif
  Check(EpsxmpScannerOpen(NULL, &scanner) == EPSXMP_SCAN_OK, "the module beside the library");
  EpsxmpScannerClose(scanner);
  if (EpsxmpScannerOpen(argv[1], &scanner) != EPSXMP_SCAN_OK) {
    fprintf(stderr, "%s\n", EpsxmpScannerMessage(scanner));
    return 1;
  }
  EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, NULL, NULL};
  EpsxmpScanResult* result = NULL;
  CheckTwoPackets(result, EpsxmpScanPath(scanner, argv[2], &options, &result), "path");

  int fd = open(argv[2], OPEN_FLAGS);
  /* Starts away from 0 on purpose: the scan must still report offsets from the start of the file,
     and leave the position at 100. */
  lseek(fd, 100, SEEK_SET);
  CheckTwoPackets(result, EpsxmpScanDescriptor(scanner, fd, NULL, &options, &result), "descriptor");
  Check(lseek(fd, 0, SEEK_CUR) == 100, "the descriptor's position stays");
  const long size = (long)lseek(fd, 0, SEEK_END);
  char* bytes = malloc((size_t)size);
  /* Finding the size moved the position to the end, so it is set back before the read. */
  lseek(fd, 0, SEEK_SET);
  Check(read(fd, bytes, (unsigned)size) == size, "read the sample");
  close(fd);
  CheckTwoPackets(result, EpsxmpScanMemory(scanner, bytes, (size_t)size, NULL, &options, &result), "memory");

  options.mode = EPSXMP_SCAN_PROPERTIES;
  EpsxmpScanPath(scanner, argv[2], &options, &result);
  Check(EpsxmpScanPacket(result, 0)->propertyStatus == EPSXMP_PROPERTIES_PARSED &&
            EpsxmpScanPacket(result, 0)->propertyCount == 2,
        "properties of the first packet");
  /* Comes after the property checks because it frees the result they read. */
  CheckTwoPackets(result, EpsxmpScanCode(result), "property mode");

  Seen seen = {{0}, 0, 0};
  options = (EpsxmpScanOptions){EPSXMP_SCAN_RANGES, 1, Record, &seen};
  Check(EpsxmpScanPath(scanner, argv[2], &options, &result) == EPSXMP_SCAN_OK &&
            EpsxmpScanPacketCount(result) == 0 && seen.count == 2 && seen.offsets[1] == 170652,
        "the callback receives each packet");
  EpsxmpScanFree(result);
  /* The options still point at seen, so refilling it is enough to make the next scan stop after
     one packet. */
  seen = (Seen){{0}, 0, 1};
  Check(EpsxmpScanPath(scanner, argv[2], &options, &result) == EPSXMP_SCAN_E_STOPPED && seen.count == 1,
        "the callback stops the scan");
  EpsxmpScanFree(result);

  Check(EpsxmpScanMemory(scanner, "plain text", 10, "notes", NULL, &result) == EPSXMP_SCAN_E_NOT_EPS &&
            strncmp(EpsxmpScanMessage(result), "notes: not an EPS file", 22) == 0 &&
            strcmp(EpsxmpScanFile(result), "notes") == 0 &&
            strncmp(EpsxmpScanReason(result), "not an EPS file", 15) == 0 && EpsxmpScanType(result) == 0,
        "the message names the file and the reason");
  EpsxmpScanFree(result);
  /* A DOS EPS header whose PostScript section (offset 30, 1000 bytes) runs past the end. */
  static const unsigned char cut[36] = {0xC5, 0xD0, 0xD3, 0xC6,       30,  0,   0,   0,    0xE8,
                                        0x03, 0,    0,    [30] = '%', '!', 'P', 'S', '\n', '\n'};
  Check(EpsxmpScanMemory(scanner, cut, sizeof cut, NULL, NULL, &result) == EPSXMP_SCAN_OK &&
            strstr(EpsxmpScanWarning(result), "runs past the end") != NULL &&
            EpsxmpScanType(result) == 1504 && EpsxmpScanPacketCount(result) == 0 &&
            strcmp(EpsxmpScanFile(result), "<memory>") == 0,
        "a damaged file is scanned with a warning");
  EpsxmpScanFree(result);
  /* Without a name the message calls the source by its number. The test counts on 9999 not being
     open. */
  Check(EpsxmpScanDescriptor(scanner, 9999, NULL, NULL, &result) == EPSXMP_SCAN_E_OPEN &&
            strcmp(EpsxmpScanMessage(result), "fd 9999: Bad file descriptor") == 0,
        "a closed descriptor");
  EpsxmpScanFree(result);
  options = (EpsxmpScanOptions){7, 2, NULL, NULL};
  Check(EpsxmpScanPath(scanner, argv[2], &options, &result) == EPSXMP_SCAN_E_ARGUMENT, "an unknown mode");
  EpsxmpScanFree(result);
  options = (EpsxmpScanOptions){EPSXMP_SCAN_RANGES, 1048577, NULL, NULL};
  Check(EpsxmpScanPath(scanner, argv[2], &options, &result) == EPSXMP_SCAN_E_ARGUMENT, "a buffer too large");
  EpsxmpScanFree(result);
  CheckBounded(scanner, argv[2]);
  CheckRecords(scanner, argv[2]);
  CheckUtf8Path(scanner, bytes, (size_t)size);
  CheckCursor(scanner, argv[2], bytes, (size_t)size);
  EpsxmpScannerClose(scanner);
  /* Runs after the shared scanner is closed and opens its own, because it closes them in the
     middle of scans. It still reads the sample's bytes, which are freed last. */
  CheckCloseWaitsForScans(argv[1], bytes, (size_t)size);
  free(bytes);
  return failures == 0 ? 0 : 1;
}
