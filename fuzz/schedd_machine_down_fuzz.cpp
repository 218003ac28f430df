// The schedd's the machine-down order (2): the step id as a string element, the names of its machines that may be down as a string-array element. No schedd process exists here, so each order that reads whole is
// refused as coming from no central manager.
#include "fuzz/FuzzSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "peers/schedd/ScheddOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<MachineDownInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("one-machine", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ElementString id(string("host.1.0"));
    SimpleVector<string> names(0, 5);
    names.insert(string("node1"));
    ElementArray down(names);
    return vtfuzz::write_header(s, ScheddOrders::MACHINE_DOWN) &&
           s.route(static_cast<Element&>(id)) && s.route(static_cast<Element&>(down));
  });
}
