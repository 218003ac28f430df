// The schedd's the not-run order (65): step id, reason text. No schedd process exists here, so each order that reads whole is
// refused as coming from no central manager.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "peers/schedd/ScheddOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<JobNotRunInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("reason", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string id("host.1.0"), text("The class of the step is not known.");
    return vtfuzz::write_header(s, ScheddOrders::JOB_NOT_RUN) && s.route(id) && s.route(text);
  });
}
