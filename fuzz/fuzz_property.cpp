// libFuzzer target: files delivered in property mode (open flag 0x100), each packet through a
// sub-stream to the reference host's XMP property service, over the checking host and stream with its faults.
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  epsxmp::fuzz::RunFuzzInput({data, size}, epsxmp::fuzz::DeliveryPath::kProperty);
  return 0;
}
