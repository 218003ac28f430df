// Stand-in daemons' side of a connection: the accepted connection's opening credential read
// and checked, as a daemon's listener does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"

namespace vt_test {

// The next connection to listener whose opening credential checks, with its sender in who
// and a 5 s timeout: its descriptor; -1 when accept fails (the listener is closed), -2 when
// the opening was refused (the connection is then closed).
inline int accept_peer(Socket& listener, PeerCredential::Identity& who) {
  struct sockaddr_storage a;
  socklen_t len = sizeof a;
  int fd = listener.accept(a, len);
  if (fd < 0) return -1;
  Socket::setTimeout(fd, 5);
  PeerCredential::Reader opening;
  std::string err;
  if (opening.readFrom(fd) != PeerCredential::Reader::DONE ||
      PeerCredential::check(PeerCredential::socketPath(), opening.credential(), who, err) < 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

// A TCP peer from address whose opening credential was proven as uid (its group the same
// number) speaking for machine.
inline void set_tcp_peer(PeerIdentity& peer, const char* address, uid_t uid, const std::string& machine) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  peer.setStreamPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
  PeerCredential::Identity who;
  who.uid = uid;
  who.gid = uid;
  who.machine = machine;
  peer.setCredential(who);
}

}  // namespace vt_test
