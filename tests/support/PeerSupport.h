// Stand-in daemons' side of a connection: the accepted connection's opening credential read
// and checked, as a daemon's listener does.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/PeerCredential.h"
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

}  // namespace vt_test
