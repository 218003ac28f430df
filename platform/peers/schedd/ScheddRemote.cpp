/*
 * Passes job submissions and relayed connections between clusters, in both directions. Outbound,
 * it works out whether this schedd may send to a cluster, tries that cluster's inbound hosts in
 * turn, and sends the request with the user's credential. Inbound, it proves the sending schedd
 * from the connection and the requester from the credential, applies this cluster's include and
 * exclude lists, and only then queues the job or connects to the central manager. A relay answers
 * its request first and then copies raw bytes until both sides are done. Configuration is copied
 * out under the read lock, which is released before a connection is made.
 */
#include "peers/schedd/ScheddRemote.h"

#include <errno.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "client/ClusterList.h"
#include "client/QueryConnection.h"
#include "client/RemoteCluster.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Context.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddMove.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

using ScheddCommands::route_text;

namespace {

// Host names compare without regard to case, unlike the names of clusters, users, groups and
// classes, which must match exactly.
bool same_host(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A string of at most max bytes: 1, or 0.
int route_bounded(VtStream& s, std::string& v, size_t max) { return route_text(s, v) && v.size() <= max; }

// The local cluster's record (one reference) under the configuration lock the caller holds.
VtMCluster* local_record() { return VtConfig::this_cluster ? VtConfig::this_cluster->getMCluster() : nullptr; }

// 261 out from this cluster's outbound schedd: the sending cluster, the credential; the
// answer's int and message.
class RelayRequest : public OutboundTransAction {
 public:
  RelayRequest(const string& sender, const string& credential)
      : OutboundTransAction(ScheddRemote::REMOTE_RELAY, VT_STREAM_SOCKET), _sender(sender), _credential(credential) {}
  void do_command() override {
    VtStream& s = *_stream;
    // Becomes 1 only after the whole answer is read. Until then _answer stays 1, a refusal, so a
    // broken exchange does not look accepted.
    _status = 0;
    if (!s.route(_sender) || !s.route(_credential) || !s.endofrecord(1)) return;
    s.decode();
    int32_t rc = 1;
    string msg;
    if (!s.skiprecord() || !s.route(rc) || !s.route(msg) || msg.length() > SubmitJobCommand::MAX_MESSAGE) return;
    _answer = rc;
    _message = msg;
    _status = 1;
  }
  int32_t answer() const { return _answer; }
  const string& message() const { return _message; }

 private:
  string _sender, _credential;
  int32_t _answer = 1;
  string _message;
};

}  // namespace

namespace ScheddRemote {

void fill(CommandTable& t) {
  t.set(REMOTE_SUBMIT_JOB, "RemoteSubmitJob", CommandDriver<RemoteSubmitJobCommand>::run, ROLE_REMOTE_CLUSTER);
  // A user of this host (or one proven over TCP) asks; another cluster's outbound schedd
  // passes a user's request on.
  t.set(REMOTE_RELAY, "RemoteRelay", CommandDriver<RemoteRelayCommand>::run,
        ROLE_COMMAND | ROLE_ADMINISTRATOR | ROLE_REMOTE_CLUSTER);
  t.set_user_command(REMOTE_RELAY);
}

// Compares address texts, so both sides must be written in the same form; a host without addresses
// gives false.
bool hostHasAddress(const std::string& host, const std::string& address) {
  for (const std::string& a : Socket::hostAddresses(host.c_str()))
    if (a == address) return true;
  return false;
}

// The caller holds the configuration lock, as prove_requester does. On 0, cluster is empty and why
// is a phrase without a full stop, which the caller builds into its message.
int remoteClusterOfPeer(const PeerIdentity& peer, const StanzaTrees* trees, std::string& cluster,
                        std::string& why) {
  cluster.clear();
  if (peer.kind() != PeerIdentity::STREAM || peer.source() != PeerIdentity::SOURCE_MUNGE ||
      !peer.has_credentials()) {
    why = "no MUNGE credential";
    return 0;
  }
  const std::string machine = peer.machine_name().c_str();
  if (machine.empty()) {
    why = "its credential speaks for no machine";
    return 0;
  }
  // Any user of a host can have MUNGE make a credential there, so the machine name counts only
  // when the uid is a daemon's.
  if (!trees || !PeerCheck::isDaemonUid(peer.uid(), trees)) {
    why = "it speaks for machine " + machine + " but its credential is no daemon's";
    return 0;
  }
  VtMCluster* own = local_record();
  if (!own) {
    why = "this cluster has no multicluster configuration";
    return 0;
  }
  std::vector<VtMCluster*> all = own->clusters();
  for (VtMCluster* c : all) {
    // The first cluster that lists the machine wins, and the own cluster's hosts do not count.
    // Later entries are passed over, not broken off, and all references are released after the
    // loop.
    if (cluster.empty() && c != own) {
      for (const std::string& h : c->outbound_schedds())
        if (same_host(h, machine)) {
          cluster = c->name().c_str();
          break;
        }
    }
  }
  for (VtMCluster* c : all) c->rel_ref("VtMCluster::clusters");
  own->rel_ref("VtCluster::getMCluster");
  if (cluster.empty()) {
    why = "it speaks for machine " + machine + ", which no other cluster names among its outbound_hosts";
    return 0;
  }
  // The name came from the credential; the connection must also come from one of that host's
  // addresses. A credential presented from another address is refused and the cluster found is
  // cleared.
  if (!hostHasAddress(machine, peer.address_text().c_str())) {
    why = "it speaks for machine " + machine + " of cluster " + cluster + ", whose addresses do not include " +
          peer.address_text().c_str();
    cluster.clear();
    return 0;
  }
  return 1;
}

// Exclusion is tested before inclusion, so a name on both lists is refused, and an empty include
// list lets everyone through. Each group and class must pass: with include_groups holding only
// staff, the groups staff and dev are refused because of dev. The reason has no full stop; callers
// add it.
bool admits(const VtMClusterUsage& u, const std::string& cluster, const std::string& user,
            const std::vector<std::string>& groups, const std::vector<std::string>& classes, std::string& why) {
  auto refuse = [&](const char* what, const std::string& name, const char* rule) {
    why = "cluster " + cluster + " does not take jobs of " + what + " " + name + " from other clusters (" + rule + ")";
    return false;
  };
  if (listed(u.exclude_users, user)) return refuse("user", user, "exclude_users");
  if (!u.include_users.empty() && !listed(u.include_users, user)) return refuse("user", user, "include_users");
  for (const std::string& g : groups) {
    if (listed(u.exclude_groups, g)) return refuse("group", g, "exclude_groups");
    if (!u.include_groups.empty() && !listed(u.include_groups, g)) return refuse("group", g, "include_groups");
  }
  for (const std::string& c : classes) {
    if (listed(u.exclude_classes, c)) return refuse("class", c, "exclude_classes");
    if (!u.include_classes.empty() && !listed(u.include_classes, c)) return refuse("class", c, "include_classes");
  }
  return true;
}

int readRemoteSubmit(VtStream& s, RemoteSubmit& r, std::string& why) {
  // Cleared first, so that releaseRemoteSubmit does nothing after a failed read.
  r.submit.job = nullptr;
  if (!route_bounded(s, r.sender_cluster, MAX_CLUSTER_NAME)) {
    why = "the sending cluster's name cannot be read";
    return 0;
  }
  if (!route_bounded(s, r.credential, PeerCredential::MAX_CREDENTIAL)) {
    why = "the requester's credential cannot be read";
    return 0;
  }
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) {
    why = "the job record cannot be read";
    return 0;
  }
  // The record itself says what type of element it holds, so anything but a job is discarded here.
  Job* job = dynamic_cast<Job*>(e);
  if (!job) {
    Context::discard(e);
    why = "the request holds no job record";
    return 0;
  }
  // Taken before the remaining texts are read: the failure path below gives it back, and on
  // success releaseRemoteSubmit does, under the same name.
  job->get_ref("ScheddRemote::readRemoteSubmit");
  SubmitRequest& q = r.submit;
  if (!route_text(s, q.file_name) || !route_text(s, q.file_text) || !route_text(s, q.monitor_program) ||
      !route_text(s, q.monitor_argument) || !route_text(s, q.cluster_option)) {
    job->rel_ref("ScheddRemote::readRemoteSubmit");
    why = "the submission cannot be read";
    return 0;
  }
  // Set only when everything was read, so the caller never gets a job whose reference is already
  // gone.
  q.job = job;
  return 1;
}

// Must keep the field order of readRemoteSubmit. The texts are routed from copies because the
// request is const; without a job the result is 0.
int writeRemoteSubmit(VtStream& s, const RemoteSubmit& r) {
  std::string sender = r.sender_cluster, cred = r.credential;
  SubmitRequest q = r.submit;
  Element* job = q.job;
  return route_text(s, sender) && route_text(s, cred) && job && job->route(s) && route_text(s, q.file_name) &&
         route_text(s, q.file_text) && route_text(s, q.monitor_program) && route_text(s, q.monitor_argument) &&
         route_text(s, q.cluster_option);
}

void releaseRemoteSubmit(RemoteSubmit& r) {
  if (r.submit.job) r.submit.job->rel_ref("ScheddRemote::readRemoteSubmit");
  // Makes a second release harmless.
  r.submit.job = nullptr;
}

namespace {

// Where this cluster's outbound schedd sends to cluster: 0 with this cluster's name, the
// other's inbound hosts and port; 1 with message when this schedd sends nothing there.
int outbound_route(const std::string& cluster, std::string& local, std::vector<std::string>& inbound, int& port,
                   std::string& message) {
  // Collects all it needs under the lock, then words the refusal without it. The checks go from
  // this cluster to the other: own configuration, own outbound role, the other cluster's stanza,
  // its inbound hosts.
  static const char* const who = "int outbound_route(...)";
  std::string own_host;
  std::vector<std::string> own_outbound;
  bool known = false;
  {
    ConfigReadGuard g(who);
    const StanzaTrees* trees = VtConfig::current();
    own_host = trees ? trees->local_machine_name() : "";
    if (VtMCluster* own = local_record()) {
      local = own->name().c_str();
      own_outbound = own->outbound_schedds();
      if (VtMCluster* c = own->getRemoteCluster(string(cluster.c_str()))) {
        // Naming the own cluster finds a record too, but it is treated as not configured: nothing
        // is sent from a cluster to itself.
        known = c != own;
        VtMClusterUsage u = c->usage();
        inbound = u.inbound_hosts;
        port = u.inbound_schedd_port;
        c->rel_ref("VtMCluster* VtMCluster::getRemoteCluster(const string&)");
      }
      own->rel_ref("VtCluster::getMCluster");
    }
  }
  if (local.empty()) {
    message = "this cluster has no multicluster configuration, so cluster " + cluster + " cannot be reached.";
    return 1;
  }
  bool outbound = false;
  for (const std::string& h : own_outbound) outbound = outbound || same_host(h, own_host);
  if (!outbound) {
    message = "the schedd on " + own_host + " is not an outbound schedd of cluster " + local +
              " (outbound_hosts), so it sends nothing to cluster " + cluster + ".";
    return 1;
  }
  if (!known) {
    message = "cluster " + cluster + " is not configured (no multicluster stanza names it).";
    return 1;
  }
  if (inbound.empty()) {
    message = "cluster " + cluster + " names no inbound schedd (inbound_hosts).";
    return 1;
  }
  return 0;
}

// A connection to host:port with this daemon's opening record written: the descriptor, or
// -1 with tried extended by why.
int connect_inbound(const std::string& host, int port, std::string& tried) {
  std::string opening, err;
  string serr;
  // Made before connecting, so a missing credential costs no connection; the fault is local, hence
  // the reason names no host.
  if (PeerCredential::makeOpening(opening, err) < 0) {
    tried += (tried.empty() ? "" : "; ") + err;
    return -1;
  }
  int fd = Socket::connectInet(host.c_str(), port, ScheddRemote::FORWARD_CONNECT_MS, serr);
  if (fd < 0) {
    tried += (tried.empty() ? "" : "; ") + host + ":" + std::to_string(port) + ": " + serr.c_str();
    return -1;
  }
  // Bounds the waits on this connection, so that a silent host cannot hold the caller forever.
  Socket::setTimeout(fd, ScheddRemote::FORWARD_ANSWER_S);
  // The opening goes first, ahead of any transaction the caller writes on the descriptor.
  if (PeerCredential::writeOpening(fd, opening, err) < 0) {
    ::close(fd);
    tried += (tried.empty() ? "" : "; ") + host + ": " + err;
    return -1;
  }
  return fd;
}

}  // namespace

// Returns 0 only when the other cluster queued the job. Hosts are tried in the configured order
// until one gives an answer or has received the whole request.
int forwardSubmit(const SubmitRequest& request, const std::string& cluster, const std::string& credential,
                  ForwardAnswer& answer) {
  static const char* const who = "int ScheddRemote::forwardSubmit(...)";
  answer = ForwardAnswer();
  std::string local;
  std::vector<std::string> inbound;
  int port = 0;
  if (outbound_route(cluster, local, inbound, port, answer.message) != 0) return 1;
  RemoteSubmit r;
  r.sender_cluster = local;
  r.credential = credential;
  // Borrows the caller's job without a reference, so r is not passed to releaseRemoteSubmit.
  r.submit = request;
  std::string tried;
  for (const std::string& host : inbound) {
    int fd = connect_inbound(host, port, tried);
    if (fd < 0) continue;
    VtStream stream(fd, true);
    RemoteSubmitJobOutbound* t = new RemoteSubmitJobOutbound(r);
    t->get_ref(who);
    int ok = t->executeCommand(&stream);
    // Copied out before the reference is dropped, which may free the transaction.
    bool sent = t->sent();
    ForwardAnswer a = t->answer();
    t->rel_ref(who);
    // A refusal is an answer as well. With hosts a and b, b is asked when a cannot be reached, but
    // not when a says no.
    if (ok) {
      answer = a;
      dprintfx(D_ALWAYS, "RemoteSubmitJob: job for cluster %s %s by the inbound schedd %s%s%s.\n", cluster.c_str(),
               a.result == 0 ? "queued" : "refused", host.c_str(), a.result == 0 ? " as " : ": ",
               a.result == 0 ? (a.schedd_host + "." + std::to_string(a.number)).c_str()
                             : log_escaped(a.message).c_str());
      return a.result == 0 ? 0 : 1;
    }
    if (sent) {
      // Written whole: the other cluster may have queued it, so no other schedd is tried.
      answer.message = "the inbound schedd " + host + " of cluster " + cluster +
                       " gave no answer; whether the job was queued there is not known.";
      answer.unknown = true;
      return 1;
    }
    // The request did not go out whole, so the next host can be tried without queueing the job
    // twice.
    tried += (tried.empty() ? "" : "; ") + host + ": the request could not be sent";
  }
  answer.message = "no inbound schedd of cluster " + cluster + " can be reached (" + tried + ").";
  return 1;
}

// Copies in both directions and returns the bytes of both together. It closes neither descriptor;
// that stays with the caller.
long long relay(int a, int b, int idle_s) {
  long long copied = 0;
  bool open_from[2] = {true, true};   // a still sends, b still sends
  const int fds[2] = {a, b};
  char buf[65536];
  while (open_from[0] || open_from[1]) {
    struct pollfd p[2];
    int n = 0, which[2];
    // Only sides that still send are polled, and which[] leads from the poll slot back to the
    // side: once a has ended, slot 0 is b and which[0] is 1. The loop condition guarantees at
    // least one slot.
    for (int i = 0; i < 2; ++i)
      if (open_from[i]) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    // The time limit covers both directions at once: traffic on either one starts it afresh.
    int r = ::poll(p, n, idle_s * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;   // silent too long, or poll failed
    bool failed = false;
    for (int k = 0; k < n && !failed; ++k) {
      // A hangup or error goes on to recv as well, which first delivers the data still waiting and
      // then tells the end from a failure.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = which[k], to = 1 - from;
      // Does not block if the data that poll announced is gone, as blocking here would stall the
      // other direction.
      ssize_t got = ::recv(fds[from], buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        // The end of one side is passed on as a half close. A client that finishes its request and
        // shuts down its sending side still gets the answer, because the other direction stays
        // open.
        open_from[from] = false;
        ::shutdown(fds[to], SHUT_WR);
        if (got < 0) failed = true;
        continue;
      }
      // send may take only a part: of 65536 bytes it may accept 40000, and the next round sends
      // the remaining 25536 from off.
      for (ssize_t off = 0; off < got;) {
        // With MSG_NOSIGNAL a receiver that has gone gives an error here instead of a SIGPIPE that
        // could end the daemon.
        ssize_t w = ::send(fds[to], buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        // The receiver's buffer is full: wait until it drains, at most idle_s. Nothing is read
        // meanwhile, so a slow receiver slows down the sender.
        if (w < 0 && errno == EAGAIN) {
          struct pollfd o = {fds[to], POLLOUT, 0};
          if (::poll(&o, 1, idle_s * 1000) <= 0) {
            failed = true;
            break;
          }
          continue;
        }
        if (w <= 0) {
          failed = true;
          break;
        }
        off += w;
        copied += w;
      }
    }
    if (failed) break;
  }
  return copied;
}

// Returns 0 also when there is nothing to start: no multicluster record, a host not among the
// inbound hosts, or a port already served. Only a listener that fails to start gives -1.
int startInboundListener(Schedd& sd) {
  static const char* const who = "int ScheddRemote::startInboundListener(Schedd&)";
  int port = 0;
  {
    ConfigReadGuard g(who);
    const StanzaTrees* trees = VtConfig::current();
    VtMCluster* own = trees ? local_record() : nullptr;
    if (!own) return 0;
    VtMClusterUsage u = own->usage();
    own->rel_ref("VtCluster::getMCluster");
    bool inbound = false;
    for (const std::string& h : u.inbound_hosts) inbound = inbound || same_host(h, trees->local_machine_name());
    if (!inbound) return 0;
    port = u.inbound_schedd_port;
  }
  // The schedd's ordinary stream listener has this port already, and a second one could not bind
  // it.
  if (port == sd.netprocessStreamPort()) return 0;
  // Belongs to the schedd, so it outlasts this call for the thread that is given its address.
  InetListenInfo& info = sd.inboundListenInfo();
  info.set_port(port);
  info.set_service("the inbound schedd port");
  info.set_address(sd.netprocessStreamAddress());
  if (sd.startStreamConnectionThread(&info) < 0) return -1;
  dprintfx(D_ALWAYS, "%s: takes other clusters' requests on port %d.\n", sd.myName(), port);
  return 0;
}

}  // namespace ScheddRemote

// ---- 260 in ----

void RemoteSubmitJobCommand::set_thread_control() { Thread::loseControl(); }

namespace {

// Who asks through another cluster's outbound schedd, as this schedd proves it.
struct RemoteRequester {
  std::string sender;         // the other cluster
  std::string local;          // this cluster
  // The receiving cluster's own rules, so it decides for itself whose jobs it takes.
  VtMClusterUsage usage;      // this cluster's stanza
  uid_t uid = static_cast<uid_t>(-1);
  // The login group's name, or its number as text when it has no entry.
  std::string user, login_group;
};

// The sender is an outbound schedd of the cluster the request names, and the credential is
// the requester's own, made for this cluster: 0, else 1 with message.
int prove_requester(const PeerIdentity* p, const std::string& named_sender, const std::string& credential,
                    RemoteRequester& q, std::string& message, const char* moved_owner = nullptr,
                    bool* moved = nullptr) {
  // Proves two parties: the sending schedd by its connection and the requester by the credential
  // inside the request. q is complete only on 0. Without moved_owner, as for a relay, the move
  // branch is closed.
  static const char* const who = "int prove_requester(...)";
  std::string why, munge;
  bool daemon_uid = false;
  uid_t requester_uid = static_cast<uid_t>(-1);
  {
    ConfigReadGuard g(who);
    // Has to run under the guard, because it reads the cluster records. Its results and the MUNGE
    // socket's path are copies, so the credential can be checked after the lock is released.
    if (!p || !ScheddRemote::remoteClusterOfPeer(*p, VtConfig::current(), q.sender, why)) {
      message = "the sender is not an outbound schedd of another cluster: " + why + ".";
      return 1;
    }
    VtMCluster* own = local_record();
    if (!own) {
      message = "this cluster has no multicluster configuration.";
      return 1;
    }
    q.local = own->name().c_str();
    q.usage = own->usage();
    own->rel_ref("VtCluster::getMCluster");
    munge = VtConfig::this_cluster->get_string("MUNGE_SOCKET");
  }
  // The name in the request is only a claim; it has to equal the cluster proven from the
  // connection.
  if (named_sender != q.sender) {
    message = "the request names cluster " + named_sender + ", but its sender " +
              std::string(p->machine_name().c_str()) + " is an outbound schedd of cluster " + q.sender + ".";
    return 1;
  }
  PeerCredential::Identity requester;
  if (PeerCredential::check(munge, credential, requester, why) != 0) {
    message = "the requester's credential is refused: " + why + ".";
    return 1;
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (moved) *moved = false;
  // The payload states what the credential was made for. Since it includes this cluster's name, a
  // credential made for a request to east does not pass at west.
  if (moved_owner && requester.machine == ScheddMove::movePayload(q.local)) {
    // A move: the sending schedd's own credential, made for this cluster, vouches for the
    // owner it stored; a user's credential never does.
    if (moved) *moved = true;
    {
      ConfigReadGuard g(who);
      // The first guard is gone by now, so the configuration is read anew under its own.
      daemon_uid = PeerCheck::isDaemonUid(requester.uid, VtConfig::current());
    }
    if (!daemon_uid) {
      message = "the moved job's credential is no daemon's made for a move to cluster " + q.local + ".";
      return 1;
    }
    // A moved job's owner is found by name and gets the uid of the account here, which may differ
    // from the one in the sending cluster.
    if (getpwnam_r(moved_owner, &pw, buf, sizeof buf, &res) != 0 || !res) {
      message = "user " + std::string(moved_owner) + " has no account in cluster " + q.local + ".";
      return 1;
    }
    requester_uid = pw.pw_uid;
  } else {
    if (requester.machine != remoteRequestPayload(q.local)) {
      message = "the requester's credential was not made for a request to cluster " + q.local + ".";
      return 1;
    }
    // A direct request goes by number: uid 1001 there is whoever has uid 1001 here, and a uid
    // without an account is refused.
    if (getpwuid_r(requester.uid, &pw, buf, sizeof buf, &res) != 0 || !res) {
      message = "uid " + std::to_string(requester.uid) + " has no account in cluster " + q.local + ".";
      return 1;
    }
    requester_uid = requester.uid;
  }
  q.uid = requester_uid;
  // Copied, because pw points into the local buffer.
  q.user = pw.pw_name;
  q.login_group = std::to_string(pw.pw_gid);
  struct group gr, *gres = nullptr;
  char gbuf[4096];
  if (getgrgid_r(pw.pw_gid, &gr, gbuf, sizeof gbuf, &gres) == 0 && gres) q.login_group = gr.gr_name;
  return 0;
}

}  // namespace

int RemoteSubmitJobCommand::decide(ScheddRemote::RemoteSubmit& r, int32_t& number, std::string& message) {
  RemoteRequester q;
  // A moved job's credential says so in its payload; its owner is then the record's.
  bool moved = false;
  // The owner stated in the record counts only when the credential turns out to be made for a
  // move; otherwise the credential's uid decides.
  const std::string owner = r.submit.job->owner().c_str();
  if (prove_requester(peer(), r.sender_cluster, r.credential, q, message, owner.c_str(), &moved) != 0) return 1;
  std::vector<std::string> groups, classes;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = r.submit.job->getFirstStep(cur); s; s = r.submit.job->getNextStep(cur)) {
    const std::string g = s->stepVars().group().c_str(), c = s->stepVars().step_class().c_str();
    // A step that names no group is judged by the requester's login group; a step without a class
    // adds nothing to check.
    groups.push_back(g.empty() ? q.login_group : g);
    if (!c.empty()) classes.push_back(c);
  }
  // A job without steps would otherwise pass the group rules untested.
  if (groups.empty()) groups.push_back(q.login_group);
  if (!ScheddRemote::admits(q.usage, q.local, q.user, groups, classes, message)) {
    message += ".";
    return 1;
  }
  Schedd* sd = Schedd::theSchedd;
  if (!sd) {
    message = "the schedd is not ready.";
    return 1;
  }
  const std::string origin = moved ? " (job " + log_escaped(r.submit.job->id().c_str()) + ")" : "";
  dprintfx(D_ALWAYS, "RemoteSubmitJob: a job of %s (uid %d) %s cluster %s%s, sent by %s.\n",
           log_escaped(q.user).c_str(), static_cast<int>(q.uid), moved ? "moved from" : "from", q.sender.c_str(),
           origin.c_str(), peer()->describe());
  // Queued under the proven uid, not under a uid stated by the request.
  return sd->submit(r.submit, q.uid, number, message);
}

// ---- 261 ----

void RemoteRelayCommand::set_thread_control() { Thread::loseControl(); }

// Returns a connected descriptor on which the other cluster has already accepted the request, or
// -1 with message. Only a failed connection leads to the next host; a missing answer or a refusal
// ends the search.
int RemoteRelayCommand::outbound(const std::string& cluster, const std::string& credential, std::string& message) {
  std::string local, tried;
  std::vector<std::string> inbound;
  int port = 0;
  if (ScheddRemote::outbound_route(cluster, local, inbound, port, message) != 0) return -1;
  for (const std::string& host : inbound) {
    int fd = ScheddRemote::connect_inbound(host, port, tried);
    if (fd < 0) continue;
    int32_t rc = -1;
    string text;
    {
      // Built with false, and the descriptor is closed by hand on the failure paths: on success it
      // outlives the stream and goes to the caller.
      VtStream s(fd, false);
      string sender(local.c_str()), cred(credential.c_str());
      RelayRequest* t = new RelayRequest(sender, cred);
      t->get_ref("RemoteRelayCommand::outbound");
      int ok = t->executeCommand(&s);
      rc = t->answer();
      text = t->message().c_str();
      t->rel_ref("RemoteRelayCommand::outbound");
      if (!ok) {
        ::close(fd);
        message = "the inbound schedd " + host + " of cluster " + cluster + " gave no answer.";
        return -1;
      }
    }
    if (rc != 0) {
      ::close(fd);
      // The other cluster's own words go back to the user.
      message = text.c_str();
      return -1;
    }
    return fd;
  }
  message = "no inbound schedd of cluster " + cluster + " can be reached (" + tried + ").";
  return -1;
}

int RemoteRelayCommand::inbound(const std::string& sender, const std::string& credential, std::string& message) {
  RemoteRequester q;
  if (prove_requester(peer(), sender, credential, q, message) != 0) return -1;
  // A relay carries no job, so only the user and the login group are tested and the class list is
  // empty.
  if (!ScheddRemote::admits(q.usage, q.local, q.user, {q.login_group}, {}, message)) {
    message += ".";
    return -1;
  }
  QueryConnection::Destination d;
  std::string why;
  if (QueryConnection::find(QueryConnection::CENTRAL_MANAGER, nullptr, d, why) != QueryConnection::OK) {
    message = "cluster " + q.local + " names no central manager to ask: " + why + ".";
    return -1;
  }
  string serr;
  // No opening record is written here, unlike in connect_inbound: the first bytes the central
  // manager gets are those that the requester sends through the relay.
  int fd = Socket::connectInet(d.address.c_str(), d.port, QueryConnection::CONNECT_MS, serr);
  if (fd < 0) {
    message = "the central manager of cluster " + q.local + " (" + d.host + ") cannot be reached: " + serr.c_str() + ".";
    return -1;
  }
  dprintfx(D_ALWAYS, "RemoteRelay: %s (uid %d) of cluster %s to the central manager %s.\n", log_escaped(q.user).c_str(),
           static_cast<int>(q.uid), q.sender.c_str(), d.host.c_str());
  return fd;
}

void RemoteRelayCommand::do_command() {
  VtStream& s = *_stream;
  std::string cluster, credential, message;
  if (!route_bounded(s, cluster, ScheddRemote::MAX_CLUSTER_NAME) ||
      !route_bounded(s, credential, PeerCredential::MAX_CREDENTIAL)) {
    dprintfx(D_ALWAYS, "RemoteRelay from %s: the request cannot be read.\n", peer() ? peer()->describe() : "?");
    _status = 0;
    return;
  }
  // Both directions use the same record, and the sender's role gives the name its meaning: from
  // another cluster's schedd it is the sending cluster, from a user the cluster to reach.
  const bool from_cluster = peer() && peer()->hasRole(ROLE_REMOTE_CLUSTER);
  int other = from_cluster ? inbound(cluster, credential, message) : outbound(cluster, credential, message);
  if (other < 0)
    dprintfx(D_ALWAYS, "RemoteRelay %s cluster %s refused: %s\n", from_cluster ? "from" : "to",
             log_escaped(cluster).c_str(), log_escaped(message).c_str());
  // The answer must be out before the copying starts, because from then on the connection carries
  // only the relayed bytes.
  s.encode();
  int32_t rc = other < 0 ? 1 : 0;
  // Cut to the length the reading side accepts; RelayRequest treats a longer message as no answer.
  string text(message.substr(0, SubmitJobCommand::MAX_MESSAGE).c_str());
  if (!s.route(rc) || !s.route(text) || !s.endofrecord(1)) {
    if (other >= 0) ::close(other);
    _status = 0;
    return;
  }
  if (other >= 0) {
    // Holds this thread until both sides end, one fails or the idle time runs out.
    ScheddRemote::relay(s.get_fd(), other, ScheddRemote::RELAY_IDLE_S);
    ::close(other);
  }
  // The connection carried the relay: it ends here.
  _status = 0;
}

void RemoteSubmitJobCommand::do_command() {
  VtStream& s = *_stream;
  ScheddRemote::RemoteSubmit r;
  std::string why;
  // An unreadable request gets no answer. A sender that wrote it whole then reports that the
  // outcome is not known, not that the job was refused. r holds no job here, so there is nothing
  // to release.
  if (!ScheddRemote::readRemoteSubmit(s, r, why)) {
    dprintfx(D_ALWAYS, "RemoteSubmitJob from %s: %s; nothing is queued.\n", peer() ? peer()->describe() : "?",
             why.c_str());
    _status = 0;
    return;
  }
  int32_t number = 0;
  std::string message;
  int result = decide(r, number, message);
  if (result != 0)
    dprintfx(D_ALWAYS, "RemoteSubmitJob: job %s from cluster %s refused: %s\n",
             log_escaped(r.submit.job->id().c_str()).c_str(), log_escaped(r.sender_cluster).c_str(),
             log_escaped(message).c_str());
  s.encode();
  // The step count is taken from the job after the submit, and is 0 for a refused one.
  int32_t rr = result, n = number, c = result == 0 ? r.submit.job->stepCount() : 0;
  string host(Schedd::theSchedd ? Schedd::theSchedd->hostName().c_str() : "");
  string text(message.substr(0, SubmitJobCommand::MAX_MESSAGE).c_str());
  _status = s.route(rr) && s.route(host) && s.route(n) && s.route(c) && s.route(text) && s.endofrecord(1);
  // Last, because the refusal's log line and the step count above still read the job.
  ScheddRemote::releaseRemoteSubmit(r);
}

// ---- 260 out ----

void RemoteSubmitJobOutbound::do_command() {
  VtStream& s = *_stream;
  _status = 0;
  if (!ScheddRemote::writeRemoteSubmit(s, _request) || !s.endofrecord(1)) return;
  // Set once the record is complete and before the wait for the answer. forwardSubmit relies on it
  // to tell a request that may have been queued from one that did not go out.
  _sent = true;
  s.decode();
  int32_t result = 1, number = 0, steps = 0;
  string host, message;
  // The fields come in the order do_command of the inbound side writes them. An oversized message
  // or host counts as no answer, and _answer is filled only after all of them were read.
  if (!s.skiprecord() || !s.route(result) || !s.route(host) || !s.route(number) || !s.route(steps) ||
      !s.route(message) || message.length() > SubmitJobCommand::MAX_MESSAGE || host.length() > 255)
    return;
  _answer.result = result;
  _answer.schedd_host = host.c_str();
  _answer.number = number;
  _answer.steps = steps;
  _answer.message = message.c_str();
  _status = 1;
}
