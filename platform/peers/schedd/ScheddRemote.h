// The schedd's part in requests between clusters of a multicluster installation
// (docs/wire.md "Requests to another cluster").
//
// Outbound: a submission whose cluster list names one other cluster is passed by this
// cluster's outbound schedd to an inbound schedd of that cluster (RemoteSubmitJob, 260),
// carrying the submitter's own credential unread; the other cluster's answer is the
// submitter's. Nothing is kept here: the job's name is the one the other cluster gives.
//
// Inbound: a peer that names a machine this cluster does not configure is taken as a
// daemon of another cluster only when its MUNGE credential is a daemon's (root or
// VantrelUserid), another cluster's stanza names the machine among its outbound hosts and
// the connection comes from an address of that host. Its request must name that cluster,
// and the requester is the one the carried credential proves to this schedd's munged; the
// local stanza's include and exclude lists decide, then the job is spooled as the
// requester's. A job moved from another cluster carries, in place of a user's credential, a
// daemon's made for the move (ScheddMove::movePayload): its owner is then the one the
// sending schedd stored, judged by the same lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "peers/schedd/Schedd.h"

class CommandTable;
class PeerIdentity;
class StanzaTrees;
struct VtMClusterUsage;

namespace ScheddRemote {

constexpr int REMOTE_SUBMIT_JOB = 260;
// Longest cluster name a request may carry.
constexpr size_t MAX_CLUSTER_NAME = 255;
// Seconds the outbound schedd waits for the other cluster's answer: below the submitter's
// own wait, so that a silent cluster is reported as such.
constexpr int FORWARD_ANSWER_S = 45;
constexpr int FORWARD_CONNECT_MS = 10000;

// Writes the inbound entry into the table.
void fill(CommandTable& table);

// The other cluster whose stanza names peer's machine among its outbound hosts, when the
// peer is a MUNGE-proven daemon (root or VantrelUserid) coming from an address of that
// host: 1 with cluster set, else 0 with the reason in why. The caller holds the
// configuration lock for read.
int remoteClusterOfPeer(const PeerIdentity& peer, const StanzaTrees* trees, std::string& cluster,
                        std::string& why);

// Whether the numeric address is one the host name resolves to (the hosts file of
// VANTREL_HOSTS first, else the system's resolver).
bool hostHasAddress(const std::string& host, const std::string& address);

// The include and exclude lists of the stanza usage of cluster, against the requester, its
// groups and the classes of the job's steps: true when taken, else false with why naming
// the cluster and the rule.
bool admits(const VtMClusterUsage& usage, const std::string& cluster, const std::string& user,
            const std::vector<std::string>& groups, const std::vector<std::string>& classes,
            std::string& why);

// The request of 260 after its header.
struct RemoteSubmit {
  std::string sender_cluster;   // the cluster the request comes from
  std::string credential;       // the submitter's own MUNGE credential, for this cluster
  SubmitRequest submit;         // submit.job: a new reference for the reader (or null)
};
// Reads the request, every count and length bounded: 1, or 0 with why (nothing is held).
int readRemoteSubmit(VtStream& s, RemoteSubmit& r, std::string& why);
// Writes the request (the record is not ended).
int writeRemoteSubmit(VtStream& s, const RemoteSubmit& r);
// Gives up the job reference a read took.
void releaseRemoteSubmit(RemoteSubmit& r);

// The outbound schedd's forwarding of a submission to cluster. 0 with the other cluster's
// schedd host, job number and step count, or nonzero with message (the other cluster's
// refusal, or why it was not reached).
struct ForwardAnswer {
  int32_t result = 1;
  std::string schedd_host;
  int32_t number = 0;
  int32_t steps = 0;
  std::string message;
  // The request was written whole and not answered: whether it was queued is not known.
  bool unknown = false;
};
int forwardSubmit(const SubmitRequest& request, const std::string& cluster,
                  const std::string& credential, ForwardAnswer& answer);

// The inbound listener of this schedd (inbound_schedd_port of its cluster's stanza), when
// its host is an inbound host of its cluster and the port is not its stream port: 0 when
// none is needed or it listens, -1 when it cannot listen (after the start failure).
int startInboundListener(Schedd& schedd);

}  // namespace ScheddRemote

// 260 from another cluster's outbound schedd; answered as SubmitJob is.
class RemoteSubmitJobCommand : public InboundTransAction {
 public:
  RemoteSubmitJobCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  // The refusal or the job's admission and spooling: 0 queued.
  int decide(ScheddRemote::RemoteSubmit& r, int32_t& number, std::string& message);
};

// 260 out: the request, then the answer of SubmitJob's form.
class RemoteSubmitJobOutbound : public OutboundTransAction {
 public:
  explicit RemoteSubmitJobOutbound(const ScheddRemote::RemoteSubmit& r)
      : OutboundTransAction(ScheddRemote::REMOTE_SUBMIT_JOB, VT_STREAM_SOCKET), _request(r) {}
  void do_command() override;
  bool sent() const { return _sent; }
  const ScheddRemote::ForwardAnswer& answer() const { return _answer; }

 private:
  const ScheddRemote::RemoteSubmit& _request;
  bool _sent = false;
  ScheddRemote::ForwardAnswer _answer;
};

namespace ScheddRemote {
constexpr int REMOTE_RELAY = 261;
// Seconds a relayed connection may stay silent both ways before it is closed.
constexpr int RELAY_IDLE_S = 120;
// Copies what each of the two connections sends to the other until both have ended, one
// fails, or neither sends for idle_s seconds; the bytes copied, each way together.
long long relay(int a, int b, int idle_s);
}  // namespace ScheddRemote

// 261: a command of this host asks for another cluster's central manager (the cluster's
// name, the requester's credential for it), or another cluster's outbound schedd passes
// such a request on (the sending cluster's name, the credential). Answered with an int (0
// connected) and a message; after 0 the connection carries the command's own exchange with
// that central manager, copied both ways.
class RemoteRelayCommand : public InboundTransAction {
 public:
  RemoteRelayCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  // The connection to go on with, or -1 with message.
  int outbound(const std::string& cluster, const std::string& credential, std::string& message);
  int inbound(const std::string& sender, const std::string& credential, std::string& message);
};
