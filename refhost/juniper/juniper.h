/*
 * juniper: the reference host's core library. Answers the module's overrun policy query.
 */
#ifndef EPSXMP_REFHOST_JUNIPER_H
#define EPSXMP_REFHOST_JUNIPER_H

#include <stdint.h>

#include "host_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The answer Win32VGetUseNewSBOHandler gives: nonzero asks for the raised exception. The
 * default is 1. */
HOST_EXPORT void JuniperSetOverrunAnswer(int32_t answer);
/* How many times Win32VGetUseNewSBOHandler has been called in this process. */
HOST_EXPORT uint32_t JuniperOverrunQueries(void);

#ifdef __cplusplus
}
#endif

#endif
