// readConfigStringFromRawBuffer: buffer 6 or 7 (settings bit 0).
#include "fuzz/ConfigBufferFuzz.h"

// Hands one input datum to the string reader and aborts when a refusal leaves why empty. Bit 0 is
// added to 6, so settings 3 reads buffer 7.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t settings = 0;
  datum d;
  if (vtfuzz::input_datum(data, size, settings, d)) {
    ConfigBuffers::Staged staged;
    std::string why;
    if (!ConfigBuffers::readConfigStringFromRawBuffer(6 + (settings & 1), d, staged, why) && why.empty())
      abort();
  }
  datum_free(d);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  vtfuzz::add_buffer_seeds(seeds, 0, {6});
  vtfuzz::add_buffer_seeds(seeds, 1, {7});
}
