// libFuzzer target: files delivered in range mode (open flag 0x80, and the flags that choose
// no delivery), over the checking host and stream with its faults.
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  epsxmp::fuzz::RunFuzzInput({data, size}, epsxmp::fuzz::DeliveryPath::kRange);
  return 0;
}
