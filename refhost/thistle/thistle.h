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
  THISTLE_PARSED = 0,              /* properties holds the packet's properties (possibly none) */
  THISTLE_NOT_XMP = 1,             /* the parser refused the packet; parseMessage says why */
  THISTLE_NO_PARSER = 2,           /* the XMP parser could not start: only the bytes are collected */
  THISTLE_NOT_READ = 3,            /* the sub-stream failed (readResult); the bytes are incomplete */
  THISTLE_TOO_LARGE = 4,           /* larger than THISTLE_MAX_PACKET_BYTES: not parsed, and only its first
                                      THISTLE_MAX_PACKET_BYTES bytes are in bytes */
  THISTLE_TOO_DEEP = 5,            /* elements nested deeper than THISTLE_MAX_DEPTH: not parsed */
  THISTLE_TOO_MANY_PROPERTIES = 6, /* more elements and attributes than THISTLE_MAX_PROPERTIES:
                                      not parsed */
  THISTLE_TOO_MANY_NAMESPACES = 7  /* more distinct namespace URIs declared than
                                      THISTLE_MAX_NAMESPACES: not parsed */
};

/* The limits of the service, checked before the XMP parser sees a packet: a packet so large, so
 * deeply nested, with so many properties or namespaces is refused (its parseStatus says which)
 * rather than parsed, so that no packet can make the parser overflow its stack or take more
 * than a bounded memory. Real packets stay far below all four.
 *
 * Properties are counted as the XML elements and the attributes other than namespace
 * declarations: each can become a node of the parser's tree, and the parser holds about 650
 * bytes for each while it parses (1.86 million array items of one character in 32 MiB took
 * 1.2 GB), so THISTLE_MAX_PROPERTIES keeps that near 65 MB; the parser also checks each named
 * property against its siblings one by one, and 100,000 siblings take it about 40 s. Each
 * distinct namespace URI declared is registered by the parser for the life of the process
 * (about 500 bytes each), and looked up one by one as well.
 * The environment variables THISTLE_MAX_PROPERTIES and THISTLE_MAX_NAMESPACES, read at the
 * first packet, replace the last two (a whole number from 1 to 4294967295; any other value
 * refuses every packet with a reason that names the variable). */
#define THISTLE_MAX_PACKET_BYTES 33554432u /* 32 MiB */
#define THISTLE_MAX_DEPTH 100
#define THISTLE_MAX_PROPERTIES 100000u
#define THISTLE_MAX_NAMESPACES 1000u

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
