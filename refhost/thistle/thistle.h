/*
 * thistle: the reference host's XMP property service. XMPSPutDocPropsImp reads the packet
 * through the sub-stream it is given and hands it back to the calling host through a sink that
 * the host installs once per process; calls carry the instance's ctx and data, so one sink
 * serves every instance and thread.
 */
#ifndef EPSXMP_REFHOST_THISTLE_H
#define EPSXMP_REFHOST_THISTLE_H

#include <stddef.h>
#include <stdint.h>

#include <epsxmp/host.h>

#include "host_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One call of XMPSPutDocPropsImp, as the service saw it. */
typedef struct ThistlePacket {
    HostStream *stream;   /* the sub-stream the module passed */
    void *routines;       /* the instance's routine table */
    void *ctx;            /* the instance's userContext */
    void *data;           /* the instance's userData */
    const uint8_t *bytes; /* the packet as read through the sub-stream; valid during the call */
    size_t size;
    int32_t readResult;   /* 0, or the nonzero result of the Read that stopped reading */
} ThistlePacket;

typedef struct ThistleSink {
    void (*packet)(void *sinkContext, const ThistlePacket *packet);
    void *sinkContext;
} ThistleSink;

/* Installs the sink (copied); null removes it. */
HOST_EXPORT void ThistleSetSink(const ThistleSink *sink);
/* How many times XMPSPutDocPropsImp has been called in this process. */
HOST_EXPORT uint32_t ThistleCalls(void);

#ifdef __cplusplus
}
#endif

#endif
