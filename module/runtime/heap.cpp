// The shipped module's heap: the platform's, as it stands.
#include "module/runtime/heap.hpp"

namespace epsxmp::runtime {

void* HeapAllocate(std::size_t bytes) noexcept { return PlatformAllocate(bytes); }

void HeapRelease(void* block) noexcept { PlatformRelease(block); }

}  // namespace epsxmp::runtime
