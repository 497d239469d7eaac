/* A host written in C: the public headers compile as C, and an instance can be driven. */
#include <epsxmp/epsxmp.h>

#include <stddef.h>

static int32_t ends = 0;

static void CountEnd(int32_t code, int32_t zero, void* ctx, void* data) {
  (void)zero;
  (void)data;
  if (code == 2 && ctx == &ends) {
    ++ends;
  }
}

int main(void) {
  void* location = NULL;
  OpenInfo info = {EPSXMP_OPEN_RANGE, 0};
  ProcBlock* pb = VwAllocProc();
  if (pb == NULL) {
    return 1;
  }
  VwLocalUp(NULL, &location, pb);
  VwSetSoRtn(EPSXMP_ROUTINE_INPUT_ENDED, (void (*)(void))CountEnd, pb);
  VwSetUser(&ends, NULL, pb);
  if (VwStreamOpen(NULL, EPSXMP_TYPE_EPS, NULL, &info, pb) != 0 || info.openReply != EPSXMP_OPEN_REPLY) {
    return 2;
  }
  if (VwStreamRead(NULL, pb) != -1 || ends != 1) {
    return 3;
  }
  VwStreamClose(NULL, pb);
  VwFreeProc(pb);
  return 0;
}
