/* A host in ten lines: prints where each XMP packet of an EPS file lies. */
#include <epsxmp/epsxmp.h>
#include <stdio.h>
/* The callbacks use this one file and ignore their stream argument, so it must be open before
   VwStreamSection runs. */
static FILE *f;
static int32_t Read(HostStream *s, void *to, uint32_t n, uint32_t *got) { (void)s; *got = (uint32_t)fread(to, 1, n, f); return 0; }
/* Going through uint32_t keeps an offset of 2 GiB or more from turning negative where long has 64
   bits. */
static int32_t Seek(HostStream *s, int32_t mode, int32_t at) { (void)s; (void)mode; return fseek(f, (long)(uint32_t)at, SEEK_SET); }
static int32_t Tell(HostStream *s, uint32_t *at) { (void)s; *at = (uint32_t)ftell(f); return 0; }
static int32_t Info(HostStream *s, int32_t code, void *arg) { (void)s; (void)code; (void)arg; return 1; /* no 64-bit Seek64/Tell64 */ }
static void Range(int32_t kind, uint32_t start, uint32_t length, void *ctx, void *data) { (void)kind; (void)ctx; (void)data; printf("packet at %u, %u bytes\n", start, length); }
int main(int argc, char **argv) {
  HostStream s = {0, Read, 0, Seek, Tell, Info, 0, 0, 0}; OpenInfo info = {EPSXMP_OPEN_RANGE, 0}; void *local = 0;
  if (argc != 2 || !(f = fopen(argv[1], "rb"))) { return 2; }
  /* Range is registered before VwStreamSection scans; pb is passed to each later call, so
     VwFreeProc comes last. */
  ProcBlock *pb = VwAllocProc(); VwLocalUp(0, &local, pb); VwSetSoRtn(EPSXMP_ROUTINE_RANGE, (void (*)(void))Range, pb);
  VwStreamOpen(0, EPSXMP_TYPE_EPS, 0, &info, pb); VwStreamSection(&s, pb); VwStreamClose(0, pb); VwFreeProc(pb);
  return 0;
}
