// The central manager's class drain (85) or class resume (86), chosen at build time by
// FUZZ_TX and FUZZ_CODE: the input is a connection's records, each the master's control
// request as the startd passes it on, served from a local daemon of a machine with a run
// policy of three classes.
#include <sys/socket.h>

#include "cm/frame/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/usercmd/DrainCommands.h"
#include "fuzz/FuzzSupport.h"
#include "model/CtlParms.h"
#include "model/VtRunpolicy.h"
#include "net/PeerIdentity.h"

namespace {

cmMachine* node() {
  static cm* process = new cm();
  static cmMachine* m = [] {
    cmMachine* machine = static_cast<cmMachine*>(Machine::get_machine("node.example"));
    machine->machineLock().p();
    VtRunpolicy* policy = new VtRunpolicy();
    policy->_max_starters = 2;
    for (const char* k : {"", "short", "long"}) policy->addRunclass(new VtRunclass(string(k), 2));
    machine->set_runpolicy(policy);
    machine->machineLock().v();
    return machine;
  }();
  (void)process;
  return m;
}

// A daemon of the central manager's own machine on the local socket.
PeerIdentity* local_daemon() {
  static PeerIdentity* peer = [] {
    int fds[2];
    PeerIdentity* p = new PeerIdentity();
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) p->setLocalPeer(fds[0]);
    p->roles = ROLE_ALL;
    return p;
  }();
  return peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtfuzz::serve_records<FUZZ_TX>(data, size, 16, node(), local_daemon());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  const std::vector<std::vector<std::string>> lists = {
      {"short"}, {"allclasses", "short"}, {"nosuch", "long"}, {}, {""}};
  int n = 0;
  for (const auto& names : lists)
    seeds.add_records("classes-" + std::to_string(++n), VT_PROTOCOL_VERSION, [names](VtStream& s) {
      CtlParms r;
      r.operation = FUZZ_CODE == 85 ? CtlParms::DRAINCLASS : CtlParms::RESUMECLASS;
      r.user = "root";
      r.uid = 0;
      r.names = names;
      return vtfuzz::write_header(s, FUZZ_CODE) && r.route(s);
    });
}
