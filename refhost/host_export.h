/* Export marker for the reference host libraries. */
#ifndef EPSXMP_REFHOST_HOST_EXPORT_H
#define EPSXMP_REFHOST_HOST_EXPORT_H
#if defined(_WIN32)
#if defined(EPSXMP_BUILDING_HOST_LIBRARY)
#define HOST_EXPORT __declspec(dllexport)
#else
#define HOST_EXPORT __declspec(dllimport)
#endif
#else
#define HOST_EXPORT __attribute__((visibility("default")))
#endif
#endif
