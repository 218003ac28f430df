// readFromRawBuffer: a stanza buffer of classes, users, groups or clusters (settings bits
// 0 and 1 choose the type, bit 2 the segment's command word instead of the raw one).
#include "fuzz/ConfigBufferFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t settings = 0;
  datum d;
  if (vtfuzz::input_datum(data, size, settings, d)) {
    static const int32_t types[4] = {2, 9, 5, 3};
    ConfigBuffers::Staged staged;
    std::string why;
    uint32_t word = settings & 4 ? ConfigBuffers::SHM_WORD : ConfigBuffers::RAW_WORD;
    if (!ConfigBuffers::readFromRawBuffer(types[settings & 3], d, word, staged, why) && why.empty())
      abort();
  }
  datum_free(d);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  vtfuzz::add_buffer_seeds(seeds, 0, {0});
  vtfuzz::add_buffer_seeds(seeds, 1, {1});
  vtfuzz::add_buffer_seeds(seeds, 2, {2});
  vtfuzz::add_buffer_seeds(seeds, 3, {5});
}
