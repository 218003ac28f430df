// The startd's workload statistics query (249): query flags and a step id. Without a startd
// process object and without a proven peer it is read and refused.
#include "fuzz/FuzzSupport.h"
#include "client/VtQueryZormStat.h"
#include "core/string.h"
#include "peers/startd/StartdCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ZormStatCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("step", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int32_t flags = VtQueryZormStat::QUERY_STEP;
    string id("host.1.0");
    return vtfuzz::write_header(s, StartdCommands::ZORM_STAT) && s.route(flags) && s.route(id);
  });
  seeds.add_records("other-flags", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int32_t flags = 1;
    string id("");
    return vtfuzz::write_header(s, StartdCommands::ZORM_STAT) && s.route(flags) && s.route(id);
  });
}
