// The schedd's terminate order from the central manager (133): step id, requester, mode.
// No schedd process exists here, so each order that reads whole is answered as refused.
#include "fuzz/FuzzSupport.h"
#include "core/string.h"
#include "peers/schedd/ScheddCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<JobTerminateInboundCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int mode = 0; mode < 4; ++mode)
    seeds.add_records("mode-" + std::to_string(mode), VT_PROTOCOL_VERSION, [mode](VtStream& s) {
      string id("host.1.0"), requester("admin");
      int m = mode;
      return vtfuzz::write_header(s, JobTerminateInboundCommand::JOB_TERMINATE) && s.route(id) &&
             s.route(requester) && s.route(m);
    });
}
