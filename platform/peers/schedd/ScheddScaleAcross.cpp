/*
 * Passes scale-across jobs from the main cluster's schedd to other clusters and vets what those
 * clusters' central managers send back. distribute() checks an order, notes job and cluster in the
 * Registry and queues one reset per cluster. The central manager that receives the reset asks for
 * its jobs, and RemoteSendAllJobsCommand answers from the same Registry. A cluster that is not
 * eligible, or whose reset is given up, goes through report_failures() to this cluster's central
 * manager. The configuration lock covers peer and cluster checks and is released before anything
 * is queued or sent; the Registry has its own mutex.
 */
#include "peers/schedd/ScheddScaleAcross.h"

#include <strings.h>

#include <algorithm>

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/MachineList.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "net/PeerIdentity.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddSpool.h"
#include "peers/schedd/ScheddStepOrders.h"
#include "peers/startd/StepOrder.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "process/PeerCheck.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

using ScheddCommands::answer_int;
using ScheddCommands::route_text;

namespace {

// The local cluster's record (one reference) under the configuration lock the caller holds.
VtMCluster* local_record() { return VtConfig::this_cluster ? VtConfig::this_cluster->getMCluster() : nullptr; }

// A cluster name as a stanza gives one: 1 to MAX_CLUSTER_NAME printable characters, no blank.
bool cluster_name(const std::string& n) {
  if (n.empty() || n.size() > ScheddScaleAcross::MAX_CLUSTER_NAME) return false;
  // Only bytes 0x21 to 0x7e pass, so "east-1" is accepted while "east 1", a tab or any non-ASCII
  // byte is refused.
  for (unsigned char c : n)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// The first step's identifier of a held scale-across job; empty when the job is none.
std::string first_step_of(Job& job, bool& scale_across) {
  JobStepList::cursor_t cur = nullptr;
  Step* s = job.getFirstStep(cur);
  // The first step alone decides for the whole job; a job without steps gives false and an empty
  // identifier.
  scale_across = s && (s->stepVars().flags() & StepVars::SCALE_ACROSS);
  return s ? s->id().c_str() : "";
}

// Queues one 183 per job to this cluster's central manager.
void report_failures(const std::vector<std::string>& jobs, int32_t reason, const std::string& cluster) {
  Schedd* sd = Schedd::theSchedd;
  if (!sd) return;
  for (const std::string& j : jobs) {
    std::string step;
    bool scale_across = false;
    // The failure message names a step while the Registry keeps job ids, so the id is looked up
    // here. It is copied into step, so that no pointer into the job is used after the callback.
    sd->withHeldJob(j, [&](Job& job) { step = first_step_of(job, scale_across); });
    if (step.empty()) continue;   // the job has left the spool
    dprintfx(D_ALWAYS, "DistributeJob: job %s cannot be passed to cluster %s (reason %d); reported to the central "
                       "manager.\n", j.c_str(), cluster.c_str(), reason);
    auto* tx = new DistributeFailOutbound(step, reason, cluster);
    sd->queueNegotiator(tx);
  }
}

}  // namespace

namespace ScheddScaleAcross {

void fill(CommandTable& t) {
  t.set(REMOTE_SEND_ALL_JOBS, "RemoteSendAllJobs", CommandDriver<RemoteSendAllJobsCommand>::run, ROLE_REMOTE_CLUSTER);
  t.set(REMOTE_ENABLE_NEGOTIATOR_QUEUE, "RemoteEnableNegotiatorQueue",
        CommandDriver<RemoteEnableNegotiatorQueueCommand>::run, ROLE_REMOTE_CLUSTER);
}

// The order is taken whole or not at all: one bad cluster name empties the list and refuses it. An
// empty list of names is accepted.
int readDistributeOrder(VtStream& s, DistributeOrder& o, std::string& why) {
  o = DistributeOrder();
  if (!route_text(s, o.job) || o.job.empty() || o.job.size() > MAX_JOB_ID) {
    why = "the job id cannot be read";
    return 0;
  }
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) {
    why = "the cluster list cannot be read";
    return 0;
  }
  ElementArray* names = dynamic_cast<ElementArray*>(e);
  // Type and count are tested before the first name is copied, so an oversized or differently
  // typed array never reaches the loop.
  const bool list = names && names->element_type() == VT_TYPE_STRING && names->count() <= MAX_CLUSTERS;
  if (list)
    for (int i = 0; i < names->count(); ++i) o.clusters.push_back(names->strings()[i].c_str());
  // The names are already copied into o.clusters, so the element can be discarded here once, for
  // the good and the bad list alike.
  Context::discard(e);
  if (!list) {
    why = "it holds no list of cluster names";
    o.clusters.clear();
    return 0;
  }
  for (const std::string& c : o.clusters)
    if (!cluster_name(c)) {
      why = "it names a cluster \"" + log_escaped(c) + "\" that is no cluster name";
      o.clusters.clear();
      return 0;
    }
  return 1;
}

int readRemoteSendAll(VtStream& s, std::string& cluster, std::string& why) {
  cluster.clear();
  // An empty name is valid here; RemoteSendAllJobsCommand then relies on the peer's identity
  // alone.
  if (!route_text(s, cluster) || cluster.size() > MAX_CLUSTER_NAME) {
    why = "the cluster name cannot be read";
    cluster.clear();
    return 0;
  }
  return 1;
}

// Goes from credential to cluster in three stages: a daemon uid on a named machine, a cluster
// whose central manager host is that machine, and a connection address belonging to that host.
// cluster is set only when all three hold.
int centralManagerClusterOfPeer(const PeerIdentity& peer, const StanzaTrees* trees, std::string& cluster,
                                std::string& why) {
  cluster.clear();
  if (peer.kind() != PeerIdentity::STREAM || peer.source() != PeerIdentity::SOURCE_MUNGE ||
      !peer.has_credentials()) {
    why = "no MUNGE credential";
    return 0;
  }
  const std::string machine = peer.machine_name().c_str();
  if (machine.empty() || !trees || !PeerCheck::isDaemonUid(peer.uid(), trees)) {
    why = "its credential is no daemon's of a named machine";
    return 0;
  }
  // From here on a reference to the local record is held, and each return path has to release it.
  VtMCluster* own = local_record();
  if (!own) {
    why = "this cluster has no multicluster configuration";
    return 0;
  }
  VtMCluster* found = nullptr;
  // Each entry of clusters() comes with a reference. The loop runs on after a match so that the
  // rest are released; only the match keeps its reference, for the address check below. If two
  // clusters name the same host, the first one wins.
  for (VtMCluster* c : own->clusters()) {
    if (!found && c != own && strcasecmp(c->cmHost().c_str(), machine.c_str()) == 0) {
      found = c;
      continue;
    }
    c->rel_ref("VtMCluster::clusters");
  }
  own->rel_ref("VtCluster::getMCluster");
  if (!found) {
    why = "it speaks for machine " + machine + ", which is no other cluster's central manager host";
    return 0;
  }
  // The machine name comes from the credential and the address from the connection; both must
  // point to the same host.
  const bool from_host = found->hostHasAddress(machine, peer.address_text().c_str());
  // The name is copied before the reference to its record is given up.
  std::string name = found->name().c_str();
  found->rel_ref("VtMCluster::clusters");
  if (!from_host) {
    why = "it speaks for machine " + machine + " of cluster " + name + ", whose addresses do not include " +
          peer.address_text().c_str();
    return 0;
  }
  cluster = name;
  return 1;
}

int localClusterOfPeer(const PeerIdentity& peer, const StanzaTrees* trees, std::string& cluster, std::string& why) {
  static const char* const who = "int ScheddScaleAcross::localClusterOfPeer(...)";
  // When the flags refuse the cluster, its name stays in the output parameter; eligibleSender()
  // and remoteShareSender() clear it before they pass the refusal on.
  if (!centralManagerClusterOfPeer(peer, trees, cluster, why)) return 0;
  VtMCluster* own = local_record();
  VtMCluster* c = own ? own->getRemoteCluster(string(cluster.c_str())) : nullptr;
  // The scale-across flag alone is not enough: a cluster that also carries the main flag is
  // refused, since copies go from the main cluster to local ones.
  const bool local = c && c->flagIsSet(CLUSTER_SCALE_ACROSS) && !c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN);
  if (c) c->rel_ref(who);
  if (own) own->rel_ref("VtCluster::getMCluster");
  if (!local) why = "cluster " + cluster + " is no scale-across local cluster here";
  return local ? 1 : 0;
}

int readRemoteShare(VtStream& s, RemoteShareOrder& share, std::string& why) {
  share = RemoteShareOrder();
  const int saved = s.route_flag();
  // The route flag selects how the step record is decoded. It is changed for this one element and
  // put back before any return, so that later reads on the stream see the caller's value.
  s.set_route_flag(0x32000000 | VT_ROUTE_REMOTE_START_CODE);
  Element* e = nullptr;
  const int read = Element::route_decode(s, e);
  s.set_route_flag(saved);
  if (!read || !e) {
    Context::discard(e);
    why = "its step record cannot be read";
    return 0;
  }
  Step* step = dynamic_cast<Step*>(e);
  if (!step) {
    Context::discard(e);
    why = "it holds no step record";
    return 0;
  }
  // Machines, placement and tasks are all taken out of the step before it is discarded; share
  // keeps no pointer to it.
  placement_of(*step, share.machines, share.placement);
  const bool placed = !share.machines.empty() &&
                      task_machines(*step, share.machines, StepOrder::MAX_ITEMS, share.tasks);
  Context::discard(e);
  if (!placed) {
    // The text depends on share.machines, so share may be reset only after why is built.
    why = share.machines.empty() ? "its step record names no machine"
                                 : "it places no task on a machine, or more than " +
                                       std::to_string(StepOrder::MAX_ITEMS) + " tasks";
    share = RemoteShareOrder();
    return 0;
  }
  return 1;
}

int remoteShareSender(const PeerIdentity& peer, const StanzaTrees* trees, const std::string& named,
                      std::string& cluster, std::string& why) {
  if (!localClusterOfPeer(peer, trees, cluster, why)) {
    cluster.clear();
    return 0;
  }
  // The comparison is exact, including case, and an empty name does not match, unlike in the
  // request for all jobs.
  if (named != cluster) {
    why = "it names cluster \"" + log_escaped(named) + "\" but comes from the central manager of cluster " + cluster;
    cluster.clear();
    return 0;
  }
  return 1;
}

int eligibleSender(const PeerIdentity& peer, const StanzaTrees* trees, const std::string& step_id,
                   std::string& cluster, std::string& why) {
  if (!localClusterOfPeer(peer, trees, cluster, why)) {
    cluster.clear();
    return 0;
  }
  // The job id is everything before the last dot: "hosta.12.0" belongs to job "hosta.12". An id
  // without a dot gives an empty job and is refused below.
  const size_t dot = step_id.rfind('.');
  const std::string job = dot == std::string::npos ? std::string() : step_id.substr(0, dot);
  // Being a central manager of a local cluster is not sufficient; the job must be noted for that
  // very cluster. Jobs removed by dropJob() or resetFailed() no longer count.
  const std::vector<std::string> passed = Registry::instance().jobsFor(cluster);
  if (job.empty() || std::find(passed.begin(), passed.end(), job) == passed.end()) {
    why = "step " + log_escaped(step_id) + " is of no job passed to cluster " + cluster;
    cluster.clear();
    return 0;
  }
  return 1;
}

int foreignMachines(const std::vector<std::string>& machines, const StanzaTrees* trees, std::string& why) {
  for (const std::string& m : machines) {
    VtConfig* stanza = trees ? trees->find(m.c_str(), VT_MACHINE_STANZA) : nullptr;
    // A default stanza does not make a machine one of this cluster's; only a stanza of its own
    // does.
    if (stanza && !stanza->is_default()) {
      why = "its machine " + m + " is a machine of this cluster";
      return 0;
    }
  }
  return 1;
}

int shareTaskList(const std::vector<std::string>* own, const std::vector<std::string>& share, size_t max,
                  std::vector<std::string>& out, std::string& why) {
  out.clear();
  if (!own) return SHARE_WAITS;
  // The first test guarantees that max - own->size() cannot wrap below zero, and no sum is formed
  // that could overflow. With max 10 and 7 own tasks, a share of 3 fits and a share of 4 is
  // refused.
  if (own->size() > max || share.size() > max - own->size()) {
    why = "the step would run more than " + std::to_string(max) + " tasks";
    return SHARE_TOO_MANY;
  }
  // Position in the list is the task number: with two own tasks, the first task of the share
  // becomes number 2. Swapping the two copies would renumber the step's own tasks.
  out = *own;
  out.insert(out.end(), share.begin(), share.end());
  return SHARE_READY;
}

int remoteReportCode(int local) {
  // This table and the one in localReportCode() must stay inverse: 8 becomes 176 here and 176
  // becomes 8 there. A code added to one needs its partner in the other.
  switch (local) {
    case 11: return 174;
    case 9: return 175;
    case 8: return 176;
    case 12: return 177;
    case 10: return 178;
    case 114: return 179;
    default: return 0;
  }
}

int localReportCode(int code) {
  switch (code) {
    case 174: return 11;
    case 175: return 9;
    case 176: return 8;
    case 177: return 12;
    case 178: return 10;
    case 179: return 114;
    // Codes outside the table pass unchanged, so a local code such as 11 can be given to this
    // function as well and stays 11.
    default: return code;
  }
}

// Refusal concerns the order as a whole. Once the job and this cluster qualify, the answer is
// DISTRIBUTE_TAKEN even if no listed cluster is eligible; those failures are reported separately,
// one message per cluster.
int32_t distribute(const DistributeOrder& o, std::string& why) {
  static const char* const who = "int32_t ScheddScaleAcross::distribute(const DistributeOrder&, std::string&)";
  Schedd* sd = Schedd::theSchedd;
  if (!sd) {
    why = "the schedd is not running";
    return DISTRIBUTE_REFUSED;
  }
  std::string step;
  bool scale_across = false;
  if (!sd->withHeldJob(o.job, [&](Job& job) { step = first_step_of(job, scale_across); })) {
    why = "no such job is held here";
    return DISTRIBUTE_REFUSED;
  }
  if (!scale_across) {
    why = "it is no scale-across job";
    return DISTRIBUTE_REFUSED;
  }
  // Both lists are filled under the configuration lock and worked off after it is released, so
  // that queueing and failure reports do not run inside it.
  std::vector<std::string> refused, resets;
  {
    ConfigReadGuard g(who);
    VtCluster* here = VtConfig::this_cluster;
    VtMCluster* own = local_record();
    const std::string host = VtConfig::current() ? VtConfig::current()->local_machine_name() : "";
    if (!here || !own || !here->isScaleAcrossMain()) {
      if (own) own->rel_ref("VtCluster::getMCluster");
      why = "this cluster is not the scale-across main cluster";
      return DISTRIBUTE_REFUSED;
    }
    // The other clusters' central managers reach this schedd at its cluster's inbound
    // schedd port, on which only an inbound host listens.
    bool inbound = false;
    for (const std::string& h : own->inbound_schedds()) inbound = inbound || strcasecmp(h.c_str(), host.c_str()) == 0;
    if (!inbound) {
      own->rel_ref("VtCluster::getMCluster");
      why = "this schedd's host " + host + " is none of its cluster's inbound_hosts, which other clusters reach";
      return DISTRIBUTE_REFUSED;
    }
    // The port is taken from this cluster's own configuration and is set before the resets below
    // are queued to the other central managers.
    VtMCluster::setCentralManagerPort(here->negotiator_stream_port());
    for (const std::string& name : o.clusters) {
      VtMCluster* c = own->getRemoteCluster(string(name.c_str()));
      const bool local = c && c != own && c->flagIsSet(CLUSTER_SCALE_ACROSS) && !c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN);
      if (c) c->rel_ref(who);
      if (!local) refused.push_back(name);
      else if (Registry::instance().add(o.job, name)) resets.push_back(name);
    }
    own->rel_ref("VtCluster::getMCluster");
  }
  for (const std::string& name : resets) {
    dprintfx(D_ALWAYS, "DistributeJob: schedd reset (180) queued to the central manager of cluster %s for job %s.\n",
             name.c_str(), o.job.c_str());
    // The record is looked up again because the configuration lock was released in between; a
    // cluster that has since disappeared is treated as unreachable.
    VtMCluster* c = VtMCluster::find(string(name.c_str()));
    auto* tx = new RemoteScheddResetOutbound(name);
    // The extra reference keeps the transaction alive across forceQueueCM(), whatever the queue
    // does with its own, until rel_ref() below.
    tx->get_ref(who);
    // resetFailed() hands out the waiting jobs only once, so if dequeued() has already reported
    // them, the list here is empty and nothing is reported twice.
    if (!c || !c->forceQueueCM(tx)) report_failures(Registry::instance().resetFailed(name), FAIL_UNREACHABLE, name);
    tx->rel_ref(who);
    if (c) c->rel_ref(who);
  }
  for (const std::string& name : refused) report_failures({o.job}, FAIL_NOT_LOCAL, name);
  return DISTRIBUTE_TAKEN;
}

// ---- Registry ----

Registry& Registry::instance() {
  static Registry r;
  return r;
}

// The presence of a key in _waiting is the mark that a reset is under way. The first job for
// "east" returns true; a second one before the reset is sent joins the same list and returns
// false.
bool Registry::add(const std::string& job, const std::string& cluster) {
  std::lock_guard<std::mutex> g(_lock);
  _jobs[cluster].insert(job);
  auto it = _waiting.find(cluster);
  // Must be evaluated before the operator[] below, which creates the entry and would make every
  // call look like a repeated one.
  const bool queue = it == _waiting.end();
  std::vector<std::string>& w = _waiting[cluster];
  if (std::find(w.begin(), w.end(), job) == w.end()) w.push_back(job);
  return queue;
}

// Returns a copy, so callers can walk it without the lock and call dropJob() on the way.
std::vector<std::string> Registry::jobsFor(const std::string& cluster) {
  std::lock_guard<std::mutex> g(_lock);
  auto it = _jobs.find(cluster);
  return it == _jobs.end() ? std::vector<std::string>() : std::vector<std::string>(it->second.begin(), it->second.end());
}

void Registry::dropJob(const std::string& job) {
  std::lock_guard<std::mutex> g(_lock);
  // _waiting is left alone: should the reset fail later, report_failures() finds the job no longer
  // held and skips it.
  for (auto& [cluster, jobs] : _jobs) jobs.erase(job);
}

void Registry::resetSent(const std::string& cluster) {
  std::lock_guard<std::mutex> g(_lock);
  // Only the waiting list goes; the jobs stay in _jobs, where the central manager's request will
  // look for them. The next add() for this cluster asks for a new reset.
  _waiting.erase(cluster);
}

std::vector<std::string> Registry::resetFailed(const std::string& cluster) {
  std::lock_guard<std::mutex> g(_lock);
  std::vector<std::string> out;
  auto it = _waiting.find(cluster);
  if (it == _waiting.end()) return out;
  // Taking the list and erasing the key in one locked step makes a second call return nothing.
  out.swap(it->second);
  _waiting.erase(it);
  auto jt = _jobs.find(cluster);
  if (jt != _jobs.end())
    for (const std::string& j : out) jt->second.erase(j);
  return out;
}

void Registry::clear() {
  std::lock_guard<std::mutex> g(_lock);
  _jobs.clear();
  _waiting.clear();
}

}  // namespace ScheddScaleAcross

using namespace ScheddScaleAcross;

// ---- 180 out ----

void RemoteScheddResetOutbound::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
  if (!_status) return;
  // Tells dequeued() that the transaction left the queue after success, so that it reports no
  // failure.
  _sent = true;
  Registry::instance().resetSent(_cluster);
  dprintfx(D_ALWAYS, "RemoteScheddReset: sent to the central manager of cluster %s.\n", _cluster.c_str());
}

int RemoteScheddResetOutbound::reInit(int attempt) {
  // With a limit of 3, attempts 0, 1 and 2 are allowed to go on and attempt 3 gives up.
  if (attempt < RETRY_LIMIT) return 1;
  dprintfx(D_ALWAYS, "RemoteScheddReset: the central manager of cluster %s cannot be reached after %d attempts; "
                     "given up.\n", _cluster.c_str(), attempt);
  return 0;
}

void RemoteScheddResetOutbound::dequeued() {
  // _done keeps a repeated call from reporting again; _sent separates a finished transaction from
  // an abandoned one.
  if (!_sent && !_done) {
    _done = true;
    report_failures(Registry::instance().resetFailed(_cluster), FAIL_UNREACHABLE, _cluster);
  }
  OutboundTransAction::dequeued();
}

// ---- 183 out ----

void DistributeFailOutbound::do_command() {
  VtStream* s = stream();
  string step(_step.c_str()), cluster(_cluster.c_str());
  int32_t reason = _reason;
  // The status stays 0 through every early return and becomes 1 only once the answer has been
  // read. The value of the answer is logged but does not affect the status.
  _status = 0;
  if (!s || !s->route(step) || !s->route(reason) || !s->route(cluster) || !s->endofrecord(1)) return;
  int32_t ack = 0;
  s->decode();
  // The stream has been turned to decoding, and skiprecord() moves on to the answer's record
  // before the integer is read from it.
  if (!s->skiprecord() || !s->route(ack)) return;
  dprintfx(D_ALWAYS, "DistributeFail: step %s, cluster %s, reason %d: the central manager answered %d.\n",
           _step.c_str(), _cluster.c_str(), _reason, ack);
  _status = 1;
}

// ---- 181 in ----

bool Schedd::withHeldJobAsOn(const std::string& name, const std::string& cluster,
                             const std::function<void(Job&)>& fn) {
  // Shows fn the job as the given cluster should see it: the first step is overlaid with that
  // cluster's share, fn runs, and the step is put back. _jobs_lock is held throughout, so code
  // that takes this lock never meets the borrowed values; fn itself runs under it.
  MutexGuard g(_jobs_lock);
  UiList<SpooledJob>::cursor_t cur = nullptr;
  SpooledJob* held = nullptr;
  for (SpooledJob* j = _jobs.next(cur); j && !held; j = _jobs.next(cur))
    if (j->job && name == j->job->id().c_str()) held = j;
  if (!held) return false;
  Job& job = *held->job;
  JobStepList::cursor_t sc = nullptr;
  Step* step = job.getFirstStep(sc);
  auto it = step ? _shares.find(step->id().c_str()) : _shares.end();
  auto ended = step ? _ended_shares.find(step->id().c_str()) : _ended_shares.end();
  EndedShare shown;
  if (it != _shares.end() && it->second.cluster == cluster && it->second.run.state != SpooledStep::IDLE) {
    // A share whose end is not reported yet still runs there: its end report ends it.
    const SpooledStep& run = it->second.run;
    // IDLE was excluded above; STARTING stays as it is and every other state of the run is shown
    // as RUNNING.
    shown.state = run.state == SpooledStep::STARTING ? Step::STARTING : Step::RUNNING;
    shown.dispatch_time = run.dispatch_time;
    for (const SpooledStep::Machine& m : run.machines) shown.machines.push_back(m.name);
    shown.placement = it->second.placement;
  } else if (it == _shares.end() && ended != _ended_shares.end() && ended->second.cluster == cluster) {
    shown = ended->second;
  } else {
    // Without a matching share the job goes out exactly as it is held.
    fn(job);
    return true;
  }
  // State, dispatch time and placement are the three things replaced below; anything added to the
  // overlay must also be saved here and restored after fn.
  const int state = step->state();
  const int32_t dispatch = step->dispatchTime();
  std::vector<std::string> machines;
  StepPlacement placement;
  placement_of(*step, machines, placement);
  step->set_state(shown.state);
  step->set_dispatchTime(shown.dispatch_time);
  place_step(*step, shown.machines, shown.placement);
  fn(job);
  step->set_state(state);
  step->set_dispatchTime(dispatch);
  place_step(*step, machines, placement);
  return true;
}

// Keeps the final result of a share so that withHeldJobAsOn() can still show it once the share
// itself is gone. It takes no lock, so the caller must already hold _jobs_lock.
void Schedd::shareEndedLocked(const RemoteShare& share, const std::string& id, int32_t report) {
  // Notes of steps whose job has left go first.
  for (auto it = _ended_shares.begin(); it != _ended_shares.end();) {
    Step* held = nullptr;
    // erase() returns the next iterator, which keeps the walk valid while entries are removed.
    it = findStepLocked(it->first, held) ? std::next(it) : _ended_shares.erase(it);
  }
  if (report != StepReportOutboundTransaction::COMPLETED && report != StepReportOutboundTransaction::REMOVED) {
    _ended_shares.erase(id);   // vacated or rejected: the step runs again as a whole
    return;
  }
  EndedShare& e = _ended_shares[id];
  e.cluster = share.cluster;
  e.state = report == StepReportOutboundTransaction::COMPLETED ? Step::COMPLETED : Step::REMOVED;
  e.dispatch_time = share.run.dispatch_time;
  // The entry may already exist from an earlier run of the same step, so its old machines are
  // cleared before the new ones are appended.
  e.machines.clear();
  for (const SpooledStep::Machine& m : share.run.machines) e.machines.push_back(m.name);
  e.placement = share.placement;
}

void RemoteSendAllJobsCommand::set_thread_control() { Thread::loseControl(); }

void RemoteSendAllJobsCommand::do_command() {
  static const char* const who = "virtual void RemoteSendAllJobsCommand::do_command()";
  VtStream& s = *_stream;
  _status = 0;
  std::string named, cluster, why;
  if (!readRemoteSendAll(s, named, why)) {
    dprintfx(D_ALWAYS, "RemoteSendAllJobs: the request cannot be read: %s.\n", why.c_str());
    return;
  }
  const PeerIdentity* p = peer();
  bool local = false;
  {
    ConfigReadGuard g(who);
    local = p && localClusterOfPeer(*p, VtConfig::current(), cluster, why);
  }
  // A name is optional, but one that is given must match the cluster established from the
  // credential, which alone selects the jobs.
  if (local && !named.empty() && named != cluster) {
    local = false;
    why = "it names cluster \"" + log_escaped(named) + "\" but comes from the central manager of cluster " + cluster;
  }
  if (!local) {
    dprintfx(D_ALWAYS, "RemoteSendAllJobs from %s refused: %s.\n", p ? p->describe() : "an unknown peer",
             why.c_str());
    return;   // the connection is closed unanswered
  }
  Schedd* sd = Schedd::theSchedd;
  s.encode();
  int count = 0;
  bool ok = true;
  for (const std::string& id : Registry::instance().jobsFor(cluster)) {
    // Two separate outcomes: held false means the job has left the spool and is merely dropped,
    // while routed false means the stream failed and the answer cannot go on.
    bool routed = true;
    // A copy whose share runs on that cluster goes as it is there.
    bool held = sd && sd->withHeldJobAsOn(id, cluster, [&](Job& job) {
      // The job map: the job's record as this schedd holds it, decoded by the central
      // manager into the job just read.
      VtStream map;
      map.set_route_flag(JOB_MAP_CODE);
      map.set_peer_version(VT_PROTOCOL_VERSION);
      map.encode();
      datum d;
      int32_t code = JOB_MAP_CODE, none = 0;
      routed = job.route(s) && map.route(job) && map.endofrecord(1);
      if (routed) {
        // d points into the map's buffer without copying, so it must be routed while map still
        // exists, inside this callback.
        d.dptr = const_cast<char*>(map.buffer().data());
        d.dsize = static_cast<int>(map.buffer().size());
        routed = s.route(code) && s.route(d) && s.route(none);
      }
    });
    if (!held) {
      Registry::instance().dropJob(id);
      continue;
    }
    // Part of a job may already be written, so neither a further job nor the end element can
    // follow.
    if (!routed) {
      ok = false;
      break;
    }
    ++count;
  }
  // The end element closes the list and is sent for zero jobs too, which gives the central manager
  // a complete, empty answer.
  ElementEnd end;
  if (!ok || !end.route(s) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RemoteSendAllJobs: the jobs cannot be sent to the central manager of cluster %s.\n",
             cluster.c_str());
    return;
  }
  dprintfx(D_ALWAYS, "RemoteSendAllJobs: %d scale-across job(s) sent to the central manager of cluster %s.\n", count,
           cluster.c_str());
  _status = 1;
}

// ---- 182 in ----

void RemoteEnableNegotiatorQueueCommand::set_thread_control() { Thread::loseControl(); }

void RemoteEnableNegotiatorQueueCommand::do_command() {
  static const char* const who = "virtual void RemoteEnableNegotiatorQueueCommand::do_command()";
  const PeerIdentity* p = peer();
  std::string cluster, why;
  bool ok = false;
  {
    // As above, the lock covers only the identification of the peer and is released before the
    // answer is written.
    ConfigReadGuard g(who);
    ok = p && centralManagerClusterOfPeer(*p, VtConfig::current(), cluster, why);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "RemoteEnableNegotiatorQueue from %s refused: %s.\n", p ? p->describe() : "an unknown peer",
             why.c_str());
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "RemoteEnableNegotiatorQueue: the central manager of cluster %s took the jobs.\n",
           cluster.c_str());
  // The status is the result of sending the answer, so an accepted order whose answer cannot be
  // delivered does not count as done.
  _status = answer_int(*_stream, 1);
}
