/*
 * runtime/heap_control.h - the one export of the module's test build, epsxmp_faulty, beyond the
 * shipped module's entries: the control of its heap seam (runtime/heap_seam.cpp), which counts
 * every block given and returned and refuses allocations on request. Never installed; tests,
 * fuzz targets and the soak reach the seam through this header alone.
 *
 * The counters are process-wide and safe to update from many threads; a plan applies to
 * whichever allocation comes n-th.
 */
#ifndef EPSXMP_MODULE_HEAP_CONTROL_H
#define EPSXMP_MODULE_HEAP_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EpsxmpHeapCounts {
  uint64_t allocations; /* heap allocations asked for, refused ones included */
  uint64_t refusals;    /* of those, the ones answered with null */
  uint64_t releases;    /* blocks returned */
} EpsxmpHeapCounts;

enum {
  kEpsxmpHeapQuery = 0,      /* change nothing */
  kEpsxmpHeapRefuseNth = 1,  /* refuse the n-th allocation from now (1 = the next), only that one */
  kEpsxmpHeapRefuseFrom = 2, /* refuse the n-th allocation from now and every one after it */
  kEpsxmpHeapAcceptAll = 3,  /* refuse nothing (n is ignored), the limit below included */
  kEpsxmpHeapRefuseAbove = 4 /* besides the plan: refuse every allocation of more than n bytes; 0: no limit */
};

/* Applies command, then stores the counters in *counts unless counts is null. A plan replaces
 * the previous one; n = 0 with a refusing command accepts everything. */
void EpsxmpHeapControl(int32_t command, uint64_t n, EpsxmpHeapCounts* counts)
#ifdef __cplusplus
    noexcept
#endif
    ;

/* Blocks given and not yet returned when the counters were read. */
static inline int64_t EpsxmpLiveBlocks(EpsxmpHeapCounts counts) {
  return (int64_t)(counts.allocations - counts.refusals - counts.releases);
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSXMP_MODULE_HEAP_CONTROL_H */
