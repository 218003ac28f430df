/*
 * Tracks, per cluster, how far the exchange about a scale-across step has come, and lets a thread
 * sleep until an answer or the timer wakes it. Sending marks a cluster SENT; a report moves it on
 * and posts the event, while timeout() turns what is still SENT into TIMEOUT and has those
 * clusters marked down. The arrival and scheduling trackers of a step share one lock, event and
 * timer, so a wake-up does not tell which of them it concerns. The step data also keeps a
 * first-in, first-out queue of referenced contexts under that lock.
 */
#include "cm/model/ScaleAcrossStepData.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "core/Context.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "process/VtNetProcess.h"
#include "sync/Clock.h"

const char* arrivalStateName(int state) {
  switch (state) {
    case NOT_SENT: return "NOT_SENT";
    case SENT: return "SENT";
    case RECEIVED: return "RECEIVED";
    case TIMEOUT: return "TIMEOUT";
    default: return "NOT_FOUND";
  }
}

// Takes the first positive source: decoded[1], then total_tasks, both only for a flagged step that
// has scale-across data, and last a count over the step's nodes. With decoded[1] = 0 and
// total_tasks = 8 the result is 8. A null step gives 0.
int32_t mainClusterTasks(cmStep* step) {
  if (!step) return 0;
  if ((step->stepVars().flags() & StepVars::SCALE_ACROSS) && step->hasScaleAcrossData()) {
    const ScaleAcrossStepData& d = step->getScaleAcross();
    if (d.decoded[1] > 0) return d.decoded[1];
    if (d.total_tasks > 0) return d.total_tasks;
  }
  int64_t n = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc))
      if (dynamic_cast<cmMachine*>(a->object)) n += cmStep::tasksOnMachine(node, a->attribute);
  }
  // The sum is kept in 64 bits and capped here, so a huge count cannot turn negative.
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// ---- StepCluster ----

StepCluster::StepCluster(VtMCluster* cluster, ArrivalState state) : _cluster(cluster), _state(state) {
  if (_cluster) _cluster->get_ref("StepCluster");
}

StepCluster::~StepCluster() {
  if (_cluster) _cluster->rel_ref("StepCluster");
}

// ---- ScaleAcrossTimer ----

void ScaleAcrossTimer::start(int32_t seconds, Event* event) {
  // Negative seconds count as 0, and the widening comes before the multiplication so that large
  // values do not overflow.
  const int64_t ms = static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  // Stored before the timer is enabled, so that remainingSeconds() does not pair a pending timer
  // with the previous deadline.
  _deadline_ms.store(Clock::monotonic_now() + ms);
  enable(ms, event);
}

int32_t ScaleAcrossTimer::remainingSeconds() const {
  if (!pending()) return 0;
  const int64_t left = _deadline_ms.load() - Clock::monotonic_now();
  // Rounds up, so a timer with time left does not read as 0: 1 ms gives 1, 1000 ms gives 1 and
  // 1001 ms gives 2.
  return left <= 0 ? 0 : static_cast<int32_t>((left + 999) / 1000);
}

// ---- ScaleAcrossClusterStates ----

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Semaphore* lock, Event* event, ScaleAcrossTimer* timer,
                                                   const string& name)
    : _lock(lock), _event(event), _timer(timer), _name(name) {}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() = default;

int ScaleAcrossClusterStates::find(VtMCluster* c) const {
  if (!c) return -1;
  for (size_t i = 0; i < _entries.size(); ++i)
    if (_entries[i]->cluster() == c) return static_cast<int>(i);
  return -1;
}

ArrivalState ScaleAcrossClusterStates::state(VtMCluster* c) const {
  const int i = find(c);
  return i < 0 ? NOT_FOUND : _entries[static_cast<size_t>(i)]->state();
}

// Takes no lock itself, since timeout() calls it with the write lock held. A cluster not yet known
// gets a new entry; a null one is ignored.
void ScaleAcrossClusterStates::state(VtMCluster* c, ArrivalState s) {
  if (!c) return;
  ArrivalState old = NOT_FOUND;
  const int i = find(c);
  if (i >= 0) {
    old = _entries[static_cast<size_t>(i)]->state();
    _entries[static_cast<size_t>(i)]->set_state(s);
  } else {
    _entries.push_back(std::make_unique<StepCluster>(c, s));
  }
  if (!(old == NOT_SENT && s == NOT_SENT))
    dprintfx(D_SCALE_ACROSS, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", _name.c_str(),
             c->name().c_str(), arrivalStateName(old), arrivalStateName(s));
}

// Only a cluster in SENT or TIMEOUT changes state, so a late answer still counts after a timeout,
// while a repeated one leaves RECEIVED alone.
void ScaleAcrossClusterStates::report(VtMCluster* c, const char* op, ArrivalState to) {
  if (!c) {
    dprintfx(D_SCALE_ACROSS, "SA: %s(), wake up %s\n", op, _name.c_str());
  } else {
    const ArrivalState now = state(c);
    if (now == SENT || now == TIMEOUT) {
      if (to == RECEIVED && now == TIMEOUT)
        dprintfx(D_SCALE_ACROSS, "SA: %s(), wake up %s after timeout\n", op, _name.c_str());
      else
        dprintfx(D_SCALE_ACROSS, "SA: %s(), wake up %s\n", op, _name.c_str());
      state(c, to);
    } else {
      dprintfx(D_SCALE_ACROSS, "SA: %s(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n",
               op, _name.c_str(), arrivalStateName(now));
    }
  }
  // Posted in every case, even for a null cluster or an unexpected state, so that the waiter wakes
  // and can look again.
  _event->do_post(0);
}

void ScaleAcrossClusterStates::post(VtMCluster* c) { report(c, "post", RECEIVED); }
void ScaleAcrossClusterStates::postRetry(VtMCluster* c) { report(c, "postRetry", NOT_SENT); }
void ScaleAcrossClusterStates::postFailure(VtMCluster* c) { report(c, "postFailure", TIMEOUT); }

// Returns no reason for waking: the caller has to read the states to tell an answer from a
// timeout.
void ScaleAcrossClusterStates::wait() {
  dprintfx(D_SCALE_ACROSS, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n", _name.c_str(),
           _timer->remainingSeconds());
  _event->wait();
  // Without the reset the event would stay posted and the next wait() would return at once.
  _event->reset();
  dprintfx(D_SCALE_ACROSS, "SA: wait(), woke up %s\n", _name.c_str());
}

void ScaleAcrossClusterStates::timeout() {
  static const char* const who = "void ScaleAcrossClusterStates::timeout()";
  std::vector<VtMCluster*> down;
  vt_lock_write(who, *_lock, "_scale_across_lock");
  for (auto& e : _entries) {
    if (e->state() != SENT) continue;
    // The entry exists already, so this call only sets its state and does not grow _entries during
    // the loop.
    state(e->cluster(), TIMEOUT);
    // Keeps the cluster alive once the lock is released; the loop below drops the reference after
    // its last use.
    e->cluster()->get_ref(who);
    down.push_back(e->cluster());
  }
  vt_unlock(who, *_lock, "_scale_across_lock");
  // The down thread takes this lock itself; it is started once the lock is free.
  for (VtMCluster* c : down) {
    if (VtNetProcess::theVtNetProcess)
      VtNetProcess::theVtNetProcess->startClusterDownThread(c);
    else
      dprintfx(D_ALWAYS, "SA: %s: no process to mark cluster %s down.\n", who, c->name().c_str());
    c->rel_ref(who);
  }
}

// Only SENT counts as pending; a cluster that timed out or is yet to be sent to does not.
bool ScaleAcrossClusterStates::isPending() {
  static const char* const who = "bool ScaleAcrossClusterStates::isPending()";
  vt_lock_read(who, *_lock, "_scale_across_lock");
  bool pending = false;
  for (auto& e : _entries)
    if (e->state() == SENT) {
      pending = true;
      break;
    }
  vt_unlock(who, *_lock, "_scale_across_lock");
  return pending;
}

void ScaleAcrossClusterStates::startTimer(int32_t seconds) {
  _timer->start(seconds, _event);
  dprintfx(D_SCALE_ACROSS, "SA: Timer started for %s. Will timeout in %d seconds\n", _name.c_str(), seconds);
}

void ScaleAcrossClusterStates::cancelTimer() {
  _timer->cancel();
  dprintfx(D_SCALE_ACROSS, "SA: Timer canceled for %s.\n", _name.c_str());
}

// Clears an earlier post, so that it does not end the next wait() early.
void ScaleAcrossClusterStates::clearEvent() { _event->reset(); }

// ---- ScaleAcrossStepData ----

ScaleAcrossStepData::ScaleAcrossStepData(cmStep* step)
    : _step(step),
      _arrival(&step->_scale_across_lock, &_event, &_timer, step->id()),
      _scheduling(&step->_scale_across_lock, &_event, &_timer, step->id()) {}

// Releases the reference held by each context still queued. The timer is cancelled while the event
// it was started with still exists.
ScaleAcrossStepData::~ScaleAcrossStepData() {
  for (Context* m : _meta) m->rel_ref("ScaleAcrossStepData");
  _meta.clear();
  scheduling.reset();
  _timer.cancel();
  // The event, destroyed last, posts -1 when not posted and waits for its waiters.
}

// The queue takes over the caller's reference, as none is added here. The tracker passed in only
// supplies the lock, which is the same for both trackers of the step.
void ScaleAcrossStepData::queueMetaData(Context* meta, ScaleAcrossClusterStates& s) {
  static const char* const who = "void ScaleAcrossStepData::queueMetaData(Context*, ScaleAcrossClusterStates&)";
  if (!meta) return;
  vt_lock_write(who, s.lock(), "_scale_across_lock");
  _meta.push_back(meta);
  vt_unlock(who, s.lock(), "_scale_across_lock");
}

// Hands the oldest context to the caller together with its reference, which the caller must
// release; null when the queue is empty.
Context* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates& s) {
  static const char* const who = "Context* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates&)";
  vt_lock_write(who, s.lock(), "_scale_across_lock");
  Context* m = nullptr;
  if (!_meta.empty()) {
    m = _meta.front();
    _meta.pop_front();
  }
  vt_unlock(who, s.lock(), "_scale_across_lock");
  return m;
}

// The count may be out of date once the lock is released, so a later popMetaData() can still
// return null.
int ScaleAcrossStepData::queuedMetaData(ScaleAcrossClusterStates& s) {
  static const char* const who = "int ScaleAcrossStepData::queuedMetaData(ScaleAcrossClusterStates&)";
  vt_lock_read(who, s.lock(), "_scale_across_lock");
  const int n = static_cast<int>(_meta.size());
  vt_unlock(who, s.lock(), "_scale_across_lock");
  return n;
}
