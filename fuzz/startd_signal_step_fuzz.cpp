// The startd's suspend (253) and resume (254) orders: a step id. Without a startd process
// object each is read and answered.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/StartdCommands.h"
#include "core/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<SignalStepCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int code : {StartdCommands::SUSPEND_STEP, StartdCommands::RESUME_STEP})
    seeds.add_records("code-" + std::to_string(code), VT_PROTOCOL_VERSION, [code](VtStream& s) {
      string id("host.1.0");
      return vtfuzz::write_header(s, code) && s.route(id);
    });
}
