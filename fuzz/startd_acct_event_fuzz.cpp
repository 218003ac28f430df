// The master's accounting event (61) to the startd: the control request whose first name is
// the event's. Without a startd process object each is read and refused.
#include "fuzz/FuzzSupport.h"
#include "model/CtlParms.h"
#include "peers/startd/StartdCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<StartdAcctEventCommand>(data, size);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  for (const char* event : {"end_of_shift", ""})
    seeds.add_records(std::string("event-") + (*event ? event : "none"), VT_PROTOCOL_VERSION,
                      [event](VtStream& s) {
                        CtlParms r;
                        r.operation = CtlParms::CAPTURE;
                        r.user = "root";
                        r.names = {event};
                        return vtfuzz::write_header(s, StartdCommands::ACCT_EVENT) && r.route(s);
                      });
}
