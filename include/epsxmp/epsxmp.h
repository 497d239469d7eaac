/*
 * epsxmp.h - the epsxmp filter module.
 *
 * The module finds the XMP metadata packets embedded in Encapsulated PostScript files (type
 * 1504: PostScript behind the DOS EPS binary header; type 1580: plain PostScript text) and hands
 * each packet to the host as soon as its closing line has been read:
 *
 *   range mode     (open flag 0x80): host routines 96, 147 (8, start, length), 148, 123;
 *   property mode  (open flag 0x100): a sub-stream over the packet goes to XMPSPutDocPropsImp,
 *                  between host routines 49 and 50.
 *
 * A packet runs from the "<" of its begin line "<?xpacket begin=..." to the ">" of its end line
 * "<?xpacket end='w'?>"; offsets are bytes from the start of the file. The scan stops at a
 * "%%EOF" line, at the end of the PostScript section (binary header) or at the end of input.
 *
 * Using an instance:
 *
 *   ProcBlock *pb = VwAllocProc();              null when memory runs out
 *   VwLocalUp(value, &location, pb);            binds: every routine slot becomes SODummy
 *   VwSetSoRtn(id, routine, pb);                once per host routine offered (host.h)
 *   VwSetUser(ctx, data, pb);                   passed last to every host routine call
 *   for each file:
 *     VwStreamOpen(NULL, typeId, NULL, &info, pb);   info.openFlags chooses the delivery
 *     VwStreamSection(stream, pb);                   delivers every packet, returns 0
 *     VwStreamRead(NULL, pb);                        -1: no content beyond the packets
 *     VwStreamClose(NULL, pb);
 *   VwFreeProc(pb);
 *
 * Threads: the module starts none and locks nothing. All state lives in the instance, so
 * separate instances may run on separate threads; the entries of one instance must be called
 * one at a time. VwGetRtns and VwGetInfo may be called from any thread at any time.
 *
 * Memory: the process heap (HeapAlloc on Windows, malloc on Linux): one block per instance,
 * and per file a reader record and a read buffer sized by global option 112 (host.h).
 */
#ifndef EPSXMP_EPSXMP_H
#define EPSXMP_EPSXMP_H

#include <stdint.h>

#include "host.h"

/* Module entries never throw; C++ hosts see that in their types. */
#ifdef __cplusplus
#define EPSXMP_NOEXCEPT noexcept
#else
#define EPSXMP_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One instance. Opaque to hosts; VwGetInfo id 2 reports the size of its private state. */
typedef struct ProcBlock ProcBlock;

/* The size of an instance's private state in bytes (VwGetInfo id 2). */
enum { EPSXMP_STATE_BYTES = 304 };

/* The host's record passed to VwStreamOpen. */
typedef struct OpenInfo {
    uint32_t openFlags; /* read: 0x100 = property mode, else 0x80 = range mode, else neither */
    uint32_t openReply; /* written: always 0x30100 */
} OpenInfo;

/* Type ids the module handles (VwGetInfo id 7). */
enum { EPSXMP_TYPE_EPS_TIFF = 1504, EPSXMP_TYPE_EPS = 1580 };

/* Open flags and the reply of VwStreamOpen. */
enum { EPSXMP_OPEN_RANGE = 0x80, EPSXMP_OPEN_PROPERTIES = 0x100, EPSXMP_OPEN_REPLY = 0x30100 };

/* --- Instances ------------------------------------------------------------------------------ */

/* A new instance from the process heap, all zero but its own release address; its routine
 * slots are null until VwLocalUp. Null when the heap cannot supply it. */
ProcBlock *VwAllocProc(void) EPSXMP_NOEXCEPT;

/* Stores value at *location, then resets every routine slot that an id can set to SODummy
 * (registrations made before are lost). */
void VwLocalUp(void *value, void **location, ProcBlock *pb) EPSXMP_NOEXCEPT;

/* The two values passed as the last two arguments of every host routine call; the last pair
 * given wins. They survive VwLocalUp and every file. */
void VwSetUser(void *userContext, void *userData, ProcBlock *pb) EPSXMP_NOEXCEPT;

/* Stores value at *location. Touches no instance. */
void VwLocalDown(void *value, void **location) EPSXMP_NOEXCEPT;

/* Releases the instance, with the reader of a file still open on it. */
void VwFreeProc(ProcBlock *pb) EPSXMP_NOEXCEPT;

/* Registers a host routine under id 1 to 148 (host.h lists those the module calls). Null
 * registers SODummy. Ids 119 and 120 are accepted and ignored; ids outside 1 to 148 are
 * dropped. The latest registration of an id wins. */
/* NOLINTNEXTLINE(modernize-redundant-void-arg): in C, (void) is what declares no parameters */
void VwSetSoRtn(int16_t id, void (*routine)(void), ProcBlock *pb) EPSXMP_NOEXCEPT;

/* Does nothing, whatever it is passed. Also exported as VwGetData, VwSetData,
 * VwGetSectionDataFunc, VwSetSectionDataFunc and VwStreamReadRecord. */
void SODummy(void) EPSXMP_NOEXCEPT;
void VwGetData(void) EPSXMP_NOEXCEPT;
void VwSetData(void) EPSXMP_NOEXCEPT;
void VwGetSectionDataFunc(void) EPSXMP_NOEXCEPT;
void VwSetSectionDataFunc(void) EPSXMP_NOEXCEPT;
void VwStreamReadRecord(void) EPSXMP_NOEXCEPT;

/* Returns 0, whatever it is passed. Also exported as VwStreamSeek and VwStreamTell. */
int32_t VwDoSpecial(void) EPSXMP_NOEXCEPT;
int32_t VwStreamSeek(void) EPSXMP_NOEXCEPT;
int32_t VwStreamTell(void) EPSXMP_NOEXCEPT;

/* --- Entry table and information ------------------------------------------------------------ */

/*
 * Fills the host's entry table (at least 36 pointer-sized slots) for an interface version:
 *
 *   slot   entry                 written for versions
 *   0      VwStreamOpen          1 and up
 *   1      VwStreamSection       1 and up
 *   2      VwStreamRead          1 and up
 *   3, 4   VwDoSpecial           1 and up
 *   5      VwGetInfo             1 and up
 *   6, 7   SODummy               1 and up
 *   8      VwLocalUp             1 and up
 *   9      VwLocalDown           1 and up
 *   10     VwAllocProc           1 and up
 *   11     VwFreeProc            1 and up
 *   12     VwSetUser             1 and up
 *   13     VwSetSoRtn            1 and up
 *   14     VwStreamClose         1 and up
 *   15, 16 null                  1 and up
 *   17     SODummy               1 and up
 *   18     VwDoSpecial           19 and up
 *   19-22  null                  23 and up
 *   23-33  null                  30 and up
 *   34, 35 null                  every version, 0 included
 *
 * Slots a version does not reach keep what the host put there; nothing beyond slot 35 is
 * written. VwGetRtns itself is reached by name only.
 */
void VwGetRtns(void **entryTable, uint16_t version) EPSXMP_NOEXCEPT;

/* The interface version whose table holds every slot above, and the table's size in slots. */
enum { EPSXMP_INTERFACE_VERSION = 30, EPSXMP_ENTRY_SLOTS = 36 };

/* The slots of the entries a host calls, in the table of every version from 1 on. */
enum {
    EPSXMP_ENTRY_STREAM_OPEN = 0,
    EPSXMP_ENTRY_STREAM_SECTION = 1,
    EPSXMP_ENTRY_STREAM_READ = 2,
    EPSXMP_ENTRY_GET_INFO = 5,
    EPSXMP_ENTRY_LOCAL_UP = 8,
    EPSXMP_ENTRY_LOCAL_DOWN = 9,
    EPSXMP_ENTRY_ALLOC_PROC = 10,
    EPSXMP_ENTRY_FREE_PROC = 11,
    EPSXMP_ENTRY_SET_USER = 12,
    EPSXMP_ENTRY_SET_SO_RTN = 13,
    EPSXMP_ENTRY_STREAM_CLOSE = 14
};

/*
 * Answers information id 1 to 13 at the start of result (12 bytes cover every id) and returns
 * 1; any other id returns 0 and writes nothing.
 *
 *   id   written                 value
 *   1    uint16                  1
 *   2    uint16                  304, the size of an instance's private state
 *   3    uint16                  1
 *   4    uint16                  400
 *   5    uint16                  440
 *   6    uint16                  2
 *   7    two uint16              1504, 1580: the type ids
 *   8    12 bytes                build date, "Mmm dd yyyy" and NUL (day space-padded)
 *   9    9 bytes                 build time, "hh:mm:ss" and NUL
 *   10   uint16                  1
 *   11   uint16                  0
 *   12   uint32                  0x12345678
 *   13   uint32                  0
 *
 * The build stamps are fixed when the module is built (from SOURCE_DATE_EPOCH when the build
 * environment sets it, in UTC).
 */
int32_t VwGetInfo(void *result, uint16_t id) EPSXMP_NOEXCEPT;

/* Information ids a host reads, and the sizes of what they write. */
enum {
    EPSXMP_INFO_STATE_BYTES = 2,
    EPSXMP_INFO_TYPE_IDS = 7,
    EPSXMP_INFO_BUILD_DATE = 8,
    EPSXMP_INFO_BUILD_TIME = 9,
    EPSXMP_INFO_RESULT_BYTES = 12,
    EPSXMP_BUILD_DATE_BYTES = 12,
    EPSXMP_BUILD_TIME_BYTES = 9
};

/* --- Stack overrun --------------------------------------------------------------------------- */

/*
 * The module is built with the compiler's stack check, which guards every function whose
 * frame holds a buffer (among them the reader creation in VwStreamSection, whose frame holds
 * the 16-byte value area passed to UTGetGlobalOption). When a check fails, the module calls
 * Win32VGetUseNewSBOHandler (juniper, host.h) at that moment, every time, and then:
 *
 *   nonzero, Windows   raises the structured exception 0xC0000409 (STATUS_STACK_BUFFER_OVERRUN)
 *                      with EXCEPTION_NONCONTINUABLE and no arguments. The host may receive it
 *                      (vectored handler, __except, unhandled-exception filter) and leave by
 *                      unwinding; the filter call in progress never resumes: should the
 *                      exception be continued, the process ends as below.
 *   nonzero, Linux     queues SIGABRT to the calling thread (pthread_sigqueue) with
 *                      si_code == SI_QUEUE, si_pid == getpid() and si_value.sival_int ==
 *                      (int)0xC0000409, which tells it from any other abort. An SA_SIGINFO
 *                      handler may leave by siglongjmp; if it returns, or SIGABRT is ignored
 *                      or blocked, the module restores SIGABRT's default action and the
 *                      process ends with SIGABRT. The filter call never resumes.
 *   zero, Windows      fail-fast with the stack-cookie reason where the system offers it,
 *                      else the unhandled-exception report; the process ends with exit
 *                      status 0xC0000409 and no handler of the host runs.
 *   zero, Linux        the C library's report ("*** stack smashing detected ***" on stderr)
 *                      with SIGABRT at its default action: the process ends with SIGABRT and
 *                      no handler of the host runs.
 *
 * The module saves and reports nothing of the file in progress, which is abandoned; what the
 * overrun overwrote is unknown, so a host that carries on cannot trust that thread's stack or
 * that instance. On Windows the cookie the check compares is chosen when the module is loaded,
 * before DllMain; on Linux it is the C library's, chosen when the process starts.
 */

/* --- One file ------------------------------------------------------------------------------- */

/* Clears the instance's file state, writes 0x30100 to info->openReply, records the type id and
 * takes the delivery mode from info->openFlags. A reader still held from a file that was not
 * closed is released first. Returns 0. */
int32_t VwStreamOpen(void *unused1, uint16_t typeId, void *unused2, OpenInfo *info,
                     ProcBlock *pb) EPSXMP_NOEXCEPT;

/*
 * Calls host routine 18, reads the file from offset 0 through stream (whatever its position),
 * recognises the DOS EPS binary header by its magic C5 D0 D3 C6 and delivers every XMP packet
 * of the PostScript text before it returns. Every failure of the stream counts as the end of
 * input, reported by host routine 5; the packets found before it are delivered. The stream
 * stays the host's and is never closed. A second call for the same open file scans it again
 * from the start and delivers the same packets again.
 *
 * Offsets are 32-bit: the module reads a file up to offset 0xFFFFFFFF (its first 4,294,967,295
 * bytes) and ends the input there, so every start and length it reports is exact. Packets
 * beyond that are not found.
 *
 * The read buffer holds global option 112 KiB; a value of 2,097,152 or more (2 GiB and up,
 * which a signed 32-bit count cannot span) counts as not supplied: 2 KiB.
 *
 * Returns 0. Returns -1 when the heap cannot supply the reader or its buffer: then nothing is
 * read, host routine 5 is called once with (2, 0), and VwStreamRead and VwStreamClose work as
 * usual.
 */
int32_t VwStreamSection(HostStream *stream, ProcBlock *pb) EPSXMP_NOEXCEPT;

/* Calls host routine 5 with (2, 0) and returns -1: the module has no content beyond the
 * packets. Changes nothing; may be called at any time. */
int32_t VwStreamRead(void *unused, ProcBlock *pb) EPSXMP_NOEXCEPT;

/* Releases the reader of the file, if any; a second close does nothing. */
void VwStreamClose(void *unused, ProcBlock *pb) EPSXMP_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSXMP_EPSXMP_H */
