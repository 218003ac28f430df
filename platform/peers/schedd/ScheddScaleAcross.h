// The schedd's side of a scale-across job (docs/wire.md "Scale-across distribution").
//
// The main cluster's central manager orders the schedd of a scale-across job to pass the
// job to local clusters (DistributeJob, 173). The schedd notes the clusters of the job and
// makes itself known to each one's central manager as that cluster's remote schedd (the
// reset, 180). That central manager then asks for the jobs meant for its cluster (181): the
// schedd answers with each of them and its job maps, and the central manager takes the
// copies in and reports their arrival to the main cluster. The enable order (182) ends the
// exchange. A cluster whose central manager cannot be reached is reported to this
// cluster's central manager (DistributeFail, 183) for every job that was to go there.
//
// Only this cluster's central manager orders 173 (ScheddCommands::from_central_manager); 181
// and 182 are served only to the central manager host of a scale-across local cluster (a
// MUNGE-proven daemon from one of that host's addresses), which gets the jobs meant for its
// own cluster and no other. No job map's content is logged.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "peers/schedd/ScheddSpool.h"

class CommandTable;
class Job;
class PeerIdentity;
class StanzaTrees;
class VtStream;

namespace ScheddScaleAcross {

enum : int {
  REMOTE_SCHEDD_RESET = 180,
  REMOTE_SEND_ALL_JOBS = 181,
  REMOTE_ENABLE_NEGOTIATOR_QUEUE = 182,
  DISTRIBUTE_FAIL = 183,
};
// The field code of the job map that follows a job in the 181 answer; the credential map's
// code is always 0 (absent): an owner's credentials do not leave this cluster.
constexpr int32_t JOB_MAP_CODE = 0x3a000069;
constexpr size_t MAX_CLUSTER_NAME = 255;
constexpr size_t MAX_JOB_ID = 1024;
constexpr int MAX_CLUSTERS = 1024;

// Answers to 173.
enum : int32_t {
  DISTRIBUTE_TAKEN = 0,       // the clusters are being sent the job (183 for each that fails)
  DISTRIBUTE_REFUSED = 1,     // no such scale-across job, or this cluster/schedd cannot pass it
};
// Reasons of 183.
enum : int32_t {
  FAIL_UNREACHABLE = 2,       // the cluster's central manager could not be reached
  FAIL_NOT_LOCAL = 3,         // the cluster is unknown here or no scale-across local cluster
};

// Writes the entries of 181 and 182 into the schedd's command table.
void fill(CommandTable& table);

// The order 173 after its header.
struct DistributeOrder {
  std::string job;
  std::vector<std::string> clusters;
};
// Reads it, every length and count bounded, each name a cluster name: 1, or 0 with why.
int readDistributeOrder(VtStream& s, DistributeOrder& order, std::string& why);
// The request of 181 after its header: the asking cluster's name (may be empty). 1, or 0.
int readRemoteSendAll(VtStream& s, std::string& cluster, std::string& why);

// The other cluster whose central manager host (the first of its stanza's inbound_hosts,
// else of its outbound_hosts) the peer speaks for, when the peer is a MUNGE-proven daemon
// (root or VantrelUserid) coming from an address of that host: 1 with cluster set, else 0
// with why. The caller holds the configuration lock for read.
int centralManagerClusterOfPeer(const PeerIdentity& peer, const StanzaTrees* trees, std::string& cluster,
                                std::string& why);

// The scale-across local cluster whose central manager the peer is (centralManagerClusterOfPeer,
// and the cluster's stanza allows scale-across jobs and is not the main one): 1 with cluster
// set, else 0 with why. The caller holds the configuration lock for read.
int localClusterOfPeer(const PeerIdentity& peer, const StanzaTrees* trees, std::string& cluster, std::string& why);

// The sender of an eligibility order (235) for a local cluster's copy: the central manager
// of a scale-across local cluster (cluster), for a step of a job passed to that cluster: 1, or
// 0 with why. The caller holds the configuration lock for read.
int eligibleSender(const PeerIdentity& peer, const StanzaTrees* trees, const std::string& step_id,
                   std::string& cluster, std::string& why);

// ---- another cluster's share of a step: its central manager's start order (109) ----
// The share a 109 carries, read from the step record after the step id, the cluster's name
// and the dispatch time: its machines in the step's order, and one machine name a task;
// placement: each node's machines with their instances, as that cluster placed the step.
struct RemoteShareOrder {
  std::vector<std::string> machines;
  std::vector<std::string> tasks;
  std::vector<std::vector<std::pair<std::string, int32_t>>> placement;
};
// Reads the step record (the stream's route word is the 109's, so that the record's machines,
// the other cluster's, are filed by name as they are read): 1, or 0 with why.
int readRemoteShare(VtStream& s, RemoteShareOrder& share, std::string& why);
// The sender of a 109 that names cluster `named`: the central manager of a scale-across local
// cluster (localClusterOfPeer) that names its own cluster: 1 with cluster set, else 0 with why.
// The caller holds the configuration lock for read.
int remoteShareSender(const PeerIdentity& peer, const StanzaTrees* trees, const std::string& named,
                      std::string& cluster, std::string& why);
// A share's machines are none of this cluster's (no machine stanza here names one): 1, or 0
// with why. The caller holds the configuration lock for read.
int foreignMachines(const std::vector<std::string>& machines, const StanzaTrees* trees, std::string& why);
// The task list that a share's start orders carry: the step's own share's tasks first (task
// numbers from 0), then the share's, numbered after them, so that no two tasks of the step
// share a number whichever start order came first. own is null while the step's own share
// has not been taken (its task count is not known yet): SHARE_WAITS, nothing in out. More
// than max tasks in all: SHARE_TOO_MANY with why. Else SHARE_READY.
enum ShareTasks : int { SHARE_READY = 1, SHARE_WAITS = 0, SHARE_TOO_MANY = -1 };
int shareTaskList(const std::vector<std::string>* own, const std::vector<std::string>& share, size_t max,
                  std::vector<std::string>& out, std::string& why);
// The remote twin of a status report to the central manager (114, 9, 10, 8, 12, 11 become
// 179, 175, 178, 176, 177, 174): what a schedd reports of another cluster's share to that
// cluster's central manager. 0 for a code without one.
int remoteReportCode(int local);
// The local twin of a remote code (174 to 179); the code itself otherwise.
int localReportCode(int code);

// Another cluster's share of a step as the schedd follows it, and as its spool keeps it:
// the cluster, the run (id, state, dispatch time, machines with their states, wait statuses
// and use, terminate mode, reason), the share's own tasks and whether its orders wait for
// the step's own share.
struct SpooledShare {
  std::string cluster;
  SpooledStep run;
  std::vector<std::string> tasks;
  bool waiting = false;
  // The share's placement as its cluster made it: each node's machines.
  StepPlacement placement;
};
// The spool file of the shares of job number's steps ("share.<number>").
constexpr const char* SHARE_FILE_PREFIX = "share.";
std::string shareFileName(int32_t number);
// The file's bytes (one XDR record, its form first): 1, or 0 when a share cannot be encoded.
int encodeShares(const std::vector<SpooledShare>& shares, std::string& bytes);
// Reads them back, every count and length bounded: 1, or 0 for bytes of an unknown form or
// damaged (why), shares then empty.
int decodeShares(const std::string& bytes, std::vector<SpooledShare>& shares, std::string& why);

// The decision on a read 173: DISTRIBUTE_TAKEN (and the resets queued), or
// DISTRIBUTE_REFUSED with why.
int32_t distribute(const DistributeOrder& order, std::string& why);

// Which jobs go to which cluster, and the reset under way to each cluster.
class Registry {
 public:
  static Registry& instance();
  // Notes that job goes to cluster; true when a reset must be queued for the cluster (none
  // is queued and unsent).
  bool add(const std::string& job, const std::string& cluster);
  // The jobs noted for cluster (in the order of their ids).
  std::vector<std::string> jobsFor(const std::string& cluster);
  // Drops the jobs no longer held (the schedd's answer to "held?").
  void dropJob(const std::string& job);
  // The reset to cluster was written: the jobs that waited for it no longer do.
  void resetSent(const std::string& cluster);
  // The reset to cluster was given up: the jobs that waited for it, dropped for the cluster.
  std::vector<std::string> resetFailed(const std::string& cluster);
  void clear();

 private:
  std::mutex _lock;
  std::map<std::string, std::set<std::string>> _jobs;   // cluster -> jobs
  std::map<std::string, std::vector<std::string>> _waiting;   // cluster -> jobs of the unsent reset
};

}  // namespace ScheddScaleAcross

// 180 out to another cluster's central manager: an empty record, no answer. Given up, it
// reports every job that waited for it with 183.
class RemoteScheddResetOutbound : public OutboundTransAction {
 public:
  static constexpr int RETRY_LIMIT = 3;
  explicit RemoteScheddResetOutbound(const std::string& cluster)
      : OutboundTransAction(ScheddScaleAcross::REMOTE_SCHEDD_RESET, VT_STREAM_SOCKET), _cluster(cluster) {}
  void do_command() override;
  int reInit(int attempt) override;
  void dequeued() override;

 private:
  std::string _cluster;
  bool _sent = false;
  bool _done = false;
};

// 183 out to this cluster's central manager: step id, reason, cluster name; one int back.
class DistributeFailOutbound : public OutboundTransAction {
 public:
  DistributeFailOutbound(const std::string& step, int32_t reason, const std::string& cluster)
      : OutboundTransAction(ScheddScaleAcross::DISTRIBUTE_FAIL, VT_STREAM_SOCKET),
        _step(step), _reason(reason), _cluster(cluster) {}
  void do_command() override;

 private:
  std::string _step;
  int32_t _reason;
  std::string _cluster;
};

// 181 from a local cluster's central manager: the scale-across jobs meant for its cluster,
// each followed by its two job maps, then the end element.
class RemoteSendAllJobsCommand : public InboundTransAction {
 public:
  RemoteSendAllJobsCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 182 from the same central manager: answered with int 1.
class RemoteEnableNegotiatorQueueCommand : public InboundTransAction {
 public:
  RemoteEnableNegotiatorQueueCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};
