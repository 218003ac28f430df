// The central manager's move job command (143): the input is a connection's records, each a
// VtMoveJobParms request served to MoveJobInboundTransaction against an empty queue, from a
// connection that proves a user (the settings byte's bit 2: root, else nobody). A record that
// does not decode closes the connection, as it does in the daemon.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "cm/frame/cm.h"
#include "cm/usercmd/MoveJobInboundTransaction.h"
#include "model/CmdParms.h"
#include "net/PeerIdentity.h"

namespace {

Machine* requester() {
  static cm* process = new cm();
  static Machine* m = Machine::get_machine("client.example");
  (void)process;
  return m;
}

PeerIdentity* proven(bool root) {
  static PeerIdentity* as_root = [] {
    PeerIdentity* p = new PeerIdentity();
    p->setCredential({0, 0, ""});
    return p;
  }();
  static PeerIdentity* as_nobody = [] {
    PeerIdentity* p = new PeerIdentity();
    p->setCredential({65534, 65534, ""});
    return p;
  }();
  return root ? as_root : as_nobody;
}

bool g_root = false;

class Served : public MoveJobInboundTransaction {
 public:
  Served(VtStream& s, Machine* m) : MoveJobInboundTransaction(s, m) { set_listener_arg(proven(g_root)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_root = (data[0] & 4) != 0;
  vtfuzz::serve_records<Served>(data + 1, size - 1, 16, requester());
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  VtMoveJobParms p;
  p.job = "schedd.example.1";
  p.cluster = "c2";
  p.user_name = "erin";
  for (int bits : {0, 4})
    seeds.add(std::string("move") + (bits ? "-root" : ""), vtfuzz::settings(VT_PROTOCOL_VERSION, bits),
              [&](VtStream& s) { return vtfuzz::write_header(s, 143) && s.route(static_cast<Element&>(p)); });
}
