/*
 * thistle: the reference host's XMP property service. XMPSPutDocPropsImp reads the packet
 * through the sub-stream it is given, turns it into document properties with an XMP parser
 * (Exempi's XMP core, on Linux and Windows alike) and hands both back to the
 * calling host through a sink that the host installs once per process. Calls carry the
 * instance's ctx and data, so one sink serves every instance and thread.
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

/* One leaf of the packet's property tree, qualifiers included, in document order. */
typedef struct ThistleProperty {
  const char* schema; /* namespace URI, e.g. "http://purl.org/dc/elements/1.1/" */
  const char* path;   /* e.g. "dc:title[1]", its language "dc:title[1]/?xml:lang" */
  const char* value;  /* UTF-8 */
} ThistleProperty;

/* What became of the packet's properties (ThistlePacket.parseStatus). */
enum {
  THISTLE_PARSED = 0,    /* properties holds the packet's properties (possibly none) */
  THISTLE_NOT_XMP = 1,   /* the parser refused the packet; parseMessage says why */
  THISTLE_NO_PARSER = 2, /* the XMP parser could not start: only the bytes are collected */
  THISTLE_NOT_READ = 3,  /* the sub-stream failed (readResult); the bytes are incomplete */
  THISTLE_TOO_LARGE = 4, /* larger than THISTLE_MAX_PACKET_BYTES: not parsed, and only its first
                            THISTLE_MAX_PACKET_BYTES bytes are in bytes */
  THISTLE_TOO_DEEP = 5   /* elements nested deeper than THISTLE_MAX_DEPTH: not parsed */
};

/* The limits of the service, checked before the XMP parser sees a packet: a packet so large or
 * so deeply nested is refused (its parseStatus says which) rather than parsed, so that no
 * packet can make the parser take unbounded memory or overflow its stack. Real packets stay far
 * below both. */
#define THISTLE_MAX_PACKET_BYTES 33554432u /* 32 MiB */
#define THISTLE_MAX_DEPTH 100

/* One call of XMPSPutDocPropsImp, as the service saw it. Every pointer is valid during the
 * sink's call only. */
typedef struct ThistlePacket {
  HostStream* stream;   /* the sub-stream the module passed */
  void* routines;       /* the instance's routine table */
  void* ctx;            /* the instance's userContext */
  void* data;           /* the instance's userData */
  const uint8_t* bytes; /* the packet as read through the sub-stream */
  size_t size;
  int32_t readResult;       /* 0, or the nonzero result of the Read that stopped reading */
  int32_t parseStatus;      /* THISTLE_PARSED, ... */
  const char* parseMessage; /* NUL-terminated; empty when parsed */
  const ThistleProperty* properties;
  size_t propertyCount;
} ThistlePacket;

typedef struct ThistleSink {
  void (*packet)(void* sinkContext, const ThistlePacket* packet);
  void* sinkContext;
} ThistleSink;

/* Installs the sink (copied); null removes it. */
HOST_EXPORT void ThistleSetSink(const ThistleSink* sink);
/* How many times XMPSPutDocPropsImp has been called in this process. */
HOST_EXPORT uint32_t ThistleCalls(void);

#ifdef __cplusplus
}
#endif

#endif
