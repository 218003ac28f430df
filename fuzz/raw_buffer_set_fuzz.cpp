// The eight raw buffers as a configuration host's client or a parent of the configurator
// takes them: the -r channel's two records (count, then the buffers), then the whole set
// rebuilt with every value checked. A set that reads is written again and must read back.
#include "fuzz/ConfigBufferFuzz.h"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream in(data + 1, size - 1);
  std::vector<datum> buffers;
  std::string why;
  if (ConfigBuffers::readChannel(in, buffers, why)) {
    std::vector<std::string> errors;
    std::unique_ptr<StanzaTrees> t = ConfigBuffers::readRawBuffers(buffers, MasterConfig(), errors);
    if (!t && errors.empty()) abort();
    if (t) {
      ConfigBuffers again;
      if (!again.prepareRawConfigBuffers(*t, why)) abort();
      std::unique_ptr<StanzaTrees> back = ConfigBuffers::readRawBuffers(again.buffers(), MasterConfig(), errors);
      if (!back || back->machine_list().size() != t->machine_list().size()) abort();
    }
  }
  for (datum& d : buffers) datum_free(d);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  std::unique_ptr<StanzaTrees> t = vtfuzz::sample_configuration();
  auto raw = std::make_shared<ConfigBuffers>();
  std::string why;
  if (!raw->prepareRawConfigBuffers(*t, why)) abort();
  // The channel's two records, written by the configurator's own writer.
  seeds.add("channel", 0, [raw](VtStream& s) {
    int count = static_cast<int>(raw->buffers().size());
    if (!s.route(count) || !s.endofrecord(1)) return 0;
    for (const datum& b : raw->buffers())
      if (!vtfuzz::write_datum(s, b)) return 0;
    return 1;
  });
}
