// PeerIdentity: who is at the other end of an accepted connection, as far as the listener
// could establish it: the address and its confirmed host name for TCP, the kernel
// credentials for the local socket, and the machine record the daemon matched.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "core/string.h"

class ListenInfo;
class Machine;
class TransActionCounter;

class PeerIdentity {
 public:
  enum Kind { NONE = 0, STREAM = 1, LOCAL = 2 };

  PeerIdentity() = default;
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  // A TCP peer: keeps the address, its numeric text and, when the address has a name
  // whose forward look-up gives the address back, that name.
  void setStreamPeer(const struct sockaddr* addr, socklen_t len);
  // A local-socket peer: reads its kernel credentials from the socket. 0, or -1 when the
  // kernel gives none (the peer stays unidentified).
  int setLocalPeer(int fd);

  // The host name of an address, accepted only when a look-up of that name gives the same
  // address back (a reverse entry alone can be forged by whoever owns the address block).
  // 1 with the name in host, 0 when there is no such name.
  static int resolveHost(const struct sockaddr* addr, socklen_t len, string& host);

  Kind kind() const { return _kind; }
  const struct sockaddr* address() const {
    return reinterpret_cast<const struct sockaddr*>(&_addr);
  }
  socklen_t address_length() const { return _addr_len; }
  const string& address_text() const { return _address_text; }
  // The confirmed host name; empty when the address has none.
  const string& host() const { return _host; }
  bool has_credentials() const { return _has_credentials; }
  pid_t pid() const { return _pid; }
  uid_t uid() const { return _uid; }
  gid_t gid() const { return _gid; }
  // Text for messages: the host and address, or the local peer's pid and uid.
  const char* describe() const { return _description.c_str(); }

  // A local peer that does not speak for the daemon's machine (its uid is neither the
  // daemon's nor root): it may only send user commands, acting as its uid.
  bool user_only() const { return _user_only; }
  void set_user_only(bool on) { _user_only = on; }

  // Set by the daemon's PeerDirectory when it accepts the peer.
  Machine* machine = nullptr;
  TransActionCounter* counter = nullptr;
  // The listener the connection came in on.
  ListenInfo* listener = nullptr;

 private:
  Kind _kind = NONE;
  struct sockaddr_storage _addr {};
  socklen_t _addr_len = 0;
  string _address_text;
  string _host;
  bool _has_credentials = false;
  bool _user_only = false;
  pid_t _pid = -1;
  uid_t _uid = static_cast<uid_t>(-1);
  gid_t _gid = static_cast<gid_t>(-1);
  string _description;
};
