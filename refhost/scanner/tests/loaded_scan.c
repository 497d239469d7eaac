/* The scanning library loaded at run time by its full path, as a binding through a foreign
 * function interface loads it (Python's ctypes on Windows: LoadLibraryExW with the library's
 * folder searched for its imports), from a program that lies in another folder: the host
 * libraries and the module are found beside the library alone. Scans SAMPLE with the module
 * found by EpsxmpScannerOpen(NULL) and prints each packet's offset and length.
 * Usage: loaded_scan LIBRARY SAMPLE */
#include <epsxmp/scanner.h>

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

typedef int32_t (*OpenFn)(const char*, EpsxmpScanner**);
typedef const char* (*MessageFn)(const EpsxmpScanner*);
typedef void (*CloseFn)(EpsxmpScanner*);
typedef int32_t (*ScanPathFn)(EpsxmpScanner*, const char*, const EpsxmpScanOptions*, EpsxmpScanResult**);
typedef const char* (*ResultMessageFn)(const EpsxmpScanResult*);
typedef size_t (*CountFn)(const EpsxmpScanResult*);
typedef const EpsxmpPacket* (*PacketFn)(const EpsxmpScanResult*, size_t);
typedef void (*FreeFn)(EpsxmpScanResult*);

static FARPROC Entry(HMODULE library, const char* name) {
  FARPROC entry = GetProcAddress(library, name);
  if (entry == NULL) {
    fprintf(stderr, "loaded_scan: the library exports no %s\n", name);
    exit(1);
  }
  return entry;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  HMODULE library =
      LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (library == NULL) {
    fprintf(stderr, "loaded_scan: cannot load %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  OpenFn open = (OpenFn)(void (*)(void))Entry(library, "EpsxmpScannerOpen");
  MessageFn message = (MessageFn)(void (*)(void))Entry(library, "EpsxmpScannerMessage");
  CloseFn close = (CloseFn)(void (*)(void))Entry(library, "EpsxmpScannerClose");
  ScanPathFn scan = (ScanPathFn)(void (*)(void))Entry(library, "EpsxmpScanPath");
  ResultMessageFn reason = (ResultMessageFn)(void (*)(void))Entry(library, "EpsxmpScanMessage");
  CountFn count = (CountFn)(void (*)(void))Entry(library, "EpsxmpScanPacketCount");
  PacketFn packet = (PacketFn)(void (*)(void))Entry(library, "EpsxmpScanPacket");
  FreeFn release = (FreeFn)(void (*)(void))Entry(library, "EpsxmpScanFree");

  EpsxmpScanner* scanner = NULL;
  if (open(NULL, &scanner) != EPSXMP_SCAN_OK) {
    fprintf(stderr, "loaded_scan: %s\n", message(scanner));
    close(scanner);
    return 1;
  }
  EpsxmpScanOptions options = {EPSXMP_SCAN_PROPERTIES, 0, NULL, NULL};
  EpsxmpScanResult* result = NULL;
  const int32_t code = scan(scanner, argv[2], &options, &result);
  if (code != EPSXMP_SCAN_OK) {
    fprintf(stderr, "loaded_scan: %s\n", reason(result));
  }
  for (size_t i = 0; i < count(result); ++i) {
    const EpsxmpPacket* found = packet(result, i);
    printf("packet at %llu, %llu bytes, %zu properties\n", (unsigned long long)found->offset,
           (unsigned long long)found->length, found->propertyCount);
  }
  release(result);
  close(scanner);
  return code == EPSXMP_SCAN_OK ? 0 : 1;
}
