// The libFuzzer entry of one target: ZELPHGW_FUZZ_BODY names the body it runs.
#include <cstddef>
#include <cstdint>

namespace zelph::fuzz {
void ZELPHGW_FUZZ_BODY(const uint8_t* data, size_t size);
}  // namespace zelph::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelph::fuzz::ZELPHGW_FUZZ_BODY(data, size);
  return 0;
}
