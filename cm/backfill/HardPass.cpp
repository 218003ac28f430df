// The backfill pass: the pass frame, the walk of one queue in SYSPRIO order, the deadline,
// the fast-path interrupt and the primary step of a coscheduled job.
#include <sys/time.h>
#include <typeinfo>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardScaleAcrossLocal.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"
#include "sync/Clock.h"

namespace {

double seconds_between(const timeval& a, const timeval& b) {
  return double(b.tv_sec - a.tv_sec) + double(b.tv_usec - a.tv_usec) / 1e6;
}

// The step's coscheduled job has its members decided by one of them.
bool is_coscheduled(cmStep* step) { return step && step->coscheduled(); }

// A step's record is asked for in one go before its decision reads it: the decision's
// first reads of a step are misses, which would otherwise wait one after another. A hint
// only: nothing of the record is read here.
void prefetch_record(const cmStep* s) {
  const char* p = reinterpret_cast<const char*>(s);
  for (size_t off = 0; off < sizeof(cmStep); off += 64) __builtin_prefetch(p + off);
}

// The same for its nodes, once the step is locked (the list is read).
void prefetch_nodes(cmStep* s) {
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = s->nodes().list().next(cur)) {
    const char* p = reinterpret_cast<const char*>(n);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
  }
}

}  // namespace

bool Hard::fastPathInterruptPending() const {
  cmModel* c = cmModel::themodel;
  return _interruptible && c && c->fast_path_arrived.load() != 0;
}

int Hard::countOfTopDogs() {
  ResourceAllocationList& list = ResourceAllocationList::instance();
  int n = 0;
  for (int32_t i = 0; i < list.count(); ++i) {
    // TopDog is final: its exact type is the test, without a walk of the hierarchy.
    ResourceAllocation* a = list[i];
    if (!a || typeid(*a) != typeid(TopDog)) continue;
    TopDog* td = static_cast<TopDog*>(a);
    if (td->step && td->step->coscheduled() && td->step->_coschedule_secondary) continue;
    ++n;
  }
  return n;
}

void Hard::backfillPass() {
  static const char* const fn = "Hard::do_dispatching";
  cmDispatch* c = cmDispatch::thedispatch;
  JobStartPreemptCollection::theInstance();
  dprintfx(D_PASS_TRACE, "do_dispatching: Entered\n");
  SemaphoreGuard path = c->lockServerpath(fn);
  SemaphoreGuard queues = c->lockUpdateQueues("do_dispatching");

  _staging_memo = StagingMemo{};
  _staging_memo.on = true;
  time_t now = Clock::now();
  const timeval started = Clock::time_of_day();
  dprintfx(D_ALWAYS, "VT: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now),
           _pass_count);

  time_t deadline = 0;
  const int32_t limit = c->negotiator_cycle_time_limit;
  if (limit > 0) {
    dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
    deadline = now + limit;
  }

  _interruptible = false;
  initializeResources(now, free_initiator_machines, free_dstg_initiator_machines, number_of_domains, false, nullptr);
  _interruptible = true;
  // The new spaces' machine copies, settled before "serverpath" is let go.
  PreemptResourcesTracker::DeferredCopies deferred_copies;

  // The main cluster holds its local clusters still on this dispatch cycle.
  if (c->isScaleAcrossMain()) ClusterSync::instance().synchronizeWithLocalClusters(nullptr);

  dprintfx(D_NEGOTIATE, "BF PR: total fastpath job steps = %d\n", c->fastpath.count());
  if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
    _interruptible = false;
    do_dispatching(c->fastpath, deadline, nullptr);
    _interruptible = true;
  }

  dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", c->systempreemptedpath.count());
  if (!do_dispatching_time_is_up(deadline, "preempted steps")) do_dispatching(c->systempreemptedpath, deadline, nullptr);

  if (do_dispatching_reservation(deadline) && c->systempreemptedpath.count() > 0 &&
      !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
    dprintfx(D_NEGOTIATE, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
    dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", c->systempreemptedpath.count());
    do_dispatching(c->systempreemptedpath, deadline, nullptr);
  }

  if (!do_dispatching_time_is_up(deadline, "global wait")) {
    dprintfx(D_NEGOTIATE, "Calling do_dispatching for globalwaitpath.\n");
    do_dispatching(c->globalwaitpath, deadline, nullptr);
  }

  // The scale-across end of the pass runs uninterruptible: the main cluster releases its
  // local clusters; a local cluster follows the main cluster's orders until it is released.
  _interruptible = false;
  if (c->isScaleAcrossMain()) {
    ClusterSync::instance().unsynchronizeWithLocalClusters();
  } else if (c->scaleAcrossLocal()) {
    HardLocalPass local(*this, deadline);
    ClusterSync::instance().endOfLocalPass(local);
  }
  _interruptible = true;
  do_dispatching_post_process();
  deferred_copies.close();

  // "serverpath" is let go before the immediate steps are settled. The run-control token
  // is kept: this thread holds "Update Queues", and a thread holding it never waits for the
  // token, which another thread may hold while it waits for "Update Queues".
  path.release();

  interactive_steps_post_process();
  _staging_memo = StagingMemo{};
  queues.release();

  const double elapsed = seconds_between(started, Clock::time_of_day());
  _cumulative_pass_time += elapsed;
  dprintfx(D_ALWAYS, "VT: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", elapsed,
           _cumulative_pass_time, _pass_count);
  if (++_pass_count < 0) _pass_count = 0;
  dprintfx(D_PASS_TRACE, "do_dispatching: Exiting(%d)\n", __LINE__);
}

bool Hard::do_dispatching_time_is_up(time_t deadline, const char* queueName) {
  if (deadline == 0 || Clock::now() <= deadline) return false;
  const int32_t limit = cmModel::themodel ? cmModel::themodel->negotiator_cycle_time_limit : 0;
  dprintfx(D_ALWAYS,
           "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in "
           "the %s queue.\n",
           limit, queueName ? queueName : "");
  return true;
}

void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& queue, time_t& deadline, cmReservation* reservation) {
  static const char* const who = "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, time_t&, cmReservation*)";
  dprintfx(D_PASS_TRACE, "do_dispatching(BTreeManager): Entered\n");
  Semaphore& index_lock = queue;
  BTreePath<cmStep, cmStep>& walk = queue.bt_path();
  BT_Path::path_t path(0, 5);

  // A walk starts with no coscheduled member marked secondary.
  index_lock.pr();
  SimpleVector<cmStep*> all(0, 16);
  for (void* o = walk.locate_first(path); o; o = walk.locate_next(path))
    all.insert(static_cast<cmStep*>(o));
  // The index holds them meanwhile; each record's first line asked for eight steps ahead.
  for (int i = 0; i < all.size(); ++i) {
    if (i + 8 < all.size()) __builtin_prefetch(all[i + 8], 1);
    all[i]->get_ref(who);
  }
  index_lock.v();
  // As in the walk that clears the new-step marks: the lock and the mark of the step eight
  // places on asked for while this one is changed.
  constexpr int ahead = 8;
  for (int i = 0; i < all.size(); ++i) {
    if (i + ahead < all.size()) {
      cmStep* later = all[i + ahead];
      __builtin_prefetch(&later->stepLock(), 1);
      __builtin_prefetch(&later->_coschedule_secondary, 1);
    }
    all[i]->writeLock(who, __LINE__);
    all[i]->_coschedule_secondary = 0;
    all[i]->unlock(who, __LINE__);
    all[i]->rel_ref(who);
  }

  if (reservation)
    dprintfx(D_RESERVATION, "RES: scheduling inside reservation %s\n", reservation->id.c_str());
  else
    dprintfx(D_RESERVATION, "RES: scheduling outside reservation.\n");

  time_t scratch = 0;
  int index = 0;
  // The step being decided and the one after it are held by a reference, so a step that
  // leaves the queue meanwhile is still a valid key to look for.
  index_lock.pr();
  cmStep* current = static_cast<cmStep*>(walk.locate_first(path));
  if (current) current->get_ref(who);
  // The path stands on current as long as the queue's tree has not changed since it was
  // walked there; after a change the step is looked for again.
  uint64_t walked_at = walk.tree()->changes();
  index_lock.v();
  bool first = true;
  while (current) {
    prefetch_record(current);
    index_lock.pr();
    if (!first && walk.tree()->changes() != walked_at && walk.locate_value(path, current) == nullptr) {
      index_lock.v();
      current->rel_ref(who);
      break;
    }
    cmStep* next = static_cast<cmStep*>(walk.locate_next(path));
    if (next) next->get_ref(who);
    walked_at = walk.tree()->changes();
    index_lock.v();
    first = false;
    if (next) prefetch_record(next);

    bool decided = true;
    if (is_coscheduled(current) && !isStepPrimaryCoSchedule(current, queue)) decided = false;
    if (decided) {
      // A local cluster synchronised with the main cluster decides first the scale-across
      // steps further up that the main cluster is on.
      if (cmModel::themodel && cmModel::themodel->scaleAcrossLocal()) {
        HardLocalPass local(*this, deadline);
        ClusterSync::instance().processScaleAcrossSynchronization(local, current, index, scratch, reservation);
      }
      const bool scale_across = (current->stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
      // For write: the decision may register a starter and send its victims' orders.
      JobStartPreemptCollection::lock().p();
      current->stepLock().pr_promote();
      prefetch_nodes(current);
      const bool was_interruptible = _interruptible;
      if (scale_across) _interruptible = false;
      do_dispatching_schedule_step(current, index, scratch, reservation);
      do_dispatching_post_schedule_step(current);
      if (scale_across) _interruptible = was_interruptible;
      current->stepLock().v();
      do_dispatching_process_interrupt(current, index, scratch, reservation);
      JobStartPreemptCollection::lock().v();
    }
    current->rel_ref(who);
    current = next;
    if (decided && do_dispatching_time_is_up(deadline, "")) {
      if (current) current->rel_ref(who);
      break;
    }
    ++index;
  }
  dprintfx(D_PASS_TRACE, "do_dispatching(BTreeManager): Exiting(%d)\n", __LINE__);
}

bool Hard::isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue) {
  static const char* const who = "bool Hard::isStepPrimaryCoSchedule(cmStep*, BTreeManager<cmStep, cmStep>&)";
  if (!step || !step->coscheduled()) return true;
  if (step->_coschedule_secondary) return false;

  SimpleVector<cmStep*> members(0, 5);
  step->coscheduleGroup(members);
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  bool failed = false;
  SimpleVector<string> texts(0, 2);
  step->writeLock(who, __LINE__);
  for (int i = 0; i < members.size(); ++i) {
    cmStep* m = members[i];
    if (!m) continue;
    cmStep* found = queue.find_r(m);
    if (found) found->rel_ref(who);
    string text;
    if (!found) {
      failed = true;
      text = hard_format("Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same queue.\n",
                         step->id().c_str(), m->id().c_str(), Step::stateName(m->state()));
    } else if (!m->isSchedulable()) {
      failed = true;
      const int st = m->state();
      if (st == Step::IDLE || st == Step::PREEMPTED) {
        // Held back by its wait for victims; only a registered starter says so.
        if (jspc.isStarter(m))
          text = hard_format(
              "Step %s cannot be scheduled because coschedule step %s(state %s) is waiting to be started.\n",
              step->id().c_str(), m->id().c_str(), Step::stateName(st));
      } else {
        text = hard_format(
            "Step %s cannot be scheduled because coschedule step %s(state %s) is not in Idle or Preempted state.\n",
            step->id().c_str(), m->id().c_str(), Step::stateName(st));
      }
    }
    if (!text.empty()) {
      dprintfx(D_NEGOTIATE, "%s", text.c_str());
      texts.insert(text);
    }
    if (m != step) m->_coschedule_secondary = 1;
  }
  step->unlock(who, __LINE__);
  if (!failed) return true;

  // The texts go to every member of the job, each one replacing the last.
  step->stepLock().pr_promote();
  for (int i = 0; i < texts.size(); ++i) setQueryMessage(step, texts[i], true);
  time_t v0 = virtual_spaces()->time(0);
  setConsideredAt(step, v0);
  step->stepLock().v();
  return false;
}

void Hard::do_dispatching_process_interrupt(cmStep* current, int& index, time_t& scratch, cmReservation* reservation) {
  static const char* const who = "void Hard::do_dispatching_process_interrupt(cmStep*, int&, time_t&, cmReservation*)";
  cmDispatch* c = cmDispatch::thedispatch;
  int turns = 0;
  do {
    processNewJobs();
    if (!_interruptible) return;
    if (c->fast_path_arrived.exchange(0) != 0) {
      ++turns;
      dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching processing fastpath interrupt\n");
      _interruptible = false;
      // The arrivals still carry their arrival mark; the queue is walked on a copy, each
      // step held by a reference.
      SimpleVector<cmStep*> arrivals(0, 8);
      {
        BT_Path::path_t path(0, 5);
        Semaphore& lock = c->fastpath;
        lock.pr();
        for (void* o = c->fastpath.bt_path().locate_first(path); o; o = c->fastpath.bt_path().locate_next(path)) {
          cmStep* s = static_cast<cmStep*>(o);
          if (!(s->queue_flags & cmStep::NEW_TO_BACKFILL)) continue;
          s->get_ref(who);
          arrivals.insert(s);
        }
        lock.v();
      }
      for (int i = 0; i < arrivals.size(); ++i) {
        cmStep* s = arrivals[i];
        s->stepLock().pr_promote();
        if (s->queue_flags & cmStep::NEW_TO_BACKFILL) {
          s->stepLock().promote();
          s->queue_flags &= ~cmStep::NEW_TO_BACKFILL;
          s->stepLock().demote();
          int fast_index = 0;
          do_dispatching_schedule_step(s, fast_index, scratch, nullptr);
          do_dispatching_post_schedule_step(s);
        }
        s->stepLock().v();
        s->rel_ref(who);
      }
      _interruptible = true;
      if (_reexamine) {
        _reexamine = false;
        if (turns == 2) _interruptible = false;
        if (current) {
          current->stepLock().pr_promote();
          do_dispatching_schedule_step(current, index, scratch, reservation);
          do_dispatching_post_schedule_step(current);
          current->stepLock().v();
        }
        _interruptible = true;
      }
    }
    if (!_interruptible) return;
  } while (c->fast_path_arrived.load() != 0 && turns < 2);
}

void Hard::do_dispatching_post_schedule_step(cmStep* step) {
  dprintfx(D_PASS_TRACE, "do_dispatching_post_schedule_step: Entered\n");
  if (!step) return;
  if (step->stepVars().flags() & StepVars::SCALE_ACROSS) post_schedule_scale_across_step(step);
  // Steps keep no schedule result of their own: the decision's result is let go.
  StepScheduleResult::setCurrent(nullptr);
  _schedule_result.clear();
}
