// The schedd's the priority order (5): step id, user priority. No schedd process exists here, so each order that reads whole is
// refused as coming from no central manager.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "peers/schedd/ScheddOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<JobPrioInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("priority", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string id("host.1.0");
    int prio = 42;
    return vtfuzz::write_header(s, ScheddOrders::JOB_PRIO) && s.route(id) && s.route(prio);
  });
}
