// PeerCheck: the configuration's answer to which roles a peer may send in. A TCP peer is
// known by its MUNGE credential: any proven user may send commands, a user of the
// administrator list (VANTREL_ADMIN) administrator codes, and the daemons of a machine
// (uid VantrelUserid or root, the machine configured, the connection coming from one of
// its addresses) the codes of the daemons that machine runs. A local-socket peer speaks
// for this machine in every role, unless its uid makes it a user only (user_only()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class PeerIdentity;
class StanzaTrees;

class PeerCheck {
 public:
  // Sets peer.roles from the configuration in force (the caller holds the configuration
  // lock for read): 1 accepted, 0 refused with the reason in peer.refusal. A peer that
  // names a machine must be that machine: an unknown machine or another address refuses
  // the connection, whoever made the credential.
  static int classify(PeerIdentity& peer);
  // The same against a given configuration.
  static int classify(PeerIdentity& peer, const StanzaTrees* trees);
  // classify under the configuration lock for read, taken and released here; `who` is the
  // caller's signature text for the lock traces.
  static int classify_locked(PeerIdentity& peer, const char* who);

  // The uid of the system's daemons: root or the VantrelUserid of the master file.
  static bool isDaemonUid(uid_t uid, const StanzaTrees* trees);
  // The uid is that of a user in the local cluster's administrator list. Both look the
  // names up once per configuration pass.
  static bool isAdministrator(uid_t uid, const StanzaTrees* trees);
  // The peer is a daemon's credential (any uid) for a host that another cluster's
  // multicluster stanza names, coming from one of that host's addresses. cluster (when
  // given) is set to the name of the cluster whose stanza names the host.
  static bool remoteClusterHost(const PeerIdentity& peer, const StanzaTrees* trees,
                                std::string* cluster = nullptr);
  // The master of the machine named host, the only sender of a daemon's control orders:
  // over the local socket a peer that speaks for this machine, over TCP the MUNGE
  // credential of host itself in the master's role.
  static bool isOwnMaster(const PeerIdentity& peer, const char* host);
  // Any daemon of the machine named host, by the same rule in any daemon role.
  static bool isOwnHostDaemon(const PeerIdentity& peer, const char* host);
};
