// The schedd's the modify order (35): one record in the element form. No schedd process exists here, so each order that reads whole is
// refused as coming from no central manager.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "peers/schedd/ScheddOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<ModifyJobInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("request", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ElementString e(string("request"));
    return vtfuzz::write_header(s, ScheddOrders::MODIFY_JOB) && s.route(static_cast<Element&>(e));
  });
}
