// Marks a definition as one of the module's exported entries. The exact list lives in
// module/exports.txt (made into a version script and a .def file); everything else stays inside.
#pragma once

#if defined(_WIN32)
#define EPSXMP_EXPORT
#else
#define EPSXMP_EXPORT __attribute__((visibility("default")))
#endif
