// The startd's step limit from the central manager (90): a step id and the limit type.
// Without a startd process object it is read and answered.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/StartdCommands.h"
#include "core/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StepLimitCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int type : {StepLimitCommand::HARD_WALL_CLOCK, StepLimitCommand::SOFT_WALL_CLOCK})
    seeds.add_records("type-" + std::to_string(type), VT_PROTOCOL_VERSION, [type](VtStream& s) {
      string id("host.1.0");
      int t = type;
      return vtfuzz::write_header(s, StartdCommands::STEP_LIMIT) && s.route(id) && s.route(t);
    });
}
