/*
 * scanner.h - scanning EPS files for XMP packets through the epsxmp module, as a library.
 *
 * The scanning library (libepsxmp_scanner.so; on Windows epsxmp_scanner.dll, with the import
 * library libepsxmp_scanner.dll.a) is a host of the module: it loads the module once, identifies
 * each file (DOS EPS header: type 1504, "%!PS": type 1580), drives an instance over it and hands
 * back each packet with its number, place, SHA-256 digest and bytes, and in property mode the
 * properties the host's XMP service found in it. It links the reference host libraries
 * (bramble, thistle, juniper), which the module imports.
 *
 *   EpsxmpScanner *scanner;
 *   if (EpsxmpScannerOpen(NULL, &scanner) != EPSXMP_SCAN_OK) {   NULL: the module beside this
 *       puts(EpsxmpScannerMessage(scanner));                      library
 *   }
 *   EpsxmpScanOptions options = {EPSXMP_SCAN_RANGES, 2, NULL, NULL};
 *   EpsxmpScanResult *result;
 *   EpsxmpScanPath(scanner, "a.eps", &options, &result);         or a descriptor, or memory
 *   for (size_t i = 0; i < EpsxmpScanPacketCount(result); ++i) {
 *       const EpsxmpPacket *packet = EpsxmpScanPacket(result, i);
 *       ...
 *   }
 *   EpsxmpScanFree(result);
 *   EpsxmpScannerClose(scanner);
 *
 * Packets come in one of three ways:
 *   - collected in the result (options.onPacket NULL). EpsxmpScanPath and friends hold every
 *     packet's bytes until the result is freed, which for overlapping packets can be many times
 *     the file (one begin line and 10,000 end lines: 10,000 packets of 51 GB from a 10 MB file);
 *     EpsxmpScanPathBounded and friends hold at most maxBytes of them, and a packet beyond that
 *     is collected without its bytes (bytes NULL; offset, length and sha256 as ever);
 *   - one by one through options.onPacket as each is found (the packet is valid during the call
 *     only, and the result then holds none);
 *   - one by one from a cursor (EpsxmpScanStartPath and friends, then EpsxmpScanNext), which
 *     holds one packet at a time:
 *
 *       EpsxmpScanCursor *cursor;
 *       EpsxmpScanStartPath(scanner, "a.eps", &options, &cursor);
 *       for (const EpsxmpPacket *packet; (packet = EpsxmpScanNext(cursor)) != NULL;) {
 *           ...                                  valid until the next call on the cursor
 *       }
 *       EpsxmpScanFinish(cursor, &result);       the code, message, type and warning
 *
 * A scan that is stopped (onPacket's nonzero answer, EpsxmpScanFinish before the last packet,
 * EpsxmpScannerClose) reads no further than the read under way.
 *
 * Errors: every scan gives a result, also a failed one. Its code (EPSXMP_SCAN_E_...) says what
 * kind of failure; its message names the file and the reason, "FILE: reason". A failed scan
 * keeps the packets delivered before the failure.
 *
 * Threads: a scanner may be used from any number of threads at once. It keeps a pool of module
 * instances and lends each scan one for its duration, so scans on N threads run on N
 * instances. The read buffer's size is process-wide in the host (option 112 of bramble), read
 * by the module as a scan starts: a scan that wants another size than those starting waits
 * until they have started. EpsxmpScanPath and friends block; they call nothing but
 * options.onPacket. A cursor's scan runs on a thread of the library's own, one packet ahead of
 * the caller at most; a cursor is used by one thread at a time (any thread).
 * EpsxmpScannerClose stops the scanner's cursors and waits for every scan under way on it to
 * end; no call may start on a scanner once its close has begun.
 *
 * Records: EpsxmpPacketRecord, EpsxmpFileRecord and EpsxmpFailureRecord write the records of
 * `epsxmp --json` (JSON Lines, described by epsxmp-records.schema.json) with the code the command
 * writes them with, so that a program that scans with this library writes the same bytes as
 * the command: for a file, the record of each packet, then its file record, or at a failure
 * its failure record.
 *
 * Memory: a memory source is copied once into a file of its own and scanned as a file: an
 * anonymous in-memory file (memfd) on Linux, a temporary file in the user's temporary folder,
 * deleted when closed, on Windows. A descriptor's file is opened again read-only, so the caller's
 * position and flags stay as they are (Windows: the descriptor's handle, from _get_osfhandle, is
 * reopened; a pipe's or a device's is duplicated and read as it comes). Results are allocated by
 * the library and released by EpsxmpScanFree.
 *
 * Paths and names are UTF-8. On Linux a path is used as its bytes; on Windows it is turned into
 * the wide path the system takes (a path that is not UTF-8 is refused: EPSXMP_SCAN_E_ARGUMENT),
 * and a name that Win32 would read as a device or trim ("aux.eps", "dot.eps.") opens that file.
 * Descriptors on Windows are those of the C runtime the library links, msvcrt.dll (a mingw-w64
 * program's); a program on another C runtime (the UCRT of Visual C++) scans by path or memory,
 * or turns a handle of its own into such a descriptor with msvcrt.dll's _open_osfhandle.
 */
#ifndef EPSXMP_SCANNER_H
#define EPSXMP_SCANNER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(EPSXMP_BUILDING_SCANNER)
#define EPSXMP_SCANNER_EXPORT __declspec(dllexport)
#else
#define EPSXMP_SCANNER_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define EPSXMP_SCANNER_EXPORT __attribute__((visibility("default")))
#else
#define EPSXMP_SCANNER_EXPORT
#endif

#ifdef __cplusplus
#define EPSXMP_SCANNER_NOEXCEPT noexcept
extern "C" {
#else
#define EPSXMP_SCANNER_NOEXCEPT
#endif

/* Result codes. */
enum {
    EPSXMP_SCAN_OK = 0,
    EPSXMP_SCAN_E_ARGUMENT = 1, /* a null pointer, an unknown mode, a buffer size out of range */
    EPSXMP_SCAN_E_MODULE = 2,   /* the module cannot be loaded, answers wrong, or has no instance */
    EPSXMP_SCAN_E_OPEN = 3,     /* the file cannot be opened, or it is not a regular file */
    EPSXMP_SCAN_E_NOT_EPS = 4,  /* refused: not EPS, or a DOS EPS header that cannot be right */
    EPSXMP_SCAN_E_READ = 5,     /* a read failed, or the file shrank while it was scanned */
    EPSXMP_SCAN_E_SCAN = 6,     /* the module could not scan the file */
    EPSXMP_SCAN_E_MEMORY = 7,   /* out of memory */
    EPSXMP_SCAN_E_STOPPED = 8   /* options.onPacket asked to stop, the cursor was finished
                                   before the last packet, or the scanner was closed */
};

/* Delivery (EpsxmpScanOptions.mode). */
enum {
    EPSXMP_SCAN_RANGES = 0,    /* each packet as a byte range of the file; bytes read by the host */
    EPSXMP_SCAN_PROPERTIES = 1 /* each packet through the host's XMP property service */
};

/* What became of a packet's properties (EpsxmpPacket.propertyStatus, property mode). */
enum {
    EPSXMP_PROPERTIES_NONE = 0,      /* range mode: not asked for */
    EPSXMP_PROPERTIES_PARSED = 1,    /* properties holds them (possibly none) */
    EPSXMP_PROPERTIES_NOT_XMP = 2,   /* the parser refused the packet; propertyError says why */
    EPSXMP_PROPERTIES_NO_PARSER = 3, /* the host library's XMP parser could not start */
    EPSXMP_PROPERTIES_REFUSED = 4    /* not parsed: over one of the property service's limits
                                        (size, depth, properties, namespaces); propertyError
                                        says which */
};

/* One leaf of a packet's property tree, qualifiers included, in document order (UTF-8). */
typedef struct EpsxmpProperty {
    const char *schema; /* namespace URI, e.g. "http://purl.org/dc/elements/1.1/" */
    const char *path;   /* e.g. "dc:title[1]", its language "dc:title[1]/?xml:lang" */
    const char *value;
} EpsxmpProperty;

/* One packet: bytes offset .. offset+length-1 of the file, in the order of their end lines. */
typedef struct EpsxmpPacket {
    uint32_t index;          /* from 1 */
    uint32_t propertyStatus; /* EPSXMP_PROPERTIES_... */
    uint64_t offset;
    uint64_t length;
    const uint8_t *bytes;      /* the packet's length bytes, exactly as in the file; NULL when a
                                  bounded collection held them no longer (maxBytes) */
    const char *propertyError; /* NUL-terminated; why the parser refused it, else empty */
    const EpsxmpProperty *properties;
    size_t propertyCount;
    char sha256[65];     /* of the bytes: 64 lowercase hex digits and a NUL */
    uint8_t noBeginLine; /* 1: no begin line opened the packet (an end line came first, and the
                            range starts at offset 0); 0: a begin line did */
} EpsxmpPacket;

/* Called for each packet as it is found. Return 0 to go on, nonzero to stop: no further packet
 * is delivered (the module still reads to the end of its input) and the result has the code
 * EPSXMP_SCAN_E_STOPPED. */
typedef int (*EpsxmpPacketFn)(void *context, const EpsxmpPacket *packet);

typedef struct EpsxmpScanOptions {
    uint32_t mode;           /* EPSXMP_SCAN_RANGES or EPSXMP_SCAN_PROPERTIES */
    uint32_t bufferKib;      /* the module's read buffer, 1 to 1048576 KiB; 0 means 64 */
    EpsxmpPacketFn onPacket; /* NULL: packets are collected in the result */
    void *context;           /* passed to onPacket */
} EpsxmpScanOptions;

typedef struct EpsxmpScanner EpsxmpScanner;
typedef struct EpsxmpScanResult EpsxmpScanResult;

/* Loads the module (NULL: libepsxmp.so, on Windows epsxmp.dll, in this library's folder, or the
 * environment variable EPSXMP_MODULE when set) and checks it. *scanner is set also on failure, for its
 * message, and is released by EpsxmpScannerClose; it is NULL only when memory ran out. */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScannerOpen(const char *modulePath,
                                                EpsxmpScanner **scanner) EPSXMP_SCANNER_NOEXCEPT;
/* Why EpsxmpScannerOpen failed, naming the module; empty after a success. */
EPSXMP_SCANNER_EXPORT const char *EpsxmpScannerMessage(const EpsxmpScanner *scanner) EPSXMP_SCANNER_NOEXCEPT;
/* Stops the scanner's cursors, waits for every scan under way on it to end, then releases the
 * scanner and its instances. NULL is ignored. */
EPSXMP_SCANNER_EXPORT void EpsxmpScannerClose(EpsxmpScanner *scanner) EPSXMP_SCANNER_NOEXCEPT;

/* Scans a file, named in messages as given. Returns the result's code; *result is set
 * whenever result is not NULL (NULL only when memory ran out). */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanPath(EpsxmpScanner *scanner, const char *path,
                                             const EpsxmpScanOptions *options,
                                             EpsxmpScanResult **result) EPSXMP_SCANNER_NOEXCEPT;
/* Scans the regular file open on fd (read from its start, whatever fd's position), named in
 * messages as name (NULL: "fd N"). fd stays open and its position is untouched. */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanDescriptor(EpsxmpScanner *scanner, int fd, const char *name,
                                                   const EpsxmpScanOptions *options,
                                                   EpsxmpScanResult **result) EPSXMP_SCANNER_NOEXCEPT;
/* Scans size bytes at bytes as a file, named in messages as name (NULL: "<memory>"). */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanMemory(EpsxmpScanner *scanner, const void *bytes, size_t size,
                                               const char *name, const EpsxmpScanOptions *options,
                                               EpsxmpScanResult **result) EPSXMP_SCANNER_NOEXCEPT;

/* As the three above, holding in the result at most maxBytes of the packets' bytes: a packet
 * whose bytes do not fit in what the packets before left is collected without them (bytes
 * NULL) and counted by EpsxmpScanWithheld; its digest is still of its bytes, read from the file
 * in pieces. 0 holds none, UINT64_MAX all (as the three above). No effect with onPacket. */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanPathBounded(EpsxmpScanner *scanner, const char *path,
                                                    const EpsxmpScanOptions *options, uint64_t maxBytes,
                                                    EpsxmpScanResult **result) EPSXMP_SCANNER_NOEXCEPT;
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanDescriptorBounded(EpsxmpScanner *scanner, int fd, const char *name,
                                                          const EpsxmpScanOptions *options, uint64_t maxBytes,
                                                          EpsxmpScanResult **result) EPSXMP_SCANNER_NOEXCEPT;
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanMemoryBounded(EpsxmpScanner *scanner, const void *bytes, size_t size,
                                                      const char *name, const EpsxmpScanOptions *options,
                                                      uint64_t maxBytes,
                                                      EpsxmpScanResult **result) EPSXMP_SCANNER_NOEXCEPT;

/* A scan read packet by packet. */
typedef struct EpsxmpScanCursor EpsxmpScanCursor;

/* Start scanning a path, a descriptor's file or memory as EpsxmpScanPath and friends do
 * (options.onPacket must be NULL); the file is opened, and memory copied, before the call
 * returns. *cursor is set also on failure (NULL only when memory ran out): its result gives
 * the reason, and it is released by EpsxmpScanFinish like any other. */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanStartPath(EpsxmpScanner *scanner, const char *path,
                                                  const EpsxmpScanOptions *options,
                                                  EpsxmpScanCursor **cursor) EPSXMP_SCANNER_NOEXCEPT;
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanStartDescriptor(EpsxmpScanner *scanner, int fd, const char *name,
                                                        const EpsxmpScanOptions *options,
                                                        EpsxmpScanCursor **cursor) EPSXMP_SCANNER_NOEXCEPT;
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanStartMemory(EpsxmpScanner *scanner, const void *bytes, size_t size,
                                                    const char *name, const EpsxmpScanOptions *options,
                                                    EpsxmpScanCursor **cursor) EPSXMP_SCANNER_NOEXCEPT;
/* The next packet, waiting for the scan to find it; NULL once the scan has ended (EpsxmpScanFinish
 * says how). The packet is valid until the next call on the cursor. */
EPSXMP_SCANNER_EXPORT const EpsxmpPacket *EpsxmpScanNext(EpsxmpScanCursor *cursor) EPSXMP_SCANNER_NOEXCEPT;
/* Ends the scan (a scan with packets left is stopped: EPSXMP_SCAN_E_STOPPED), waits for its
 * thread, releases the cursor and returns the result's code; *result, when result is not NULL,
 * is the result (no packets in it), released by EpsxmpScanFree. NULL gives EPSXMP_SCAN_E_ARGUMENT. */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanFinish(EpsxmpScanCursor *cursor,
                                               EpsxmpScanResult **result) EPSXMP_SCANNER_NOEXCEPT;

/* The result of one scan. Strings are NUL-terminated UTF-8 (a path as its bytes) and live as
 * long as the result. */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanCode(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
/* "FILE: reason" on failure, empty on success. */
EPSXMP_SCANNER_EXPORT const char *EpsxmpScanMessage(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
/* The file as named in messages, and the reason alone. */
EPSXMP_SCANNER_EXPORT const char *EpsxmpScanFile(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
EPSXMP_SCANNER_EXPORT const char *EpsxmpScanReason(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
/* A file that was scanned but is damaged, e.g. a section cut short; empty when none. */
EPSXMP_SCANNER_EXPORT const char *EpsxmpScanWarning(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
/* 1504 or 1580 once identified, else 0. */
EPSXMP_SCANNER_EXPORT uint16_t EpsxmpScanType(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
/* The packets collected (none when options.onPacket received them). */
EPSXMP_SCANNER_EXPORT size_t EpsxmpScanPacketCount(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
EPSXMP_SCANNER_EXPORT const EpsxmpPacket *EpsxmpScanPacket(const EpsxmpScanResult *result,
                                                           size_t i) EPSXMP_SCANNER_NOEXCEPT;
/* The packets collected without their bytes (bounded collection). */
EPSXMP_SCANNER_EXPORT size_t EpsxmpScanWithheld(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
/* Nonzero when the file goes on past what the module can read (4 GiB less one byte): the bytes
 * scanned, from offset 0; the warning says so too. 0 when the file was scanned whole. */
EPSXMP_SCANNER_EXPORT uint64_t EpsxmpScanScannedBytes(const EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;
/* Releases the result. NULL is ignored. */
EPSXMP_SCANNER_EXPORT void EpsxmpScanFree(EpsxmpScanResult *result) EPSXMP_SCANNER_NOEXCEPT;

/* A batch: many files in one call, their results in columns.
 *
 *   const char *paths[] = {"a.eps", "b.eps", "c.eps"};
 *   EpsxmpBatchOptions options = {EPSXMP_SCAN_RANGES, 0, 4, 0, UINT64_MAX};   4 threads
 *   EpsxmpBatch *batch;
 *   if (EpsxmpScanMany(scanner, paths, 3, &options, &batch) == EPSXMP_SCAN_OK) {
 *       const EpsxmpBatchTable *table = EpsxmpBatchColumns(batch);
 *       for (size_t row = 0; row < table->rowCount; ++row) {
 *           size_t file = table->file[row];            the path's number in paths
 *           ... table->code[file], table->offset[row], table->sha256 + 64 * row ...
 *       }
 *   }
 *   EpsxmpBatchFree(batch);
 *
 * Each file is scanned exactly as EpsxmpScanPathBounded scans it alone, with the same code,
 * reason, warning, type, packets, digests and cut at 4 GiB, on options.threads threads of the
 * call's own (each holding a module instance of the scanner's pool; the files are handed out
 * in turn, in runs of up to 32 consecutive paths) or on the calling thread when threads is 1.
 * The table keeps the order of paths whatever the threads: the rows of each file in turn, one
 * a packet in the order of their end lines, and one row (packetIndex 0) for a file that gave
 * no packet, failed or not. A file that failed part way keeps the rows of the packets found
 * before the failure, as a scan alone does.
 *
 * maxBytes bounds the packets' bytes the table holds, over the whole batch in the order of the
 * paths: a packet keeps its bytes while they fit in what the packets before it (in earlier files
 * too) left, else it is withheld (no bytes; place and digest as ever), the rule of
 * EpsxmpScanPathBounded carried from file to file. While files are scanned on several threads,
 * each may hold up to what the files already taken into the table left. EPSXMP_BATCH_NO_BYTES
 * reads and digests each packet but keeps none of their bytes, and withholds none. */

/* EpsxmpBatchOptions.flags */
enum {
    EPSXMP_BATCH_NO_BYTES = 1 /* offsets, lengths and digests; no packet bytes, none withheld */
};

typedef struct EpsxmpBatchOptions {
    uint32_t mode;      /* EPSXMP_SCAN_RANGES or EPSXMP_SCAN_PROPERTIES */
    uint32_t bufferKib; /* as EpsxmpScanOptions.bufferKib */
    uint32_t threads;   /* the threads that scan: 0 the processors this process may use, at most
                           one a file */
    uint32_t flags;     /* EPSXMP_BATCH_... */
    uint64_t maxBytes;  /* the packets' bytes the table holds at most; UINT64_MAX all */
} EpsxmpBatchOptions;

/* The columns of a batch, valid until EpsxmpBatchFree. A string is an offset into text, where
 * it stands NUL-terminated (UTF-8; a path's bytes as they are); offset 0 is the empty string,
 * which stands for none. Arrays of a count 0 may be NULL. */
typedef struct EpsxmpBatchTable {
    size_t fileCount;     /* the paths given */
    size_t rowCount;      /* the rows: a packet each, or a file's one row without packets */
    size_t propertyCount; /* property mode: the properties of every packet */
    size_t textSize;      /* the bytes of text */
    size_t bytesSize;     /* the bytes of bytes */

    /* One entry a file, by its number in paths. */
    const int32_t *code;          /* EPSXMP_SCAN_OK, or why the file failed (EPSXMP_SCAN_E_...) */
    const uint16_t *type;         /* 1504 or 1580 once identified, else 0 */
    const uint64_t *scannedBytes; /* nonzero: the scan was cut at 4 GiB (EpsxmpScanScannedBytes) */
    const uint64_t *reason;       /* text: why it failed, as EpsxmpScanReason */
    const uint64_t *warning;      /* text: as EpsxmpScanWarning */
    const uint64_t *fileRows;     /* fileCount + 1 entries: file i has rows fileRows[i] to fileRows[i+1]-1 */

    /* One entry a row. */
    const uint64_t *file;        /* the file's number in paths */
    const uint32_t *packetIndex; /* from 1; 0 on the row of a file without packets */
    const uint64_t *offset;      /* 0 on a file's row without packets, as are the rest */
    const uint64_t *length;
    const char *sha256;             /* 64 lowercase hex digits a row, no NUL (NULs on a file's row) */
    const uint8_t *beginLine;       /* 1: a begin line opened the packet */
    const uint8_t *withheld;        /* 1: the packet came without its bytes (maxBytes) */
    const uint32_t *propertyStatus; /* EPSXMP_PROPERTIES_... */
    const uint64_t *propertyError;  /* text: as EpsxmpPacket.propertyError */
    const uint64_t *rowProperties;  /* rowCount + 1 entries: row r has properties rowProperties[r] to
                                       rowProperties[r+1]-1 */
    const uint64_t *packetBytes;    /* rowCount + 1 entries: row r's bytes are bytes[packetBytes[r]] to
                                       bytes[packetBytes[r+1]-1] (none when withheld, without bytes,
                                       or on a file's row) */

    /* One entry a property, each packet's in document order. */
    const uint64_t *schema; /* text, as EpsxmpProperty's */
    const uint64_t *path;
    const uint64_t *value;

    const char *text;
    const uint8_t *bytes;
} EpsxmpBatchTable;

typedef struct EpsxmpBatch EpsxmpBatch;

/* Scans count paths (UTF-8, as EpsxmpScanPath takes them; a NULL one fails as "no path") and
 * returns EPSXMP_SCAN_OK once every file has its rows, whatever became of each; else the batch
 * did not run: EPSXMP_SCAN_E_ARGUMENT (no scanner, no paths, options out of range, the scanner
 * closing) or EPSXMP_SCAN_E_MEMORY, and the table is empty. *batch is set whenever batch is not
 * NULL (NULL only when memory ran out) and released by EpsxmpBatchFree. options NULL: range
 * mode, 64 KiB, one thread, every byte held. The call blocks until the batch is done; a close
 * of the scanner waits for it. */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpScanMany(EpsxmpScanner *scanner, const char *const *paths, size_t count,
                                             const EpsxmpBatchOptions *options,
                                             EpsxmpBatch **batch) EPSXMP_SCANNER_NOEXCEPT;
/* The batch's code, and why it did not run (empty when it did). */
EPSXMP_SCANNER_EXPORT int32_t EpsxmpBatchCode(const EpsxmpBatch *batch) EPSXMP_SCANNER_NOEXCEPT;
EPSXMP_SCANNER_EXPORT const char *EpsxmpBatchMessage(const EpsxmpBatch *batch) EPSXMP_SCANNER_NOEXCEPT;
/* The columns; never NULL for a batch that is not NULL. */
EPSXMP_SCANNER_EXPORT const EpsxmpBatchTable *EpsxmpBatchColumns(const EpsxmpBatch *batch)
    EPSXMP_SCANNER_NOEXCEPT;
/* Releases the batch and its columns. NULL is ignored. */
EPSXMP_SCANNER_EXPORT void EpsxmpBatchFree(EpsxmpBatch *batch) EPSXMP_SCANNER_NOEXCEPT;

/* The --json records of the epsxmp command. file is the file as the record names it (its bytes
 * as they are: a byte that is not UTF-8 is written as the lone surrogate \udcXX), type 1504 or
 * 1580, which the record gives as "type" and by name as "format" ("dos-eps", "eps"). Each returns one record,
 * its line's end included, as a NUL-terminated string that the caller releases with EpsxmpRecordFree; NULL
 * for a null argument or when memory ran out. */

/* A packet's record: in range mode (propertyStatus EPSXMP_PROPERTIES_NONE) with its text, or
 * "withheld": true when bytes is NULL; in property mode with its properties, and "error" (the
 * propertyError) when they were not parsed. "beginLine": false when noBeginLine is set. */
EPSXMP_SCANNER_EXPORT char *EpsxmpPacketRecord(const char *file, uint16_t type,
                                               const EpsxmpPacket *packet) EPSXMP_SCANNER_NOEXCEPT;
/* After a file's packets: its record when it had none (packets 0) or its scan was cut
 * (scannedBytes nonzero, as EpsxmpScanScannedBytes gives), else the empty string: the packets'
 * records said all. */
EPSXMP_SCANNER_EXPORT char *EpsxmpFileRecord(const char *file, uint16_t type, uint32_t packets,
                                             uint64_t scannedBytes) EPSXMP_SCANNER_NOEXCEPT;
/* A file whose scan failed: after packetsKept packets once it was identified (type 1504 or
 * 1580), or, type 0, an input refused or not opened. reason as EpsxmpScanReason gives it. */
EPSXMP_SCANNER_EXPORT char *EpsxmpFailureRecord(const char *file, uint16_t type, const char *reason,
                                                uint32_t packetsKept) EPSXMP_SCANNER_NOEXCEPT;
/* Releases a record. NULL is ignored. */
EPSXMP_SCANNER_EXPORT void EpsxmpRecordFree(char *record) EPSXMP_SCANNER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
