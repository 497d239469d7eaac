/*
 * Finds an export by name in the module already loaded into the process.
 */
#include "tests/support/module_export.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace epsxmp::testing {

void* ModuleExport(const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("epsxmp.dll"), name));
#else
  void* module = dlopen("libepsxmp.so", RTLD_NOW | RTLD_NOLOAD);
  void* symbol = module != nullptr ? dlsym(module, name) : nullptr;
  if (module != nullptr) {
    // Even with RTLD_NOLOAD, a successful dlopen adds a reference, which this gives back.
    dlclose(module);
  }
  return symbol;
#endif
}

}  // namespace epsxmp::testing
