/*
 * epsxmp/host.h - what the epsxmp filter module requires of its host.
 *
 * The host hands the module its input as a HostStream, registers numbered host routines with
 * each instance (see epsxmp.h, VwSetSoRtn) and provides three libraries that the module
 * imports by name at load time:
 *
 *   library            Linux             Windows        export
 *   host utilities     libbramble.so     bramble.dll    UTGetGlobalOption
 *   XMP properties     libthistle.so     thistle.dll    XMPSPutDocPropsImp
 *   host core          libjuniper.so     juniper.dll    Win32VGetUseNewSBOHandler
 *
 * All results the module examines are 32-bit integers where 0 means success.
 */
#ifndef EPSXMP_HOST_H
#define EPSXMP_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostStream HostStream;

/* The range of a parent stream that a sub-stream views: bytes start .. end-1. */
typedef struct SubStreamRange {
    HostStream *parent;
    uint64_t start;
    uint64_t end; /* just past the last byte */
} SubStreamRange;

/*
 * The host's stream object. It begins with these nine operations; whatever follows is the
 * host's own, so an implementation puts a HostStream first in its own record.
 */
struct HostStream {
    /* Releases a sub-stream opened through OpenSubStream. The module never closes the stream
     * it was given for the file. Result ignored. */
    int32_t (*Close)(HostStream *s);
    /* Reads up to size bytes at the current position and stores how many in *count (never
     * more than size). A nonzero result or a count of 0 means no data. */
    int32_t (*Read)(HostStream *s, void *buffer, uint32_t size, uint32_t *count);
    /* Never called by the module. */
    void *slot2;
    /* mode 0 = from the start. The module passes the low 32 bits of an unsigned offset, so a
     * stream over files of 2 GiB and more reads offset as uint32_t. 0 means success. */
    int32_t (*Seek)(HostStream *s, int32_t mode, int32_t offset);
    /* Stores the current position; *position is preset to 0. Result ignored. */
    int32_t (*Tell)(HostStream *s, uint32_t *position);
    /* The module asks code 24 with arg 0: result 0 allows the 64-bit pair below. */
    int32_t (*GetInfo)(HostStream *s, int32_t code, void *arg);
    /* Note the shape: the first argument is where the new stream goes, not this stream.
     * The module passes kind 8, a filled range whose parent is this stream, and flag 1.
     * Result 0: *out is a stream over parent bytes start .. end-1, released by its Close. */
    int32_t (*OpenSubStream)(HostStream **out, int32_t kind, SubStreamRange *range, int32_t flag);
    /* As Seek with a 64-bit offset; may be null. */
    int32_t (*Seek64)(HostStream *s, int32_t mode, int64_t offset);
    /* As Tell with a 64-bit position; may be null. */
    int32_t (*Tell64)(HostStream *s, uint64_t *position);
};

/*
 * Host routines that the module calls, by id, as registered with VwSetSoRtn. Every call passes
 * the instance's userContext and userData (VwSetUser) as its last two arguments; no result is
 * examined. An unregistered id calls SODummy, which does nothing.
 *
 *   id   arguments before (ctx, data)          when
 *   5    int32 2, int32 0                      each end of input met while reading; each
 *                                              VwStreamRead
 *   18   int32 0, int32 0, int32 0             first thing in each VwStreamSection
 *   49   uint32 0x80400000, 0x10000000, int32 0  property mode, before XMPSPutDocPropsImp
 *   50   uint32 0x80400000, 0x10000000         property mode, after XMPSPutDocPropsImp
 *   96   uint32_t *value (preset to 0)         range mode, first call per packet
 *   147  int32 8, uint32 start, uint32 length  range mode, second call: the packet's bytes
 *   148  (none)                                range mode, third call
 *   123  uint32 value left by 96, int32 0      range mode, fourth call
 */
enum {
    EPSXMP_ROUTINE_INPUT_ENDED = 5,
    EPSXMP_ROUTINE_SECTION_START = 18,
    EPSXMP_ROUTINE_PROPERTIES_BEGIN = 49,
    EPSXMP_ROUTINE_PROPERTIES_END = 50,
    EPSXMP_ROUTINE_RANGE_OPEN = 96,
    EPSXMP_ROUTINE_RANGE = 147,
    EPSXMP_ROUTINE_RANGE_DONE = 148,
    EPSXMP_ROUTINE_RANGE_CLOSE = 123
};

/* The number of slots in an instance's routine table, and the highest routine id. */
enum { EPSXMP_ROUTINE_SLOTS = 148, EPSXMP_ROUTINE_LAST_ID = 148 };

/* The codes the module passes in routine calls, as listed above. */
enum { EPSXMP_INPUT_ENDED_CODE = 2, EPSXMP_RANGE_KIND = 8 };
#define EPSXMP_PROPERTIES_CLASS 0x80400000u /* beyond the int range of a C enum */
#define EPSXMP_PROPERTIES_GROUP 0x10000000u

/* The codes the module passes to a HostStream's operations. */
enum {
    EPSXMP_STREAM_INFO_64BIT = 24, /* GetInfo code: result 0 allows Seek64 and Tell64 */
    EPSXMP_SEEK_FROM_START = 0,    /* the mode of every Seek and Seek64 */
    EPSXMP_SUBSTREAM_KIND = 8,     /* OpenSubStream kind: a byte range of the parent */
    EPSXMP_SUBSTREAM_FLAG = 1      /* OpenSubStream flag */
};

/* Global option 112: the read buffer's size in KiB (2 when the option is not found), read from
 * a value area of 16 bytes. */
enum { EPSXMP_OPTION_BUFFER_KIB = 112, EPSXMP_OPTION_VALUE_BYTES = 16, EPSXMP_DEFAULT_BUFFER_KIB = 2 };

/*
 * bramble. Looks up a global option. The module passes a 16-byte value area and *size = 16;
 * result 0 means the option was found and its value written at the start of the area (the
 * module reads the first four bytes as uint32_t and does not read *size back).
 */
int32_t UTGetGlobalOption(int32_t id, void *value, uint32_t *size);

/*
 * thistle. Turns one XMP packet into document properties. packet is a sub-stream over the
 * packet's bytes, which the module closes after the call; routines is the address of slot 0 of
 * the instance's routine table (148 function pointers in slot order); ctx and data are the
 * instance's user values. Result ignored.
 */
int32_t XMPSPutDocPropsImp(HostStream *packet, void *routines, void *ctx, void *data);

/*
 * juniper. Asked only when the module has detected a stack overrun: nonzero asks the module
 * to raise the overrun as an exception the host can receive, zero to end the process with the
 * platform's report (see epsxmp.h).
 */
int32_t Win32VGetUseNewSBOHandler(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSXMP_HOST_H */
