// The master's class drain (85) and class resume (86) to the startd: the control request
// naming the classes. Without a startd process object each is read and refused.
#include "fuzz/FuzzSupport.h"
#include "model/CtlParms.h"
#include "peers/startd/StartdCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StartdClassCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int code : {StartdCommands::DRAIN_CLASS, StartdCommands::RESUME_CLASS})
    seeds.add_records("classes-" + std::to_string(code), VT_PROTOCOL_VERSION, [code](VtStream& s) {
      CtlParms r;
      r.operation = code == StartdCommands::DRAIN_CLASS ? CtlParms::DRAINCLASS : CtlParms::RESUMECLASS;
      r.user = "root";
      r.names = {"allclasses", "short"};
      return vtfuzz::write_header(s, code) && r.route(s);
    });
}
