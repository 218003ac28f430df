// The startd's status order (252): a step id. Without a startd process object it is read and
// answered.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/StartdCommands.h"
#include "core/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StepStatusCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("step-id", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string id("host.1.0");
    return vtfuzz::write_header(s, StartdCommands::STEP_STATUS) && s.route(id);
  });
}
