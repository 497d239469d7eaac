// Looks an export of the loaded module up by name, as a host that loads it at run time does.
#pragma once

namespace epsxmp::testing {

// The address the module exports under name, or null when it exports no such name.
void* ModuleExport(const char* name);

}  // namespace epsxmp::testing
