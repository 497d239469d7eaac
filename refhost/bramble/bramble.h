/*
 * bramble: the reference host's utility library. Serves the host's global options, of which
 * the module asks one: option 112, its read buffer's size in KiB. Controls set process-wide.
 */
#ifndef EPSXMP_REFHOST_BRAMBLE_H
#define EPSXMP_REFHOST_BRAMBLE_H

#include <stdint.h>

#include "host_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What option 112 is answered with until BrambleSetBufferKib: 64 KiB. The scanning library and
 * the Python package default to it; the command asks for 256 KiB, which its heap keeps between
 * files (refhost/cli/options.hpp). (The module's own fallback, when the option is not found,
 * stays 2 KiB.) */
enum { BRAMBLE_DEFAULT_BUFFER_KIB = 64 };

/* Serve option 112 with this value (KiB). The default is BRAMBLE_DEFAULT_BUFFER_KIB. */
HOST_EXPORT void BrambleSetBufferKib(uint32_t kib);
/* Option 112 is not found: UTGetGlobalOption answers nonzero for it. */
HOST_EXPORT void BrambleClearBufferKib(void);
/* Test control: write this many bytes into the caller's value area (the first four the value,
 * the rest 0xA5). 0 (the default) writes 4. More than the 16 the caller offers overruns it. */
HOST_EXPORT void BrambleSetValueBytes(uint32_t bytes);
/* How many times UTGetGlobalOption has been called in this process. */
HOST_EXPORT uint32_t BrambleOptionQueries(void);

#ifdef __cplusplus
}
#endif

#endif
