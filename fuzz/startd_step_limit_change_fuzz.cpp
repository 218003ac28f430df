// The schedd's new wall clock limits of a running step (256): a step id, the hard and the
// soft limit. Without a startd process object it is read and answered.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/StartdCommands.h"
#include "core/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StepLimitChangeCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const struct {
    const char* name;
    int64_t hard, soft;
  } seeds_of[] = {{"limits", 7200, 7000}, {"unlimited", 2147483647, -1}, {"negative", -5, -5}};
  for (const auto& c : seeds_of)
    seeds.add_records(c.name, VT_PROTOCOL_VERSION, [c](VtStream& s) {
      string id("host.1.0");
      int64_t hard = c.hard, soft = c.soft;
      return vtfuzz::write_header(s, StartdCommands::STEP_LIMIT_CHANGE) && s.route(id) &&
             s.route(hard) && s.route(soft);
    });
}
