// status/StatusTestSupport.h: one record served by the status layer in a unit test, over a
// socket pair: the peer writes the header and the fields, the handler of the code runs for
// the peer's machine, and the ints of the answer are read back.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "cm/status/cmStatus.h"
#include "core/VtStream.h"
#include "net/TransAction.h"

namespace vt_test {

// reply_ints ints are read back (fewer when the answer ends). With refused, the code's
// refusal handler runs, as for a peer without the code's role. origin is the header's.
inline std::vector<int> serve_status_record(int code, Machine* peer_machine,
                                            const std::function<void(VtStream&)>& fields, int reply_ints,
                                            int version = VT_PROTOCOL_VERSION, bool refused = false,
                                            int origin = 4) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<int> got;
  {
    VtStream peer(fds[1]), daemon(fds[0]);
    peer.encode();
    TransActionHeader h;
    h.route_word = code;
    h.version = version;
    h.origin = origin;
    EXPECT_TRUE(h.route(peer));
    fields(peer);
    EXPECT_TRUE(peer.endofrecord(1));
    shutdown(fds[1], SHUT_WR);

    daemon.decode();
    EXPECT_TRUE(daemon.skiprecord());
    TransActionHeader in;
    EXPECT_TRUE(in.route(daemon));
    daemon.set_route_flag(in.route_word);
    daemon.set_peer_version(in.version);
    CommandHandler handler = refused ? cmStatus::commandRefusal(code) : cmStatus::commandHandler(code);
    EXPECT_NE(handler, nullptr) << code;
    if (handler) handler(daemon, peer_machine, nullptr);
    shutdown(fds[0], SHUT_WR);

    peer.decode();
    peer.skiprecord();
    for (int i = 0; i < reply_ints; ++i) {
      int v = 0;
      if (!peer.route(v)) break;
      got.push_back(v);
    }
  }
  close(fds[0]);
  close(fds[1]);
  return got;
}

}  // namespace vt_test
