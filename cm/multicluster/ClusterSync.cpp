/*
 * Keeps a main cluster and its local clusters in step on scale-across work, with one object that
 * can play either side. On the main side a pass lists its clusters, orders them to synchronise on
 * the dispatch cycle or on a step, waits for their answers and later sends the order that ends it.
 * On the local side arriving orders change the synchronisation state and post an event, while the
 * negotiation pass answers, waits for the next order and decides the steps it names. The two sides
 * share the same fields under _lock, and an empty step id stands for the dispatch cycle. A round
 * on the cycle must come before a round on a step, since a local cluster ignores a step order
 * until it is synchronised.
 */
#include "cm/multicluster/ClusterSync.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaTransaction.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const LOCK = "_scale_across_lock";
const char* const CYCLE = "[dispatch cycle]";

// The step of the id with one reference, or null.
cmStep* findStep(const string& id) {
  cmModel* m = cmModel::themodel;
  // An empty id means the dispatch cycle, which has no step, so callers may pass _sync_step as it
  // is and get null.
  if (!m || id.length() == 0) return nullptr;
  string key = id;
  return m->global_steppath.find_r(&key);
}

// The result points into the argument's own text, so it is for use while that string lives, as in
// a log call.
const char* onWhat(const string& step) { return step.length() == 0 ? CYCLE : step.c_str(); }

// One order alone in a new transaction to c's central manager.
void sendOrder(MetaData* order, VtMCluster* c) {
  static const char* const who = "ClusterSync::sendOrder";
  auto* tx = new MetaOutboundTransaction();
  // This reference holds the transaction while it is filled and queued. The order's own reference
  // stays with the caller, which lets one order go to several clusters in turn.
  tx->get_ref(who);
  tx->append(order);
  tx->queueCM(c);
  tx->rel_ref(who);
}

}  // namespace

ClusterSync& ClusterSync::instance() {
  static ClusterSync* sync = new ClusterSync();   // lives as long as the process
  return *sync;
}

// _cycle_states is set from the start and replaced, not cleared, afterwards, so the methods use it
// without a null test.
ClusterSync::ClusterSync() { newCycleStates(); }

ClusterSync::~ClusterSync() {
  // The timer stops before the states go, as they were built with pointers to the lock, the event
  // and this timer.
  _timer.cancel();
  if (_main) _main->rel_ref("ClusterSync::_main");
  _cycle_states.reset();
}

// Starts an empty list of clusters that still uses the object's one lock, event and timer. The
// callers that replace a live list hold _lock for writing and cancel the timer first, so that a
// timer started for the old list does not run on into the new one.
void ClusterSync::newCycleStates() {
  _cycle_states = std::make_unique<ScaleAcrossClusterStates>(&_lock, &_event, &_timer, string(CYCLE));
}

int ClusterSync::timeoutSeconds() {
  // The model's copy: the main cluster's pass asks while it holds locks ranked after the
  // configuration lock.
  if (cmModel* m = cmModel::themodel) return m->scaleAcrossTimeout();
  // Reached only without a model. With no configured cluster either, the timeout is 0.
  ConfigReadGuard g("int ClusterSync::timeoutSeconds()");
  return VtConfig::this_cluster ? VtConfig::this_cluster->scale_across_timeout() : 0;
}

// The answer is a snapshot: an order can change the state as soon as the lock is released. Code
// that goes on to drop a synchronisation therefore tests the fields again under the write lock.
bool ClusterSync::synchronized() {
  vt_lock_read("bool ClusterSync::synchronized()", _lock, LOCK);
  const bool s = _synchronized;
  vt_unlock("bool ClusterSync::synchronized()", _lock, LOCK);
  return s;
}

string ClusterSync::syncStep() {
  vt_lock_read("string ClusterSync::syncStep()", _lock, LOCK);
  string s = _sync_step;
  vt_unlock("string ClusterSync::syncStep()", _lock, LOCK);
  return s;
}

bool ClusterSync::responseDue() {
  vt_lock_read("bool ClusterSync::responseDue()", _lock, LOCK);
  const bool d = _response_due;
  vt_unlock("bool ClusterSync::responseDue()", _lock, LOCK);
  return d;
}

time_t ClusterSync::tNow() {
  vt_lock_read("time_t ClusterSync::tNow()", _lock, LOCK);
  const time_t t = _t_now;
  vt_unlock("time_t ClusterSync::tNow()", _lock, LOCK);
  return t;
}

ArrivalState ClusterSync::cycleState(VtMCluster* c) {
  vt_lock_read("ArrivalState ClusterSync::cycleState(VtMCluster*)", _lock, LOCK);
  const ArrivalState a = _cycle_states->state(c);
  vt_unlock("ArrivalState ClusterSync::cycleState(VtMCluster*)", _lock, LOCK);
  return a;
}

void ClusterSync::reset() {
  static const char* const who = "void ClusterSync::reset()";
  vt_lock_write(who, _lock, LOCK);
  _timer.cancel();
  _synchronized = false;
  _sync_step = string();
  _response_due = false;
  _t_now = 0;
  if (_main) _main->rel_ref("ClusterSync::_main");
  _main = nullptr;
  newCycleStates();
  _event.reset();
  vt_unlock(who, _lock, LOCK);
}

VtMCluster* ClusterSync::mainCluster() {
  static const char* const who = "VtMCluster* ClusterSync::mainCluster()";
  vt_lock_read(who, _lock, LOCK);
  VtMCluster* c = _main;
  // Taken under the lock, so that a new cycle order replacing _main cannot release the cluster
  // before the caller has its own reference. The caller releases it; null means no sender is
  // recorded.
  if (c) c->get_ref(who);
  vt_unlock(who, _lock, LOCK);
  return c;
}

// ---- main cluster

void ClusterSync::beginPass(const std::vector<VtMCluster*>& clusters) {
  static const char* const who = "void ClusterSync::beginPass(const std::vector<VtMCluster*>&)";
  vt_lock_write(who, _lock, LOCK);
  _timer.cancel();
  // A fresh list makes a late answer from a cluster that is not in this pass NOT_FOUND. If the
  // last pass listed east and west and this one only east, an answer from west is dropped by
  // responseSynchronize.
  newCycleStates();
  for (VtMCluster* c : clusters) _cycle_states->state(c, NOT_SENT);
  vt_unlock(who, _lock, LOCK);
}

// Runs one round: choose the targets, send the orders, wait for the answers. The pass calls it
// first with null for the dispatch cycle and then with a step. If east and west are up but only
// east answers the cycle round, a step round addresses only east.
void ClusterSync::synchronizeWithLocalClusters(cmStep* step) {
  static const char* const who = "void Hard::synchronizeWithLocalClusters(cmStep*)";
  // 1. The targets: without a step the listed clusters that are up, with one those that
  // answered; then whether the step has arrived at each.
  std::vector<VtMCluster*> targets;   // one reference each
  vt_lock_read(who, _lock, LOCK);
  for (int i = 0; i < _cycle_states->count(); ++i) {
    StepCluster* e = _cycle_states->entry(i);
    const bool take = step ? e->state() == RECEIVED : e->cluster()->flagIsSet(CLUSTER_UP) != 0;
    if (!take) continue;
    // The targets are used long after the lock is released, so each needs its own reference, given
    // back at the end of the round.
    e->cluster()->get_ref(who);
    targets.push_back(e->cluster());
  }
  vt_unlock(who, _lock, LOCK);
  // Stays false without a step or its scale-across data, and such targets get the cycle order. The
  // step's arrival states have a lock of their own, taken only after _lock is released, so the two
  // are not nested here.
  std::vector<bool> arrived(targets.size(), false);
  if (step && step->hasScaleAcrossData()) {
    vt_lock_read(who, step->_scale_across_lock, LOCK);
    for (size_t i = 0; i < targets.size(); ++i)
      arrived[i] = step->getScaleAcross().arrivalStates().state(targets[i]) == RECEIVED;
    vt_unlock(who, step->_scale_across_lock, LOCK);
  }
  if (targets.empty()) {
    dprintfx(D_NEGOTIATE, "SA: No synchronization required in this dispatch cycle\n");
    return;
  }

  // 3. The two orders.
  const string step_id = step ? step->id() : string();
  // A step round can need both orders. If the step has arrived at east but not at west, east is
  // told to synchronise on the step and west on the dispatch cycle, because west would not find
  // the step.
  MetaOrderSynchronize* cycle_order = MetaOrderSynchronize::createNew();
  MetaOrderSynchronize* step_order = MetaOrderSynchronize::createNew();
  cycle_order->get_ref(who);
  step_order->get_ref(who);
  step_order->_step_id = step_id;
  vt_lock_write(who, _lock, LOCK);
  _sync_step = step_id;
  vt_unlock(who, _lock, LOCK);
  dprintfx(D_SCALE_ACROSS, "SA: Synchronize with locals on %s\n", onWhat(step_id));

  // 4, 5. Each target its order, SENT first.
  for (size_t i = 0; i < targets.size(); ++i)
    dprintfx(D_SCALE_ACROSS, "SA:     synchronizing with cluster %s on %s\n", targets[i]->name().c_str(),
             arrived[i] ? onWhat(step_id) : CYCLE);
  for (size_t i = 0; i < targets.size(); ++i) {
    vt_lock_write(who, _lock, LOCK);
    // The state must be SENT before the order leaves. A quick answer could otherwise be recorded
    // first and then be overwritten with SENT, and the round would wait for an answer it already
    // had.
    _cycle_states->state(targets[i], SENT);
    vt_unlock(who, _lock, LOCK);
    sendOrder(arrived[i] ? step_order : cycle_order, targets[i]);
  }
  cycle_order->rel_ref(who);
  step_order->rel_ref(who);

  // 6. The answers, at most T/2.
  ScaleAcrossClusterStates& states = *_cycle_states;
  // Half the time a local cluster with the same setting allows: with 300 seconds, this side stops
  // waiting after 150 while the local timer still has about half its time left. The division is in
  // whole seconds, so 1 gives 0.
  states.startTimer(timeoutSeconds() / 2);
  for (;;) {
    // Tested before the first wait, as the answers may have come while the orders were still going
    // out. One wake-up may bring only one of several answers, hence the loop.
    if (!states.isPending()) {
      dprintfx(D_SCALE_ACROSS, "SA: Synchronize: all synchronize responses arrived\n");
      break;
    }
    dprintfx(D_SCALE_ACROSS, "SA: Synchronize: not all synchronize responses arrived\n");
    states.wait();
    // Both conditions count: if the last answer comes just as the timer ends, nothing is pending
    // and the next turn reports success.
    if (!states.timerRunning() && states.isPending()) {
      dprintfx(D_SCALE_ACROSS, "SA: Synchronize: timeout waiting for synchronize responses\n");
      states.timeout();
      break;
    }
  }
  // 7, 8.
  vt_lock_write(who, _lock, LOCK);
  // Only the cycle round sets the time, so the step rounds that follow in the pass keep the same
  // base. The state becomes synchronised even after a timeout, and the pass goes on with the
  // clusters that answered.
  if (!step) _t_now = time(nullptr);
  _synchronized = true;
  states.cancelTimer();
  states.clearEvent();
  vt_unlock(who, _lock, LOCK);
  for (VtMCluster* c : targets) c->rel_ref(who);
}

// Ends the synchronisation at the clusters whose state is RECEIVED, then clears this side's own
// state. The clusters are collected with references under the lock, and the one shared order is
// sent to them after it is released.
void ClusterSync::unsynchronizeWithLocalClusters() {
  static const char* const who = "void Hard::unsynchronizeWithLocalClusters()";
  MetaOrderUnSynchronize* order = MetaOrderUnSynchronize::createNew();
  order->get_ref(who);
  std::vector<VtMCluster*> answered;
  vt_lock_read(who, _lock, LOCK);
  for (int i = 0; i < _cycle_states->count(); ++i) {
    StepCluster* e = _cycle_states->entry(i);
    if (e->state() != RECEIVED) continue;
    e->cluster()->get_ref(who);
    answered.push_back(e->cluster());
  }
  vt_unlock(who, _lock, LOCK);
  for (size_t i = 0; i < answered.size(); ++i) {
    dprintfx(D_SCALE_ACROSS, "SA: unsynchronize_cluster[%d] = %s\n", static_cast<int>(i),
             answered[i]->name().c_str());
    sendOrder(order, answered[i]);
    answered[i]->rel_ref(who);
  }
  order->rel_ref(who);
  vt_lock_write(who, _lock, LOCK);
  _synchronized = false;
  _sync_step = string();
  vt_unlock(who, _lock, LOCK);
}

bool ClusterSync::responseSynchronize(VtMCluster* c) {
  static const char* const who = "bool ClusterSync::responseSynchronize(VtMCluster*)";
  vt_lock_write(who, _lock, LOCK);
  // The look-up and the post share one hold of the lock, so beginPass cannot replace the list
  // between them. The post is what the wait in synchronizeWithLocalClusters reacts to.
  const bool listed = _cycle_states->state(c) != NOT_FOUND;
  if (listed) _cycle_states->post(c);
  vt_unlock(who, _lock, LOCK);
  if (!listed)
    dprintfx(D_ALWAYS, "SA: MetaResponseSynchronize from cluster %s, which this dispatch cycle did not "
             "synchronize, dropped.\n", c ? c->name().c_str() : "(none)");
  return listed;
}

// ---- local cluster

void ClusterSync::releaseStep(cmStep* s) {
  static const char* const who = "void ClusterSync::releaseStep(cmStep*)";
  if (!s || !s->hasScaleAcrossData()) return;
  vt_lock_write(who, s->_scale_across_lock, LOCK);
  ScaleAcrossClusterStates& sched = s->getScaleAcross().schedulingStates();
  sched.cancelTimer();
  sched.post(nullptr);
  vt_unlock(who, s->_scale_across_lock, LOCK);
}

// Moves a local cluster's synchronisation to what the order names. For the orders "", a.1, a.2 and
// "" in turn, the first starts it on the cycle, the second moves it to a.1, the third moves it to
// a.2 and releases a.1, and the last returns to the cycle and releases a.2.
void ClusterSync::orderSynchronize(MetaOrderSynchronize* order, VtMCluster* sender) {
  static const char* const who = "void MetaInboundTransaction::orderSynchronize(MetaOrderSynchronize*)";
  const string id = order->_step_id;
  // Asked before _lock is taken, because it may need the configuration lock.
  const int timeout = timeoutSeconds();
  vt_lock_read(who, _lock, LOCK);
  const bool was = _synchronized;
  const string old = _sync_step;
  vt_unlock(who, _lock, LOCK);
  if (id.length() > 0 && !was) {
    dprintfx(D_NEGOTIATE,
             "%s: ERROR - synchronization on step %s requested, but no general synchonization established. "
             "Ignoring request.\n",
             who, id.c_str());
    return;
  }
  cmStep* named = findStep(id);
  // Null when the same step is ordered again: releasing it below would cancel the step timer that
  // this order has just restarted.
  cmStep* previous = old.length() > 0 && old != id ? findStep(old) : nullptr;
  if (id.length() == 0) {
    dprintfx(D_SCALE_ACROSS, "SA: synchronization requested on [dispatch cycle]\n");
    vt_lock_write(who, _lock, LOCK);
    // Remembers who ordered the cycle, so that the pass can answer without a look-up. The new
    // reference is taken before the old one is released. A null sender leaves _main null, and the
    // answer then goes through queueMainCM.
    if (sender != _main) {
      if (sender) sender->get_ref("ClusterSync::_main");
      if (_main) _main->rel_ref("ClusterSync::_main");
      _main = sender;
    }
    _response_due = true;
    _synchronized = true;
    _sync_step = string();
    _cycle_states->startTimer(timeout);
    vt_unlock(who, _lock, LOCK);
  } else if (!named || !named->hasScaleAcrossData()) {
    // Nothing changes: the step synchronised before keeps its synchronisation and its wait.
    dprintfx(D_SCALE_ACROSS, "SA: receive %s for non-existing step %s from %s\n", order->type_name(), id.c_str(),
             sender ? sender->name().c_str() : "(unknown)");
    // Cleared so that the block below does not release the step that stays synchronised.
    if (previous) previous->rel_ref(who);
    previous = nullptr;
  } else {
    dprintfx(D_SCALE_ACROSS, "SA: synchronization requested on step %s\n", id.c_str());
    vt_lock_write(who, _lock, LOCK);
    _response_due = true;
    _synchronized = true;
    _sync_step = id;
    vt_unlock(who, _lock, LOCK);
    vt_lock_write(who, named->_scale_across_lock, LOCK);
    // Only the step's own timer restarts; the cycle timer runs on from the last cycle order. With
    // a timeout of 300 seconds, a cycle order at 0 and a step order at 200, the cycle timer ends
    // at 300 and the step's at 500.
    named->getScaleAcross().schedulingStates().startTimer(timeout);
    vt_unlock(who, named->_scale_across_lock, LOCK);
  }
  // The step synchronised before (another than this one) no longer waits for orders.
  if (previous) {
    dprintfx(D_SCALE_ACROSS, "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on step %s\n",
             old.c_str(), onWhat(id));
    releaseStep(previous);
    previous->rel_ref(who);
  }
  if (named) named->rel_ref(who);
  vt_lock_write(who, _lock, LOCK);
  // Posted last, so that a pass woken by it reads the finished state. The cycle timer is left
  // running, which tells the waiter that an order came rather than that time ran out.
  _cycle_states->post(nullptr);
  vt_unlock(who, _lock, LOCK);
  // The local pass is asked for, whatever the cycle delay: with none the negotiation
  // thread waits for exactly this post.
  if (id.length() == 0 && cmModel::themodel)
    cmModel::themodel->requestNegotiatorCycle("SA: synchronization order requests NEGOTIATOR CYCLE\n", false);
}

void ClusterSync::orderUnSynchronize(MetaOrderUnSynchronize*, VtMCluster*) {
  static const char* const who = "void MetaInboundTransaction::orderUnSynchronize(MetaOrderUnSynchronize*)";
  vt_lock_read(who, _lock, LOCK);
  // The id is read before the state is cleared, since it is needed to find the step whose wait has
  // to end.
  const string old = _sync_step;
  vt_unlock(who, _lock, LOCK);
  cmStep* previous = findStep(old);
  vt_lock_write(who, _lock, LOCK);
  // An answer not yet sent is dropped too, as there is no longer a synchronisation to confirm.
  _response_due = false;
  _synchronized = false;
  _sync_step = string();
  vt_unlock(who, _lock, LOCK);
  if (old.length() == 0) {
    dprintfx(D_SCALE_ACROSS, "SA: unsynchronize the [dispatch cycle]\n");
  } else {
    dprintfx(D_SCALE_ACROSS, "SA: unsynchronize the step %s\n", old.c_str());
    releaseStep(previous);
  }
  if (previous) previous->rel_ref(who);
  vt_lock_write(who, _lock, LOCK);
  // Cancelled before the post: the woken pass sees a stopped timer, finds _synchronized already
  // false and leaves without logging a timeout.
  _cycle_states->cancelTimer();
  _cycle_states->post(nullptr);
  vt_unlock(who, _lock, LOCK);
}

// Answers the main cluster at most once per order. The flag is read and cleared under one write
// lock, so the loops may call this on each turn; an order that arrives afterwards sets the flag
// again and is answered by the next call.
void ClusterSync::respondToMainWithSynchronization() {
  static const char* const who = "void Hard::respondToMainWithSynchronization()";
  vt_lock_write(who, _lock, LOCK);
  const string on = _sync_step;
  const bool due = _response_due;
  _response_due = false;
  vt_unlock(who, _lock, LOCK);
  if (on.length() == 0)
    dprintfx(D_SCALE_ACROSS, "SA: LOCAL is synchronized on [dispatch cycle]\n");
  else
    dprintfx(D_SCALE_ACROSS, "SA: LOCAL is synchronized on %s\n", on.c_str());
  if (!due) return;
  MetaResponseSynchronize* r = MetaResponseSynchronize::createNew();
  r->get_ref(who);
  auto* tx = new MetaOutboundTransaction();
  tx->get_ref(who);
  tx->append(r);
  r->rel_ref(who);
  // The pass calls this holding its locks: the cluster that ordered the synchronisation
  // is answered without a look-up in the configuration.
  if (VtMCluster* main = mainCluster()) {
    tx->queueCM(main);
    main->rel_ref(who);
  } else {
    tx->queueMainCM();
  }
  tx->rel_ref(who);
  dprintfx(D_SCALE_ACROSS, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
}

void ClusterSync::setTNow(time_t t) {
  vt_lock_write("void ClusterSync::setTNow(time_t)", _lock, LOCK);
  _t_now = t;
  vt_unlock("void ClusterSync::setTNow(time_t)", _lock, LOCK);
}

bool ClusterSync::dropStepSynchronization(const string& id) {
  static const char* const who = "bool ClusterSync::dropStepSynchronization(const string&)";
  vt_lock_write(who, _lock, LOCK);
  // An empty id is excluded because it would equal the empty _sync_step of a synchronisation on
  // the dispatch cycle, which must not be dropped here.
  const bool on = _synchronized && id.length() > 0 && _sync_step == id;
  if (on) {
    _synchronized = false;
    _sync_step = string();
  }
  vt_unlock(who, _lock, LOCK);
  return on;
}

// Waits for the next order only while the synchronisation is on the dispatch cycle; otherwise it
// returns at once. Returning does not promise a step, so the calling loops read the state again.
void ClusterSync::waitNextScaleAcrossSynchronizeStep() {
  static const char* const who = "void Hard::waitNextScaleAcrossSynchronizeStep()";
  vt_lock_read(who, _lock, LOCK);
  const bool sync = _synchronized;
  const bool on_step = _sync_step.length() > 0;
  vt_unlock(who, _lock, LOCK);
  if (!sync) {
    dprintfx(D_SCALE_ACROSS, "SA: unsynchronize [dispatch cycle]\n");
    return;
  }
  if (on_step) return;
  dprintfx(D_SCALE_ACROSS, "SA: synchronize requested on [dispatch cycle]\n");
  _cycle_states->wait();
  if (_cycle_states->timerRunning()) return;
  // The timer expired, or an order cancelled it: only a synchronisation still on the
  // dispatch cycle is dropped, never one an order has just moved onto a step.
  vt_lock_write(who, _lock, LOCK);
  const bool expired = _synchronized && _sync_step.length() == 0;
  if (expired) {
    _synchronized = false;
    _sync_step = string();
  }
  vt_unlock(who, _lock, LOCK);
  if (expired) dprintfx(D_SCALE_ACROSS, "SA: timed out waiting for synchronize order\n");
}

// Returns the synchronised step with a reference for the caller. Null means no synchronisation,
// one on the dispatch cycle, or a step the pass does not have as idle. In the last case the
// synchronisation is released, so that the calling loops end instead of asking for the same step
// again.
cmStep* ClusterSync::getScaleAcrossSynchronizeStep(LocalPass& pass) {
  static const char* const who = "cmStep* Hard::getScaleAcrossSynchronizeStep()";
  vt_lock_read(who, _lock, LOCK);
  const bool sync = _synchronized;
  const string id = _sync_step;
  vt_unlock(who, _lock, LOCK);
  if (!sync || id.length() == 0) return nullptr;
  cmStep* s = pass.idleScaleAcrossStep(id);
  if (s) return s;
  dprintfx(D_SCALE_ACROSS,
           "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing synchronization.\n",
           id.c_str());
  vt_lock_write(who, _lock, LOCK);
  // An order may have moved the synchronisation to another step during the search, and that one
  // must stay.
  if (_sync_step == id) {
    _synchronized = false;
    _sync_step = string();
  }
  vt_unlock(who, _lock, LOCK);
  return nullptr;
}

// Finds the step to handle before the walk goes on, with one reference for the caller. With the
// current step at position 5, a synchronised step at 3 is returned to be decided now, one at 8
// gives null so that the walk can reach it in its turn, and one at 5 gives the current step.
cmStep* ClusterSync::getNextScaleAcrossSynchronizeStep(LocalPass& pass, cmStep* step) {
  static const char* const who = "cmStep* Hard::getNextScaleAcrossSynchronizeStep(cmStep*)";
  dprintfx(D_SCALE_ACROSS, "SA: cm_step = %s queuePosition = %d\n", step->id().c_str(), step->queue_position);
  for (;;) {
    // The answer must go out before any wait: the main cluster sends step orders only to clusters
    // that have answered, so waiting first would leave both sides waiting for each other.
    respondToMainWithSynchronization();
    if (!synchronized()) return nullptr;
    cmStep* s = getScaleAcrossSynchronizeStep(pass);
    if (!s) {
      waitNextScaleAcrossSynchronizeStep();
      continue;
    }
    dprintfx(D_SCALE_ACROSS, "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
             s->id().c_str(), s->queue_position, step->id().c_str(), step->queue_position);
    if (s->queue_position < step->queue_position) {
      dprintfx(D_SCALE_ACROSS, "SA: synchronizing on step %s queue_position %d which is above current step %s "
               "queue_position %d\n",
               s->id().c_str(), s->queue_position, step->id().c_str(), step->queue_position);
      return s;
    }
    if (s->queue_position > step->queue_position) {
      dprintfx(D_SCALE_ACROSS, "SA: synchronizing on step %s queue_position %d which is below current step %s "
               "queue_position %d\n",
               s->id().c_str(), s->queue_position, step->id().c_str(), step->queue_position);
      s->rel_ref(who);
      return nullptr;
    }
    dprintfx(D_SCALE_ACROSS, "SA: synchronizing on step %s queue_position %d which is the current step\n",
             s->id().c_str(), s->queue_position);
    s->rel_ref(who);
    // Equal positions count as the same step. The reference moves to the caller's own pointer, so
    // that the caller's test s == step holds.
    step->get_ref(who);
    return step;
  }
}

void ClusterSync::processScaleAcrossSynchronization(LocalPass& pass, cmStep* step, int& walk, time_t& when,
                                                    cmReservation* reservation) {
  static const char* const who = "void Hard::processScaleAcrossSynchronization(cmStep*, int&, time_t&, cmReservation*)";
  if (!synchronized()) {
    dprintfx(D_SCALE_ACROSS, "SA: LOCAL is not synchronized\n");
    return;
  }
  // Done before the scale-across test, so that the main cluster gets its answer even when the
  // current step is an ordinary one.
  respondToMainWithSynchronization();
  if (!(step->stepVars().flags() & StepVars::SCALE_ACROSS)) {
    dprintfx(D_SCALE_ACROSS, "SA: LOCAL is synchronized, step %s is not scale-across\n", step->id().c_str());
    return;
  }
  dprintfx(D_SCALE_ACROSS, "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n",
           step->id().c_str());
  // Each turn handles one step the main cluster has chosen. Steps ahead of the current one are
  // decided here, out of their turn in the walk. The loop ends when the synchronisation ends, when
  // it moves to a step further down, or when it reaches the current step.
  while (cmStep* s = getNextScaleAcrossSynchronizeStep(pass, step)) {
    if (!pass.hasTopDog(s)) {
      pass.setPersistentTopDogFudge(s, 120);
      if (s->hasScaleAcrossData()) {
        vt_lock_write(who, s->_scale_across_lock, LOCK);
        s->getScaleAcross().previous_t_now = 0;
        vt_unlock(who, s->_scale_across_lock, LOCK);
      }
    } else {
      dprintfx(D_SCALE_ACROSS,
               "SA: step %s is a scale-across top-dog. releasing resources, due to synchronization on step.\n",
               s->id().c_str());
      // A top dog gives up the resources held for it, so that it can be decided afresh under the
      // synchronisation.
      if (!pass.removeTopDogConsumer(s))
        dprintfx(D_ALWAYS, "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n",
                 who, s->id().c_str());
    }
    // The current step is only prepared here and goes back to the caller without decideStep.
    if (s == step) {
      s->rel_ref(who);
      return;
    }
    pass.decideStep(s, walk, when, reservation);
    s->rel_ref(who);
  }
}

// Keeps the pass open after its walk for as long as the cluster is synchronised, so that further
// orders are still served. It ends when an order withdraws the synchronisation, the cycle timer
// expires or the step is not found.
void ClusterSync::endOfLocalPass(LocalPass& pass) {
  static const char* const who = "void Hard::endOfLocalPass()";
  while (synchronized()) {
    respondToMainWithSynchronization();
    cmStep* s = getScaleAcrossSynchronizeStep(pass);
    if (!s) {
      waitNextScaleAcrossSynchronizeStep();
      continue;
    }
    // Copied because the step may be gone once its reference is released, while the id is still
    // compared below.
    const string on = s->id();
    pass.walkStep(s);
    s->rel_ref(who);
    // Still on the same step: the walk is done with it until the next order (or the
    // cycle timer's end) comes.
    vt_lock_read(who, _lock, LOCK);
    const bool same = _synchronized && _sync_step == on;
    vt_unlock(who, _lock, LOCK);
    // An order that came during walkStep has already changed the state, so it is served at once
    // instead of waiting for another.
    if (!same) continue;
    _cycle_states->wait();
    // A timer still running means that an order caused the wake-up. If it names the same step
    // again, the step is walked again.
    if (_cycle_states->timerRunning()) continue;
    vt_lock_write(who, _lock, LOCK);
    const bool expired = _synchronized && _sync_step == on;
    if (expired) {
      _synchronized = false;
      _sync_step = string();
    }
    vt_unlock(who, _lock, LOCK);
    if (expired) dprintfx(D_SCALE_ACROSS, "SA: timed out waiting for synchronize order\n");
  }
}
