/*
 * Sends a step to its schedd as a job start and settles what becomes of the step afterwards.
 * do_command writes a prefix that depends on the order code, then the step itself, and reads one
 * int back. For the plain code an answer of 1 moves a Pending step to Starting, and another answer
 * goes to giveUp. reInit bounds the retries, and dropped also ends in giveUp, which puts a still
 * Pending step back to Idle at most once per order.
 */
#include "cm/orders/JobStartCommand.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

#include <ctime>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/orders/OrderRetry.h"
#include "cm/model/SchedulerBase.h"
#include "cm/queues/QueueCheck.h"

namespace {

const char* start_name(int code) {
  switch (code) {
    case JobStartCommand::SCALE_ACROSS_CODE: return "RemoteJobStart";
    case JobStartCommand::SCALE_ACROSS_MAIN_CODE: return "ScaleAcrossJobStart";
    default: return "JobStart";
  }
}

// Zero means that no time is known, not the start of 1970. localtime_r fills a local struct, so
// threads formatting times at once do not share a buffer.
string local_time_text(int32_t t) {
  if (t == 0) return string("UNKNOWN");
  time_t tt = t;
  struct tm tmv;
  char buf[64];
  if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
    return string("UNKNOWN");
  return string(buf);
}

}  // namespace

JobStartCommand::JobStartCommand(int code, cmStep* step, bool distributed_copy)
    : OutboundStepTransAction(code, VT_STREAM_SOCKET, step),
      _name(start_name(code)),
      _distributed_copy(distributed_copy) {
  set_route_settings(3, 2);
}

JobStartCommand::~JobStartCommand() { delete _run_clusters; }

// The list must be a heap object that this order does not already hold, because the old list is
// deleted before the new pointer is stored.
void JobStartCommand::setRunClusters(SimpleVector<string>* clusters) {
  delete _run_clusters;
  _run_clusters = clusters;
}

void JobStartCommand::do_command() {
  static const char* const who = "virtual void JobStartCommand::do_command()";
  if (purgedBeforeSend()) return;
  VtStream* s = stream();
  if (!_step || !s) {
    _status = 0;
    return;
  }
  // This cluster's name for the schedd of another cluster, taken before the step's lock (the
  // configuration's lock comes first).
  string cluster;
  bool have_cluster = false;
  if (code() == SCALE_ACROSS_CODE) {
    ConfigReadGuard config(who);
    if (VtMCluster* own = VtConfig::this_cluster ? VtConfig::this_cluster->getMCluster() : nullptr) {
      cluster = own->name();
      have_cluster = true;
      own->rel_ref(who);
    }
  }
  // A write lock, since the job key text is set here. It is held until the step has been routed,
  // so the schedd gets one consistent state of it.
  _step->writeLock(who, __LINE__);
  _step->_job_key_text = string(static_cast<int>(_step->jobKey()));
  int launch = _step->quindleAddQelPmdAdapterInfo();
  // Copied so that the messages after the unlock need not read the step again.
  string id = _step->id();
  int32_t dispatch = _step->dispatchTime();
  if (launch != 0) {
    // Released before giveUp, which takes the update-queues lock first and then this same step
    // lock.
    _step->unlock(who, __LINE__);
    // A start with half-filled launch data would start the job wrongly: not sent.
    dprintfx(D_ALWAYS, "The launch data of step %s could not be filled; %s not sent to schedd on %s.\n",
             id.c_str(), _name.c_str(), peerName());
    _status = 0;
    giveUp(string("The launch data of the step could not be filled; the job start was not sent.\n"));
    return;
  }
  bool ok = s->route(id);
  if (ok && code() == SCALE_ACROSS_CODE) {
    // A missing cluster is only logged. The name field is sent all the same, so the record keeps
    // its layout: step id, cluster name, dispatch time, step.
    if (!have_cluster)
      dprintfx(D_ALWAYS, "%s: Unable to find local cluster information to send with transaction %s for step %s to "
                         "schedd at %s.\n", who, _name.c_str(), id.c_str(), peerName());
    int32_t t = dispatch;
    ok = s->route(cluster) && s->route(t);
  }
  if (ok && code() == SCALE_ACROSS_MAIN_CODE) {
    // An order without a list gets an empty one, so the field is present in each record of this
    // code.
    if (!_run_clusters) _run_clusters = new SimpleVector<string>(0, 5);
    ElementArray clusters(*_run_clusters);
    ok = s->route(clusters);
  }
  if (ok) {
    // The top byte 0x32 holds the route versions 3 and 2, the low 24 bits the order code: 110 is
    // 0x6E, which gives 0x3200006E. The flag applies to the step alone and is set back to 0 even
    // when routing it failed.
    s->set_route_flag(0x32000000 | (code() & 0xFFFFFF));
    ok = s->route(*_step) != 0;
    s->set_route_flag(0);
  }
  // The record is ended and the answer awaited without the step lock, so other threads can use the
  // step while the schedd replies.
  _step->unlock(who, __LINE__);
  if (!ok || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n", _name.c_str(), peerName(), id.c_str());
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n", _name.c_str(), code(),
           peerName(), id.c_str(), local_time_text(dispatch).c_str());
  int ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", _name.c_str(), peerName());
    _status = 0;
    return;
  }
  dprintfx(D_ALWAYS, "Received ack=%d from %s for %s\n", ack, _name.c_str(), id.c_str());
  if (code() != CODE) return;   // delivered; a scale-across step moves on its reports
  if (ack == 1) {
    _step->writeLock(who, __LINE__);
    // The lock was free during the exchange, so the state is tested again; a step that has left
    // Pending in the meantime keeps its new state.
    if (_step->state() == Step::PENDING) {
      _step->changeState(Step::STARTING);
      _step->set_reportedState(Step::STARTING);
    }
    _step->unlock(who, __LINE__);
    return;
  }
  // The schedd refused the start: delivered, and the step does not wait for a start
  // that will not come.
  string reason;
  dprintfToBuf(reason, 0, "The schedd on %s refused the job start (ack %d).\n", peerName(), ack);
  // _status is not cleared here: a refusal counts as a delivered order, unlike in JobPrioCommand,
  // where an answer other than 1 clears it.
  giveUp(reason);
}

int JobStartCommand::reInit(int) {
  static const char* const who = "virtual OutboundTransAction::_reinit_rc JobStartCommand::reInit(int)";
  // Missing launch data clears _status and also sets _given_up, so this test is what keeps such an
  // order from being retried.
  if (_purged.load() || _given_up || !_step) return 0;
  const char* host = peerName();
  // Every start is bounded: a schedd that stays up but never takes the order does not keep
  // the step Pending.
  ++_retry_count;
  // With a limit of 5, failures one to five can return 1, and the sixth raises the count to 6 and
  // returns 0: at most six sends.
  if (_retry_count <= _retry_limit) {
    // A copy handed over by another cluster skips the check of the schedd's up flag and is bounded
    // by the count alone.
    if (!_distributed_copy) {
      cmMachine* m = _step->_schedd_machine;
      // Stays false when the step has no schedd machine, which ends the retries just as a schedd
      // that is down does.
      bool up = false;
      if (m) {
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, host);
        m->readLock(who);
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, host);
        up = m->flag_is_set(cmMachine::SCHEDD_UP);
        m->unlock(who);
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, host);
      }
      if (!up) {
        dprintfx(D_ALWAYS, "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be "
                           "retried.\n", _name.c_str(), _step->id().c_str(), host);
        return 0;
      }
    }
    dprintfx(D_ALWAYS, "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = %d.\n",
             who, _name.c_str(), host, _step->id().c_str(), _retry_count);
    return 1;
  }
  dprintfx(D_ALWAYS, "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n", who,
           _name.c_str(), host, _step->id().c_str(), _retry_count);
  return 0;
}

int JobStartCommand::retryDelayMs(int attempt, int queue_delay_ms) {
  // With a queue pause of 5000 ms, attempts 1 to 5 give 5000, 10000, 20000, 40000 and 60000 ms;
  // the last would be 80000 without the cap.
  return orderBackoffMs(attempt, queue_delay_ms, MAX_RETRY_DELAY_MS);
}

void JobStartCommand::dropped() {
  giveUp(string("The job start could not be delivered to the schedd.\n"));
}

void JobStartCommand::giveUp(const string& reason) {
  static const char* const who = "JobStartCommand::reInit";
  if (_given_up || !_step) return;
  // Set before the model is looked at, so later calls return at once and reInit answers 0 even
  // when there is no model.
  _given_up = true;
  cmModel* c = cmModel::themodel;
  if (!c) return;
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
  // Must come before the step lock; return_pending_to_idle runs with both held.
  c->update_queues_lock.p();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", who);
  _step->writeLock(who, __LINE__);
  if (_step->state() == Step::PENDING) {
    c->return_pending_to_idle(_step, reason);
  } else {
    dprintfx(D_ALWAYS, "Step %s is not pending when %s command aborted.\n", _step->id().c_str(), _name.c_str());
  }
  _step->unlock(who, __LINE__);
  c->update_queues_lock.v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
}
