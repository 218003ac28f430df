/*
 * Decides which roles a peer may act in, from its credential source, uid, machine name and
 * address, measured against the configuration. classify stores the roles in the peer, or leaves it
 * without any and records the reason for the refusal. isOwnMaster and isOwnHostDaemon test roles
 * already stored, so classify has to come first. The uids behind the configured names come from a
 * cache shared by all callers under one mutex.
 */
#include "process/PeerCheck.h"

#include <pwd.h>

#include <mutex>
#include <vector>

#include "config/ConfigKeyword.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/VtMCluster.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"
#include "core/string.h"

namespace {

// The uids the configuration names, looked up once per configuration pass: the listener
// thread checks every new peer and must not wait for the user database each time.
struct Users {
  // trees and pass are the key of the cache: a different configuration object or a changed
  // config_count makes users_of look the names up again.
  const StanzaTrees* trees = nullptr;
  int32_t pass = -1;
  // daemon counts only when this is true; its initial 0 would otherwise read as root's uid.
  bool has_daemon = false;
  uid_t daemon = 0;
  std::vector<uid_t> admins;
};

std::mutex g_users_lock;
Users g_users;

bool uid_of(const std::string& name, uid_t& uid) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(4096);
  // For an unknown name getpwnam_r returns 0 and sets res to null, so both must be checked. uid is
  // left untouched on failure.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  uid = pw.pw_uid;
  return true;
}

// trees must not be null. The result is a copy, so callers can use it after the lock is released
// while another thread replaces the cache.
Users users_of(const StanzaTrees* trees) {
  int32_t pass = trees->local_cluster() ? trees->local_cluster()->config_count() : 0;
  std::lock_guard<std::mutex> g(g_users_lock);
  if (g_users.trees != trees || g_users.pass != pass) {
    Users u;
    u.trees = trees;
    u.pass = pass;
    u.has_daemon = uid_of(trees->master().userid(), u.daemon);
    if (trees->local_cluster()) {
      for (const std::string& name : trees->local_cluster()->get_list("VANTREL_ADMIN")) {
        uid_t uid;
        if (uid_of(name, uid)) u.admins.push_back(uid);
      }
    }
    g_users = std::move(u);
  }
  return g_users;
}

}   // namespace

bool PeerCheck::isDaemonUid(uid_t uid, const StanzaTrees* trees) {
  // Root passes before trees is looked at, so it counts as a daemon even without a configuration.
  if (uid == 0) return true;
  if (!trees) return false;
  Users u = users_of(trees);
  return u.has_daemon && u.daemon == uid;
}

bool PeerCheck::isAdministrator(uid_t uid, const StanzaTrees* trees) {
  if (!trees) return false;
  // The loop runs over a member of the temporary that users_of returns, which keeps the whole
  // temporary alive until the loop ends. An accessor function in between could lose that.
  for (uid_t admin : users_of(trees).admins)
    if (admin == uid) return true;
  return false;
}

int PeerCheck::classify(PeerIdentity& peer) { return classify(peer, VtConfig::current()); }

int PeerCheck::classify_locked(PeerIdentity& peer, const char* who) {
  // The guard covers the whole call, because classify goes on using the trees it got from
  // VtConfig::current() until it returns.
  ConfigReadGuard g(who);
  return classify(peer);
}

// Returns 1 with the roles set, or 0 with ROLE_NONE and the reason in refusal.
int PeerCheck::classify(PeerIdentity& peer, const StanzaTrees* trees) {
  peer.roles = ROLE_NONE;
  if (!peer.has_credentials()) {
    peer.refusal = "no credentials";
    return 0;
  }
  if (peer.source() == PeerIdentity::SOURCE_LOCAL) {
    // The kernel vouches for the uid; the machine is this one. A uid that is neither the
    // daemon's nor root speaks only as a user.
    peer.roles = peer.user_only() ? uint32_t{ROLE_COMMAND} : uint32_t{ROLE_ALL};
    if (peer.user_only() && isAdministrator(peer.uid(), trees)) peer.roles |= ROLE_ADMINISTRATOR;
    return 1;
  }
  if (peer.source() != PeerIdentity::SOURCE_MUNGE) {
    peer.refusal = "no credential";
    return 0;
  }
  if (!trees) {
    peer.refusal = "no configuration is in force";
    return 0;
  }
  uint32_t roles = ROLE_COMMAND;
  if (isAdministrator(peer.uid(), trees)) roles |= ROLE_ADMINISTRATOR;
  const string& machine = peer.machine_name();
  // A credential without a machine name skips the address checks but can earn no daemon role: the
  // peer stays a command, plus administrator if its uid is listed.
  if (!machine.empty()) {
    VtConfig* stanza = trees->find(machine.c_str(), VT_MACHINE_STANZA);
    if ((!stanza || stanza->is_default()) && isDaemonUid(peer.uid(), trees)) {
      // A daemon of another cluster: on a host that cluster's stanza names, from one of
      // that host's addresses; it speaks in no role of this cluster.
      std::string cluster;
      // cluster is filled as soon as the host belongs to a remote cluster, even if the address
      // does not match. Still empty after a false result, it means the host is unknown there too,
      // and the refusal below applies.
      if (remoteClusterHost(peer, trees, &cluster)) {
        peer.roles = ROLE_REMOTE_CLUSTER;
        return 1;
      }
      if (!cluster.empty()) {
        peer.refusal = "it speaks for host ";
        peer.refusal += machine;
        peer.refusal += " of cluster ";
        peer.refusal += cluster.c_str();
        peer.refusal += ", whose addresses do not include ";
        peer.refusal += peer.address_text();
        return 0;
      }
    }
    if (!stanza || stanza->is_default()) {
      peer.refusal = "it speaks for machine ";
      peer.refusal += machine;
      peer.refusal += ", which is not configured";
      return 0;
    }
    if (!stanza->has_address(peer.address_text().c_str())) {
      peer.refusal = "it speaks for machine ";
      peer.refusal += machine;
      peer.refusal += ", whose addresses do not include ";
      peer.refusal += peer.address_text();
      return 0;
    }
    // The daemon's uid on a machine with schedd_runs_here true and startd_runs_here false gets
    // command, master and schedd; another user at the same address gets no daemon role.
    if (isDaemonUid(peer.uid(), trees)) {
      roles |= ROLE_MASTER;
      if (stanza->get_bool("schedd_runs_here")) roles |= ROLE_SCHEDD;
      if (stanza->get_bool("startd_runs_here")) roles |= ROLE_STARTD;
    }
  }
  peer.roles = roles;
  return 1;
}

namespace {

// Machine names compare as Machine::nameCompare compares them.
bool speaks_for_host(const PeerIdentity& peer, const char* host) {
  // For a local peer host is not compared at all; being more than a plain user is enough.
  if (peer.kind() == PeerIdentity::LOCAL) return !peer.user_only();
  return peer.source() == PeerIdentity::SOURCE_MUNGE && host && *host &&
         strcmpx(peer.machine_name().c_str(), host) == 0;
}

}  // namespace

bool PeerCheck::remoteClusterHost(const PeerIdentity& peer, const StanzaTrees* trees, std::string* cluster) {
  if (!trees || !trees->local_cluster() || peer.source() != PeerIdentity::SOURCE_MUNGE) return false;
  const VtCluster* local = trees->local_cluster();
  if (VtConfig::current() != trees) return false;   // the records follow the configuration in force
  // The cluster comes with a reference that rel_ref gives back below, so its name is copied out
  // before that.
  VtMCluster* c = local->getRemoteClusterOfHost(peer.machine_name());
  if (!c) return false;
  const bool ok = c->hostHasAddress(peer.machine_name().c_str(), peer.address_text().c_str());
  if (cluster) *cluster = c->name().c_str();
  c->rel_ref("static bool PeerCheck::remoteClusterHost(const PeerIdentity&, const StanzaTrees*)");
  return ok;
}

// The role alone is not enough, since the master of every configured machine can hold it; the host
// comparison ties the peer to the one machine asked about.
bool PeerCheck::isOwnMaster(const PeerIdentity& peer, const char* host) {
  return peer.hasRole(ROLE_MASTER) && speaks_for_host(peer, host);
}

bool PeerCheck::isOwnHostDaemon(const PeerIdentity& peer, const char* host) {
  return peer.hasRole(ROLE_DAEMON) && speaks_for_host(peer, host);
}
