// readMClusterFromRawBuffer: buffer 3 (settings bit 2: the segment's command word).
#include "fuzz/ConfigBufferFuzz.h"

// Reads one input datum under the command word that bit 2 picks: settings 4 gives SHM_WORD,
// settings 3 gives RAW_WORD. A failed read must leave a reason in why, or the run aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t settings = 0;
  datum d;
  if (vtfuzz::input_datum(data, size, settings, d)) {
    ConfigBuffers::Staged staged;
    std::string why;
    uint32_t word = settings & 4 ? ConfigBuffers::SHM_WORD : ConfigBuffers::RAW_WORD;
    if (!ConfigBuffers::readMClusterFromRawBuffer(d, word, staged, why) && why.empty()) abort();
  }
  datum_free(d);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) { vtfuzz::add_buffer_seeds(seeds, 0, {3}); }
