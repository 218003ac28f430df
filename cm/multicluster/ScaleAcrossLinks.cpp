/*
 * Carries the effect of a cluster going up or down into the arrival states of the main cluster's
 * scale-across steps. Each walk first collects referenced steps from the global index, then
 * changes them one at a time under their own locks. Orders to schedds are gathered during the walk
 * and queued only after the last step is unlocked: single-cluster distribute orders through
 * sendAgain after an up, one ClusterDownOutboundTx per schedd after a down. That transaction then
 * writes its record and reads back one int.
 */
#include "cm/multicluster/ScaleAcrossLinks.h"

#include <memory>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossDistribution.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr uint64_t D_SA_LINKS = 0x20000;
const char* const kLock = "_scale_across_lock";

// False for NOT_SENT and for NOT_FOUND, the state of a cluster without an entry; the three states
// accepted here are the ones a new distribution leaves alone.
bool sent_received_or_timeout(ArrivalState s) { return s == SENT || s == RECEIVED || s == TIMEOUT; }

// Every step of the global step index, in index order, one reference each (labelled who).
std::vector<cmStep*> collect_steps(cmModel* m, const char* who) {
  std::vector<cmStep*> steps;
  vt_lock_read(who, m->global_steppath, "global_steppath");
  BT_Path::path_t path(0, 5);
  m->global_steppath.do_scan(
      path,
      [](cmStep* s, void* out, void* label) {
        // The reference is taken while the index is still locked, so the step outlives the unlock.
        // The caller owes one rel_ref per collected step, including those it skips.
        s->get_ref(static_cast<const char*>(label));
        static_cast<std::vector<cmStep*>*>(out)->push_back(s);
      },
      &steps, const_cast<char*>(who));
  vt_unlock(who, m->global_steppath, "global_steppath");
  return steps;
}

// The walks' set-up: the model on the main cluster and the arrival time-out; false when
// this cluster is not the main cluster.
bool main_cluster(cmModel*& m, int32_t& seconds, const char* who) {
  m = cmModel::themodel;
  if (!m || !m->isScaleAcrossMain()) return false;
  ConfigReadGuard config(who);
  // The time-out is copied out here because the guard ends with this function; the walks run
  // without the configuration lock. Without a configured cluster it is 0.
  seconds = VtConfig::this_cluster ? VtConfig::this_cluster->scale_across_timeout() : 0;
  return true;
}

// The flag alone is not enough: a flagged step that has no scale-across data yet is passed over,
// so the walks don't call getScaleAcross() on it.
bool scale_across(cmStep* s) {
  return (s->stepVars().flags() & StepVars::SCALE_ACROSS) && s->hasScaleAcrossData();
}

// One notice: a schedd (one reference) and its steps.
struct Notice {
  cmMachine* schedd;
  SimpleVector<string> ids{0, 5};
};

}  // namespace

namespace ScaleAcrossLinks {

void clusterMarkedUp(VtMCluster* c) {
  static const char* const who = "void ScaleAcrossLinks::clusterMarkedUp(VtMCluster*)";
  cmModel* m = nullptr;
  int32_t seconds = 0;
  if (!c || !main_cluster(m, seconds, who)) return;
  // The idle steps whose entry becomes SENT (one reference each): their jobs are sent to
  // the cluster at once, since the next distribution skips a SENT entry and the cluster's
  // central manager has lost what it held of them.
  std::vector<cmStep*> resend;
  for (cmStep* s : collect_steps(m, who)) {
    if (scale_across(s)) {
      s->readLock(who, __LINE__);
      vt_lock_write(who, s->_scale_across_lock, kLock);
      ScaleAcrossClusterStates& states = s->getScaleAcross().arrivalStates();
      // Read before any change below, so the branches judge the entry as it was when the cluster
      // came up.
      const ArrivalState now = states.state(c);
      const bool idle = s->state() == Step::IDLE;
      if (!c->flagIsSet(CLUSTER_CM_CONTACT)) {
        if (idle) states.state(c, NOT_SENT);
      } else if (sent_received_or_timeout(now)) {
        if (idle) {
          states.state(c, SENT);
          // A second reference, since the one from collect_steps is dropped at the end of this
          // pass while the step waits in resend.
          s->get_ref(who);
          resend.push_back(s);
        }
        // Outside the idle test on purpose: a pending step with TIMEOUT keeps that state but still
        // gets a fresh timer.
        states.startTimer(seconds);
      }
      vt_unlock(who, s->_scale_across_lock, kLock);
      s->unlock(who, __LINE__);
    }
    s->rel_ref(who);
  }
  // Sending waits until here because sendAgain takes the step's "_scale_across_lock" itself, which
  // the walk above held exclusively.
  for (cmStep* s : resend) {
    sendAgain(s, c);
    s->rel_ref(who);
  }
}

void sendAgain(cmStep* s, VtMCluster* c) {
  static const char* const who = "void ScaleAcrossLinks::sendAgain(cmStep*, VtMCluster*)";
  cmJob* job = static_cast<cmJob*>(s->job());
  const string host = job ? job->scheddHost() : string("");
  Machine* machine = host.length() > 0 ? Machine::find_machine(host.c_str()) : nullptr;
  // Stays 0 when the job, its schedd host or the machine is missing, so these cases share the
  // fallback below with a queue that refuses the order.
  int queued = 0;
  if (machine && job) {
    Vector<string> names(0, 5);
    names.insert(c->name());
    queued = static_cast<cmMachine*>(machine)->queueSchedd(new DistributeJobOutboundTransaction(job, names, host));
  }
  if (machine) machine->rel_ref(who);
  if (queued) {
    dprintfx(D_SA_LINKS, "SA: Distribute: job %s sent again to cluster %s, which came up.\n", job->id().c_str(),
             c->name().c_str());
    return;
  }
  // Nobody passes the job on: the entry goes back to NOT_SENT, so that the next
  // distribution sends it and no wait is left on it.
  vt_lock_write(who, s->_scale_across_lock, kLock);
  ScaleAcrossClusterStates& states = s->getScaleAcross().arrivalStates();
  // Tested again because the lock was free since the walk set SENT; a state that a report has
  // changed meanwhile is kept.
  if (states.state(c) == SENT) {
    states.state(c, NOT_SENT);
    char reason[600];
    snprintf(reason, sizeof reason, "Cluster %s: the job's schedd %s cannot be reached\n", c->name().c_str(),
             host.c_str());
    s->_scale_across_reasons += string(reason);
    dprintfx(D_SA_REASONS, "SA: Distribute: %s", reason);
  }
  vt_unlock(who, s->_scale_across_lock, kLock);
}

void clusterMarkedDown(VtMCluster* c) {
  static const char* const who = "void ScaleAcrossLinks::clusterMarkedDown(VtMCluster*)";
  cmModel* m = nullptr;
  int32_t seconds = 0;
  if (!c || !main_cluster(m, seconds, who)) return;
  std::vector<std::unique_ptr<Notice>> notices;
  for (cmStep* s : collect_steps(m, who)) {
    if (scale_across(s)) {
      s->readLock(who, __LINE__);
      vt_lock_write(who, s->_scale_across_lock, kLock);
      ScaleAcrossClusterStates& states = s->getScaleAcross().arrivalStates();
      if (sent_received_or_timeout(states.state(c))) {
        const int state = s->state();
        // Set only if another cluster had RECEIVED. A pending step with east and west RECEIVED,
        // east going down, ends as TIMEOUT and SENT and is listed in a notice; with east alone it
        // just becomes TIMEOUT.
        bool again = false;
        for (int i = 0; i < states.count(); ++i) {
          StepCluster* e = states.entry(i);
          if (e->cluster() == c) {
            if (state == Step::IDLE || state == Step::PENDING) states.state(c, TIMEOUT);
          } else if (state == Step::PENDING && e->state() == RECEIVED) {
            states.state(e->cluster(), SENT);
            again = true;
          }
        }
        if (again) {
          cmMachine* schedd = s->_schedd_machine;
          Notice* notice = nullptr;
          // Steps are grouped by schedd pointer. Those without a schedd share one null notice,
          // which yields a single log line below instead of one per step.
          for (auto& n : notices)
            if (n->schedd == schedd) notice = n.get();
          if (!notice) {
            notices.push_back(std::make_unique<Notice>());
            notice = notices.back().get();
            notice->schedd = schedd;
            // Keeps the machine alive after the step is unlocked and released; the matching
            // rel_ref follows the queueing below.
            if (schedd) schedd->get_ref(who);
          }
          notice->ids.insert(s->id());
          states.startTimer(seconds);
        }
      }
      vt_unlock(who, s->_scale_across_lock, kLock);
      s->unlock(who, __LINE__);
    }
    s->rel_ref(who);
  }
  for (auto& n : notices) {
    if (!n->schedd) {
      dprintfx(D_ALWAYS, "%s: steps of cluster %s without a schedd machine: no ClusterDown notice sent.\n", who,
               c->name().c_str());
      continue;
    }
    // The transaction copies the ids, so the notice may be destroyed when this function returns.
    n->schedd->queueSchedd(new ClusterDownOutboundTx(c->name(), n->ids, n->schedd->name()));
    n->schedd->rel_ref(who);
  }
}

}  // namespace ScaleAcrossLinks

// ---- ClusterDownOutboundTx (187) ----

ClusterDownOutboundTx::ClusterDownOutboundTx(const string& cluster, const SimpleVector<string>& step_ids,
                                             const string& schedd_host)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _cluster(cluster), _schedd_host(schedd_host) {
  for (int i = 0; i < step_ids.size(); ++i) _step_ids.insert(step_ids[i]);
}

void ClusterDownOutboundTx::do_command() {
  static const char* const who = "virtual void ClusterDownOutboundTx::do_command()";
  VtStream* s = stream();
  // Status 0 marks failure on each early return here.
  if (!s) {
    _status = 0;
    return;
  }
  s->encode();
  // route() serves both directions and takes a modifiable string, so it works on a copy.
  string name = _cluster;
  if (!s->route(name) || !_step_ids.route(*s) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send ClusterDown command to schedd on %s\n", who, _schedd_host.c_str());
    _status = 0;
    return;
  }
  dprintfx(D_SA_LINKS, "%s: Sent ClusterDown transaction for %s to %s.\n", who, _cluster.c_str(),
           _schedd_host.c_str());
  s->decode();
  // Kept local until the read succeeds, so that ack() still gives -1 after a failed one.
  int32_t ack = -1;
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ClusterDown ack from %s\n", who, _schedd_host.c_str());
    _status = 0;
    return;
  }
  _ack = ack;
  dprintfx(D_SA_LINKS, "%s: Received ack=%d from MachineDown for cluster %s\n", who, ack, _cluster.c_str());
}
