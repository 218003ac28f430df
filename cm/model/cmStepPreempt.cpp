// cmStep's preemption: the class rules between two steps, the preempt order to the schedd,
// the state change to Preempt Pending, the release of a preempted step's machine resources,
// the user's resume and the preemption history.
#include <climits>
#include <cstdio>
#include <ctime>

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/Task.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "cm/model/JobStartPreemptLock.h"
#include "cm/model/PreemptKeysLog.h"
#include "cm/orders/PreemptJobOutboundTransaction.h"
#include "sync/Clock.h"

namespace {

constexpr uint64_t D_PREEMPT = 0x100000;
// This is the same bit as D_WINDOWS in cmStepWindows.cpp, so the recovery messages here and the
// window messages there are switched on together.
constexpr uint64_t D_RECOVERY = 0x20000;

// Strength of a method: remove, vacate, system hold, user hold, suspend.
int method_rank(int method) {
  switch (method) {
    case PreemptClassRec::REMOVE: return 4;
    case PreemptClassRec::VACATE: return 3;
    case PreemptClassRec::SYSTEM_HOLD: return 2;
    case PreemptClassRec::USER_HOLD: return 1;
    // SUSPEND lands here with rank 0, as does an unknown method, so merge_rule lets any method
    // listed above replace it.
    default: return 0;
  }
}

// Folds one more rule into the running result, where the lower type wins and the higher ranked
// method wins. Equal ranks leave the method alone. From SUSPEND, the methods VACATE (3) and then
// USER_HOLD (1) end as VACATE.
void merge_rule(int& type, int& method, int t, int m) {
  if (t < type) type = t;   // ALL (0) is the stronger
  if (method_rank(m) > method_rank(method)) method = m;
}

// False also when there is no model or no scheduler yet, so those cases take the path of the other
// schedulers.
bool backfill() {
  cmModel* c = cmModel::themodel;
  return c && c->scheduler && c->scheduler->kind() == SchedulerBase::BACKFILL;
}

}  // namespace

bool cmStep::coscheduled() const { return (stepVars().flags() & StepVars::COSCHEDULE) != 0; }

// Gives the callers one loop for both cases: a step that is not coscheduled, or has no job, is a
// group of one. For a coscheduled step the group is exactly what the job's cursor returns; this
// step is not added separately.
void cmStep::coscheduleGroup(SimpleVector<cmStep*>& out) {
  out.clear();
  if (!coscheduled() || !_job) {
    out.insert(this);
    return;
  }
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* s = _job->getFirstCoscheduleStep(cur); s; s = _job->getNextCoscheduleStep(cur)) out.insert(s);
}

// ---- rules ----

int cmStep::getPreemptRuleForSingleStep(cmStep* victim, int& type, int& method) {
  // Steps of one class have no rule against each other, whatever the class's rule list says. On a
  // 0 return type and method are left untouched.
  if (!victim || _class_rec == victim->_class_rec || !_class_rec) return 0;
  PreemptClassRec* rules = _class_rec->preempt_class;
  if (!rules || rules->classes.size() == 0) return 0;
  // The first matching entry decides, so the order of the rules matters. With "allclasses"
  // (VACATE) ahead of an entry for class X (SUSPEND), a victim of class X gets VACATE and the
  // later entry is not reached.
  for (int i = 0; i < rules->count(); ++i) {
    // "allclasses" is matched exactly here, as the rules were read.
    if ((rules->classes[i] && rules->classes[i] == victim->_class_rec) ||
        strcmpx(rules->class_names[i].c_str(), "allclasses") == 0) {
      type = rules->rule_types[i];
      method = rules->methods[i];
      return 1;
    }
  }
  return 0;
}

// Finds one rule for group against group. Each step of the preempting group needs a rule for each
// step of the victim's group; one missing pair gives 0. Otherwise type and method are the
// strongest over the pairs: ENOUGH/SUSPEND for one pair and ENOUGH/VACATE for another give
// ENOUGH/VACATE. After a 0 return they may hold a partial merge, so test the return value before
// using them.
int cmStep::getPreemptRuleForStep(cmStep* victim, int& type, int& method) {
  // The weakest pair is the starting point, so that merge_rule can only strengthen it.
  type = PreemptClassRec::ENOUGH;
  method = PreemptClassRec::SUSPEND;
  if (!victim) return 0;
  SimpleVector<cmStep*> preemptors(0, 5), victims(0, 5);
  coscheduleGroup(preemptors);
  victim->coscheduleGroup(victims);
  for (int i = 0; i < preemptors.size(); ++i) {
    cmStep* p = preemptors[i];
    int t = 0, m = 0;
    // For a coscheduled victim this is an early way out: t and m are overwritten for each member
    // in the loop below before they are merged. For a lone victim they are the values merged.
    if (!p->getPreemptRuleForSingleStep(victim, t, m)) return 0;
    if (victim->coscheduled()) {
      for (int j = 0; j < victims.size(); ++j) {
        if (!p->getPreemptRuleForSingleStep(victims[j], t, m)) return 0;
        merge_rule(type, method, t, m);
      }
    } else {
      merge_rule(type, method, t, m);
    }
  }
  return 1;
}

// For callers that need the type alone; the merged method is dropped.
int cmStep::getPreemptRuleForStep(cmStep* victim, int& type) {
  int method = 0;
  return getPreemptRuleForStep(victim, type, method);
}

int cmStep::canPreemptStep(cmStep* victim) {
  int type = 0, method = 0;
  return getPreemptRuleForStep(victim, type, method);
}

// Asks whether the group's classes have preemption rules at all, not whether a rule fits a certain
// victim; canPreemptStep answers that. One member whose class has no rules makes the whole group
// unable to preempt.
int cmStep::canPreempt() {
  SimpleVector<cmStep*> group(0, 5);
  coscheduleGroup(group);
  for (int i = 0; i < group.size(); ++i) {
    ClassRec* c = group[i]->_class_rec;
    if (!c || !c->preempt_class || c->preempt_class->count() == 0) return 0;
  }
  return 1;
}

// A coscheduled group is preempted as a unit, so one member with _preemptable at 0 protects the
// rest.
int cmStep::isStepPreemptable() {
  SimpleVector<cmStep*> group(0, 5);
  coscheduleGroup(group);
  for (int i = 0; i < group.size(); ++i)
    if (group[i]->_preemptable == 0) return 0;
  return 1;
}

// Sets the flag on the job's coscheduled members that are PREEMPTED at this moment; members in
// other states are passed over. turnOffTryPreemptionOnCoscheduleStep clears it by the same test.
void cmStep::turnOnTryPreemptionOnCoscheduleStep() {
  if (!_job) return;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* s = _job->getFirstCoscheduleStep(cur); s; s = _job->getNextCoscheduleStep(cur))
    if (s->state() == PREEMPTED) s->_try_preemption = 1;
}

void cmStep::turnOffTryPreemptionOnCoscheduleStep() {
  if (!_job) return;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* s = _job->getFirstCoscheduleStep(cur); s; s = _job->getNextCoscheduleStep(cur))
    if (s->state() == PREEMPTED) s->_try_preemption = 0;
}

// ---- orders ----

int cmStep::preempt() {
  // Sends the order to the schedd and books the preemption, but leaves the state alone;
  // preempt_hold changes that. The result is 1 when the order was queued.
  cmMachine* schedd = _schedd_machine;
  int queued = 0;
  if (schedd) {
    auto* order = new PreemptJobOutboundTransaction(id(), _preemptor_id, _preempt_method, schedd->name());
    // The refusal handler captures a copy of the id and not the step pointer. The answer may come
    // when the step is gone, so preemptOrderRefused looks the step up again.
    const string sid = id();
    order->onRefusal([sid](int ack) { cmStep::preemptOrderRefused(sid, ack); });
    // The queue takes the order over; a refused order has been released and is logged there.
    queued = schedd->queueSchedd(order) ? 1 : 0;
    // The order now belongs to the queue, so the messages are built from the step and the machine
    // and do not touch it.
    if (queued)
      dprintfx(D_PREEMPT, "Preempt order (method %d) for step %s queued to schedd on %s\n", _preempt_method,
               id().c_str(), schedd->name().c_str());
    else
      dprintfx(D_ALWAYS, "Preempt order for step %s could not be queued to schedd on %s\n", id().c_str(),
               schedd->name().c_str());
  } else {
    dprintfx(D_ALWAYS, "Preempt order for step %s not sent: the step has no schedd machine\n", id().c_str());
  }
  // The backfill scheduler counts a victim's resources as given up only when its schedd
  // reports it preempted: a refused order leaves the step running as it was.
  if (backfill() && !queued) return 0;
  // Outside backfill the machines are released at once, and this and the bookkeeping below run
  // even when queued is 0.
  if (!backfill()) preempt_used_resources();
  if (cmModel::themodel) cmModel::themodel->dispatch_requested = 1;
  // takeBackPreemption lowers this count again if the schedd refuses. Both places call
  // preempt_keys::changed after the count has its new value.
  _preempt_count += 1;
  _last_preempt_time = static_cast<int32_t>(Clock::now());
  preempt_keys::changed(this);
  _mpl_id = -1;
  return queued;
}

void cmStep::preempt_nohold() { (void)preempt_hold(); }

// Returns the state the step had before the call, not the new one. Under backfill an order that
// could not be queued returns early with the state unchanged, so a caller that must know whether
// the step is now Preempt Pending has to look at state().
int cmStep::preempt_hold() {
  int before = state();
  if (!preempt() && backfill()) return before;
  cmModel* c = cmModel::themodel;
  // The step leaves its queue under the old state and is queued again under the new one, so its
  // state does not change while it is queued. takeBackPreemption keeps the same order.
  if (c) c->dequeue_step(this);
  if (state() != PREEMPT_PENDING) cmModel::make_state(this, PREEMPT_PENDING);
  if (c) c->enqueue_step(this);
  // Kept for takeBackPreemption, which reads it to choose the state to return to.
  _queued_state = before;
  return before;
}

// Undoes preempt_hold after a refusal: state, preemption count and preemptor. It takes no lock
// itself; preemptOrderRefused calls it with the queues lock and the step's write lock held.
void cmStep::takeBackPreemption(int ack) {
  const int st = state();
  // The refusal comes later than the order, and the step may have moved on by then. In that case
  // its state, count and preemptor stay as they are.
  if (st != PREEMPT_PENDING) {
    dprintfx(D_ALWAYS, "Step %s: the schedd refused its preempt order (ack %d); the step is %s and stays so.\n",
             id().c_str(), ack, Step::stateName(st));
    return;
  }
  // Two states are possible here: PENDING if the step was PENDING when preempted, and RUNNING for
  // any other saved value.
  const int back = _queued_state == PENDING ? PENDING : RUNNING;
  cmModel* c = cmModel::themodel;
  if (c) c->dequeue_step(this);
  cmModel::make_state(this, back);
  if (c) c->enqueue_step(this);
  // The test keeps the count from going below zero.
  if (_preempt_count > 0) {
    _preempt_count -= 1;
    preempt_keys::changed(this);
  }
  _preemptor_id = string();
  dprintfx(D_ALWAYS, "Step %s: the schedd refused its preempt order (ack %d); the step is %s again.\n", id().c_str(),
           ack, Step::stateName(back));
}

void cmStep::preemptOrderRefused(const string& step_id, int ack) {
  static const char* const who = "static void cmStep::preemptOrderRefused(const string&, int)";
  cmModel* c = cmModel::themodel;
  if (!c) return;
  string sid = step_id;
  // A step that is found is given back by rel_ref at the end, after its lock has been released.
  cmStep* step = c->global_steppath.find(&sid);
  if (!step) {
    dprintfx(D_ALWAYS, "Step %s: the schedd refused its preempt order (ack %d); the step is gone.\n", sid.c_str(),
             ack);
    return;
  }
  // Read once and reused, so that the lock and the unlock of the JobStartPreempt lock take the
  // same decision.
  const bool bf = backfill();
  Semaphore& jspc = JobStartPreemptLock::theLock();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
  // The lock order is the queues lock, then under backfill the JobStartPreempt lock, then the
  // step. They are released in reverse; another order here could deadlock with code that follows
  // this one.
  c->update_queues_lock.p();
  if (bf) vt_lock_write(who, jspc, "JobStartPreemptCollection");
  step->writeLock(who, __LINE__);
  step->takeBackPreemption(ack);
  step->unlock(who, __LINE__);
  if (bf) vt_unlock(who, jspc, "JobStartPreemptCollection");
  c->update_queues_lock.v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
  step->rel_ref(who);
}

// The user's resume. A step that is not in the user preempted queue is left as it is apart from a
// log message, so a repeated resume writes no second history record.
void cmStep::preempt_unhold() {
  cmModel* c = cmModel::themodel;
  if (!c || !c->dequeue_userpreempted(this)) {
    dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().c_str());
    return;
  }
  // generatePreemptionLog reads these fields, so they are set before the call. Here they give
  // "R#<time>#user#N/A#PM#": action 1 is "R", the end time -1 is "N/A" and cause 1 is "PM".
  _pmpt_log_by = "user";
  _pmpt_log_time = static_cast<int32_t>(Clock::now());
  _pmpt_log_end_time = -1;
  _pmpt_log_action = 1;
  _pmpt_log_cause = 1;
  generatePreemptionLog();
  // A marker stands where a step id is otherwise kept. preemptedStepStartable looks it up as an id
  // and, finding no step, does not hold this one back.
  _preemptor_id = "user-initiated-unpreempted";
  c->enqueue_step_system_preempted(this);
  c->dispatch_requested = 1;
}

// Only the sign of delta counts: above zero adds one, anything else takes one off. Unlike
// countOwnersRunning it touches neither task totals nor the user class record.
void cmStep::countScheduled(int delta) {
  if (_schedd_machine) {
    if (delta > 0) _schedd_machine->steps_scheduled.increaseReal(1);
    else _schedd_machine->steps_scheduled.decreaseReal(1);
  }
  for (ResourceAmount<int>* r : {_user_rec ? &_user_rec->steps_running : nullptr,
                                 _group_rec ? &_group_rec->steps_running : nullptr,
                                 _class_rec ? &_class_rec->steps_running : nullptr}) {
    if (!r) continue;
    if (delta > 0) r->increaseReal(1);
    else r->decreaseReal(1);
  }
}

// The schedd's scheduled steps and the owners' running steps and tasks, up or down by one
// step of total tasks (the backfill scheduler's counts).
void cmStep::countOwnersRunning(bool up, int32_t total) {
  // Called once per release or resume, after the machine loop, because total is complete only
  // then.
  if (_schedd_machine) {
    if (up) _schedd_machine->steps_scheduled.increaseReal(1);
    else _schedd_machine->steps_scheduled.decreaseReal(1);
  }
  ResourceAmount<int>* running[] = {_user_rec ? &_user_rec->steps_running : nullptr,
                                    _group_rec ? &_group_rec->steps_running : nullptr,
                                    _user_class_rec ? &_user_class_rec->steps_running : nullptr,
                                    _class_rec ? &_class_rec->steps_running : nullptr};
  ResourceAmount<int>* tasks[] = {_user_rec ? &_user_rec->cur_total_tasks : nullptr,
                                  _group_rec ? &_group_rec->cur_total_tasks : nullptr,
                                  _user_class_rec ? &_user_class_rec->cur_total_tasks : nullptr,
                                  _class_rec ? &_class_rec->cur_total_tasks : nullptr};
  // Both arrays list the owners in the same order, so index i means the same record in each, and 4
  // is the length of both. An owner the step does not have is a null entry and is skipped.
  for (int i = 0; i < 4; ++i) {
    if (up) {
      if (running[i]) running[i]->increaseReal(1);
      if (tasks[i]) tasks[i]->increaseReal(total);
    } else {
      if (running[i]) running[i]->decreaseReal(1);
      if (tasks[i]) tasks[i]->decreaseReal(total);
    }
  }
}

// Takes the step's use off its machines and, under backfill, off the owner counts.
// _preempt_released makes this happen once until resume_used_resources puts everything back. The
// two functions walk the same node and machine entries, so a change to one count here needs its
// opposite there.
void cmStep::preempt_used_resources() {
  static const char* const who = "void cmStep::preempt_used_resources()";
  const char* sid = id().c_str();
  dprintfx(D_PREEMPT, "CONS %s: Release preemptable resources on %s\n", who, sid);
  // A step suspended again while its resources are given back (a system preemption of a
  // preempted step) gives its machines, CPUs, windows and tasks back once only. Under the
  // backfill scheduler its Preempt Pending entry counted it scheduled again: that count
  // alone is taken back.
  if (_preempt_released) {
    dprintfx(D_PREEMPT,
             "CONS %s: the resources of %s were released already; its machines and tasks are not released again\n",
             who, sid);
    if (backfill()) countScheduled(-1);
    return;
  }
  // The floating resources a step consumes carry no resource kind, so none is preemptable:
  // the step keeps them until its counts are undone (decrement_count).
  dprintfx(D_PREEMPT, "CONS %s: no floating resource is preemptable; %s keeps what it holds\n", who, sid);
  // When the preempted step keeps its windows, the adapters are not touched and _preempted_windows
  // keeps its value, so releaseNetwork can still give them back later.
  const bool keep_windows = keepsPreemptedWindows();
  bool not_shared = usesMachineExclusively();
  int32_t total = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      m->writeLock(who);
      int32_t n = tasksOnMachine(node, a->attribute);
      // The test comes before the addition, so the sum stops at INT_MAX and does not overflow.
      // With total at INT_MAX - 2 and n = 5, the limit INT_MAX - 5 is already passed and total
      // becomes INT_MAX.
      total = total > INT_MAX - n ? INT_MAX : total + n;
      RunClassRec* rc = _class_rec ? static_cast<RunClassRec*>(m->runclasspath.find(_class_rec->name)) : nullptr;
      if (rc) {
        rc->tasks_running.decreaseReal(n);
        // Remembers how many of the class's tasks are preempted on this machine;
        // resume_used_resources takes the same n off.
        rc->preempt_count += n;
      }
      m->tasks_running.decreaseReal(n);
      // A reservation in force that holds the machine keeps its exclusive use.
      if (not_shared) m->exclusive_use.setReal(m->reserved_by.length() > 0 ? 1 : 0);
      m->steps_running.decreaseReal(1);
      dprintfx(D_PREEMPT, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
               who, m->name().c_str(), m->tasks_running.getReal(), m->steps_running.getReal(),
               rc ? rc->tasks_running.getReal() : 0);
      UiList<cmStep>::cursor_t lc = nullptr;
      bool unaccounted = false;
      for (cmStep* s = m->unaccounted_recovery_steps_list.next(lc); s && !unaccounted;
           s = m->unaccounted_recovery_steps_list.next(lc))
        unaccounted = s == this;
      // A step still in the machine's unaccounted list skips the CPU and window release of the
      // other branch; it is taken off the recovery lists instead. Each list entry holds a
      // reference, so each removal is paired with a rel_ref.
      if (unaccounted) {
        UiList<cmStep>::cursor_t pc = nullptr;
        // The result is tested because the step may not be in this list. recoverWindows puts it
        // there, with a get_ref, for a machine that has not reported.
        if (m->preemption_recovery_steps_list.delete_elem(this, pc)) {
          dprintfx(D_RECOVERY, "Removing step %s to preemption_recovery_steps_list.\n", sid);
          rel_ref();
        }
        dprintfx(D_RECOVERY, "Removing step %s to unaccounted_recovery_steps_list.\n", sid);
        // The cursor was moved by the search above and is reset before it is used again.
        lc = nullptr;
        m->unaccounted_recovery_steps_list.delete_elem(this, lc);
        rel_ref();
      } else {
        m->markCpuUsages(a->attribute, false);
        if (!keep_windows) giveBackNetwork(m, n);
      }
      // The machine's step list is rebuilt only when the step was really in it, and still under
      // the machine's lock.
      if (m->machine_steppath.remove(this)) rebuild_step_list(m);
      m->unlock(who);
    }
  }
  if (backfill()) countOwnersRunning(false, total);
  _preempt_released = 1;
  // With the windows given back, 0 here keeps releaseNetwork from giving them to the adapters a
  // second time.
  if (!keep_windows) _preempted_windows = 0;
}

// The inverse of preempt_used_resources: it adds back tasks, steps, CPUs and windows, and does
// nothing for a step whose resources were not released.
void cmStep::resume_used_resources() {
  static const char* const who = "void cmStep::resume_used_resources()";
  if (!_preempt_released) return;
  // This must match the choice made at the release. If the windows were kept then, taking them
  // here would count them twice.
  const bool retake_windows = !keepsPreemptedWindows();
  const bool not_shared = usesMachineExclusively();
  int32_t total = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      m->writeLock(who);
      int32_t n = tasksOnMachine(node, a->attribute);
      total = total > INT_MAX - n ? INT_MAX : total + n;
      RunClassRec* rc = _class_rec ? static_cast<RunClassRec*>(m->runclasspath.find(_class_rec->name)) : nullptr;
      if (rc) {
        rc->tasks_running.increaseReal(n);
        // Floored at zero: a count of 3 with n = 4 becomes 0, not -1.
        rc->preempt_count = rc->preempt_count > n ? rc->preempt_count - n : 0;
      }
      m->tasks_running.increaseReal(n);
      // The step uses the machine again, so exclusive use is set without looking at reservations,
      // as the release has to.
      if (not_shared) m->exclusive_use.setReal(1);
      m->steps_running.increaseReal(1);
      m->markCpuUsages(a->attribute, true);
      if (retake_windows) useNetwork(m, n);
      dprintfx(D_PREEMPT, "%s: after increment on machine %s: tasks_running=%d steps_running=%d\n", who,
               m->name().c_str(), m->tasks_running.getReal(), m->steps_running.getReal());
      m->unlock(who);
    }
  }
  if (backfill()) countOwnersRunning(true, total);
  // Its windows are held again, so that decrement_count gives them back.
  if (retake_windows && networkUsages().count() > 0) _preempted_windows = 1;
  _preempt_released = 0;
}

// ---- preemption history ----

string cmStep::preemptionLogTime(int32_t t) {
  // Negative means that no time is known, as in the end time of -1 set by preempt_unhold. The text
  // is local time and carries no year.
  if (t < 0) return string("N/A");
  char buf[64];
  time_t tt = t;
  struct tm tmv;
  if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tmv) == 0) return string("N/A");
  return string(buf);
}

void cmStep::generatePreemptionLog() {
  // Indexed by _pmpt_log_cause, so the range test below must follow the length of this table.
  // Cause 1 gives "PM"; 4 or -1 gives "N/A".
  static const char* const causes[] = {"RN", "PM", "ST", "TD"};
  string record;
  // A record is action, time, initiator, end time and cause, each followed by '#'. The action
  // comes first because the replacement rule below reads it back from the stored text.
  record += _pmpt_log_action == 0 ? "P" : _pmpt_log_action == 1 ? "R" : "N/A";
  record += "#";
  record += preemptionLogTime(_pmpt_log_time);
  record += "#";
  record += _pmpt_log_by;
  record += "#";
  record += preemptionLogTime(_pmpt_log_end_time);
  record += "#";
  record += _pmpt_log_cause >= 0 && _pmpt_log_cause <= 3 ? causes[_pmpt_log_cause] : "N/A";
  record += "#";
  string& log = _preemption_log;
  if (_pmpt_log_action == 1 && !log.empty()) {
    // The last record: the text after the newline that ends the one before it.
    string body = log.substr(0, log.length() - (log[log.length() - 1] == '\n' ? 1 : 0));
    // The newline that ends the log is already cut off, so a newline found here separates the last
    // two records, and a negative result means there is a single record.
    int nl = body.rfind('\n');
    string last = nl >= 0 ? body.substr(nl + 1) : body;
    int hash = last.find('#');
    string first = hash >= 0 ? last.substr(0, hash) : last;
    if (strcmpx(first.c_str(), "R") == 0) {
      // A resumption right after a resumption replaces it; a lone one is replaced too.
      if (nl >= 0) {
        // Keeps the text up to and including the newline before the last record. From
        // "P#..\nR#..\n" this leaves "P#..\n", and the new "R" record is appended below.
        log = body.substr(0, nl + 1);
      } else {
        log.clear();
      }
    }
  }
  log += record;
  log += "\n";
}

// Writes trace messages and changes no count or list. The figures are worked out from the step's
// nodes and not read from the machine or owner records.
void cmStep::log_preempted_resources() {
  const char* sid = id().c_str();
  int32_t total = 0;
  struct PerMachine {
    string name;
    int32_t tasks;
  };
  SimpleVector<PerMachine> per(0, 5);
  Task* rep = nullptr;
  VtResourceList* reqs = nullptr;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = nodes().list().next(nc)) {
    // The first task found decides whose requirements are printed: those of its node. If no node
    // has a task, the consumable resource messages are left out.
    if (!rep) {
      ContextList<Task>::cursor_t tc = nullptr;
      rep = node->tasks().list().next(tc);
      if (rep) reqs = &node->resourceReqs();
    }
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      if (!a->object) continue;
      int32_t n = tasksOnMachine(node, a->attribute);
      total = total > INT_MAX - n ? INT_MAX : total + n;
      // A machine used by several nodes gets one entry with the sum: 2 tasks from one node and 3
      // from another are reported as 5. Machines are matched by name.
      bool found = false;
      for (int i = 0; i < per.size() && !found; ++i)
        if (strcmpx(per[i].name.c_str(), a->object->name().c_str()) == 0) {
          per[i].tasks += n;
          found = true;
        }
      if (!found) per.insert(PerMachine{a->object->name(), n});
    }
  }
  dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid, 1,
           _schedd_machine ? _schedd_machine->name().c_str() : "");
  dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", sid, 1, total,
           _user_rec ? _user_rec->name : "");
  dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", sid, 1, total,
           _group_rec ? _group_rec->name : "");
  dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n", sid, 1,
           total, _user_class_rec ? _user_class_rec->owner_name() : "", _class_rec ? _class_rec->name : "");
  dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", sid, 1, total,
           _class_rec ? _class_rec->name : "");
  if (rep) {
    dprintfx(D_PREEMPT, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
    string text;
    VtResourceList::cursor_t rc = nullptr;
    while (VtResource* r = reqs ? reqs->list().next(rc) : nullptr) {
      char num[32];
      // The product is formed in unsigned 64-bit arithmetic, so it is not limited to the int
      // range: a requirement of 4 with 6 tasks prints 24.
      snprintf(num, sizeof num, "%llu",
               static_cast<unsigned long long>(r->total()) * static_cast<unsigned long long>(total > 0 ? total : 0));
      text += r->name();
      text += "(";
      text += num;
      text += ") ";
    }
    dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE %s\n", sid, text.c_str());
  }
  for (int i = 0; i < per.size(); ++i) {
    const char* mn = per[i].name.c_str();
    dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, mn);
    dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid, 1,
             per[i].tasks, mn);
    ContextList<VtNetworkUsage>::cursor_t uc = nullptr;
    while (VtNetworkUsage* u = networkUsages().list().next(uc))
      dprintfx(D_PREEMPT, "PMPT LOG: %s RELEASE Network %llu in MACHINE %s\n", sid,
               static_cast<unsigned long long>(u->_network_id), mn);
  }
}
