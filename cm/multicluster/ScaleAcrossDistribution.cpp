/*
 * Sends a scale-across job's distribute order to the job's schedd and tracks for each cluster how
 * far it got. distribute_job picks the clusters, marks them SENT through insert_sending_list and
 * queues an outbound transaction, which carries the job id and cluster names and turns a nonzero
 * ack into a retry for the named clusters. Later trouble at a single cluster comes back through
 * the inbound transaction, which posts a retry or a failure. These paths meet in the step's
 * arrival states, which they change while holding the step's _scale_across_lock for write.
 */
#include "cm/multicluster/ScaleAcrossDistribution.h"

#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "net/PeerIdentity.h"
#include "process/CommandDriver.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

const char* const kLock = "_scale_across_lock";

string format_reason(const char* fmt, const char* a, const char* b = "") {
  char buf[1200];
  // Text beyond the buffer is cut off by snprintf, still with a terminating null. A format with a
  // single %s simply ignores the empty b.
  snprintf(buf, sizeof buf, fmt, a, b);
  return string(buf);
}

// The step of the id with one reference, or null.
cmStep* find_step(const string& id) {
  cmModel* m = cmModel::themodel;
  if (!m) return nullptr;
  string key = id;
  return m->global_steppath.find_r(&key);
}

// This cluster's own record (one reference), or null. The caller holds the configuration
// lock for read.
VtMCluster* own_record() {
  VtCluster* cfg = VtConfig::this_cluster;
  return cfg ? cfg->getMCluster() : nullptr;
}

}  // namespace

namespace ScaleAcrossDistribution {

// Decides for one cluster whether the order goes out now. It changes the step's arrival states and
// reason text without locking, so the caller must hold _scale_across_lock for write. The cluster
// is marked SENT before anything is queued, which obliges the caller to undo the mark if queueing
// fails.
void insert_sending_list(cmStep* step, VtMCluster* c, Vector<string>& names) {
  ScaleAcrossClusterStates& states = step->getScaleAcross().arrivalStates();
  const ArrivalState now = states.state(c);
  const bool up = c->flagIsSet(CLUSTER_UP) != 0;
  const bool contact = c->flagIsSet(CLUSTER_CM_CONTACT) != 0;
  if (up && contact) {
    // A cluster that already has the order, or has timed out, isn't asked again, so a repeated
    // distribution reaches only the remaining ones.
    if (now == SENT || now == RECEIVED || now == TIMEOUT) return;
    names.insert(c->name());
    states.state(c, SENT);
    return;
  }
  step->_scale_across_reasons += up ? format_reason("Cluster %s: CM contact is unknown.\n", c->name().c_str())
                                    : format_reason("Cluster %s: cluster is down\n", c->name().c_str());
  // Only a cluster without an entry becomes NOT_SENT. One that was marked SENT or RECEIVED before
  // it went down keeps that state and just gains a reason.
  if (now == NOT_FOUND) states.state(c, NOT_SENT);
}

void distribute_job(cmJob* job) {
  static const char* const who = "void cm::distribute_job(cmJob*)";
  if (!job) return;
  if (!job->cluster_info) {
    dprintfx(D_ALWAYS, "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n", job->id().c_str());
    return;
  }
  JobStepList::cursor_t cur = nullptr;
  cmStep* step = static_cast<cmStep*>(job->getFirstStep(cur));
  if (!step || !step->hasScaleAcrossData()) {
    dprintfx(D_ALWAYS, "SA: Distribute: job %s has no scale-across step, cannot distribute.\n", job->id().c_str());
    return;
  }
  const std::vector<string> requested = *job->cluster_info;
  // own_record relies on the configuration lock, which isn't taken here, so the caller of
  // distribute_job must hold it for read. The reference obtained is dropped on each later way out.
  VtMCluster* own = own_record();
  if (!own) {
    dprintfx(D_ALWAYS, "SA: Distribute: this cluster has no multicluster record, job %s cannot be distributed.\n",
             job->id().c_str());
    return;
  }
  const int32_t seconds = VtConfig::this_cluster->scale_across_timeout();
  ScaleAcrossClusterStates& states = step->getScaleAcross().arrivalStates();
  Vector<string> names(0, 5);

  vt_lock_write(who, step->_scale_across_lock, kLock);
  // Reasons describe the current attempt only; those of an earlier distribution are discarded
  // here, while the arrival states carry over.
  step->_scale_across_reasons = "";
  // "any" is special only when it stands alone. A list such as {"any", "c2"} takes the other
  // branch, where "any" is looked up as an ordinary cluster name.
  if (requested.empty() || (requested.size() == 1 && requested[0] == "any")) {
    dprintfx(D_SA_DISTRIBUTE, "SA: Distribute: request cluster list is empty or 'any'.\n");
    std::vector<VtMCluster*> all = own->clusters();
    bool ended = false;
    for (VtMCluster* c : all) {
      // The first null entry ends the selection, but the loop goes on without acting. The separate
      // release loop below still covers the whole vector, so clusters after the null give back
      // their references too.
      if (!c) ended = true;
      if (ended) continue;
      if (!c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN) && c->flagIsSet(CLUSTER_SCALE_ACROSS))
        insert_sending_list(step, c, names);
    }
    for (VtMCluster* c : all)
      if (c) c->rel_ref("std::vector<VtMCluster*> VtMCluster::clusters()");
  } else {
    for (const string& name : requested) {
      VtMCluster* c = own->getRemoteCluster(name);
      if (!c) {
        step->_scale_across_reasons += format_reason("Cluster %s: unknown cluster\n", log_escaped(name.c_str()).c_str());
        continue;
      }
      // A cluster asked for by name gets a reason when it doesn't qualify, whereas the "any"
      // branch passes over such clusters silently.
      if (c->flagIsSet(CLUSTER_SCALE_ACROSS_MAIN))
        step->_scale_across_reasons += format_reason("Cluster %s: the main cluster\n", c->name().c_str());
      else if (!c->flagIsSet(CLUSTER_SCALE_ACROSS))
        step->_scale_across_reasons += format_reason("Cluster %s: does not allow scale-across jobs\n", c->name().c_str());
      else
        insert_sending_list(step, c, names);
      c->rel_ref("VtMCluster* VtMCluster::getRemoteCluster(const string&)");
    }
  }
  if (step->_scale_across_reasons.length() > 0)
    dprintfx(D_SA_REASONS, "SA: Distribute: %s", step->_scale_across_reasons.c_str());
  vt_unlock(who, step->_scale_across_lock, kLock);

  if (names.size() == 0) {
    own->rel_ref(who);
    return;
  }
  string list;
  for (int i = 0; i < names.size(); ++i) list += names[i] + " ";
  dprintfx(D_SA_DISTRIBUTE, "SA: Distribute: job %s to clusters %s\n", job->id().c_str(), list.c_str());

  const string host = job->scheddHost();
  Machine* m = Machine::find_machine(host.c_str());
  int queued = 0;
  if (!m) {
    dprintfx(D_SA_DISTRIBUTE, "SA: Distribute: schedd_machine(%s)==NULL\n", host.c_str());
  } else {
    // The transaction copies the names and takes its own reference on the job, so neither the
    // local vector nor the caller's hold on the job has to last until it runs.
    queued = static_cast<cmMachine*>(m)->queueSchedd(new DistributeJobOutboundTransaction(job, names, host));
    m->rel_ref(who);
    if (!queued) dprintfx(D_ALWAYS, "SA: Distribute: the distribute order for job %s could not be queued to schedd on %s.\n",
                          job->id().c_str(), host.c_str());
  }
  if (!queued) {
    // Nobody will pass the job on: the clusters just marked SENT go back to NOT_SENT, with
    // the reason, so that the arrival wait does not wait for them.
    vt_lock_write(who, step->_scale_across_lock, kLock);
    for (int i = 0; i < names.size(); ++i) {
      VtMCluster* c = own->getRemoteCluster(names[i]);
      if (!c) continue;
      // The step lock was released between marking and this point, so a state may have moved on
      // meanwhile; only clusters still at SENT are put back.
      if (states.state(c) == SENT) {
        states.state(c, NOT_SENT);
        step->_scale_across_reasons +=
            format_reason("Cluster %s: the job's schedd %s cannot be reached\n", c->name().c_str(), host.c_str());
      }
      c->rel_ref("VtMCluster* VtMCluster::getRemoteCluster(const string&)");
    }
    dprintfx(D_SA_REASONS, "SA: Distribute: %s", step->_scale_across_reasons.c_str());
    vt_unlock(who, step->_scale_across_lock, kLock);
    own->rel_ref(who);
    return;
  }
  own->rel_ref(who);
  // The arrival timer starts only after the order is queued. With no names to send, or with a
  // failed queueing, the function has returned before this and the timer is untouched.
  states.startTimer(seconds);
}

CommandHandler commandHandler(int32_t code) {
  if (code == DistributeFailInboundTransaction::CODE) return &CommandDriver<DistributeFailInboundTransaction>::run;
  return nullptr;
}

}  // namespace ScaleAcrossDistribution

// ---- DistributeJobOutboundTransaction (173) ----

DistributeJobOutboundTransaction::DistributeJobOutboundTransaction(cmJob* job, const Vector<string>& names,
                                                                   const string& schedd_host)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _job(job), _schedd_host(schedd_host) {
  // The reference is held until the destructor. The ids are copied as text because do_command and
  // reInit work from them alone, and the step is looked up afresh once the ack is in.
  if (_job) {
    _job->get_ref("DistributeJobOutboundTransaction");
    _job_id = _job->id();
    JobStepList::cursor_t cur = nullptr;
    if (Step* first = _job->getFirstStep(cur)) _step_id = first->id();
  }
  for (int i = 0; i < names.size(); ++i) _names.insert(names[i]);
}

DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction() {
  if (_job) _job->rel_ref("DistributeJobOutboundTransaction");
}

void DistributeJobOutboundTransaction::do_command() {
  static const char* const who = "virtual void DistributeJobOutboundTransaction::do_command()";
  VtStream* s = stream();
  if (!s) {
    _status = 0;
    return;
  }
  s->encode();
  string id = _job_id;
  if (!s->route(id)) {
    dprintfx(D_SA_DISTRIBUTE, "SA: %s:can't send job id\n", who);
    _status = 0;
    return;
  }
  ElementArray clusters(_names);
  if (!s->route(clusters)) {
    dprintfx(D_SA_DISTRIBUTE, "SA: %s:can't send cluster list\n", who);
    _status = 0;
    return;
  }
  int32_t ack = 0;
  if (!s->endofrecord(1)) {
    dprintfx(D_SA_DISTRIBUTE, "SA: %s:can't send cluster list\n", who);
    _status = 0;
    return;
  }
  s->decode();
  // The exchange is strictly ordered: job id, cluster list, end of record, then the switch to
  // decoding and the ack. A stream failure at any of these points sets _status to 0 and leaves the
  // arrival states as they were.
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_SA_DISTRIBUTE, "SA: %s:can't receive ack\n", who);
    _status = 0;
    return;
  }
  // An ack of 0 needs no further action. Any other value counts against the whole order, so a
  // retry is posted for each name sent, not for a single cluster.
  if (ack == 0) return;
  dprintfx(D_SA_DISTRIBUTE, "SA: %s:get ack=%d\n", who, ack);
  cmStep* step = find_step(_step_id);
  if (!step || !step->hasScaleAcrossData()) {
    dprintfx(D_SA_DISTRIBUTE, "SA: %s failed\n", who);
    if (step) step->rel_ref(who);
    return;
  }
  std::vector<VtMCluster*> found;
  {
    // The configuration lock covers just the name lookups. The references collected in found keep
    // the clusters usable after it is released, so it isn't held while waiting for the step lock.
    ConfigReadGuard config(who);
    VtMCluster* own = own_record();
    for (int i = 0; i < _names.size(); ++i) found.push_back(own ? own->getRemoteCluster(_names[i]) : nullptr);
    if (own) own->rel_ref(who);
  }
  ScaleAcrossClusterStates& states = step->getScaleAcross().arrivalStates();
  vt_lock_write(who, step->_scale_across_lock, kLock);
  for (VtMCluster* c : found) states.postRetry(c);
  vt_unlock(who, step->_scale_across_lock, kLock);
  for (VtMCluster* c : found)
    if (c) c->rel_ref("VtMCluster* VtMCluster::getRemoteCluster(const string&)");
  step->rel_ref(who);
}

int DistributeJobOutboundTransaction::reInit(int) {
  static const char* const who = "virtual int DistributeJobOutboundTransaction::reInit(int)";
  ++_retry_count;
  // The count is raised before the test, so with a limit of 3 the first three calls return 1 and
  // the fourth logs the failure and returns 0.
  if (_retry_count <= RETRY_LIMIT) return 1;
  dprintfx(D_ALWAYS, "%s: Could not send distribute order for job %s to schedd on %s.\n", who, _job_id.c_str(),
           _schedd_host.c_str());
  return 0;
}

// ---- DistributeFailInboundTransaction (183) ----

void DistributeFailInboundTransaction::set_thread_control() { Thread::loseControl(); }

void DistributeFailInboundTransaction::do_command() {
  static const char* const who = "virtual void DistributeFailInboundTransaction::do_command()";
  VtStream& s = inbound_stream();
  s.decode();
  string step_id, cluster_name;
  int32_t reason = 0;
  if (!s.route(step_id)) {
    dprintfx(D_ALWAYS, "SA: %s:can't receive step id\n", who);
    _status = 0;
    return;
  }
  // Both names arrive from the network, so the log lines use escaped copies while the lookups use
  // the raw text.
  const std::string id_text = log_escaped(step_id.c_str());
  dprintfx(D_SA_DISTRIBUTE_FAIL, "@@@ DistributeFailCmd stepid %s\n", id_text.c_str());
  if (!s.route(reason)) {
    dprintfx(D_ALWAYS, "SA: %s:can't receive failed reason\n", who);
    _status = 0;
    return;
  }
  if (!s.route(cluster_name)) {
    dprintfx(D_ALWAYS, "SA: %s:can't receive cluster name\n", who);
    _status = 0;
    return;
  }
  s.encode();
  // The reply goes out before the report is checked, so it confirms receipt and not acceptance: a
  // report dropped below has still been answered with 1. A failed reply doesn't stop the
  // processing.
  int32_t one = 1;
  if (s.route(one)) s.endofrecord(1);
  const std::string cluster_text = log_escaped(cluster_name.c_str());
  dprintfx(D_SA_DISTRIBUTE, "SA: %s:receive step %s from cluster %s\n", who, id_text.c_str(), cluster_text.c_str());

  VtMCluster* cluster = nullptr;
  {
    ConfigReadGuard config(who);
    VtCluster* cfg = VtConfig::this_cluster;
    if (!cfg || !cfg->scale_across()) {
      dprintfx(D_ALWAYS,
               "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not accept "
               "DistributeFailInboundTransaction.\n");
      return;
    }
    if (VtMCluster* own = own_record()) {
      cluster = own->getRemoteCluster(cluster_name);
      own->rel_ref(who);
    }
  }
  if (!cluster) {
    dprintfx(D_ALWAYS, "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with cluster name %s\n",
             cluster_text.c_str());
    return;
  }
  cmStep* step = find_step(step_id);
  if (!step) {
    dprintfx(D_SA_DISTRIBUTE, "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
             id_text.c_str(), cluster_text.c_str());
    cluster->rel_ref(who);
    return;
  }
  // The report is believed only from this cluster's schedd of the step's job, as the
  // connection's proven identity names it.
  const PeerIdentity* p = peer();
  // A missing peer identity or a null _machine counts as a wrong sender, and the report is then
  // dropped without touching the arrival states.
  const bool from_schedd = p && p->hasRole(ROLE_SCHEDD) && _machine && step->_schedd_machine == _machine;
  if (!from_schedd || !step->hasScaleAcrossData()) {
    dprintfx(D_ALWAYS, "SA: DistributeFailCmd for step %s from %s (%s) dropped: %s.\n", id_text.c_str(),
             _machine ? _machine->name().c_str() : "(unknown)", p ? p->describe() : "",
             !from_schedd ? "the sender is not the schedd of the step's job" : "the step is not a scale-across step");
    step->rel_ref(who);
    cluster->rel_ref(who);
    return;
  }
  ScaleAcrossClusterStates& states = step->getScaleAcross().arrivalStates();
  vt_lock_write(who, step->_scale_across_lock, kLock);
  // Only REASON_RETRY leads to a retry; every other value, including one this code doesn't know,
  // is posted as a failure.
  if (reason == REASON_RETRY)
    states.postRetry(cluster);
  else
    states.postFailure(cluster);
  vt_unlock(who, step->_scale_across_lock, kLock);
  step->rel_ref(who);
  cluster->rel_ref(who);
}
