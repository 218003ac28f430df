// The transactions between central managers that keep the links: the poll of a local
// cluster (184), the reset notice (185), the shutdown notice (186), and the contact (104),
// outbound and inbound. An inbound one acts only for the central manager of another
// cluster: the peer must be a daemon on that cluster's central manager host (cmHost), and
// a name it sends must be its own cluster's.
#pragma once

#include <string>

#include "core/string.h"
#include "model/RemoteCMContact.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"

class Event;
class PeerIdentity;
class VtMCluster;

namespace ClusterLinkChecks {
// Longest cluster name a notice may carry.
constexpr int MAX_CLUSTER_NAME = 255;
// The other cluster whose central manager host the peer is (one reference for the
// caller); null with the reason in why.
VtMCluster* senderCluster(const PeerIdentity* peer, std::string& why);
// The sending host's name for messages ("(unknown)" without one).
std::string senderHost(const PeerIdentity* peer);
}  // namespace ClusterLinkChecks

// 184, main to local: an empty record; answered with one integer, 1 when the local
// cluster takes scale-across jobs.
class PollingLocalCMOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 184;
  explicit PollingLocalCMOutboundTransaction(VtMCluster* c);
  ~PollingLocalCMOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override { return 0; }
  void set_thread_control() override;
  // The answer read (-1 until one was).
  int answer() const { return _answer; }

 private:
  VtMCluster* _cluster;
  int _answer = -1;
};

class PollingLocalCMInboundTransaction : public InboundTransAction {
 public:
  PollingLocalCMInboundTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

// 185, local to main: this cluster's name.
class LocalCMResetOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 185;
  LocalCMResetOutboundTransaction() : OutboundTransAction(CODE, VT_STREAM_SOCKET) {}
  void do_command() override;
  int reInit(int) override { return 0; }
  void set_thread_control() override;
};

class LocalCMResetInboundTransaction : public InboundTransAction {
 public:
  LocalCMResetInboundTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

// 186, local to main: the cluster's name (this cluster's when it was built empty). The
// completion event, when given, is posted by the destructor, sent or dropped.
class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 186;
  LocalCMShutdownOutboundTransaction(Event* done, const string& name);
  ~LocalCMShutdownOutboundTransaction() override;
  void do_command() override;
  int reInit(int) override { return 0; }
  void set_thread_control() override;

 private:
  Event* _done;
  string _name;
};

class LocalCMShutdownInboundTransaction : public InboundTransAction {
 public:
  LocalCMShutdownInboundTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

// A local cluster's first contact with the main cluster; once the contact is taken, its
// end queues the reset notice, which has the main cluster mark this cluster down and up.
class FirstRemoteCMContactOutboundTransaction : public RemoteCMContactOutboundTransaction {
 public:
  using RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction;
  ~FirstRemoteCMContactOutboundTransaction() override;
};

// 104 at the contacted central manager: the contacting cluster's name, an empty string and
// two integers; answered 1 when the peer is that cluster's central manager, else 0.
class RemoteCMContactInboundTransaction : public InboundTransAction {
 public:
  RemoteCMContactInboundTransaction(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
};

// The central manager's side of the contact's failure: the contacted cluster is marked
// down. Installed as RemoteCMContactOutboundTransaction::_failedFcn.
void remoteCMContactFailed(VtMCluster* c);

// A local cluster's first contact with the main cluster (at start-up).
void requestMainCMContact();
