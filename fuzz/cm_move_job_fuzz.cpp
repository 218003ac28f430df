// The central manager's move job command (143): the input is a connection's records, each a
// VtMoveJobParms request served to MoveJobInboundTransaction against an empty queue, from a
// connection that proves a user (the settings byte's bit 2: root, else nobody). A record that
// does not decode closes the connection, as it does in the daemon.
#include <string>

#include "fuzz/UserCommandFuzz.h"
#include "cm/usercmd/MoveJobInboundTransaction.h"
#include "model/CmdParms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vtfuzz::serve_user_command<MoveJobInboundTransaction>(data, size, vtfuzz::user_command_requester());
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
