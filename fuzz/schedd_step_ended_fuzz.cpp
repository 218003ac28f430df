// The schedd's step end from a startd (255): one step report. No peer exists here, so each
// report that reads whole is refused as coming from no startd.
#include "fuzz/FuzzSupport.h"
#include "peers/schedd/ScheddStepOrders.h"
#include "peers/startd/StartdCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StepEndedInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("completed", VT_PROTOCOL_VERSION, [](VtStream& s) {
    StepReport r;
    r.step_id = "host.1.0";
    r.state = StepReport::COMPLETED;
    r.exit_status = 0;
    r.dispatch_time = 1700000000;
    r.rusage.user_usec = 1250000;
    r.rusage.maxrss_kb = 4096;
    return vtfuzz::write_header(s, StartdCommands::STEP_ENDED) && r.route(s, VT_PROTOCOL_VERSION);
  });
}
