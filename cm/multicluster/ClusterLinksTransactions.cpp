#include "cm/multicluster/ClusterLinksTransactions.h"

#include "cm/multicluster/ClusterLinks.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "net/PeerIdentity.h"
#include "sync/Event.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

// This cluster's own record (one reference) under the configuration lock; null without one.
VtMCluster* ownCluster(const char* who) {
  ConfigReadGuard g(who);
  return VtConfig::this_cluster ? VtConfig::this_cluster->getMCluster() : nullptr;
}

bool isLocalCluster(const char* who) {
  ConfigReadGuard g(who);
  return VtConfig::this_cluster && VtConfig::this_cluster->isScaleAcrossLocal();
}

// A cluster name read from a peer: bounded, printable.
bool readClusterName(VtStream& s, string& name) {
  if (!s.route(name)) return false;
  if (name.length() > ClusterLinkChecks::MAX_CLUSTER_NAME) return false;
  for (const char* p = name.c_str(); *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7e) return false;
  return true;
}

// The cluster of the notice's sender, whose name must be the one the notice carries; null
// (logged) otherwise.
VtMCluster* noticeSender(const InboundTransAction& t, const string& name, const char* routine) {
  std::string why;
  VtMCluster* c = ClusterLinkChecks::senderCluster(t.peer(), why);
  if (c && c->name() != name) {
    why = "it is the central manager of cluster " + std::string(c->name().c_str()) + ", not of cluster " +
          log_escaped(name.c_str()).c_str();
    c->rel_ref(routine);
    c = nullptr;
  }
  if (!c)
    dprintfx(D_ALWAYS, "%s: Notice from %s refused: %s.\n", routine,
             ClusterLinkChecks::senderHost(t.peer()).c_str(), why.c_str());
  return c;
}

// A notice's cluster name read and the sender's cluster found (with a reference); null when
// either fails (logged).
VtMCluster* receiveNotice(const InboundTransAction& t, VtStream& s, const char* routine, const char* command) {
  string name;
  if (!readClusterName(s, name)) {
    dprintfx(D_ALWAYS, "%s: Failed to receive cluster name from %s.\n", routine,
             ClusterLinkChecks::senderHost(t.peer()).c_str());
    return nullptr;
  }
  dprintfx(D_TIMER, "@@@ %s machine %s\n", command, ClusterLinkChecks::senderHost(t.peer()).c_str());
  return noticeSender(t, name, routine);
}

}  // namespace

std::string ClusterLinkChecks::senderHost(const PeerIdentity* peer) {
  if (!peer) return "(unknown)";
  std::string h = peer->machine_name().length() > 0 ? log_escaped(peer->machine_name().c_str()).c_str() : "";
  if (h.empty()) h = "(no machine)";
  return h + " (" + peer->address_text().c_str() + ")";
}

VtMCluster* ClusterLinkChecks::senderCluster(const PeerIdentity* peer, std::string& why) {
  static const char* const who = "VtMCluster* ClusterLinkChecks::senderCluster(const PeerIdentity*, std::string&)";
  if (!peer || !peer->hasRole(ROLE_REMOTE_CLUSTER) || peer->source() != PeerIdentity::SOURCE_MUNGE ||
      peer->machine_name().length() == 0) {
    why = "it is no daemon of another cluster";
    return nullptr;
  }
  VtMCluster* c = nullptr;
  {
    ConfigReadGuard g(who);
    if (VtConfig::this_cluster) c = VtConfig::this_cluster->getRemoteClusterOfHost(peer->machine_name());
  }
  if (!c) {
    why = "no other cluster's stanza names its host";
    return nullptr;
  }
  if (c->cmHost() != peer->machine_name().c_str()) {
    why = "its host is not the central manager host of cluster " + std::string(c->name().c_str());
    c->rel_ref(who);
    return nullptr;
  }
  return c;
}

// ---- 184

PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(VtMCluster* c)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _cluster(c) {
  if (_cluster) _cluster->get_ref("PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction");
}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction() {
  if (_cluster) _cluster->rel_ref("PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction");
}

void PollingLocalCMOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void PollingLocalCMOutboundTransaction::do_command() {
  VtStream* s = stream();
  const char* name = _cluster ? _cluster->name().c_str() : "";
  int answer = 0;
  int rc = s ? s->endofrecord(1) : 0;
  if (rc) {
    s->decode();
    rc = s->skiprecord();
    if (rc) rc = s->route(answer);
    s->encode();
  }
  if (!rc) {
    dprintfx(D_ALWAYS, "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n", name, rc);
    _status = 0;
    return;
  }
  _answer = answer;
  dprintfx(D_CONFIG, "SA: Received polling response from cm of local cluster, %s. Cluster %s scale across jobs.\n",
           name, answer == 1 ? "allows" : "does not allow");
  if (answer == 1 && _cluster && !_cluster->flagIsSet(CLUSTER_UP))
    ClusterLinks::instance().startClusterUpThread(_cluster);
}

void PollingLocalCMInboundTransaction::do_command() {
  static const char* const who = "virtual void PollingLocalCMInboundTransaction::do_command()";
  std::string why;
  VtMCluster* sender = ClusterLinkChecks::senderCluster(peer(), why);
  if (!sender) {
    dprintfx(D_ALWAYS, "%s: Poll from %s refused: %s.\n", who, ClusterLinkChecks::senderHost(peer()).c_str(),
             why.c_str());
    _status = 0;
    return;
  }
  sender->rel_ref(who);
  VtStream& s = inbound_stream();
  const bool local = isLocalCluster(who);
  int answer = local ? 1 : 0;
  dprintfx(D_CONFIG, "SA: get polling request from main CM.\n");
  dprintfx(D_TIMER, "@@@ PollingLocalCMCmd\n");
  s.encode();
  int rc = s.route(answer);
  if (rc) rc = s.endofrecord(1);
  if (!rc)
    dprintfx(D_ALWAYS, "SA: can't send ack back to main cm when responding PollingLocalCMCmd. errorCode = %d\n", rc);
  if (local) {
    VtMCluster* main = nullptr;
    {
      ConfigReadGuard g(who);
      if (VtConfig::this_cluster) main = VtConfig::this_cluster->getMainCluster();
    }
    if (main) {
      if (!main->flagIsSet(CLUSTER_UP)) ClusterLinks::instance().startClusterUpThread(main);
      main->rel_ref(who);
    }
  }
  _status = rc ? 1 : 0;
}

// ---- 185

void LocalCMResetOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void LocalCMResetOutboundTransaction::do_command() {
  static const char* const routine = "LocalCMResetOutboundTransaction::do_command";
  VtStream* s = stream();
  string name;
  if (VtMCluster* own = ownCluster(routine)) {
    name = own->name();
    own->rel_ref(routine);
  } else {
    dprintfx(D_ALWAYS,
             "%s: Unable to find local cluster information to send with transaction LocalCMResetCmd to main CM at %s.\n",
             routine, "the main cluster");
  }
  if (!s || !s->route(name) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Failed to send LocalCMResetCmd transaction to %s.\n", routine, "the main cluster");
    _status = 0;
  }
}

void LocalCMResetInboundTransaction::do_command() {
  static const char* const routine = "LocalCMResetInboundTransaction::do_command";
  VtMCluster* c = receiveNotice(*this, inbound_stream(), routine, "LocalCMResetCmd");
  if (!c) {
    _status = 0;
    return;
  }
  ClusterLinks::instance().startResetClusterThread(c);
  c->rel_ref(routine);
}

// ---- 186

LocalCMShutdownOutboundTransaction::LocalCMShutdownOutboundTransaction(Event* done, const string& name)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _done(done), _name(name) {}

LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction() {
  if (_done) _done->do_post(1);
}

void LocalCMShutdownOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void LocalCMShutdownOutboundTransaction::do_command() {
  static const char* const routine = "LocalCMShutdownOutboundTransaction::do_command";
  VtStream* s = stream();
  if (_name.length() == 0) {
    if (VtMCluster* own = ownCluster(routine)) {
      _name = own->name();
      own->rel_ref(routine);
    } else {
      dprintfx(D_ALWAYS,
               "%s: Unable to find local cluster information to send with transaction LocalCMShutdownCmd to main CM "
               "at %s.\n",
               routine, "the main cluster");
    }
  }
  if (!s || !s->route(_name) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Failed to send LocalCMShutdownCmd transaction to %s.\n", routine, "the main cluster");
    _status = 0;
  }
}

void LocalCMShutdownInboundTransaction::do_command() {
  static const char* const routine = "LocalCMShutdownInboundTransaction::do_command";
  VtMCluster* c = receiveNotice(*this, inbound_stream(), routine, "LocalCMShutdownCmd");
  if (!c) {
    _status = 0;
    return;
  }
  ClusterLinks::instance().startClusterDownThread(c);
  c->rel_ref(routine);
}

// ---- 104

FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction() {
  VtMCluster* c = target();
  if (c && c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN) && c->flagIsSet(CLUSTER_CM_CONTACT)) {
    auto* reset = new LocalCMResetOutboundTransaction();
    c->forceQueueCM(reset);
  }
}

void RemoteCMContactInboundTransaction::do_command() {
  static const char* const routine = "RemoteCMContactInboundTransaction::do_command";
  VtStream& s = inbound_stream();
  string name, reserved;
  int kind = 0, spare = 0;
  if (!readClusterName(s, name) || !s.route(reserved) || reserved.length() > ClusterLinkChecks::MAX_CLUSTER_NAME ||
      !s.route(kind) || !s.route(spare)) {
    dprintfx(D_ALWAYS, "%s: Failed to receive the contact from %s.\n", routine,
             ClusterLinkChecks::senderHost(peer()).c_str());
    _status = 0;
    return;
  }
  VtMCluster* c = noticeSender(*this, name, routine);
  int answer = c ? 1 : 0;
  if (c) {
    dprintfx(D_MUSTER, "%s: Contact from the central manager of cluster %s at %s.\n", routine, c->name().c_str(),
             ClusterLinkChecks::senderHost(peer()).c_str());
    c->rel_ref(routine);
  }
  s.encode();
  if (!s.route(answer) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot answer the contact of %s.\n", routine, ClusterLinkChecks::senderHost(peer()).c_str());
    _status = 0;
  }
}

void remoteCMContactFailed(VtMCluster* c) { ClusterLinks::instance().startClusterDownThread(c); }

void requestMainCMContact() {
  static const char* const who = "void cm::requestMainCMContact()";
  VtMCluster* own = ownCluster(who);
  if (!own) return;
  VtMCluster* main = nullptr;
  {
    ConfigReadGuard g(who);
    if (VtConfig::this_cluster) main = VtConfig::this_cluster->getMainCluster();
  }
  if (!main) {
    own->rel_ref(who);
    return;
  }
  VtMClusterUsage u = main->usage();
  if (main->cmHost().empty()) {
    dprintfx(D_ALWAYS,
             "(MUSTER): No inbound schedd is configured for remote cluster %s. Cannot queue the RemoteCMContact "
             "transaction.\n",
             main->name().c_str());
  } else {
    auto* tx = new FirstRemoteCMContactOutboundTransaction(main, u, own->name());
    tx->get_ref(who);
    main->forceQueueCM(tx);
    tx->rel_ref(who);
  }
  main->rel_ref(who);
  own->rel_ref(who);
}
