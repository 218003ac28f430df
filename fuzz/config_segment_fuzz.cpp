// The configuration segment as a reader takes it: a copy of the whole segment checked by
// VtShmConfig::parseImage, then its six buffers rebuilt into a configuration. Whatever is
// accepted is laid out again and must give the same image.
#include <cstring>

#include "config/ConfigBuffers.h"
#include "config/StanzaTrees.h"
#include "config/VtConfigStats.h"
#include "config/VtShmConfig.h"
#include "fuzz/ConfigBufferFuzz.h"

// Rejecting an input is a normal outcome; abort marks a broken property, namely an accepted image
// that does not survive a rebuild or a reader that fails silently.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t settings = 0;
  datum d;
  if (!vtfuzz::input_datum(data, size, settings, d)) {
    // The datum is released on this path as well as at the end.
    datum_free(d);
    return 0;
  }
  ShmImage image;
  std::string why;
  if (VtShmConfig::parseImage(d.dptr, d.dsize, image, why)) {
    std::string again = VtShmConfig::buildImage(image.stats, image.types, image.buffers);
    ShmImage back;
    if (again.empty() || !VtShmConfig::parseImage(again.data(), again.size(), back, why) ||
        !(back.stats == image.stats) || back.buffers.size() != image.buffers.size())
      abort();
    // The buffer counts were compared above, so one index serves both lists. Sizes are compared
    // before the bytes, which keeps memcmp within the shorter buffer.
    for (size_t i = 0; i < back.buffers.size(); ++i)
      if (back.buffers[i].dsize != image.buffers[i].dsize ||
          memcmp(back.buffers[i].dptr, image.buffers[i].dptr, back.buffers[i].dsize) != 0)
        abort();
    std::vector<std::string> errors;
    std::unique_ptr<StanzaTrees> t = ConfigBuffers::readShmBuffers(image.buffers, MasterConfig(), errors);
    // Accepted buffers may still fail to form a configuration, but then at least one error must
    // say why.
    if (!t && errors.empty()) abort();
  }
  datum_free(d);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  std::unique_ptr<StanzaTrees> t = vtfuzz::sample_configuration();
  ConfigBuffers b;
  std::string why;
  if (!b.prepareShmBuffers(*t, ConfigBuffers::SHM_COMMAND, why)) abort();
  VtConfigStats stats;
  stats.setMasterFile("/etc/Vantrel.cfg");
  stats.addFile(VtConfigStats::FileStat::of("/etc/hostname"));
  // One type for each of the six buffers, in table order.
  std::vector<int32_t> types(ConfigBuffers::SHM_TYPES, ConfigBuffers::SHM_TYPES + 6);
  std::string image = VtShmConfig::buildImage(stats, types, b.buffers());
  // The image is captured by value, and the datum only borrows that copy's bytes, so it must not
  // be freed here.
  seeds.add("segment", 0, [image](VtStream& s) {
    datum d;
    d.dptr = const_cast<char*>(image.data());
    d.dsize = static_cast<int>(image.size());
    return s.route(d);
  });
}
