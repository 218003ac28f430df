/*
 * Judges a notice by its sender's address alone, and the port plays no part. Loopback peers are
 * accepted before any name lookup, and other IP peers must equal one of the addresses that the
 * schedd's host name resolves to.
 */
#include "commands/Submit_cmd_notice.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

bool allowed_notifier(const struct sockaddr_storage& peer, const std::string& schedd_host) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&peer);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return true;
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
  } else {
    return false;
  }
  struct addrinfo hints {};
  // Only addresses of the peer's family are asked for, since no other could match.
  hints.ai_family = peer.ss_family;
  struct addrinfo* res = nullptr;
  bool ok = false;
  if (!schedd_host.empty() && getaddrinfo(schedd_host.c_str(), nullptr, &hints, &res) == 0) {
    for (struct addrinfo* a = res; a && !ok; a = a->ai_next) {
      if (a->ai_family == AF_INET && peer.ss_family == AF_INET)
        ok = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
      else if (a->ai_family == AF_INET6 && peer.ss_family == AF_INET6)
        ok = memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                    &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr,
                    sizeof(struct in6_addr)) == 0;
    }
  }
  if (res) freeaddrinfo(res);
  return ok;
}

