// The schedd's checkpoint request of a command (257): step id, type, wait. Without a schedd
// process object and without a proven peer each request that reads is refused.
#include "client/VtCkpt.h"
#include "core/string.h"
#include "fuzz/FuzzSupport.h"
#include "peers/schedd/ScheddCkpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<CkptRequestCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (int type : {0, 1, 2})
    for (int wait : {0, 1})
      seeds.add_records("type-" + std::to_string(type) + "-wait-" + std::to_string(wait), VT_PROTOCOL_VERSION,
                        [type, wait](VtStream& s) {
                          CkptRequestRecord r;
                          r.step_id = "host.1.0";
                          r.type = type;
                          r.wait = wait;
                          return vtfuzz::write_header(s, CkptRequestRecord::CODE) && r.route(s);
                        });
}
