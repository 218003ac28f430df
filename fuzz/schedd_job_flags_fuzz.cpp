// The schedd's the flags order (4): step id, flag word, the three hold times. No schedd process exists here, so each order that reads whole is
// refused as coming from no central manager.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "peers/schedd/ScheddOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<JobFlagsInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("user-hold", VT_PROTOCOL_VERSION, [](VtStream& s) {
    string id("host.1.0");
    int flags = 0x10, total = 5, user = 1700000000, system = 0;
    return vtfuzz::write_header(s, ScheddOrders::JOB_FLAGS) && s.route(id) && s.route(flags) &&
           s.route(total) && s.route(user) && s.route(system);
  });
}
