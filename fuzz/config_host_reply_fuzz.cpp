// The configuration host's answer to 79 as Vantrel_configurator reads it: the
// acknowledgement, the count (exactly 8) and the raw buffers; a set of eight is then
// rebuilt into a configuration by the raw buffer readers. Any input reads or fails, never
// more than it announced.
#include "fuzz/FuzzSupport.h"

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/ConfigFile.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "configurator/VtConfigOutboundTx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<datum> buffers;
  {
    VtStream s(data + 1, size - 1);
    RawConfigOutboundConfiguratorTx tx(buffers, {"cfghost"});
    if (tx.readAnswer(s) && tx.acknowledgement() == 0 &&
        buffers.size() == ConfigBuffers::RAW_COUNT) {
      std::vector<std::string> errors;
      std::unique_ptr<StanzaTrees> trees =
          ConfigBuffers::readRawBuffers(buffers, MasterConfig(), errors);
      (void)trees;
    }
    vtfuzz::check_stream(s);
  }
  for (datum& d : buffers) datum_free(d);
  return 0;
}

namespace {

void put_bytes(VtStream& s, datum d) { ConfigBuffers::routeDatum(s, d); }

}  // namespace

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  ConfigFile file;
  file.parse("MAX_MASTER_LOG = 4096\nclass small {\n  priority = 10\n}\n"
             "machine node1 {\n  address = 127.0.0.1\n}\n",
             "seed");
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
  auto raw = std::make_shared<ConfigBuffers>();
  std::string why;
  if (trees) raw->prepareRawConfigBuffers(*trees, why);
  seeds.add("eight", vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [raw](VtStream& s) {
    int ack = 0, count = static_cast<int>(raw->buffers().size());
    if (!s.route(ack) || !s.route(count)) return 0;
    for (const datum& d : raw->buffers()) put_bytes(s, d);
    return 1;
  });
  seeds.add("not-database", vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [](VtStream& s) {
    int ack = -1;
    return s.route(ack);
  });
  seeds.add("seven", vtfuzz::settings(VT_PROTOCOL_VERSION, 0), [](VtStream& s) {
    int ack = 0, count = 7;
    return s.route(ack) && s.route(count);
  });
}
