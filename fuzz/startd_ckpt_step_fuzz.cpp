// The startd's checkpoint order from a schedd (258): step id, type, dispatch time. Without
// a startd process object each order that reads is answered: the step does not run here.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/CkptStepOrder.h"
#include "peers/startd/StartdCkpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<CkptStepCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int type : {0, 1, 2})
    seeds.add_records("type-" + std::to_string(type), VT_PROTOCOL_VERSION, [type](VtStream& s) {
      CkptStepOrder o;
      o.step_id = "host.1.0";
      o.type = type;
      o.dispatch_time = 1700000000;
      return vtfuzz::write_header(s, CkptStepOrder::CODE) && o.route(s);
    });
}
