// Counting a step against its user, group and class-user records (cm::add_to_user), the
// user's order of its steps within a class, the release of steps held back by a queued
// limit (cm::addmax_step) and the rescan marks of the running limits.
#include <ctime>
#include <vector>

#include "core/BTree.h"

#include "cm/queues/Orderings.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/UserRec.h"

namespace {

const char* sid(cmStep* s) { return s->id().c_str(); }

bool completed_family(int state) {
  return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
         state == Step::CANCELED || state == Step::NOT_RUN;
}

bool waiting_state(int state) {
  return state == Step::IDLE || state == Step::PREEMPTED || state == Step::PREEMPT_PENDING;
}

void insert_not_queued(cmStep* s) {
  s->_user_class_rec->not_queued.insert(s);
  s->_group_class_rec->not_queued.insert(s);
}

// a is before b in step order.
bool before(cmStep* a, cmStep* b) { return step_prio_compare(a, b) < 0; }

// Puts a step whose key was exchanged back into its class-group queue and, when it
// waits, into its system queues; then releases its lock. It waits as it did: its schedd
// gets no new eligible notice.
void put_back(cmModel* c, cmStep* s) {
  QUEUE_CHECK(s->_group_class_rec->queued.insert(s), "Step %s already in group class queue.", sid(s));
  if (waiting_state(s->state())) c->enqueue_step(s);
  s->queue_flags &= ~cmStep::KEEP_ELIGIBLE;
  s->unlock("void cm::add_to_user(cmStep*)", __LINE__);
}

// Takes a step out of its class-group queue (and its system queues) before its key changes.
void take_out(cmModel* c, cmStep* s, bool waiting_only) {
  s->writeLock("void cm::add_to_user(cmStep*)", __LINE__);
  QUEUE_CHECK(s->_group_class_rec->queued.remove(s), "Step %s not in group class queue.", sid(s));
  s->queue_flags |= cmStep::KEEP_ELIGIBLE;
  if (waiting_only ? s->state() == Step::IDLE : waiting_state(s->state())) c->dequeue_step(s);
}

// The step before (or after) from in the user's queue; when from has left it, the one
// before (or after) where it would be. Found afresh: putting a step back may have changed
// the queue.
cmStep* neighbour(RecordTree& uq, BT_Path::path_t& at, cmStep* from, bool before_it) {
  uq.locate(at, from);
  return static_cast<cmStep*>(before_it ? uq.prev(at) : uq.next(at));
}

// Within one class a user's queued steps reach the schedulers in the user's order: the
// best ordering key travels to the earliest of the user's steps behind it. Only the
// neighbours that exchange keys are visited.
void keep_user_order(cmModel* c, cmStep* n) {
  RecordTree& uq = n->_user_class_rec->queued;
  BT_Path::path_t at(0, 5);
  QUEUE_CHECK(uq.locate(at, n) == n, "Step %s not in user class queue.", sid(n));

  dprintfx(D_QUEUE_DETAIL, "New step id - %s, New StepCnt %d\n", sid(n), static_cast<int>(n->_sequence));
  cmStep* p = static_cast<cmStep*>(uq.prev(at));
  if (p) dprintfx(D_QUEUE_DETAIL, "Previous step id - %s, Previous StepCnt %d\n", sid(p), static_cast<int>(p->_sequence));
  bool exchanged = p && before(n, p);
  if (exchanged) {
    dprintfx(D_QUEUE_DETAIL, "Reposition previous steps on system queues\n");
    cmStep* cur = n;
    while (p && before(cur, p)) {
      take_out(c, p, false);
      cmModel::swap_key(cur, p);
      if (cur != n) put_back(c, cur);
      cur = p;
      p = neighbour(uq, at, cur, true);
    }
    if (cur != n) put_back(c, cur);
  }

  // Nothing exchanged, the path still stands on the step before n: n and the one after it
  // follow.
  cmStep* f = nullptr;
  if (!exchanged && p) {
    uq.next(at);
    f = static_cast<cmStep*>(uq.next(at));
  } else {
    f = neighbour(uq, at, n, false);
  }
  if (f) dprintfx(D_QUEUE_DETAIL, "Next step id - %s, Next StepCnt %d\n", sid(f), static_cast<int>(f->_sequence));
  if (f && before(f, n)) {
    dprintfx(D_QUEUE_DETAIL, "Reposition following steps on system queues\n");
    cmStep* cur = n;
    cmStep* s = f;
    while (s && before(s, cur)) {
      if (s->state() != Step::IDLE) {
        s = static_cast<cmStep*>(uq.next(at));
        continue;
      }
      take_out(c, s, true);
      cmModel::swap_key(cur, s);
      if (cur != n) put_back(c, cur);
      cur = s;
      s = neighbour(uq, at, cur, false);
    }
    if (cur != n) put_back(c, cur);
  }
}

// Not queued at a limit: every reached limit is marked and logged, not only the first.
void hold_back(cmStep* step, int dep) {
  UserRec* u = step->_user_rec;
  GroupRec* g = step->_group_rec;
  AuxClassRec* uc = step->_user_class_rec;
  if (u->test_maxqueued(dep)) {
    u->set_at_limit(true);
    dprintfx(D_QUEUE_COUNTS, "Step %s not queued; user %s at max queued.\n", sid(step), u->name);
    step->set_flag(cmStep::MAXQUEUED_USER);
    dprintfx(D_QUEUE_DETAIL, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", u->name,
             u->steps_queued, u->running_steps_queued, u->maxqueued, u->maxidle);
    dprintfx(D_QUEUE_DETAIL, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             u->sys_preempted_steps_queued, u->user_preempted_steps_queued);
  }
  if (g->test_maxqueued(dep)) {
    g->set_at_limit(true);
    dprintfx(D_QUEUE_COUNTS, "Step %s not queued; group %s at max queued.\n", sid(step), g->name);
    step->set_flag(cmStep::MAXQUEUED_GROUP);
    dprintfx(D_QUEUE_DETAIL, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", g->name,
             g->steps_queued, g->running_steps_queued, g->maxqueued, g->maxidle);
    dprintfx(D_QUEUE_DETAIL, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             g->sys_preempted_steps_queued, g->user_preempted_steps_queued);
  }
  if (!uc->test_maxqueued(dep)) {
    dprintfx(D_QUEUE_COUNTS, "Step %s not queued; user %s at max queued for class %s.\n", sid(step), u->name,
             step->_class_rec->name);
    step->set_flag(cmStep::MAXQUEUED_CLASS);
    uc->at_queued_limit = 1;
  }
  insert_not_queued(step);
}

void count_queued(cmStep* step, bool log) {
  UserRec* u = step->_user_rec;
  GroupRec* g = step->_group_rec;
  ++u->steps_queued;
  if (log) dprintfx(D_QUEUE_COUNTS, "user %s steps_queued incremented to %d.\n", u->name, u->steps_queued);
  ++g->steps_queued;
  if (log) dprintfx(D_QUEUE_COUNTS, "group %s steps_queued incremented to %d.\n", g->name, g->steps_queued);
  step->_user_class_rec->incrementStepsQueued();
}

void count_dependent(cmStep* step, bool log) {
  UserRec* u = step->_user_rec;
  GroupRec* g = step->_group_rec;
  ++u->dependent_steps_queued;
  if (log)
    dprintfx(D_QUEUE_COUNTS, "user %s dependent_steps_queued incremented to %d.\n", u->name, u->dependent_steps_queued);
  ++g->dependent_steps_queued;
  if (log)
    dprintfx(D_QUEUE_COUNTS, "group %s dependent_steps_queued incremented to %d.\n", g->name,
             g->dependent_steps_queued);
  step->_user_class_rec->incrementDependentStepsQueued();
}

// The step's new SYSPRIO from the expression; the previous one is kept when it changes.
void evaluate_sysprio(cmStep* step) {
  step->set_newSysprio(step->calculate_sysprio());
  step->takeNewSysprio();
}

}  // namespace

void cmModel::add_to_user(cmStep* step) {
  int queued = (step->queue_flags & cmStep::QUEUED_STEP) ? 1 : 0;
  dprintfx(D_QUEUE_COUNTS, "add_to_user: %s (%s) queued: %d.\n", sid(step), Step::stateName(step->state()), queued);
  AuxClassRec* uc = step->_user_class_rec;
  AuxClassRec* gc = step->_group_class_rec;
  QUEUE_CHECK(uc->queued.find(step) == nullptr, "Step %s already in user class queue.", sid(step));
  QUEUE_CHECK(uc->not_queued.find(step) == nullptr, "Step %s already in user class not queued queue.", sid(step));
  QUEUE_CHECK(gc->queued.find(step) == nullptr, "Step %s already in group class queue.", sid(step));
  QUEUE_CHECK(gc->not_queued.find(step) == nullptr, "Step %s already in group class not queued queue.", sid(step));
  QUEUE_CHECK(step->_user_rec->total_steps != 0, "User %s step count zero and step %s is queued.",
              step->_user_rec->name, sid(step));
  QUEUE_CHECK(step->_group_rec->total_steps != 0, "Group %s step count zero and step %s is queued.",
              step->_group_rec->name, sid(step));

  int state = step->state();
  if ((state == Step::IDLE && step->flag_is_set(cmStep::SCHEDD_DOWN)) || completed_family(state) ||
      state == Step::HOLD || state == Step::DEFERRED || state == Step::NOT_QUEUED) {
    insert_not_queued(step);
    if (queued) unqueue_step(step);
    return;
  }

  // The step waits for its data-staging partner: the scheduler files it again when the
  // dependency is removed. Its dependency is the staging scheduler's then, so it is never
  // counted as a dependent step (nor counted out when a step it names ends).
  if (scheduler && scheduler->evaluateDstgDependency(step) == 0) {
    step->clear_flag(cmStep::DEPENDENCY_PENDING);
    return;
  }

  if (step->flag_is_set(cmStep::DEPENDENCY_PENDING)) {
    QUEUE_CHECK(!queued, "Unresolved dependent step %s was queued.", sid(step));
    int value = 0;
    if (step->dependency().length() == 0) {
      step->clear_flag(cmStep::DEPENDENCY_PENDING);
      dprintfx(D_QUEUE_DETAIL, "Step %s to be queued; dependency TRUE\n", sid(step));
    } else if (!step->dependencyCanBeEvaluated(&value)) {
      dprintfx(D_QUEUE_DETAIL, "Step %s not queued; dependency cannot yet be determined\n", sid(step));
    } else if (value) {
      step->clear_flag(cmStep::DEPENDENCY_PENDING);
      dprintfx(D_QUEUE_DETAIL, "Step %s to be queued; dependency TRUE\n", sid(step));
    } else {
      make_state(step, Step::NOT_RUN);
      step->clear_flag(cmStep::DEPENDENCY_PENDING);
      time_t now = ::time(nullptr);
      char when[64];
      ctime_r(&now, when);
      string text;
      dprintfToBuf(text, 0x82, 30, 19, "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                   dprintf_command(), sid(step), when);
      step->messages(text);
      send_job_not_run(step);
      set_job_attribute(step, string("machine.") + step->stepName(), Element::allocate_string(""));
      insert_not_queued(step);
      dprintfx(D_QUEUE_DETAIL, "Step %s not run; dependency FALSE\n", sid(step));
      return;
    }
  }

  if (!queued) {
    int dep = step->flag_is_set(cmStep::DEPENDENCY_PENDING) ? 1 : 0;
    if (state == Step::IDLE) {
      bool room = true;
      if (step->_user_rec->test_maxqueued(dep)) {
        step->_user_rec->set_at_limit(true);
        room = false;
      } else if (step->_group_rec->test_maxqueued(dep)) {
        step->_group_rec->set_at_limit(true);
        room = false;
      } else if (!uc->test_maxqueued(dep)) {
        room = false;
      }
      if (!room) {
        hold_back(step, dep);
        return;
      }
    }
    step->clear_flag(cmStep::MAXQUEUED_FLAGS);
    count_queued(step, true);
    if (dep) {
      insert_not_queued(step);
      count_dependent(step, true);
      return;
    }
    step->queue_flags |= cmStep::QUEUED_STEP;
    if (step->queueable_time > step->queue_stamp) {
      step->queue_stamp = step->queue_date = step->queueable_time;
      step->QDate = step->queueable_time - start_time;
      evaluate_sysprio(step);
    }
  }

  QUEUE_CHECK(uc->queued.insert(step), "Step %s already in user class queue.", sid(step));
  keep_user_order(this, step);
  QUEUE_CHECK(gc->queued.insert(step), "Step %s already in group class queue.", sid(step));
}

void cmModel::swap_key(cmStep* a, cmStep* b) {
  if (a->flag_is_set(cmStep::SYSPRIO_FIXED) || b->flag_is_set(cmStep::SYSPRIO_FIXED)) return;
  int32_t pa = a->sysprio(), pb = b->sysprio();
  if (pa != pb) {
    // Each takes the other's SYSPRIO and keeps its own as the previous one; the value
    // last computed (which orders the user's queue) stays.
    int32_t na = a->newSysprio(), nb = b->newSysprio();
    a->set_newSysprio(pb);
    a->takeNewSysprio();
    a->set_newSysprio(na);
    b->set_newSysprio(pa);
    b->takeNewSysprio();
    b->set_newSysprio(nb);
  }
  std::swap(a->queue_date, b->queue_date);
  std::swap(a->_sequence, b->_sequence);
}

void cmModel::count_dependent_queued(cmStep* step, bool log_counts) {
  dprintfx(D_QUEUE_DETAIL, "Step %s dependency cannot be evaluated yet.\n", sid(step));
  step->clear_flag(cmStep::MAXQUEUED_FLAGS);
  step->queueable_time = static_cast<int32_t>(::time(nullptr));
  count_queued(step, log_counts);
  count_dependent(step, log_counts);
}

void cmModel::addmax_step(cmStep* step) {
  static const char* const who = "void cm::addmax_step(cmStep*)";
  step->writeLock(who, __LINE__);
  if (dprintf_flag_is_set(D_QUEUE_COUNTS)) {
    dprintfx(D_QUEUE_COUNTS, "Adding maxqueued step %s to system queues\n", sid(step));
    dprintfx(D_QUEUE_COUNTS, "\n");
    dprintfx(D_QUEUE_COUNTS, "Queues before adding maxqueued step\n");
  }
  dequeue_step(step);
  QUEUE_CHECK(step->state() == Step::IDLE, "Step %s at max queued and not idle.", sid(step));
  QUEUE_CHECK(step->_user_class_rec->not_queued.remove(step), "Step %s not in user class not queued queue.", sid(step));
  QUEUE_CHECK(step->_group_class_rec->not_queued.remove(step), "Step %s not in group class not queued queue.",
              sid(step));
  step->clear_flag(cmStep::MAXQUEUED_FLAGS);
  int32_t now = static_cast<int32_t>(::time(nullptr));
  step->queue_stamp = step->queue_date = now;
  step->QDate = now - start_time;
  evaluate_sysprio(step);
  add_to_user(step);
  enqueue_step(step);
  if (dprintf_flag_is_set(D_QUEUE_COUNTS)) {
    dprintfx(D_QUEUE_COUNTS, "\n");
    dprintfx(D_QUEUE_COUNTS, "Queues after adding maxqueued step\n");
    dprintfx(D_QUEUE_COUNTS, "\n");
  }
  step->unlock(who, __LINE__);
}

void cmModel::check_maxrunning(cmStep* step) {
  int q = step->_queued_state;
  if (q != Step::PENDING && q != Step::STARTING && q != Step::RUNNING && q != Step::VACATE_PENDING) return;
  cmMachine* schedd = step->_schedd_machine;
  if (schedd && schedd->steps_scheduled.getReal() + 1 == schedd->max_jobs_scheduled)
    schedd->schedd_steppath.scan(set_rescan_on, step, nullptr);
  UserRec* u = step->_user_rec;
  if (u && u->steps_running.getReal() + 1 == u->maxjobs)
    for (void* r = u->uclass_index.first(); r != nullptr; r = u->uclass_index.next()) {
      RecordTree& queued = static_cast<AuxClassRec*>(r)->queued;
      for (void* o = queued.first(); o != nullptr; o = queued.next()) set_rescan_on(static_cast<cmStep*>(o), step, nullptr);
    }
  GroupRec* g = step->_group_rec;
  if (g && g->steps_running.getReal() + 1 == g->maxjobs)
    for (void* r = g->gclass_index.first(); r != nullptr; r = g->gclass_index.next()) {
      RecordTree& queued = static_cast<AuxClassRec*>(r)->queued;
      for (void* o = queued.first(); o != nullptr; o = queued.next()) set_rescan_on(static_cast<cmStep*>(o), step, nullptr);
    }
}

void cmModel::recheck_queued_limits() {
  // Collected first: a release moves steps between the records' queues, never the records.
  std::vector<UserRec*> users;
  std::vector<GroupRec*> groups;
  BT_Path::path_t path(0, 5);
  for (void* r = userpath.locate_first(path); r != nullptr; r = userpath.locate_next(path))
    users.push_back(static_cast<UserRec*>(r));
  for (void* r = grouppath.locate_first(path); r != nullptr; r = grouppath.locate_next(path))
    groups.push_back(static_cast<GroupRec*>(r));
  for (UserRec* u : users) u->check_maxqueued_user();
  for (GroupRec* g : groups) g->check_maxqueued_group();
  for (UserRec* u : users) {
    std::vector<AuxClassRec*> classes;
    for (void* r = u->uclass_index.first(); r != nullptr; r = u->uclass_index.next())
      classes.push_back(static_cast<AuxClassRec*>(r));
    for (AuxClassRec* a : classes) a->check_maxqueued();
  }
}
