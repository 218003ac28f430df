// PeerIdentity: who is at the other end of an accepted connection, as far as the listener
// could establish it: for TCP the address and the identity its MUNGE credential proves
// (uid, gid, the machine it speaks for), for the local socket the kernel credentials;
// then the machine record and the roles the daemon granted.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "core/string.h"
#include "net/PeerCredential.h"

class ListenInfo;
class Machine;
class TransActionCounter;

// Roles in which a peer may send transactions; a command table entry names the roles
// that may send its code.
enum PeerRole : uint32_t {
  ROLE_NONE = 0,
  ROLE_SCHEDD = 1,           // a daemon of a machine that runs a schedd
  ROLE_STARTD = 2,           // a daemon of a machine that runs a startd
  ROLE_MASTER = 4,           // the master of a configured machine
  ROLE_ADMINISTRATOR = 8,    // a user of the administrator list
  ROLE_COMMAND = 16,         // any user with a proven identity
  // A daemon of another cluster of a multi-cluster installation. No peer is granted it
  // while the configuration names no other cluster, and ROLE_ALL does not hold it.
  ROLE_REMOTE_CLUSTER = 32,
  ROLE_DAEMON = ROLE_SCHEDD | ROLE_STARTD | ROLE_MASTER,
  ROLE_ALL = ROLE_DAEMON | ROLE_ADMINISTRATOR | ROLE_COMMAND,
};

// The names of the roles in mask, "schedd|master" style; "none" for none.
string peer_role_names(uint32_t mask);

class PeerIdentity {
 public:
  enum Kind { NONE = 0, STREAM = 1, LOCAL = 2 };
  // Where the uid and gid come from.
  enum Source { SOURCE_NONE = 0, SOURCE_LOCAL = 1, SOURCE_MUNGE = 2 };

  PeerIdentity() = default;
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  // A TCP peer: keeps the address and its numeric text (no name look-up).
  void setStreamPeer(const struct sockaddr* addr, socklen_t len);
  // The identity the TCP peer's checked MUNGE credential proves.
  void setCredential(const PeerCredential::Identity& who);
  // A local-socket peer: reads its kernel credentials from the socket. 0, or -1 when the
  // kernel gives none (the peer stays unidentified).
  int setLocalPeer(int fd);

  // The numeric text of an address; an IPv4-mapped IPv6 address gives its IPv4 form.
  static string numericAddress(const struct sockaddr* addr, socklen_t len);

  Kind kind() const { return _kind; }
  Source source() const { return _source; }
  const struct sockaddr* address() const {
    return reinterpret_cast<const struct sockaddr*>(&_addr);
  }
  socklen_t address_length() const { return _addr_len; }
  const string& address_text() const { return _address_text; }
  // The machine the credential speaks for; empty for none (and for a local peer).
  const string& machine_name() const { return _machine_name; }
  bool has_credentials() const { return _has_credentials; }
  pid_t pid() const { return _pid; }
  uid_t uid() const { return _uid; }
  gid_t gid() const { return _gid; }
  // Text for messages: the address and what the credential proves, or the local peer's
  // pid and uid. The machine name a credential carries is the sender's text: escaped.
  const char* describe() const { return _description.c_str(); }
  bool hasRole(uint32_t mask) const { return (roles & mask) != 0; }

  // A local peer that does not speak for the daemon's machine (its uid is neither the
  // daemon's nor root): it may only send user commands, acting as its uid.
  bool user_only() const { return _user_only; }
  void set_user_only(bool on) { _user_only = on; }

  // Set by the daemon's PeerDirectory when it accepts the peer.
  Machine* machine = nullptr;
  uint32_t roles = ROLE_NONE;
  // Why the PeerDirectory refused the peer, for the log line.
  string refusal;
  TransActionCounter* counter = nullptr;
  // The listener the connection came in on.
  ListenInfo* listener = nullptr;

 private:
  Kind _kind = NONE;
  Source _source = SOURCE_NONE;
  struct sockaddr_storage _addr {};
  socklen_t _addr_len = 0;
  string _address_text;
  string _machine_name;
  bool _has_credentials = false;
  bool _user_only = false;
  pid_t _pid = -1;
  uid_t _uid = static_cast<uid_t>(-1);
  gid_t _gid = static_cast<gid_t>(-1);
  string _description;
};
