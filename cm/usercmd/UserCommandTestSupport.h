// Tests of the user commands: one request record written on a client's memory stream, and
// the daemon's side of one record served by the handler UserCommands gives its code.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/Context.h"
#include "core/VtStream.h"
#include "cm/model/cmJob.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommands.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"

class Machine;

namespace vt_test {

// The schedd's job intake (7) of one job from the machine, served by the status layer's
// handler over a socket pair as a listener serves it; the job is discarded. The caller then
// lets the model take it in (processPendingWork).
inline void intake_job(Machine* from, cmJob* job) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream peer(fds[1]), daemon(fds[0]);
    peer.encode();
    TransActionHeader h;
    h.route_word = 7;
    h.version = VT_PROTOCOL_VERSION;
    ASSERT_TRUE(h.route(peer));
    ASSERT_TRUE(peer.route(*job));
    ElementEnd end;
    ASSERT_TRUE(peer.route(end));
    ASSERT_TRUE(peer.endofrecord(1));
    daemon.decode();
    ASSERT_TRUE(daemon.skiprecord());
    TransActionHeader in;
    ASSERT_TRUE(in.route(daemon));
    daemon.set_route_flag(in.route_word);
    daemon.set_peer_version(in.version);
    cmStatus::commandHandler(7)(daemon, from, nullptr);
  }
  close(fds[0]);
  close(fds[1]);
  Context::discard(job);
}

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

// One request of code (body writes it) served as a listener serves it, over a socket pair
// whose daemon end identify makes the peer of: the client's answer (an int read under the
// code), or no_answer when none came. handler_result, when given, gets the handler's result.
inline int request_answer(int code, const std::function<void(VtStream&)>& body,
                          const std::function<void(PeerIdentity&, int daemon_fd)>& identify, Machine* from,
                          int no_answer, int* handler_result = nullptr) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket::setTimeout(fds[1], 30);
  int answer = no_answer;
  {
    VtStream client(fds[1]), daemon(fds[0]);
    PeerIdentity peer;
    identify(peer, fds[0]);
    write_user_command(client, code, body, true);
    const int result = serve_user_command(daemon, &peer, from);
    if (handler_result) *handler_result = result;
    ::shutdown(fds[0], SHUT_WR);
    client.decode();
    int v = 0;
    if (client.skiprecord() && client.route(v)) answer = v;
  }
  close(fds[0]);
  close(fds[1]);
  return answer;
}

// A client that sends one request and then stops reading: the daemon's side (a local peer)
// has a small send buffer and the given send time-out. serve() runs the daemon's side on a
// thread and returns once its writer can write no more (bounded); join() waits for it.
class StalledClient {
 public:
  explicit StalledClient(int timeout_s) : timeout_s(timeout_s) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, _fds) != 0) return;
    int small = 4096;
    setsockopt(_fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(_fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Socket::setTimeout(_fds[0], timeout_s);
    client = std::make_unique<VtStream>(_fds[1]);
    daemon = std::make_unique<VtStream>(_fds[0]);
    ok = peer.setLocalPeer(_fds[0]) == 0;
  }
  ~StalledClient() {
    join();
    client.reset();
    daemon.reset();
    if (_fds[0] >= 0) close(_fds[0]);
    if (_fds[1] >= 0) close(_fds[1]);
  }
  void serve(Machine* from) {
    _server = std::thread([this, from] {
      result = serve_user_command(*daemon, &peer, from);
      done = true;
    });
    for (int i = 0; i < 10000; ++i) {
      pollfd p{_fds[0], POLLOUT, 0};
      if (poll(&p, 1, 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void join() {
    if (_server.joinable()) _server.join();
  }

  const int timeout_s;
  bool ok = false;
  std::unique_ptr<VtStream> client, daemon;
  PeerIdentity peer;
  std::atomic<bool> done{false};
  int result = -1;

 private:
  int _fds[2] = {-1, -1};
  std::thread _server;
};

}  // namespace vt_test
