// The schedd's the preempt order (95): step id, preempting step id, method. No schedd process exists here, so each order that reads whole is
// refused as coming from no central manager.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "peers/schedd/ScheddOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<PreemptJobInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int method = 0; method < 5; ++method)
    seeds.add_records("method-" + std::to_string(method), VT_PROTOCOL_VERSION, [method](VtStream& s) {
      string id("host.1.0"), by("host.2.0");
      int m = method;
      return vtfuzz::write_header(s, ScheddOrders::PREEMPT_JOB) && s.route(id) && s.route(by) &&
             s.route(m);
    });
}
