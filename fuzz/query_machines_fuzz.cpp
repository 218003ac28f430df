// The central manager's machine query (32): the input is a connection's records, each a
// QueryParms request served to QueryMachines against a central manager that knows a few
// machines. A record that does not decode is logged and ends the connection.
#include "cm/frame/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/usercmd/QueryMachines.h"
#include "config/VtConfig.h"
#include "fuzz/FuzzSupport.h"

namespace {

Machine* requester() {
  static cm* process = new cm();
  static Machine* m = [] {
    for (const char* name : {"node1.example", "node2.example"}) {
      Machine* n = Machine::get_machine(name);
      n->set_flag(cmMachine::REPORTED);
      n->setConfigCount(VtConfig::global_config_count.load());
      n->rel_ref(nullptr);
    }
    return Machine::get_machine("client.example");
  }();
  (void)process;
  return m;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<QueryMachines>(data, size, 16, requester());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using Q = QueryParms;
  seeds.add_records("all", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, 32) && vtfuzz::write_query(s, Q::QUERY_ALL);
  });
  seeds.add_records("hosts", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, 32) &&
           vtfuzz::write_query(s, Q::QUERY_HOST,
                               {{Q::HOSTS, "node2.example"}, {Q::HOSTS, "nope.example"}});
  });
  seeds.add_records("no-mode", VT_PROTOCOL_VERSION, [](VtStream& s) {
    return vtfuzz::write_header(s, 32) && vtfuzz::write_query(s, 0, {{Q::HOSTS, "node1.example"}});
  });
}
