// A request of the central manager's user command layer (FUZZ_TX for code FUZZ_CODE: the
// preempt command 95, the daemon information dump 82, the clean machine command 21): the
// input is a connection's records, each served to the class. The record is read before
// the requester is looked at, so every request is decoded; the connection proves no
// administrator, so none acts. A record that does not decode ends the connection.
#include "cm/frame/cm.h"
#include "cm/usercmd/CleanMachCommand.h"
#include "cm/usercmd/DaemonInfoInboundTransaction.h"
#include "cm/usercmd/PreemptJobInboundTransaction.h"
#include "fuzz/FuzzSupport.h"
#include "model/CmdParms.h"
#include "model/QueryParms.h"
#include "core/ValueElement.h"

namespace {

Machine* requester() {
  static cm* process = new cm();
  static Machine* m = Machine::get_machine("client.example");
  (void)process;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<FUZZ_TX>(data, size, 16, requester());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("preempt", VT_PROTOCOL_VERSION, [](VtStream& s) {
    VtPreemptParms p;
    p.steps.insert(string("host.1.0"));
    p.users.insert(string("alice"));
    p.hosts.insert(string("host"));
    return vtfuzz::write_header(s, 95) && s.route(static_cast<Element&>(p));
  });
  seeds.add_records("resume-one", VT_PROTOCOL_VERSION, [](VtStream& s) {
    VtPreemptParms p;
    p.step = "host.1.0";
    p.preempt_type = VtPreemptParms::RESUME;
    return vtfuzz::write_header(s, 95) && s.route(static_cast<Element&>(p));
  });
  seeds.add_records("daemon-info", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, 82) && vtfuzz::write_query(s, DaemonInfoInboundTransaction::DAEMON_INFO);
  });
  seeds.add_records("clean", VT_PROTOCOL_VERSION, [](VtStream& s) {
    ElementArray p;
    p.strings().insert(string("nodeA"));
    p.strings().insert(string("nodeB"));
    return vtfuzz::write_header(s, 21) && s.route(static_cast<Element&>(p));
  });
}
