// Tests of the user commands: one request record written on a client's memory stream, and
// the daemon's side of one record served by the handler UserCommands gives its code.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "core/VtStream.h"
#include "cm/usercmd/UserCommands.h"
#include "net/TransAction.h"

class Machine;
class PeerIdentity;

namespace vt_test {

// The header of code, then body, as one record. With read_under_code the client's stream
// reads the answer under the code, as an outbound transaction's stream does.
inline void write_user_command(VtStream& client, int code, const std::function<void(VtStream&)>& body,
                               bool read_under_code) {
  client.encode();
  if (read_under_code) client.set_route_flag(code);
  TransActionHeader h;
  h.route_word = code;
  h.version = VT_PROTOCOL_VERSION;
  ASSERT_TRUE(h.route(client));
  body(client);
  ASSERT_TRUE(client.endofrecord(1));
}

// The handler's result for one record from peer on from; -1 when no record or handler.
inline int serve_user_command(VtStream& daemon, PeerIdentity* peer, Machine* from) {
  daemon.decode();
  if (!daemon.skiprecord()) return -1;
  TransActionHeader in;
  if (!in.route(daemon)) return -1;
  daemon.set_route_flag(in.route_word);
  daemon.set_peer_version(in.version);
  CommandHandler handler = UserCommands::commandHandler(in.code());
  return handler ? handler(daemon, from, peer) : -1;
}

}  // namespace vt_test
