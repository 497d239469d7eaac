/* The scanning interface from C: compiles as C, and each source and delivery gives the packets
 * of the sample with two packets (offsets 824 and 170652). Usage: scanner_test MODULE SAMPLE */
#include <epsxmp/scanner.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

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
  return seen->count == seen->stopAfter;
}

static void CheckTwoPackets(EpsxmpScanResult* result, int32_t code, const char* what) {
  Check(code == EPSXMP_SCAN_OK && EpsxmpScanCode(result) == EPSXMP_SCAN_OK, what);
  Check(EpsxmpScanPacketCount(result) == 2 && EpsxmpScanType(result) == 1580, what);
  const EpsxmpPacket* first = EpsxmpScanPacket(result, 0);
  const EpsxmpPacket* second = EpsxmpScanPacket(result, 1);
  Check(first != NULL && first->index == 1 && first->offset == 824 && first->length == 2880 &&
            memcmp(first->bytes, "<?xpacket begin=", 16) == 0 && strlen(first->sha256) == 64,
        what);
  Check(
      second != NULL && second->index == 2 && second->offset == 170652 && EpsxmpScanPacket(result, 2) == NULL,
      what);
  EpsxmpScanFree(result);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  EpsxmpScanner* scanner = NULL;
  Check(EpsxmpScannerOpen("/nonexistent/libepsxmp.so", &scanner) == EPSXMP_SCAN_E_MODULE &&
            strstr(EpsxmpScannerMessage(scanner), "/nonexistent/libepsxmp.so") != NULL,
        "a missing module is named");
  EpsxmpScannerClose(scanner);
  if (EpsxmpScannerOpen(argv[1], &scanner) != EPSXMP_SCAN_OK) {
    fprintf(stderr, "%s\n", EpsxmpScannerMessage(scanner));
    return 1;
  }
  EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, NULL, NULL};
  EpsxmpScanResult* result = NULL;
  CheckTwoPackets(result, EpsxmpScanPath(scanner, argv[2], &options, &result), "path");

  int fd = open(argv[2], O_RDONLY);
  lseek(fd, 100, SEEK_SET);
  CheckTwoPackets(result, EpsxmpScanDescriptor(scanner, fd, NULL, &options, &result), "descriptor");
  Check(lseek(fd, 0, SEEK_CUR) == 100, "the descriptor's position stays");
  off_t size = lseek(fd, 0, SEEK_END);
  char* bytes = malloc((size_t)size);
  Check(pread(fd, bytes, (size_t)size, 0) == size, "read the sample");
  close(fd);
  CheckTwoPackets(result, EpsxmpScanMemory(scanner, bytes, (size_t)size, NULL, &options, &result), "memory");

  options.mode = EPSXMP_SCAN_PROPERTIES;
  EpsxmpScanPath(scanner, argv[2], &options, &result);
  Check(EpsxmpScanPacket(result, 0)->propertyStatus == EPSXMP_PROPERTIES_PARSED &&
            EpsxmpScanPacket(result, 0)->propertyCount == 2,
        "properties of the first packet");
  CheckTwoPackets(result, EpsxmpScanCode(result), "property mode");

  Seen seen = {{0}, 0, 0};
  options = (EpsxmpScanOptions){EPSXMP_SCAN_RANGES, 1, Record, &seen};
  Check(EpsxmpScanPath(scanner, argv[2], &options, &result) == EPSXMP_SCAN_OK &&
            EpsxmpScanPacketCount(result) == 0 && seen.count == 2 && seen.offsets[1] == 170652,
        "the callback receives each packet");
  EpsxmpScanFree(result);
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
  free(bytes);
  EpsxmpScannerClose(scanner);
  return failures == 0 ? 0 : 1;
}
