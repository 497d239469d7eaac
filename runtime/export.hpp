// Marks a definition as one of the module's exported entries. The exact list lives in
// module/epsxmp.map (Linux) and module/epsxmp.def (Windows); everything else stays inside.
#pragma once

#if defined(_WIN32)
#define EPSXMP_EXPORT
#else
#define EPSXMP_EXPORT __attribute__((visibility("default")))
#endif
