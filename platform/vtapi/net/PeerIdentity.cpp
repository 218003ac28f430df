/*
 * Builds up what is known of a peer and rewrites its message text at each step. A TCP peer needs
 * setStreamPeer first and setCredential after it, since the second composes the description from
 * the address text the first stored. A local peer gets its kind, credentials and description from
 * setLocalPeer alone.
 */
#include "net/PeerIdentity.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include "log/Printer.h"
#include "net/Socket.h"

string peer_role_names(uint32_t mask) {
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{ROLE_SCHEDD, "schedd"},
               {ROLE_STARTD, "startd"},
               {ROLE_MASTER, "master"},
               {ROLE_ADMINISTRATOR, "administrator"},
               {ROLE_COMMAND, "command"},
               {ROLE_REMOTE_CLUSTER, "remote-cluster"}};
  string s;
  for (const auto& n : names) {
    // Names come out in table order: mask 5 is 1 + 4 and gives "schedd|master". Bits without a
    // table entry are skipped, so a mask of nothing else gives "none".
    if (!(mask & n.bit)) continue;
    if (!s.empty()) s += "|";
    s += n.name;
  }
  if (s.empty()) s = "none";
  return s;
}

string PeerIdentity::numericAddress(const struct sockaddr* addr, socklen_t len) {
  struct sockaddr_in v4 {};
  if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
    const struct in6_addr& a6 = reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      v4.sin_family = AF_INET;
      memcpy(&v4.sin_addr, a6.s6_addr + 12, 4);
      addr = reinterpret_cast<const struct sockaddr*>(&v4);
      len = sizeof v4;
    }
  }
  char num[NI_MAXHOST];
  if (getnameinfo(addr, len, num, sizeof num, nullptr, 0, NI_NUMERICHOST) != 0) return string();
  return string(num);
}

void PeerIdentity::setStreamPeer(const struct sockaddr* addr, socklen_t len) {
  _kind = STREAM;
  // The copy must not run past the sockaddr_storage that holds it.
  if (len > sizeof _addr) len = sizeof _addr;
  memcpy(&_addr, addr, len);
  _addr_len = len;
  _address_text = numericAddress(addr, len);
  if (_address_text.empty()) _address_text = "unknown address";
  _description = "[";
  _description += _address_text;
  _description += "]";
}

void PeerIdentity::setCredential(const PeerCredential::Identity& who) {
  _source = SOURCE_MUNGE;
  _has_credentials = true;
  _uid = who.uid;
  _gid = who.gid;
  _machine_name = who.machine.c_str();
  _description = "[";
  _description += _address_text;
  _description += "] uid ";
  _description += static_cast<int>(_uid);
  _description += " machine ";
  // The name is the sender's own text: written escaped in every message about the peer.
  _description += _machine_name.empty() ? string("(none)")
                                        : string(log_escaped(_machine_name.c_str()).c_str());
}

int PeerIdentity::setLocalPeer(int fd) {
  _kind = LOCAL;
  // peerCredentials writes its outputs only on success, so after a failure a new object still has
  // -1 for pid, uid and gid, and SOURCE_NONE.
  _has_credentials = Socket::peerCredentials(fd, _pid, _uid, _gid) == 0;
  if (!_has_credentials) {
    _description = "local peer without credentials";
    return -1;
  }
  _source = SOURCE_LOCAL;
  _description = "local peer pid ";
  _description += static_cast<int>(_pid);
  _description += " uid ";
  _description += static_cast<int>(_uid);
  return 0;
}
