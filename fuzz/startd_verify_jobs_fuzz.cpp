// The central manager's verify order (50) to the startd: an empty record, read without an
// answer; without a configuration its peer is no central manager.
#include "fuzz/FuzzSupport.h"
#include "peers/startd/StartdCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<VerifyJobsCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("empty", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, StartdCommands::VERIFY_JOBS);
  });
}
