// The master's and the central manager's orders to the startd (drain 45, resume 46, flush
// 47, suspend 48): empty records, the code in the route word. Without a startd process object each is read and refused.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/StartdCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StartdControlCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int code : {StartdCommands::DRAIN, StartdCommands::RESUME, StartdCommands::FLUSH,
                   StartdCommands::SUSPEND})
    seeds.add_records("order-" + std::to_string(code), VT_PROTOCOL_VERSION,
                      [code](VtStream& s) { return vtfuzz::write_header(s, code); });
}
