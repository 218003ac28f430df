#include "net/PeerIdentity.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include "net/Socket.h"

namespace {

// Same host address, ignoring ports; an IPv4-mapped IPv6 address equals its IPv4 form.
bool same_address(const struct sockaddr* a, const struct sockaddr* b) {
  auto v4 = [](const struct sockaddr* s, struct in_addr& out) {
    if (s->sa_family == AF_INET) {
      out = reinterpret_cast<const struct sockaddr_in*>(s)->sin_addr;
      return true;
    }
    if (s->sa_family == AF_INET6) {
      const struct in6_addr& a6 = reinterpret_cast<const struct sockaddr_in6*>(s)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        memcpy(&out, a6.s6_addr + 12, 4);
        return true;
      }
    }
    return false;
  };
  struct in_addr x, y;
  if (v4(a, x) && v4(b, y)) return x.s_addr == y.s_addr;
  if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr,
                  &reinterpret_cast<const struct sockaddr_in6*>(b)->sin6_addr,
                  sizeof(struct in6_addr)) == 0;
  }
  return false;
}

}  // namespace

int PeerIdentity::resolveHost(const struct sockaddr* addr, socklen_t len, string& host) {
  host.clear();
  char name[NI_MAXHOST];
  if (getnameinfo(addr, len, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0) return 0;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return 0;
  int ok = 0;
  for (struct addrinfo* ai = res; ai && !ok; ai = ai->ai_next)
    ok = same_address(addr, ai->ai_addr) ? 1 : 0;
  freeaddrinfo(res);
  if (ok) host = name;
  return ok;
}

void PeerIdentity::setStreamPeer(const struct sockaddr* addr, socklen_t len) {
  _kind = STREAM;
  if (len > sizeof _addr) len = sizeof _addr;
  memcpy(&_addr, addr, len);
  _addr_len = len;
  char num[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(addr, len, num, sizeof num, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0)
    _address_text = num;
  else
    _address_text = "unknown address";
  resolveHost(addr, len, _host);
  _description = _host.empty() ? string("(no host name)") : _host;
  _description += " [";
  _description += _address_text;
  _description += "]";
}

int PeerIdentity::setLocalPeer(int fd) {
  _kind = LOCAL;
  _has_credentials = Socket::peerCredentials(fd, _pid, _uid, _gid) == 0;
  if (!_has_credentials) {
    _description = "local peer without credentials";
    return -1;
  }
  _description = "local peer pid ";
  _description += static_cast<int>(_pid);
  _description += " uid ";
  _description += static_cast<int>(_uid);
  return 0;
}
