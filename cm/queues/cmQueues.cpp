// The step queues of cm: placement of a step by its state, its count against its user,
// group and class-user records, the release of steps held back by a queued limit and the
// rescan marks of the running limits; a Pending step whose start did not go out back to
// Idle, and the steps holding a machine that leaves the server path placed again. Every
// operation runs with "Update Queues" and the
// step's write lock held by the caller.
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/queues/Orderings.h"
#include "cm/model/KtJobCountHook.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "cm/model/StepReservationBinding.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Node.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "sync/Clock.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "cm/queues/insert_context.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* sid(cmStep* s) { return s->id().c_str(); }

// The step has a machine in its first slot of _run_machines.
bool has_assigned_machine(cmStep* s) { return s->_run_machines != nullptr && s->_run_machines[0] != nullptr; }

// Takes the step out of both queued lists but leaves QUEUED_STEP and the steps_queued counters as
// they are, so a caller that changes the step's standing goes on to add_to_user or unqueue_step.
// The removal is itself the condition of QUEUE_CHECK, so that condition has to be evaluated for
// the lists to change at all.
void remove_from_user_queues(cmStep* s) {
  QUEUE_CHECK(s->_user_class_rec->queued.remove(s), "Step %s not in user class queue.", sid(s));
  QUEUE_CHECK(s->_group_class_rec->queued.remove(s), "Step %s not in group class queue.", sid(s));
}

// Counterpart for a step without QUEUED_STEP. It leaves MAXQUEUED_FLAGS alone; callers clear those
// flags themselves once nothing further has to ask whether a queued limit held the step back.
void remove_from_user_not_queued(cmStep* s) {
  QUEUE_CHECK(s->_user_class_rec->not_queued.remove(s), "Step %s not in user class not queued queue.", sid(s));
  QUEUE_CHECK(s->_group_class_rec->not_queued.remove(s), "Step %s not in group class not queued queue.", sid(s));
}

// Called with 1 when a step is filed as RUNNING or VACATE_PENDING and with -1 when it is dequeued
// in one of these states. The pending family never reaches it. The three counters move together,
// and a negative one means a dequeue without its matching enqueue.
void count_running_queued(cmStep* s, int delta) {
  s->_user_rec->running_steps_queued += delta;
  s->_group_rec->running_steps_queued += delta;
  s->_user_class_rec->running_steps_queued += delta;
  QUEUE_CHECK(s->_user_rec->running_steps_queued >= 0 && s->_group_rec->running_steps_queued >= 0 &&
                  s->_user_class_rec->running_steps_queued >= 0,
              "Step %s: running_steps_queued below zero.", sid(s));
}

// Some node of the step (from the first node on, or from the second) lists a machine:
// the step was placed.
bool nodes_placed(cmStep* s, bool skip_first = false) {
  ContextList<Node>::cursor_t cur = nullptr;
  bool first = true;
  // The flag first drops in the loop's step expression, so skip_first passes over exactly one
  // node. With nodes listing 2, 0 and 0 machines the plain call gives true and the skip_first call
  // gives false. A step without nodes gives false either way.
  for (Node* n = s->nodes().list().next(cur); n != nullptr; n = s->nodes().list().next(cur), first = false)
    if (!(skip_first && first) && n->machineCount() > 0) return true;
  return false;
}

bool first_node_placed(cmStep* s) {
  ContextList<Node>::cursor_t cur = nullptr;
  Node* n = s->nodes().list().next(cur);
  return n != nullptr && n->machineCount() > 0;
}

// Gives back the machines of an assignment: their counts and the nodes' machine lists.
void release_assignment(cmStep* s) {
  // The order counts, machines, zero is kept wherever an assignment is given up here:
  // decrement_count runs while the nodes still list their machines, and removeMachines empties
  // those lists.
  s->decrement_count();
  s->removeMachines();
  s->_machines_assigned = 0;
}

// The clock of the time-delay queues (time() can lag it by a tick at a second's turn, and
// a deferred step released at its start date would be deferred again).
int32_t now_seconds() { return static_cast<int32_t>(Clock::time_of_day().tv_sec); }

// Bits are ORed in and stay until update_queue_info has renumbered the queue, so many changes
// between two queries cost one renumbering. The lock is taken here, so the caller must not hold
// queue_dirty_flags_lock already.
void set_dirty(cmModel* c, int32_t bit) {
  static const char* const who = "cm::queue_dirty_flags";
  SemaphoreGuard g(who, c->queue_dirty_flags_lock, "queue_dirty_flags", SemaphoreGuard::Write);
  c->queue_dirty_flags |= bit;
}

// One waiting queue's insert and removal, with their count lines and checks.
void waiting_enqueue(cmModel* c, BTreeManager<cmStep, cmStep>& q, int32_t bit, const char* who, const char* label,
                     const char* dup, cmStep* s) {
  dprintfx(D_QUEUE_COUNTS, "%s: before enqueue, %s count is %d\n", who, label, q.count());
  // Here dup is a format string with one %s for the step id. A zero result from enqueue means the
  // step was already in this queue. The step gets no position here: marking the queue dirty leaves
  // that to update_queue_info.
  QUEUE_CHECK(q.enqueue(s), dup, sid(s));
  set_dirty(c, bit);
  // Records the time and tells its schedd; a step back from a key exchange still waits
  // since the time its schedd has.
  if (!(s->queue_flags & cmStep::KEEP_ELIGIBLE) || s->eligible() == 0) s->eligible(static_cast<int32_t>(Clock::now()));
  dprintfx(D_QUEUE_COUNTS, "%s: after enqueue, %s count is %d\n", who, label, q.count());
}

void waiting_dequeue(cmModel* c, BTreeManager<cmStep, cmStep>& q, int32_t bit, const char* who, const char* label,
                     const char* missing, cmStep* s) {
  dprintfx(D_QUEUE_COUNTS, "%s: before dequeue, %s count is %d\n", who, label, q.count());
  // Removal goes by the step's place in the queue's ordering, so whatever the ordering compares
  // must not change while the step is queued, or it would not be found again.
  int removed = q.dequeue(s);
  QUEUE_CHECK(removed, missing, sid(s));
  {
    // Zero in both fields means the step is in no numbered queue, since real positions start at 1.
    // The guard ends with this block, before set_dirty takes its lock: update_queue_info holds the
    // dirty-flags lock and then takes this one, so nesting them the other way round here could
    // deadlock.
    SemaphoreGuard g(who, s->waitingqueue_lock, "waitingqueue", SemaphoreGuard::Write);
    s->queue_id = 0;
    s->queue_position = 0;
  }
  // The steps behind it moved up: their positions are renumbered at the next query.
  set_dirty(c, bit);
  dprintfx(D_QUEUE_COUNTS, "%s: after dequeue, %s count is %d\n", who, label, q.count());
}

}  // namespace

// ---- records ----

UserRec* cmModel::do_get_user(const char* name) {
  // Finds the record or creates it on first use. A null name is looked up as an empty one, while
  // create is handed the name as it came. A failed create returns null to the caller; a failed
  // insert is fatal, since the new record would be in no tree.
  BT_Path::path_t& vec = userpath.path();
  UserRec* rec = static_cast<UserRec*>(userpath.locate_value(vec, const_cast<char*>(name ? name : "")));
  if (rec) return rec;
  rec = UserRec::create(name);
  if (rec == nullptr) return nullptr;
  // Run again only to set the path: insert_element puts the record where the last locate_value on
  // this path vector ended, so no other lookup on userpath may come between the two calls.
  userpath.locate_value(vec, const_cast<char*>(name ? name : ""));
  if (!userpath.insert_element(vec, rec)) VT_FATAL("No storage for a user record.");
  return rec;
}

// Works as do_get_user does, on the group tree: lookup, create, a second lookup to fix the
// insertion point, insert. Null comes back only when create fails.
GroupRec* cmModel::do_get_group(const char* name) {
  BT_Path::path_t& vec = grouppath.path();
  GroupRec* rec = static_cast<GroupRec*>(grouppath.locate_value(vec, const_cast<char*>(name ? name : "")));
  if (rec) return rec;
  rec = GroupRec::create(name);
  if (rec == nullptr) return nullptr;
  grouppath.locate_value(vec, const_cast<char*>(name ? name : ""));
  if (!grouppath.insert_element(vec, rec)) VT_FATAL("No storage for a group record.");
  return rec;
}

// ---- state changes ----

void cmModel::make_state(cmStep* step, int state) { step->changeState(state); }

// Asked both when an idle step is placed and when it is dequeued. The answer has to be the same
// both times: if the reservation ids or the binding changed in between, dequeue_step would look
// for the step in a queue it never entered, or leave it behind in one.
bool cmModel::waits_in_queues(cmStep* step) {
  // A step bound to or asking for a reservation waits in the queues only when its binding
  // is soft; a firmly bound one is scheduled by its reservation alone.
  bool reserved = step->reservationId().length() > 0 || step->requestedResId().length() > 0;
  return !reserved || step->reservationBindingMethod() == Step::BIND_SOFT;
}

// Files a step by its state. The step must be in no state queue yet, but already in its user-class
// and group-class lists, because several of the handlers move it within those. HOLD, DEFERRED and
// often NOT_QUEUED are results of the IDLE placement, not states to come in with.
void cmModel::enqueue_step(cmStep* step) {
  dprintfx(D_QUEUE_DETAIL, "enqueue_step %s.\n", sid(step));
  if (step_reservations_) step_reservations_->enqueue_step_reservation(step);
  bool stamp = false;
  int state = step->state();
  kt_count_queued_step(step->jobType(), state, 1);
  switch (state) {
    case Step::IDLE:
      enqueue_step_idle(step);
      stamp = true;
      break;
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::VACATE_PENDING:
    case Step::RESUME_PENDING:
      // Zero means the step was filed. A 1 means it was discarded and has gone through
      // enqueue_step_terminated, so stamp stays false and the step is not looked at again below.
      stamp = enqueue_step_running(step) == 0;
      break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      stamp = enqueue_step_completed(step, 0) == 0;
      break;
    case Step::TERMINATED:
      enqueue_step_terminated(step);
      break;
    case Step::NOT_QUEUED:
      // A step arriving here as NOT_QUEUED is still expected in the queued lists; add_to_user then
      // files it afresh before it joins the class's not-queued list.
      remove_from_user_queues(step);
      add_to_user(step);
      QUEUE_CHECK(step->_class_rec->not_queued.insert(step), "Step %s already in class not queued queue.",
                  sid(step));
      stamp = true;
      break;
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
      enqueue_step_preempted(step);
      stamp = true;
      break;
    // Held and deferred steps have to come in as IDLE: enqueue_step_idle turns them into HOLD or
    // DEFERRED, and dequeue_step turns them back. Coming in with either state, the step is logged
    // and put in no queue.
    case Step::HOLD:
      dprintfx(D_ALWAYS, "Step %s cannot be enqueued hold.\n", sid(step));
      break;
    case Step::DEFERRED:
      dprintfx(D_ALWAYS, "Step %s cannot be enqueued deferred.\n", sid(step));
      break;
    default:
      dprintfx(D_ALWAYS, "Step %s has been enqueued in unrecognizable state %d.\n", sid(step), state);
      break;
  }
  // Reads state() afresh because the handler may have changed it. An IDLE step that ends up
  // DEFERRED and was last recorded as DEFERRED keeps its old state_entered; only a real change of
  // state moves the time.
  if (stamp && step->_queued_state != step->state()) {
    step->state_entered = Clock::time_of_day();
    step->_queued_state = step->state();
  }
}

// Decides in a fixed order: hold, deferral, waiting queues, not queued. Then it clears what is
// left of an earlier run or assignment and lastly refiles the step in its user and group lists. On
// return the state can be IDLE, HOLD, DEFERRED or NOT_QUEUED.
void cmModel::enqueue_step_idle(cmStep* step) {
  bool placed = false;
  // Tested before the start date, so a step that is both held and early lands in HOLD. Once its
  // hold is gone, the next placement looks at the date.
  if (step->flag_is_set(cmStep::HOLD_FLAGS)) {
    dprintfx(D_QUEUE_DETAIL, "Step %s enqueued HOLD\n", sid(step));
    make_state(step, Step::HOLD);
    QUEUE_CHECK(enqueue_hold(step), "Step %s already in hold queue.", sid(step));
    placed = true;
  } else if (std::max(step->stepVars().start_date(), step->_deferral_time) > now_seconds()) {
    // Deferred until its start date, or until the deferral time its release from the
    // assigned queue gave it.
    step->_deferral_time = std::max(step->stepVars().start_date(), step->_deferral_time);
    dprintfx(D_QUEUE_DETAIL, "Step %s enqueued DEFERRED,start time %d\n", sid(step), step->_deferral_time);
    // With a start date of 1000, a deferral time of 1300 and a clock at 1100 the step waits until
    // 1300; at a clock of 1300 it is no longer deferred, as the comparison is strict. The deferral
    // time is settled before the insert because the deferred queue is ordered by it.
    make_state(step, Step::DEFERRED);
    QUEUE_CHECK(deferred_queue.enqueue(step), "Step %s already in deferred queue.", sid(step));
    placed = true;
  } else {
    step->_deferral_time = 0;
    if ((step->queue_flags & cmStep::QUEUED_STEP) && !step->flag_is_set(cmStep::SCHEDD_DOWN)) {
      // The step is IDLE here, so a different _queued_state means it has just come from another
      // state and its class must be looked at again. RESCAN_DUE may also have been left by
      // dequeue_step when the step stopped being NOT_QUEUED.
      if (step->state() != step->_queued_state) step->queue_flags |= cmStep::RESCAN_DUE;
      if (step->queue_flags & cmStep::RESCAN_DUE) {
        step->_class_rec->class_flags |= ClassRec::RESCAN_NEEDED;
        step->step_stamp = cmStep::stamp_now();
      }
      if (waits_in_queues(step)) {
        if (step->fast_path) {
          dprintfx(D_QUEUE_DETAIL, "Step %s enqueued to fastpath\n", sid(step));
          enqueue_fastpath(step);
        } else {
          dprintfx(D_QUEUE_DETAIL, "Step %s enqueued globalwait IDLE\n", sid(step));
          enqueue_globalwait(step);
        }
      }
      // Reached by a firmly bound step too: it skips the waiting queues but still belongs to its
      // class's queued list, and dequeue_step expects to find it there.
      QUEUE_CHECK(step->_class_rec->queued.insert(step), "Step %s already in class queue.", sid(step));
      placed = true;
    } else if (step->queue_flags & cmStep::QUEUED_STEP) {
      // The schedd is down: add_to_user parks the step in the not-queued queues.
      remove_from_user_queues(step);
      add_to_user(step);
    }
  }
  // Two kinds of step get here: one that had no QUEUED_STEP, and one that was just refiled because
  // its schedd is down. Both go to the class's not-queued list; the state follows further down.
  if (!placed) {
    QUEUE_CHECK(step->_class_rec->not_queued.insert(step), "Step %s already in class not queued queue.",
                sid(step));
    dprintfx(D_QUEUE_DETAIL, "Step %s enqueued NOTQUEUED\n", sid(step));
  }

  // Without a machine the step starts clean: the exit code and completion date of an earlier
  // attempt would otherwise still show on a step that is waiting to run.
  if (!has_assigned_machine(step)) {
    step->_machines_assigned = 0;
    step->set_exitCode(0);
    step->setExitCodeForDstgSteps();
    step->set_completionDate(0);
  } else if (!step->_start_waits_for_preemption && nodes_placed(step)) {
    // A stale assignment; a step a vacate took out of its queues returns to its idle form
    // between giving back its counts and its machines.
    step->decrement_count();
    // The partition is released and the step transformed after decrement_count, so the counts
    // given back are those of the form in which it held the machines. The flag is cleared so that
    // this happens once.
    if (step->_transform_pending) {
      step->releaseKtPartition();
      step->transformStep();
      step->_transform_pending = 0;
    }
    step->removeMachines();
    step->_machines_assigned = 0;
  }

  step->_preempt_released = 0;
  check_maxrunning(step);

  int state = step->state();
  if (state == Step::IDLE) {
    // The flag is read again because add_to_user may have run since the queue was chosen. Without
    // QUEUED_STEP the step sits in the not-queued list, and dequeue_step finds it there only if
    // its state says so.
    if (!(step->queue_flags & cmStep::QUEUED_STEP)) make_state(step, Step::NOT_QUEUED);
  } else if (state == Step::HOLD || state == Step::DEFERRED) {
    // A held or deferred step is filed anew with its final state, since add_to_user works from
    // that. One held back by a queued limit loses its limit flags first, so add_to_user judges it
    // afresh. A step that is neither queued nor limited stays where it is.
    if (step->queue_flags & cmStep::QUEUED_STEP) {
      remove_from_user_queues(step);
      add_to_user(step);
    } else if (step->flag_is_set(cmStep::MAXQUEUED_FLAGS)) {
      remove_from_user_not_queued(step);
      step->clear_flag(cmStep::MAXQUEUED_FLAGS);
      add_to_user(step);
    }
  }
}

// Files a step that holds machines, and returns 0 when it was filed or 1 when it was discarded for
// want of any machine. After a 1 the step has been terminated and its references given back, so
// callers leave it alone.
int cmModel::enqueue_step_running(cmStep* step) {
  int state = step->state();
  if (state == Step::RUNNING || state == Step::VACATE_PENDING)
    dprintfx(D_QUEUE_DETAIL, "Step %s enqueued RUNNING\n", sid(step));
  else
    dprintfx(D_QUEUE_DETAIL, "Step %s enqueued PENDING\n", sid(step));
  if (!first_node_placed(step) && has_assigned_machine(step))
    QUEUE_CHECK(nodes_placed(step, true), "No machines assigned to pending or running step %s.", sid(step));
  // Without an assignment it is rebuilt from the nodes' machine lists (a step sent again
  // after a restart); a step whose nodes list no machine either is discarded.
  if (!has_assigned_machine(step) && first_node_placed(step)) {
    // This is expected to fill _run_machines again from the node lists; the test that follows
    // looks at the first slot once more and discards the step if it is still empty.
    step->increment_count();
    step->set_exitCode(0);
    step->setExitCodeForDstgSteps();
    step->set_completionDate(0);
  }
  if (!has_assigned_machine(step)) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", sid(step));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    make_state(step, Step::TERMINATED);
    enqueue_step_terminated(step);
    return 1;
  }
  // Matched by the countScheduled(-1) in dequeue_step for these same states, pending and running
  // alike. A discarded step returns before this and is never counted.
  step->countScheduled(1);
  // A preempted step that runs again takes back what its preemption gave.
  step->resume_used_resources();
  // A step spread over several machines is queued on the first one only, and dequeue_step looks
  // for it there. The first slot must therefore not change while the step is pending or running.
  cmMachine* first = step->_run_machines[0];
  if (state == Step::RUNNING || state == Step::VACATE_PENDING) {
    QUEUE_CHECK(first->enqueue_running(step), "Step %s already in running queue.", sid(step));
    count_running_queued(step, 1);
    // Leaves the name of the first machine with the job under the step's name: a step named "prep"
    // gives the attribute "machine.prep".
    set_job_attribute(step, string("machine.") + step->stepName(), Element::allocate_string(first->name()));
  } else {
    QUEUE_CHECK(first->enqueue_pending(step), "Step %s already in pending queue.", sid(step));
  }
  return 0;
}

// Undoes enqueue_step for the step's present state, so it must run before a caller sets a new one.
// HOLD, DEFERRED and NOT_QUEUED steps come out as IDLE, the others keep their state. The
// user-class and group-class lists are not touched: moving the step within them is left to the
// caller or to the next placement.
void cmModel::dequeue_step(cmStep* step) {
  dprintfx(D_QUEUE_DETAIL, "dequeue_step %s.\n", sid(step));
  if (step_reservations_) step_reservations_->dequeue_step_reservation(step);
  int state = step->state();
  kt_count_queued_step(step->jobType(), state, -1);
  switch (state) {
    case Step::IDLE:
      QUEUE_CHECK(step->queue_flags & cmStep::QUEUED_STEP, "Step %s IDLE and QUEUED_STEP flag is not on.", sid(step));
      // An idle step may also be in assigned_queue, holding machines for a start that has not
      // happened. A nonzero result says it was there, and its machines are given back before it
      // leaves the waiting queue.
      if (assigned_queue.dequeue(step)) {
        release_assignment(step);
      }
      if (waits_in_queues(step)) {
        if (step->fast_path) {
          dprintfx(D_QUEUE_DETAIL, "Dequeue %s from fastpath\n", sid(step));
          dequeue_fastpath(step);
        } else {
          dprintfx(D_QUEUE_DETAIL, "Dequeue %s from globalwait queue\n", sid(step));
          dequeue_globalwait(step);
        }
      }
      QUEUE_CHECK(step->_class_rec->queued.remove(step), "Step %s not in class queue.", sid(step));
      break;
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
      QUEUE_CHECK(step->_machines_assigned != 0, "No processors assigned to pending step %s", sid(step));
      step->countScheduled(-1);
      QUEUE_CHECK(step->_run_machines[0]->dequeue_pending(step), "Step %s not in pending queue.", sid(step));
      break;
    case Step::RUNNING:
    case Step::VACATE_PENDING:
      QUEUE_CHECK(step->_machines_assigned != 0, "No processors assigned to running step %s", sid(step));
      step->countScheduled(-1);
      // Takes back what enqueue_step_running counted. The pending states above have no such line
      // because they were not counted as running.
      count_running_queued(step, -1);
      QUEUE_CHECK(step->_run_machines[0]->dequeue_running(step), "Step %s not in running queue.", sid(step));
      break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      QUEUE_CHECK(dequeue_completed(step), "Step %s not in completed queue.", sid(step));
      break;
    case Step::TERMINATED:
      // A terminated step is in no queue, so dequeuing one always fails the check.
      QUEUE_CHECK(false, "Step %s already terminated.", sid(step));
      break;
    case Step::HOLD:
      QUEUE_CHECK(dequeue_hold(step), "Step %s not in hold queue.", sid(step));
      make_state(step, Step::IDLE);
      break;
    case Step::DEFERRED:
      QUEUE_CHECK(deferred_queue.dequeue(step), "Step %s not in deferred queue.", sid(step));
      // Out of the queue that keys on it: the next placement decides the deferral again.
      step->_deferral_time = 0;
      make_state(step, Step::IDLE);
      break;
    case Step::NOT_QUEUED:
      QUEUE_CHECK(!(step->queue_flags & cmStep::QUEUED_STEP), "Step %s NOTQUEUED with QUEUED_STEP flag on.",
                  sid(step));
      QUEUE_CHECK(step->_class_rec->not_queued.remove(step), "Step %s not in class not queued queue.", sid(step));
      // Makes the next idle placement mark the class for a rescan, so a step that has become
      // eligible is looked at even if nothing else in its class changed.
      step->queue_flags |= cmStep::RESCAN_DUE;
      make_state(step, Step::IDLE);
      break;
    case Step::PREEMPTED:
      dequeue_preempted(step);
      break;
    case Step::PREEMPT_PENDING:
      // Under the backfill scheduler a step whose preemption is still pending was counted as
      // scheduled on entry, and leaves that count here.
      if (scheduler && scheduler->kind() == SchedulerBase::BACKFILL) step->countScheduled(-1);
      dequeue_preempted(step);
      break;
    default:
      break;
  }
}

// ---- preempted steps ----

namespace {

// The step's tasks on each of its machines added to (delta 1) or taken from (-1) the
// machine's preempted initiators, one machine lock at a time.
void count_preempted_initiators(cmStep* s, int delta, const char* who, const char* fn) {
  bool dstg = s->isDataStaging();
  ContextList<Node>::cursor_t nc = nullptr;
  // Works per node and machine: a machine serving two nodes of the step with 2 and 3 tasks is
  // visited twice and gains 5, or loses 5 with delta -1. Data-staging steps use a counter of their
  // own. The preempt counts come out even only if the node lists are the same at enqueue and
  // dequeue.
  while (Node* node = s->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      m->writeLock(who);
      int32_t n = cmStep::tasksOnMachine(node, a->attribute) * delta;
      int32_t& counter = dstg ? m->dstg_preempt_count : m->preempt_count;
      counter += n;
      dprintfx(D_QUEUE_DETAIL, "%s: %spreempted_initiators %s to %d on machine %s\n", fn, dstg ? "dstg_" : "",
               delta > 0 ? "incremented" : "decremented", counter, m->name().c_str());
      m->unlock(who);
    }
  }
}

}  // namespace

// Files a preempted or preempt-pending step, which keeps its machines while it waits. Its tasks go
// into the machines' preempted counts, and the queue follows from who preempted it: a step with a
// preemptor id goes to the system queue, one without to the user queue.
void cmModel::enqueue_step_preempted(cmStep* step) {
  static const char* const who = "void cm::enqueue_step_preempted(cmStep*)";
  if (!first_node_placed(step)) {
    QUEUE_CHECK(!has_assigned_machine(step), "No machines assigned to pending or running step %s.", sid(step));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", sid(step));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    make_state(step, Step::TERMINATED);
    enqueue_step_terminated(step);
    return;
  }
  bool counted = false;
  if (!has_assigned_machine(step)) {
    // A preempted step sent again after a restart: its counts are rebuilt from its nodes.
    step->increment_count();
    step->set_exitCode(0);
    step->setExitCodeForDstgSteps();
    step->set_completionDate(0);
    // Keeps the backfill line below from calling countScheduled for a step whose counts have just
    // been rebuilt.
    counted = true;
  }
  count_preempted_initiators(step, 1, who, "enqueue_step_preempted");
  if (scheduler && scheduler->kind() == SchedulerBase::BACKFILL && !counted) step->countScheduled(1);
  if (!step->_preemptor_id.empty())
    enqueue_step_system_preempted(step);
  else
    enqueue_step_user_preempted(step);
}

// Tries the system queue and then the user queue instead of asking _preemptor_id, so a preemptor
// id changed since the enqueue does no harm. It returns the nonzero result of the queue that had
// the step; in neither, the check fails.
int cmModel::dequeue_preempted(cmStep* step) {
  static const char* const who = "int cm::dequeue_preempted(cmStep*)";
  count_preempted_initiators(step, -1, who, "dequeue_preempted");
  if (int r = dequeue_systempreempted(step)) return r;
  dprintfx(D_QUEUE_DETAIL, "dequeue_systempreempted returned 0, step not found\n");
  if (int r = dequeue_userpreempted(step)) return r;
  dprintfx(D_QUEUE_DETAIL, "dequeue_userpreempted returned 0, step not found\n");
  QUEUE_CHECK(false, "Step %s not found in systempreempted or userpreempted queues.", sid(step));
  return 0;
}

void cmModel::enqueue_step_system_preempted(cmStep* step) {
  dprintfx(D_QUEUE_DETAIL, "Step %s enqueued system preempted\n", sid(step));
  enqueue_systempreempted(step);
}

void cmModel::enqueue_step_user_preempted(cmStep* step) {
  dprintfx(D_QUEUE_DETAIL, "Step %s enqueued user preempted\n", sid(step));
  enqueue_userpreempted(step);
}

void cmModel::enqueue_systempreempted(cmStep* step) {
  dprintfx(D_QUEUE_DETAIL, "enqueue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
  QUEUE_CHECK(systempreemptedpath.enqueue(step), "Step %s already in system preempted queue.", sid(step));
  // The system-preempted queue is one of the three that update_queue_info numbers. The
  // user-preempted queue is not, so enqueue_userpreempted marks nothing.
  set_dirty(this, DIRTY_SYSPREEMPTED);
  dprintfx(D_QUEUE_DETAIL, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
           systempreemptedpath.count());
  // Counted on the user, group and user-class records alike; dequeue_systempreempted takes the
  // same three down, but only when the step really was in the queue.
  step->_user_rec->sys_preempted_steps_queued += 1;
  step->_group_rec->sys_preempted_steps_queued += 1;
  step->_user_class_rec->sys_preempted_steps_queued += 1;
  dprintfx(D_QUEUE_DETAIL,
           "enqueue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
           "sys_preempted_steps_queued=%d \n",
           step->_user_rec->sys_preempted_steps_queued, step->_group_rec->sys_preempted_steps_queued);
}

void cmModel::enqueue_userpreempted(cmStep* step) {
  dprintfx(D_QUEUE_DETAIL, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
  // This queue is keyed by the step's id, not by an ordering of steps, so dequeue_userpreempted
  // can build the same key again whatever else has changed in the step.
  string key = step->id();
  QUEUE_CHECK(userpreemptedpath.enqueue(step, &key), "Step %s already in user preempted queue.", sid(step));
  dprintfx(D_QUEUE_DETAIL, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
           userpreemptedpath.count());
  step->_user_rec->user_preempted_steps_queued += 1;
  step->_group_rec->user_preempted_steps_queued += 1;
  step->_user_class_rec->user_preempted_steps_queued += 1;
  dprintfx(D_QUEUE_DETAIL,
           "enqueue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
           "user_preempted_steps_queued=%d \n",
           step->_user_rec->user_preempted_steps_queued, step->_group_rec->user_preempted_steps_queued);
}

int cmModel::dequeue_systempreempted(cmStep* step) {
  static const char* const who = "int cm::dequeue_systempreempted(cmStep*)";
  dprintfx(D_QUEUE_DETAIL, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
  int removed = systempreemptedpath.dequeue(step);
  dprintfx(D_QUEUE_DETAIL, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", removed);
  dprintfx(D_QUEUE_DETAIL, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
  // Zero here is an ordinary outcome: dequeue_preempted calls this first for user-preempted steps
  // as well. Counters and position are left alone then.
  if (removed) {
    step->_user_rec->sys_preempted_steps_queued -= 1;
    step->_group_rec->sys_preempted_steps_queued -= 1;
    step->_user_class_rec->sys_preempted_steps_queued -= 1;
  }
  dprintfx(D_QUEUE_DETAIL,
           "dequeue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
           "sys_preempted_steps_queued=%d \n",
           step->_user_rec->sys_preempted_steps_queued, step->_group_rec->sys_preempted_steps_queued);
  if (removed) {
    SemaphoreGuard g(who, step->waitingqueue_lock, "waitingqueue", SemaphoreGuard::Write);
    step->queue_id = 0;
    step->queue_position = 0;
  }
  return removed;
}

int cmModel::dequeue_userpreempted(cmStep* step) {
  dprintfx(D_QUEUE_DETAIL, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
  string key = step->id();
  int removed = userpreemptedpath.dequeue(&key);
  dprintfx(D_QUEUE_DETAIL, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", removed);
  dprintfx(D_QUEUE_DETAIL, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
  if (removed) {
    step->_user_rec->user_preempted_steps_queued -= 1;
    step->_group_rec->user_preempted_steps_queued -= 1;
    step->_user_class_rec->user_preempted_steps_queued -= 1;
  }
  dprintfx(D_QUEUE_DETAIL,
           "dequeue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
           "user_preempted_steps_queued=%d \n",
           step->_user_rec->user_preempted_steps_queued, step->_group_rec->user_preempted_steps_queued);
  return removed;
}

// Returns 1 if a step in either preempted queue is still PREEMPT_PENDING, else 0. The callback
// does not stop the scan; once one is found, the later calls return before locking their step.
// Each step looked at is write-locked here for the test.
int cmModel::pendingPreempt() {
  static const char* const who = "int cm::pendingPreempt()";
  struct Walk {
    int found = 0;
  } walk;
  auto test = [](cmStep* s, void* w, void*) {
    Walk* state = static_cast<Walk*>(w);
    if (state->found) return;
    s->writeLock(who, __LINE__);
    if (s->state() == Step::PREEMPT_PENDING) state->found = 1;
    s->unlock(who, __LINE__);
  };
  systempreemptedpath.scan(test, &walk, nullptr);
  if (!walk.found) userpreemptedpath.scan(test, &walk, nullptr);
  return walk.found;
}

// Ends a step's time as queued: flag off, one less on the user, group and user-class records.
// Taking it out of the queued lists is the caller's part.
int cmModel::unqueue_step(cmStep* step) {
  step->queue_flags &= ~cmStep::QUEUED_STEP;
  UserRec* u = step->_user_rec;
  GroupRec* g = step->_group_rec;
  --u->steps_queued;
  dprintfx(D_QUEUE_COUNTS, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
  --g->steps_queued;
  dprintfx(D_QUEUE_COUNTS, "group %s steps_queued decremented to %d.\n", g->name, g->steps_queued);
  QUEUE_CHECK(u->steps_queued >= 0 && g->steps_queued >= 0, "Step %s: steps_queued below zero.", sid(step));
  step->_user_class_rec->decrementStepsQueued();
  int r = 0;
  // The checks run after all the counts have dropped, so they see the freed place: a user at a
  // limit of 5 is examined with 4 queued, and a held-back step can move up. Records not at their
  // limit are skipped. If several checks run, the last one's result is returned; if none does, 0.
  if (u->at_limit()) r = u->check_maxqueued_user();
  if (g->at_limit()) r = g->check_maxqueued_group();
  if (step->_user_class_rec->at_queued_limit) r = step->_user_class_rec->check_maxqueued();
  return r;
}

// ---- the process-wide trees ----

namespace {

// Returns 1 when inserted and 0 when the step is already there or the insert fails. The failed
// lookup is needed in any case, as it leaves the path at the place where insert_element works.
int tree_insert(BTreePath<cmStep, cmStep>& path, cmStep* s) {
  BT_Path::path_t& vec = path.path();
  if (path.locate_value(vec, s) != nullptr) return 0;
  return path.insert_element(vec, s) ? 1 : 0;
}

// Returns 1 when removed and 0 when absent. The lookup positions the path for delete_element, so
// nothing may use this tree's path in between.
int tree_remove(BTreePath<cmStep, cmStep>& path, cmStep* s) {
  BT_Path::path_t& vec = path.path();
  if (path.locate_value(vec, s) == nullptr) return 0;
  return path.delete_element(vec) != nullptr ? 1 : 0;
}

}  // namespace

// Chooses the lists by QUEUED_STEP, so it must run while the flag still tells where the step is
// filed. Counters are not changed here.
void cmModel::remove_from_user_records(cmStep* step) {
  if (step->queue_flags & cmStep::QUEUED_STEP) {
    remove_from_user_queues(step);
  } else {
    remove_from_user_not_queued(step);
    step->clear_flag(cmStep::MAXQUEUED_FLAGS);
  }
}

int cmModel::enqueue_hold(cmStep* step) { return tree_insert(holdpath, step); }
int cmModel::dequeue_hold(cmStep* step) { return tree_remove(holdpath, step); }
int cmModel::enqueue_minimum(cmStep* step) { return tree_insert(minimumpath, step); }
int cmModel::dequeue_minimum(cmStep* step) { return tree_remove(minimumpath, step); }
int cmModel::enqueue_completed(cmStep* step) { return tree_insert(completedpath, step); }
int cmModel::dequeue_completed(cmStep* step) { return tree_remove(completedpath, step); }

// ---- waiting queues and their positions ----

void cmModel::enqueue_fastpath(cmStep* step) {
  waiting_enqueue(this, fastpath, DIRTY_FASTPATH, "void cm::enqueue_fastpath(cmStep*)", "fastpath",
                  "Step %s already in fastpath queue.", step);
}

void cmModel::enqueue_globalwait(cmStep* step) {
  waiting_enqueue(this, globalwaitpath, DIRTY_GLOBALWAIT, "void cm::enqueue_globalwait(cmStep*)", "globalwaitpath",
                  "Step %s already in global wait queue.", step);
}

void cmModel::dequeue_fastpath(cmStep* step) {
  waiting_dequeue(this, fastpath, DIRTY_FASTPATH, "void cm::dequeue_fastpath(cmStep*)", "fastpath",
                  "Step %s not in fastpath queue.", step);
}

void cmModel::dequeue_globalwait(cmStep* step) {
  waiting_dequeue(this, globalwaitpath, DIRTY_GLOBALWAIT, "void cm::dequeue_globalwait(cmStep*)", "global wait",
                  "Step %s not in global wait queue.", step);
}

void cmModel::update_queue_info() {
  static const char* const who = "void cm::update_queue_info()";
  {
    SemaphoreGuard g(who, queue_dirty_flags_lock, "queue_dirty_flags", SemaphoreGuard::Read);
    // The cheap test under the read lock spares a query the write lock when nothing has moved.
    // That guard is gone before the write lock is asked for, so the bits are tested again for each
    // queue below.
    if (queue_dirty_flags == 0) return;
  }
  SemaphoreGuard g(who, queue_dirty_flags_lock, "queue_dirty_flags", SemaphoreGuard::Write);
  struct Q {
    int32_t bit;
    BTreeManager<cmStep, cmStep>* index;
  } queues[] = {{DIRTY_SYSPREEMPTED, &systempreemptedpath},
                {DIRTY_GLOBALWAIT, &globalwaitpath},
                {DIRTY_FASTPATH, &fastpath}};
  for (Q& q : queues) {
    if (!(queue_dirty_flags & q.bit)) continue;
    // The queue's own dirty bit serves as the queue_id its steps carry. The counter starts at 1
    // for each queue, so three waiting steps get positions 1, 2 and 3 in scan order. The bit is
    // cleared after the scan, still under the write lock, so no mark made meanwhile is lost.
    int32_t number = q.bit;
    int32_t counter = 1;
    q.index->scan(set_queue_info, &number, &counter);
    queue_dirty_flags &= ~q.bit;
  }
}

// Scan callback. Both untyped arguments point to int32_t values of update_queue_info, and the
// post-increment hands the next position on to the following step.
void cmModel::set_queue_info(cmStep* step, void* queue_id, void* counter) {
  QUEUE_CHECK(step && queue_id && counter, "Invalid entry to set_queue_info(%p %p %p).", static_cast<void*>(step),
              queue_id, counter);
  SemaphoreGuard g("static void cm::set_queue_info(cmStep*, void*, void*)", step->waitingqueue_lock, "waitingqueue",
                   SemaphoreGuard::Write);
  step->queue_id = *static_cast<int32_t*>(queue_id);
  step->queue_position = (*static_cast<int32_t*>(counter))++;
}

// ---- completed and terminated steps ----

namespace {

// Completed-family states: enqueue_step files them through enqueue_step_completed.
bool completed_state(int state) {
  return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
         state == Step::CANCELED || state == Step::NOT_RUN;
}

// The value a completed step leaves as its job's attribute: the wait status itself for a
// removal, a step not run or a signal, else the exit status.
int32_t exit_value(int32_t code) {
  // Examples: 768 is 3 * 256 with its low seven bits clear and gives exit status 3; 9 has low bits
  // set, as for a signal, and comes back as 9. The codes 1001 and 1002 are set by
  // enqueue_step_completed and pass through unchanged.
  if (code == 1001 || code == 1002 || (code & 0x7f) != 0) return code;
  return (code >> 8) & 0xff;
}

// Counted as queued and dependent: counted out of the queued and dependent counters.
void count_out_dependent(cmStep* s) {
  // Such a step is in both steps_queued and dependent_steps_queued although it has no QUEUED_STEP,
  // so both drop on each record. Calling this for a step that a queued limit held back would drive
  // the counts too low, hence the MAXQUEUED_FLAGS tests at its callers.
  UserRec* u = s->_user_rec;
  GroupRec* g = s->_group_rec;
  --u->steps_queued;
  dprintfx(D_QUEUE_COUNTS, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
  --u->dependent_steps_queued;
  dprintfx(D_QUEUE_COUNTS, "user %s dependent_steps_queued decremented to %d.\n", u->name, u->dependent_steps_queued);
  --g->steps_queued;
  dprintfx(D_QUEUE_COUNTS, "group %s steps_queued decremented to %d.\n", g->name, g->steps_queued);
  --g->dependent_steps_queued;
  dprintfx(D_QUEUE_COUNTS, "group %s dependent_steps_queued decremented to %d.\n", g->name,
           g->dependent_steps_queued);
  QUEUE_CHECK(u->steps_queued >= 0 && g->steps_queued >= 0 && u->dependent_steps_queued >= 0 &&
                  g->dependent_steps_queued >= 0,
              "Step %s: queued counts below zero.", sid(s));
  s->_user_class_rec->decrementStepsQueued();
  s->_user_class_rec->decrementDependentStepsQueued();
}

// A step counted as queued and dependent that ends without being queued leaves those
// counts; it no longer waits on its dependency. One held back by a queued limit was never
// counted: it only stops waiting, so that its termination does not count it out again.
void settle_dependent(cmStep* s) {
  // Must run before MAXQUEUED_FLAGS is cleared, since those flags decide whether there is anything
  // to count out. Clearing DEPENDENCY_PENDING makes a second call do nothing, which matters
  // because completion and termination both come through here.
  if ((s->queue_flags & cmStep::QUEUED_STEP) || !s->flag_is_set(cmStep::DEPENDENCY_PENDING)) return;
  if (!s->flag_is_set(cmStep::MAXQUEUED_FLAGS)) count_out_dependent(s);
  s->clear_flag(cmStep::DEPENDENCY_PENDING);
}

// The machines a step used are examined afresh by the next cycle: their run classes lose
// their rescan-done mark and cached scan values.
void reset_machine_rescan(cmStep* s) {
  static const char* const who = "int cm::enqueue_step_completed(cmStep*, int)";
  // Bounded by the assigned count and by the slots that exist, whichever is smaller. Each machine
  // is locked by itself and let go before the next one.
  int n = std::min(s->_machines_assigned, s->_run_machine_slots);
  for (int i = 0; i < n; ++i) {
    cmMachine* m = s->_run_machines[i];
    if (m == nullptr) continue;
    m->writeLock(who);
    dprintfx(D_QUEUE_DETAIL, "set machine rescan in machine %s \n", m->name().c_str());
    for (void* r = m->runclasspath.first(); r; r = m->runclasspath.next()) {
      RunClassRec* run = static_cast<RunClassRec*>(r);
      run->flags &= ~RunClassRec::RUN_SCANNED;
      run->run_stamp = 0;
      run->defer_stamp = 0;
    }
    m->unlock(who);
  }
}

}  // namespace

// Picks the count-out that fits how the step was counted: as queued, or as queued and dependent. A
// step held back by a queued limit was in neither, so nothing changes for it.
void cmModel::count_out_of_records(cmStep* step) {
  if (step->queue_flags & cmStep::QUEUED_STEP) {
    unqueue_step(step);
  } else if (step->flag_is_set(cmStep::DEPENDENCY_PENDING) && !step->flag_is_set(cmStep::MAXQUEUED_FLAGS)) {
    count_out_dependent(step);
  }
}

// Takes over the value in either case: with a job it is handed to the job's attributes, without
// one it is given back here. The caller must not use it afterwards.
void cmModel::set_job_attribute(cmStep* step, const string& name, Element* value) {
  if (step->_job == nullptr) {
    value->deallocate();
    return;
  }
  step->_job->addAttribute(name.c_str(), value);
}

// Finds the step in its job's list and goes on from there, so only later steps are considered. It
// runs in two passes: first each waiting dependent is taken out of its queues, then they are all
// placed again, so none is placed while the cursor is still in the list.
void cmModel::release_dependents(cmStep* step) {
  static const char* const who = "cm::enqueue_step_completed";
  cmJob* job = step->_job;
  QUEUE_CHECK(job != nullptr, "Sustaining step %s cannot be found.", sid(step));
  JobStepList::cursor_t cur = nullptr;
  Step* s = job->getFirstStep(cur);
  while (s != nullptr && s->id() != step->id()) s = job->getNextStep(cur);
  QUEUE_CHECK(s != nullptr, "Sustaining step %s cannot be found.", sid(step));
  std::vector<cmStep*> released;
  for (s = job->getNextStep(cur); s != nullptr; s = job->getNextStep(cur)) {
    cmStep* d = static_cast<cmStep*>(s);
    dprintfx(D_LOCKING, " LOCK: Requested lock for step %s in %s\n", sid(d), who);
    d->writeLock(who, __LINE__);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for step %s in %s\n", sid(d), who);
    if (d->flag_is_set(cmStep::DEPENDENCY_PENDING)) {
      QUEUE_CHECK(d->state() != Step::IDLE, "Dependent step %s is IDLE and should be NOTQUEUED.", sid(d));
      if (d->state() == Step::NOT_QUEUED) {
        // A step held back by a queued limit was never counted, so it only notes when it became
        // able to queue. Any other one leaves the queued and dependent counts before add_to_user
        // files it anew.
        if (d->flag_is_set(cmStep::MAXQUEUED_FLAGS))
          d->queueable_time = now_seconds();
        else
          count_out_dependent(d);
        // Leaves the dependent IDLE, so it has to come after the NOT_QUEUED test. The reference
        // taken below keeps it alive between the two passes, when its lock is not held.
        dequeue_step(d);
        remove_from_user_not_queued(d);
        d->clear_flag(cmStep::MAXQUEUED_FLAGS);
        d->get_ref(who);
        released.push_back(d);
      }
    }
    d->unlock(who, __LINE__);
  }
  for (cmStep* d : released) {
    d->writeLock(who, __LINE__);
    add_to_user(d);
    // Filing may already have ended the step, for instance as NOT_RUN. It then goes straight to
    // completion with dependents_done set, as the steps after it are covered by this same walk.
    if (completed_state(d->state()) && d->state() != Step::CANCELED)
      enqueue_step_completed(d, 1);
    else
      enqueue_step(d);
    d->unlock(who, __LINE__);
    d->rel_ref(who);
  }
}

// Sets the exit code that goes with the state, then either parks a REMOVE_PENDING step, machines
// and all, or finishes the step for good. Returns 1 only for a step already recorded as COMPLETED,
// else 0. A nonzero dependents_done keeps it from walking the job's later steps.
int cmModel::enqueue_step_completed(cmStep* step, int dependents_done) {
  int state = step->state();
  switch (state) {
    case Step::REMOVE_PENDING:
      dprintfx(D_QUEUE_DETAIL, "Step %s enqueued REMOVE_PENDING\n", sid(step));
      step->set_exitCode(1001);
      step->setExitCodeForDstgSteps();
      break;
    case Step::REMOVED:
      dprintfx(D_QUEUE_DETAIL, "Step %s enqueued REMOVED\n", sid(step));
      step->set_exitCode(1001);
      step->setExitCodeForDstgSteps();
      break;
    case Step::CANCELED:
      dprintfx(D_QUEUE_DETAIL, "Step %s enqueued CANCELED\n", sid(step));
      step->set_exitCode(1001);
      step->setExitCodeForDstgSteps();
      break;
    case Step::NOT_RUN:
      dprintfx(D_QUEUE_DETAIL, "Step %s enqueued NOTRUN\n", sid(step));
      step->set_exitCode(1002);
      step->setExitCodeForDstgSteps();
      break;
    default:
      dprintfx(D_QUEUE_DETAIL, "Step %s enqueued COMPLETED; completion code %d\n", sid(step), step->exitCode());
      // A second completion would lower the machine counts and the job's count of active steps
      // again, so it stops here before anything is changed.
      if (step->_queued_state == Step::COMPLETED) {
        dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", sid(step));
        return 1;
      }
      break;
  }
  // Taken now because removeMachines empties the node lists further down.
  bool placed = nodes_placed(step);
  // A backfill step whose resources were released by the preemption accounting stays
  // counted while its removal is pending.
  bool keep_counts = scheduler && scheduler->kind() == SchedulerBase::BACKFILL &&
                     (step->queue_flags & cmStep::RESOURCES_RELEASED) && has_assigned_machine(step) && placed &&
                     step->previousState() != Step::PREEMPTED && !step->_preempt_released;
  // A removal still under way stops here: the step keeps its machines, sets no job attribute,
  // releases no dependents and stays active in its job. All that follows when it comes back in a
  // final state.
  if (state == Step::REMOVE_PENDING) {
    QUEUE_CHECK(enqueue_completed(step), "Step %s already in completed queue.", sid(step));
    if (step->queue_flags & cmStep::QUEUED_STEP) {
      remove_from_user_queues(step);
      add_to_user(step);
    } else {
      settle_dependent(step);
      step->clear_flag(cmStep::MAXQUEUED_FLAGS);
    }
    if (keep_counts) step->countScheduled(1);
    return 0;
  }
  if (has_assigned_machine(step) && placed) {
    if (scheduler && scheduler->kind() == SchedulerBase::HOLD_AND_DEFER && step->_machines_assigned > 0)
      reset_machine_rescan(step);
    // Takes back the countScheduled(1) given while the removal was pending. The same keep_counts
    // test guards both, together with the previous state, so a step that never passed through
    // REMOVE_PENDING is not counted down.
    if (keep_counts && step->previousState() == Step::REMOVE_PENDING) step->countScheduled(-1);
    step->decrement_count();
    step->removeMachines();
  }
  step->_machines_assigned = 0;
  // Out of the queued lists now, but filed again by add_to_user only after the dependents are
  // released and the step is in the completed queue. QUEUED_STEP stays on in between and leads to
  // that second half.
  if (step->queue_flags & cmStep::QUEUED_STEP) remove_from_user_queues(step);
  // Dependencies of the job's later steps refer to the step by its name; a name that does
  // not start with a letter or one of the signs above '@' is never referred to.
  const string& name = step->stepName();
  // The sign '@' is 64, so "prep" and "_x" qualify, while "0" (48) and an empty name do not: those
  // leave no attribute and release no dependents.
  bool named = name.length() > 0 && static_cast<unsigned char>(name.c_str()[0]) > 64;
  if (named) {
    int32_t value = exit_value(step->exitCode());
    // The attribute has to be with the job before release_dependents runs, because the dependents
    // are filed again there and their dependencies refer to this value.
    set_job_attribute(step, name, Element::allocate_int(value));
    dprintfx(D_NEGOTIATE, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", sid(step),
             name.c_str(), step->exitCode(), value);
    if (!dependents_done) release_dependents(step);
  }
  QUEUE_CHECK(enqueue_completed(step), "Step %s already in completed queue.", sid(step));
  if (step->queue_flags & cmStep::QUEUED_STEP) {
    add_to_user(step);
  } else {
    settle_dependent(step);
    step->clear_flag(cmStep::MAXQUEUED_FLAGS);
  }
  check_maxrunning(step);
  if (scheduler) scheduler->checkDstgDependentSteps(step);
  // A date the step already has is kept; only a missing one is filled in.
  if (step->completionDate() == 0) step->set_completionDate(now_seconds());
  QUEUE_CHECK(step->queue_flags & cmStep::ACTIVE_IN_JOB, "Step %s not active in job.", sid(step));
  // The flag makes the job count each step's end once: whoever clears it calls job_completed, and
  // termination later finds it off.
  step->queue_flags &= ~cmStep::ACTIVE_IN_JOB;
  if (step->_job) step->_job->job_completed();
  return 0;
}

// Takes the step out of every index that still holds it and settles whatever completion did not. A
// step may come here straight from running, so machines, job activity and queued counts are each
// tested before they are given back.
void cmModel::enqueue_step_terminated(cmStep* step) {
  static const char* const who = "void cm::enqueue_step_terminated(cmStep*)";
  // The indexes give their references back below; this one keeps the step until the end.
  step->get_ref(who);
  dprintfx(D_QUEUE_DETAIL | D_STEP_INTAKE, "Step %s enqueued TERMINATED\n", sid(step));
  dprintfx(D_STEP_INTAKE, "enqueue_step_terminated(%s): removing step from global_steppath.\n", sid(step));
  dprintfx(D_LOCKING, "%s: Attempting to acquire lock for global_steppath\n", who);
  string key = step->id();
  // Lookup is by id, so after this line terminate_job_steps and other lookups by id no longer find
  // the step, although the object lives on.
  int removed = global_steppath.dequeue(&key);
  dprintfx(D_LOCKING, "%s: Acquired, and released lock for global_steppath\n", who);
  QUEUE_CHECK(removed, "Step %s not in global_steppath.", sid(step));
  if (step->_machines_assigned > 0) {
    step->decrement_count();
    step->removeMachines();
    step->_machines_assigned = 0;
  }
  if (step->queue_flags & cmStep::ACTIVE_IN_JOB) {
    step->queue_flags &= ~cmStep::ACTIVE_IN_JOB;
    if (step->_job) step->_job->job_completed();
  }
  dprintfx(D_STEP_INTAKE, "enqueue_step_terminated(%s): purging step transactions.\n", sid(step));
  step->purgeTransActions();
  if (step->queue_flags & cmStep::QUEUED_STEP) {
    dprintfx(D_STEP_INTAKE, "enqueue_step_terminated(%s): removing step from user and group queues.\n", sid(step));
    remove_from_user_queues(step);
    unqueue_step(step);
  } else {
    dprintfx(D_STEP_INTAKE, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n",
             sid(step));
    remove_from_user_not_queued(step);
    // Comes before the limit flags are cleared, because it reads them to tell whether the step had
    // been counted at all.
    settle_dependent(step);
    step->clear_flag(cmStep::MAXQUEUED_FLAGS);
  }
  step->_user_rec->total_steps -= 1;
  step->_group_rec->total_steps -= 1;
  dprintfx(D_STEP_INTAKE, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", sid(step));
  // Without a schedd machine the result is 0 and the check fails in the same way as for a step
  // missing from its schedd's index.
  int in_schedd = step->_schedd_machine && step->_schedd_machine->schedd_steppath.dequeue(step);
  QUEUE_CHECK(in_schedd, "Step %s not in schedd queue.", sid(step));
  if (orphanpath.dequeue(step))
    dprintfx(D_RESERVATION,
             "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the "
             "orphanpath.\n",
             sid(step), "");
  if (step->_job) step->_job->job_terminated();
  // This may be the last reference, so the step is not touched after it.
  step->rel_ref(who);
}

void cmModel::terminate_job_steps(cmJob* job, const char* who) {
  // Ids first: a terminated step may leave the job's list (and be freed) on the way.
  std::vector<string> ids;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) ids.push_back(s->id());
  for (string& id : ids) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
    cmStep* step = global_steppath.find_r(&id);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
    if (step == nullptr) {
      dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n", id.c_str());
      continue;
    }
    step->writeLock(who, __LINE__);
    // Dequeued under its old state first, as dequeue_step picks the queue by that state and fails
    // on a terminated step. The reference that came with find_r is given back after the unlock.
    dequeue_step(step);
    make_state(step, Step::TERMINATED);
    enqueue_step(step);
    step->unlock(who, __LINE__);
    step->rel_ref(who);
  }
}

// ---- steps placed again ----

void cmModel::return_pending_to_idle(cmStep* step, const string& reason) {
  // Comes first, while the state is still Pending, so the step is found in its first machine's
  // pending queue. Its machines stay assigned at this point; enqueue_step_idle gives them back as
  // a stale assignment.
  dequeue_step(step);
  if (!step->_user_class_rec || !step->_user_class_rec->queued.remove(step))
    dprintfx(D_ALWAYS, "Step %s not in user class queue.\n", step->id().c_str());
  if (!step->_group_class_rec || !step->_group_class_rec->queued.remove(step))
    dprintfx(D_ALWAYS, "Step %s not in group class queue.\n", step->id().c_str());
  make_state(step, Step::IDLE);
  // Must precede enqueue_step: the idle placement reads QUEUED_STEP to choose between the waiting
  // queues and the not-queued list. The negotiator cycle is requested last, when the step is fully
  // in place.
  add_to_user(step);
  if (scheduler) scheduler->manage_wallclockqueue(step);
  enqueue_step(step);
  step->dispatched(0);
  step->messages(reason);
  dprintfx(D_QUEUE_DETAIL, "Step %s returned to Idle: %s", step->id().c_str(), reason.c_str());
  requestNegotiatorCycle("cm::return_pending_to_idle requests NEGOTIATOR CYCLE\n");
}

int cmModel::check_machine_assigned(Context* element, void* collected, void* machine) {
  if (!element || !collected || !machine) {
    char msg[128];
    snprintf(msg, sizeof msg, "Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(element),
             collected, machine);
    VT_FATAL(msg);
  }
  static const char* const fn = "static int cm::check_machine_assigned(Context*, void*, void*)";
  cmStep* step = static_cast<cmStep*>(element);
  step->readLock(fn, __LINE__);
  // The loop does not stop at a match: a machine in two slots puts the step into the collection
  // twice, each entry with its own reference, and release_assigned gives back one per entry.
  for (int32_t i = 0; step->_run_machines && i < step->_machines_assigned && i < step->_run_machine_slots; ++i) {
    if (step->_run_machines[i] == machine) {
      step->get_ref(fn);
      static_cast<Vector<cmStep*>*>(collected)->insert(step);
    }
  }
  step->unlock(fn, __LINE__);
  return 0;
}

// Places the idle steps that hold this machine again. The scan only collects; the steps move
// afterwards, because dequeue_step takes them out of the very queue being scanned. This method
// takes the "Update Queues" lock itself.
void cmModel::release_assigned(cmMachine* machine) {
  static const char* const fn = "cm::release_assigned";
  SemaphoreGuard queues = lockUpdateQueues(fn);
  Vector<cmStep*> collected(0, 5);
  assigned_queue.scan(check_machine_assigned, &collected, machine);
  for (int i = 0; i < collected.size(); ++i) {
    cmStep* step = collected[i];
    step->writeLock(fn, __LINE__);
    // The scan let go of each step's lock, so the state is looked at again under the write lock.
    // For an idle step dequeue_step gives back the whole assignment, the step's other machines
    // included, and enqueue_step queues it without one.
    if (step->state() == Step::IDLE) {
      dequeue_step(step);
      enqueue_step(step);
      step->step_stamp = cmStep::stamp_now();
      if (step->_class_rec) step->_class_rec->class_flags |= ClassRec::RESCAN_NEEDED;
    }
    step->unlock(fn, __LINE__);
    // Uses the same name under which check_machine_assigned took the reference. It follows the
    // unlock because the step may be freed with it.
    step->rel_ref("static int cm::check_machine_assigned(Context*, void*, void*)");
  }
}

namespace {

// Gives insert_context the int result that the scan's callback type asks for.
int collect_context(Context* ctx, void* vector, void* unused) {
  insert_context(ctx, vector, unused);
  return 1;
}

}  // namespace

void cmModel::reconfigAssignedSteps() {
  // Under the external scheduler the assigned steps are taken out of their queues and put
  // back, and marked for rescan whatever their state.
  if (external_scheduler != 1) return;
  static const char* const who = "void cm::reconfig()";
  SimpleVector<Context*> steps(0, 5);
  // Collected first and moved afterwards, since each dequeue_step changes assigned_queue. Unlike
  // release_assigned, this takes no "Update Queues" lock of its own, so the caller has to hold it.
  assigned_queue.scan(collect_context, &steps, nullptr);
  for (int i = 0; i < steps.size(); ++i) {
    cmStep* step = static_cast<cmStep*>(steps[i]);
    step->writeLock(who, __LINE__);
    dequeue_step(step);
    enqueue_step(step);
    if (step->_class_rec) step->_class_rec->class_flags |= ClassRec::RESCAN_NEEDED;
    step->step_stamp = cmStep::stamp_now();
    step->unlock(who, __LINE__);
    step->rel_ref(nullptr);
  }
}
