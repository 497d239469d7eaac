// The x86 vector intrinsics the wide plain-line passes are written in. The module takes them
// from the compiler (<immintrin.h>) and compiles each pass for its instruction set. The tests
// build the same pass sources a second time with EPSXMP_VECTORS_OVER_SIMDE, over SIMDe's
// portable implementation of the same intrinsics under the same names, so that the pass of
// every width runs on any x86-64 processor, also one without those instructions.
#pragma once

#if defined(EPSXMP_VECTORS_OVER_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
// The one name the kernels use that this SIMDe gives no native alias for.
using __mmask64 = simde__mmask64;
// The portable build's passes are named apart from the module's (plain_lines.hpp).
#define EPSXMP_PASS_NAMESPACE plain::portable
#else
#include <immintrin.h>
#define EPSXMP_PASS_NAMESPACE plain
#endif
