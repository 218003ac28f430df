// cmMachine: the steps pending and running on a machine, the verification of a schedd's
// steps, the machine's place in the server path and its initiators.
#include <climits>
#include <cstdio>

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/JobStartPreemptLock.h"
#include "log/VtAssert.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_SCHEDULER = 0x20000;

// Declared apart from its definition to carry the format attribute, which has the compiler check
// the arguments against the text.
[[noreturn]] void machine_fatal(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void machine_fatal(const char* file, int line, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  // A message longer than the buffer is cut at 511 characters, never written past it.
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vt_fatal(file, line, msg);
}

// False while there is no model or no scheduler, so callers need no null test before they decide
// on the backfill lock.
bool backfill() {
  cmModel* c = cmModel::themodel;
  return c && c->scheduler && c->scheduler->kind() == SchedulerBase::BACKFILL;
}

int task_count(RunClassRec* r) { return r->tasks_running.getReal(); }

// A run class without a class record counts as an ordinary one.
bool data_stage(RunClassRec* r) { return r->class_rec && r->class_rec->is_data_stage; }

// The class record of a run class, made in the class index when missing. The caller
// holds "classpath" for write.
ClassRec* class_of(const string& name) {
  cmModel* c = cmModel::themodel;
  if (!c) return nullptr;
  return c->classpath.do_get(const_cast<char*>(name.c_str()));
}

void clear_run_stamps(cmMachine* m) {
  // The position of this walk is kept in the path itself, not in a local cursor, so no other walk
  // of the same kind over runclasspath may run inside it.
  for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next()) {
    RunClassRec* r = static_cast<RunClassRec*>(p);
    r->flags &= ~RunClassRec::RUN_SCANNED;
    r->run_stamp = 0;
    r->defer_stamp = 0;
  }
}

// Puts the step on the path chosen by the member pointer, then on machine_steppath of every
// machine it runs on. The result speaks only of the first insertion: 0 still leaves the step on
// the run machines.
int enqueue_on_machines(cmMachine* self, cmStep* step, RecordTree cmMachine::*path, const char* fn) {
  static const char* const who = "int cmMachine::enqueue_step(cmStep*)";
  self->writeLock(who);
  int inserted = (self->*path).insert(step);
  // Released before the loop, which locks one machine at a time. This machine may be among the
  // step's run machines, and its lock would then be requested while still held.
  self->unlock(who);
  // Both limits are needed: with 4 machines assigned but 2 slots in the array, only entries 0 and
  // 1 are read. A null array skips the loop, and a null entry is passed over.
  for (int32_t i = 0; step->_run_machines && i < step->_machines_assigned && i < step->_run_machine_slots; ++i) {
    cmMachine* m = step->_run_machines[i];
    if (!m) continue;
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine[%d] for machine %s in %s\n", m->index,
             m->name().c_str(), fn);
    m->machineLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine[%d] for machine %s in %s\n", m->index,
             m->name().c_str(), fn);
    // The id is appended only for a new entry, so a step that goes through enqueue_pending and
    // later enqueue_running is not named twice on the machine.
    if (m->machine_steppath.insert(step)) m->append_step(step->id());
    m->machineLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine[%d] for machine %s in %s\n\n", m->index,
             m->name().c_str(), fn);
  }
  return inserted ? 1 : 0;
}

// Takes the step off the chosen path of this machine alone; the machine_steppath entries made at
// enqueueing are not touched here. Returns 0 if the step was not on the path.
int dequeue_from(cmMachine* self, cmStep* step, RecordTree cmMachine::*path) {
  static const char* const who = "int cmMachine::dequeue_step(cmStep*)";
  self->writeLock(who);
  int removed = (self->*path).remove(step);
  self->unlock(who);
  return removed ? 1 : 0;
}

void check_scan_entry(const char* what, cmStep* step, void* a, void* b) {
  // For scan callbacks that use neither of the two extra arguments: a null step or a non-null
  // extra means the scan was set up wrongly, and the process stops.
  if (step && !a && !b) return;
  machine_fatal(__FILE__, __LINE__, "Invalid entry to %s (%p %p %p).", what, static_cast<void*>(step), a, b);
}

}  // namespace

// ---- steps on a machine ----

int cmMachine::enqueue_pending(cmStep* step) {
  return enqueue_on_machines(this, step, &cmMachine::pending_steppath, "cmMachine::enqueue_pending");
}

int cmMachine::enqueue_running(cmStep* step) {
  return enqueue_on_machines(this, step, &cmMachine::running_steppath, "cmMachine::enqueue_running");
}

int cmMachine::dequeue_pending(cmStep* step) { return dequeue_from(this, step, &cmMachine::pending_steppath); }

int cmMachine::dequeue_running(cmStep* step) { return dequeue_from(this, step, &cmMachine::running_steppath); }

// ---- verification of the schedd's steps ----

void cmMachine::set_verify_on(cmStep* step, void* a, void* b) {
  static const char* const who = "static void cmMachine::set_verify_on(cmStep*, void*, void*)";
  check_scan_entry("set_verify_on", step, a, b);
  step->writeLock(who, __LINE__);
  // The mark says that the step is still unconfirmed: a step that keeps it until verify_steps runs
  // is terminated there. The flags are changed under the step's lock because other bits share the
  // word.
  step->queue_flags |= cmStep::SCHEDD_VERIFY;
  step->unlock(who, __LINE__);
}

void cmMachine::set_verify_off(cmStep* step, void* a, void* b) {
  static const char* const who = "static void cmMachine::set_verify_off(cmStep*, void*, void*)";
  check_scan_entry("set_verify_off", step, a, b);
  step->writeLock(who, __LINE__);
  step->queue_flags &= ~cmStep::SCHEDD_VERIFY;
  step->unlock(who, __LINE__);
}

// Scan callback that collects the steps still marked. The reference is taken while the step is
// locked, so a collected step stays alive after the scan; verify_steps must give back one for each
// entry.
void cmMachine::add_verify_steps(cmStep* step, void* vector, void* b) {
  static const char* const who = "static void cmMachine::add_verify_steps(cmStep*, void*, void*)";
  if (!step || !vector || b)
    machine_fatal(__FILE__, __LINE__, "Invalid entry to add_verify_steps (%p %p %p).", static_cast<void*>(step), vector, b);
  step->writeLock(who, __LINE__);
  if (step->queue_flags & cmStep::SCHEDD_VERIFY) {
    step->get_ref(who);
    static_cast<SimpleVector<cmStep*>*>(vector)->insert(step);
  }
  step->unlock(who, __LINE__);
}

void cmMachine::verify_steps() {
  static const char* const who = "void cmMachine::verify_steps()";
  SimpleVector<cmStep*> steps(0, 5);
  // The steps are collected first and handled after the scan, so the model's dequeue and enqueue
  // do not run while schedd_steppath is being walked.
  schedd_steppath.scan(add_verify_steps, &steps, nullptr);
  cmModel* c = cmModel::themodel;
  bool bf = backfill();
  Semaphore& jspc = JobStartPreemptLock::theLock();
  // Taken before the first step lock and kept for the whole loop, so under the backfill scheduler
  // all the terminations happen within one hold.
  if (bf) vt_lock_write(who, jspc, "JobStartPreemptCollection");
  for (int i = 0; i < steps.size(); ++i) {
    cmStep* s = steps[i];
    s->writeLock(who, __LINE__);
    // Asked again because the step was unlocked since it was collected: set_verify_off may have
    // cleared the mark meanwhile, and such a step must be left alone.
    if (s->queue_flags & cmStep::SCHEDD_VERIFY) {
      // The step leaves the model's queues before its state changes and is queued again in the new
      // state. A step already TERMINATED is requeued without a second state change.
      if (c) c->dequeue_step(s);
      if (s->state() != Step::TERMINATED) s->changeState(Step::TERMINATED);
      if (bf)
        dprintfx(D_SCHEDULER, "%s: the start-preemption termination handlers are not available for step %s.\n", who,
                 s->id().c_str());
      if (c) c->enqueue_step(s);
    }
    s->unlock(who, __LINE__);
    // Comes after the unlock because it may give up the last reference, after which the step must
    // not be touched.
    s->rel_ref(who);
  }
  if (bf) vt_unlock(who, jspc, "JobStartPreemptCollection");
  writeLock(who);
  // Cleared only when every collected step has been dealt with, so the flag stays set for as long
  // as the verification is at work.
  clear_flag(SCHEDD_VERIFY_ACTIVE);
  unlock(who);
}

// Returns 1 if the schedd is up. If it is down, the verification is called off: the flag goes, and
// so does the mark on each step, since a later verify_steps would otherwise terminate steps that
// nobody had a chance to confirm.
int cmMachine::check_schedd() {
  static const char* const who = "int cmMachine::check_schedd()";
  writeLock(who);
  bool up = flag_is_set(SCHEDD_UP);
  if (!up) {
    clear_flag(SCHEDD_VERIFY_ACTIVE);
    schedd_steppath.scan(set_verify_off, nullptr, nullptr);
  }
  unlock(who);
  return up ? 1 : 0;
}

// ---- server path ----

void cmMachine::update_serverpath() {
  static const char* const thread_fn = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
  cmModel* c = cmModel::themodel;
  // A provisioned machine is not moved in "Cloudserverpath" here: that list's lock comes
  // before "serverpath" and the machine lock, and the caller holds the machine lock.
  bool due = serverpath_update_due.load();
  // Worked out before the flag and new_machprio change below. A pending change with no due mark
  // means an earlier update is still to run; it reads the values under the locks and will see the
  // new ones, so no second thread is needed. With the due mark set there is no such thread, and
  // one must be tried.
  bool no_update_in_flight = (!flag_is_set(SERVERPATH_CHANGE) && new_machprio == machprio) || due;
  bool available = false;
  if (flag_is_set(STARTD_UP) && check_state_avail()) {
    // The priority is evaluated as if the predicted load was the current one, and the reported
    // load is put back afterwards. If the startd is down or its state does not allow work,
    // new_machprio keeps its last value and the machine counts as not available.
    double reported = load_average();
    set_load_average(predicted_loadavg);
    new_machprio = evaluateMachprio("Cannot evaluate \"MACHPRIO\"for machine %s\n");
    if (new_machprio != -1000000000.0f)
      dprintfx(D_SCHEDULER, "machine %s has new MACHPRIO %f\n", name().c_str(), new_machprio);
    set_load_average(static_cast<float>(reported));
    available = check_server_avail() != 0;
  }
  if (!flag_is_set(ON_SERVERPATH)) {
    dprintfx(D_SCHEDULER, "machine %s previously not on server path \n", name().c_str());
    // Off the path no entry is ordered by the priority, so it can be taken over at once.
    // do_update_serverpath relies on this: it stops the process if a machine that is not on the
    // path has two different priorities.
    machprio = new_machprio;
    if (!available) {
      // The machine is off the path and should stay off, so an addition that is still pending is
      // called off.
      clear_flag(SERVERPATH_CHANGE);
      return;
    }
    if (c && c->scheduler) c->scheduler->inform_changes(this);
    // SERVERPATH_CHANGE asks for the membership to be flipped: set on a machine off the path it
    // means add, on one that is on the path it means remove.
    set_flag(SERVERPATH_CHANGE);
  } else {
    dprintfx(D_SCHEDULER, "machine %s previously on server path \n", name().c_str());
    if (available) {
      // The machine stays on the path, so a pending removal is withdrawn. If the priority differs,
      // an update without the flag moves the entry; machprio keeps the old value until the entry
      // has been taken out.
      clear_flag(SERVERPATH_CHANGE);
      if (new_machprio == machprio) return;
    } else {
      set_flag(SERVERPATH_CHANGE);
    }
  }
  if (!no_update_in_flight) return;
  dprintfx(D_SCHEDULER, "update server path thread with machine %s \n", name().c_str());
  serverpath_update_due.store(false);
  // The thread's own reference, taken before the start because the thread may run, and finish,
  // before Thread::start returns.
  get_ref("static void cmMachine::start_update_serverpath(void*)");
  serverpath_threads.fetch_add(1);
  int rc = Thread::start(Thread::default_attrs, start_update_serverpath, this, 0, "start_update_serverpath");
  if (rc >= 0) return;
  // Without a thread nobody else would undo the count and the reference, so both are taken back
  // here.
  serverpath_threads.fetch_sub(1);
  rel_ref("static void cmMachine::start_update_serverpath(void*)");
  // No thread: the update stays due and the calling thread runs it once it holds none
  // of the locks the update takes (run_due_serverpath_update); a later update of the
  // machine tries a thread again.
  dprintfx(D_ALWAYS, "%s: Cannot start thread for start_update_serverpath. rc = %d; machine %s is updated by the calling thread.\n",
           thread_fn, rc, name().c_str());
  serverpath_update_due.store(true);
}

bool cmMachine::run_due_serverpath_update() {
  // The exchange reads and clears the mark in one step, so when several threads ask, just one runs
  // the update. The caller must hold neither the "serverpath" lock nor the machine lock, since
  // both are taken inside.
  if (!serverpath_update_due.exchange(false)) return false;
  do_update_serverpath();
  return true;
}

// Update threads of all machines that are started and not yet finished. It is raised before the
// start, so a running thread is never missing from the count.
std::atomic<int> cmMachine::serverpath_threads{0};

void cmMachine::start_update_serverpath(void* arg) {
  cmMachine* m = static_cast<cmMachine*>(arg);
  m->do_update_serverpath();
  // May give up the last reference, so m is not used after it. The counter is static and is
  // lowered last: once it is 0, none of these threads will touch a machine any more.
  m->rel_ref("static void cmMachine::start_update_serverpath(void*)");
  serverpath_threads.fetch_sub(1);
}

void cmMachine::do_update_serverpath() {
  static const char* const who = "void cmMachine::do_update_serverpath()";
  cmModel* c = cmModel::themodel;
  if (!c) return;
  dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
  // The "serverpath" lock always comes before the machine lock here, and both are held while the
  // entry, ON_SERVERPATH and the priority change, so that the three agree.
  c->serverpath.p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
  writeLock(who);
  // Read afresh under the locks. If the change was withdrawn and the priority is the same again,
  // there is nothing to move.
  if (flag_is_set(SERVERPATH_CHANGE) || new_machprio != machprio) {
    // The entry is taken out in every case, even when only the priority changed. The answer must
    // match ON_SERVERPATH; a mismatch means the path and the flag have parted, and the process
    // stops.
    int was_there = c->serverpath.do_dequeue(this);
    if (was_there) {
      if (!flag_is_set(ON_SERVERPATH))
        machine_fatal(__FILE__, __LINE__, "Machine %s on serverpath and ON_SERVERPATH=OFF.", name().c_str());
      clear_flag(ON_SERVERPATH);
      dprintfx(D_SCHEDULER, "Deleting machine %s from server list \n", name().c_str());
      // The priority changes only while the machine is out of the list.
      machprio = new_machprio;
    } else if (machprio != new_machprio) {
      machine_fatal(__FILE__, __LINE__, "Invalid state for machine %s, not on server list and %f != %f.", name().c_str(),
                    machprio, new_machprio);
    }
    bool change = flag_is_set(SERVERPATH_CHANGE);
    // A change for a machine that was there is a removal, and it stays out. A change for one that
    // was not there adds it, and no change for one that was there puts it back under its new
    // priority. The fourth combination can't get this far: without the flag the priorities must
    // differ, which is fatal above for an absent machine.
    if ((change && was_there) || (!change && !was_there)) {
      clear_flag(SERVERPATH_CHANGE);
    } else {
      if (flag_is_set(ON_SERVERPATH) || !c->serverpath.do_enqueue(this))
        machine_fatal(__FILE__, __LINE__, "Machine %s already in server list.", name().c_str());
      set_flag(ON_SERVERPATH);
      dprintfx(D_SCHEDULER, "Adding machine %s to server list with priority %f\n", name().c_str(), machprio);
      // Only a machine that newly joins is offered for scheduling again, with its run class stamps
      // cleared and a negotiation cycle requested. A mere move in the order does none of this.
      if (change) {
        dprintfx(D_SCHEDULER, "set machine rescan in machine %s \n", name().c_str());
        if (c->scheduler) c->scheduler->inform_changes(this);
        clear_run_stamps(this);
        c->requestNegotiatorCycle("do_update_server_path requests NEGOTIATOR CYCLE\n");
      }
      clear_flag(SERVERPATH_CHANGE);
    }
  }
  // Read while the machine is still locked. The assignments are released after that lock is given
  // up but still under "serverpath", and also when the update found nothing to change.
  bool off = !flag_is_set(ON_SERVERPATH);
  unlock(who);
  if (off) c->release_assigned(this);
  c->serverpath.v();
  dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
}

// ---- initiators ----

void cmMachine::set_initiators() {
  static const char* const who = "void cmMachine::set_initiators()";
  dprintfx(D_SCHEDULER, "Updating initiators for %s\n", name().c_str());
  // Every limit starts at 0, so a class the run policy no longer names keeps 0 and can be found as
  // unused below.
  for (void* p = runclasspath.first(); p; p = runclasspath.next()) static_cast<RunClassRec*>(p)->max_count = 0;
  draining = 0;
  VtRunpolicy* policy = runpolicy();
  cmModel* c = cmModel::themodel;
  if (policy && c) {
    // For write, not read, because class_of may add a record to the class index.
    vt_lock_write(who, c->classpath, "classpath");
    UiList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) {
      ClassRec* cls = class_of(rc->_name);
      RunClassRec* rec = get_runclass(cls);
      if (!rec) continue;
      // Drain bits 2 and 4 take the limit to 0; bit 8 leaves it. With 4 initiators and 6 starters
      // in use, bit 8 gives a limit of 4 and 2 draining, while bit 2 gives a limit of 0 and 6
      // draining. Without a drain bit the excess is not counted, and in all three cases avail ends
      // at 0.
      rec->max_count = (rc->_drain & (2 | 4)) ? 0 : rc->_initiators;
      int avail = rec->max_count - rc->_starters_in_use;
      int drain = 0;
      if (avail < 0) {
        if (rc->_drain & (2 | 4 | 8)) {
          drain = -avail;
          draining += drain;
        }
        avail = 0;
      }
      rec->avail = avail;
      rec->run_stamp = 0;
      rec->defer_stamp = 0;
      dprintfx(D_SCHEDULER, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name().c_str(),
               rc->_name.c_str(), rec->max_count, rc->_starters_in_use, drain);
    }
    vt_unlock(who, c->classpath, "classpath");
  }
  // Records no run class names any more and nothing holds are deleted.
  SimpleVector<RunClassRec*> unused(0, 5);
  // Collected first and deleted in a second loop, so that no entry is removed under the running
  // walk. A record that still has tasks or a preempt count is kept even though its limit is 0.
  for (void* p = runclasspath.first(); p; p = runclasspath.next()) {
    RunClassRec* r = static_cast<RunClassRec*>(p);
    if (r->max_count == 0 && task_count(r) == 0 && r->preempt_count == 0) unused.insert(r);
  }
  for (int i = 0; i < unused.size(); ++i) {
    // Removed from the path before the delete, since the name used for the removal is reached
    // through the record.
    runclasspath.remove(unused[i]->class_rec->name);
    delete unused[i];
  }
  // Summed in 64 bits so that many large class limits can't overflow. The smaller of sum and
  // policy is stored, so limits of 4 and 2 with 3 draining make 9, and a policy of 8 gives 8. With
  // no run policy both results are 0.
  int64_t starters = 0, dstg = 0;
  for (void* p = runclasspath.first(); p; p = runclasspath.next()) {
    RunClassRec* r = static_cast<RunClassRec*>(p);
    dprintfx(D_SCHEDULER, "\t\tclass %s   max=%d   count=%d\n", r->class_rec->name, r->max_count, task_count(r));
    if (data_stage(r)) dstg += r->max_count;
    else starters += r->max_count;
  }
  starters += draining;
  int64_t max_policy = policy ? policy->_max_starters : 0;
  int64_t max_dstg_policy = policy ? policy->_max_dstg_starters : 0;
  max_starters = static_cast<int32_t>(starters < max_policy ? starters : max_policy);
  max_dstg_starters = static_cast<int32_t>(dstg < max_dstg_policy ? dstg : max_dstg_policy);
  if (max_dstg_starters != 0) {
    dprintfx(D_SCHEDULER, "Max data staging starters is %d\n", max_dstg_starters);
    dprintfx(D_SCHEDULER, "Draining staging starters is %d\n", 0);
  }
  dprintfx(D_SCHEDULER, "Max starters is %d\n", max_starters);
  dprintfx(D_SCHEDULER, "Draining starters is %d\n", draining);
  // Told last, when the class limits and both starter totals have their new values.
  noteMapInputsChange();
}

void cmMachine::check_initiators() {
  static const char* const who = "void cmMachine::check_initiators()";
  VtRunpolicy* policy = runpolicy();
  cmModel* c = cmModel::themodel;
  // Two pairs of totals, ordinary and data staging: the starters the run policy reports in use,
  // and the tasks the run class records count. The method decides whether the second, helped by
  // the preempt counts, explains the first.
  int64_t starter_inuse = 0, runclass_count = 0, dstg_starter_inuse = 0, dstg_runclass_count = 0;
  bool accounted = true;
  int classes = 0;
  if (policy && c) {
    vt_lock_write(who, c->classpath, "classpath");
    UiList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) {
      // Counted even if the class has no record. If no class is named, or there is no policy or
      // model, the count stays 0 and the machine is treated as not accounted for.
      ++classes;
      RunClassRec* rec = get_runclass(class_of(rc->_name));
      if (!rec) continue;
      dprintfx(D_SCHEDULER, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
               rc->_name.c_str(), rec->max_count, rc->_starters_in_use);
      bool dstg = data_stage(rec);
      (dstg ? dstg_starter_inuse : starter_inuse) += rc->_starters_in_use;
      (dstg ? dstg_runclass_count : runclass_count) += task_count(rec);
      if (rc->_drain & (2 | 4)) rec->max_count = 0;
      // A drained class with 3 starters in use would come to -3, so the value is raised to 0.
      rec->avail = rec->max_count - rc->_starters_in_use;
      if (rec->avail < 0) rec->avail = 0;
      dprintfx(D_SCHEDULER, "\t\tclass %s   max=%d count=%d avail=%d\n", rc->_name.c_str(), rec->max_count,
               task_count(rec), rec->avail);
      // A difference is excused if a preempt count is not 0: the machine's own for data staging,
      // the class's for the others. Excused or not, and whichever number is larger, avail becomes
      // 0, so no initiator is offered on doubtful figures.
      if (rc->_starters_in_use != task_count(rec)) {
        if (dstg && dstg_preempt_count == 0) {
          dprintfx(D_SCHEDULER, "Class %s dstg initiators not accounted for.\n", rc->_name.c_str());
          accounted = false;
        } else if (!dstg && rec->preempt_count == 0) {
          dprintfx(D_SCHEDULER, "Class %s initiators not accounted for.\n", rc->_name.c_str());
          accounted = false;
        }
        rec->avail = 0;
      }
    }
    vt_unlock(who, c->classpath, "classpath");
  }
  // Both kinds of starters must be accounted for before the machine may join the server
  // path: the data staging starters alone do not release it.
  bool all = false;
  // One class with an unexcused difference is enough to fail, even if the totals over all classes
  // would match.
  if (accounted && classes > 0) {
    dprintfx(D_SCHEDULER,
             "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine dstg "
             "preempt count=%d\n",
             static_cast<int>(dstg_starter_inuse), static_cast<int>(dstg_runclass_count), dstg_preempt_count);
    // More than enough is accepted too: a preempt count of 1 and 2 counted tasks cover 3 starters
    // in use, while 1 and 1 do not.
    bool dstg_ok = dstg_preempt_count + dstg_runclass_count >= dstg_starter_inuse;
    if (dstg_ok)
      dprintfx(D_SCHEDULER, "All data stage initiators accounted for; machine %s\n", name().c_str());
    else
      dprintfx(D_SCHEDULER, "All data stage initiators NOT accounted for; machine %s\n", name().c_str());
    dprintfx(D_SCHEDULER,
             "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt count=%d\n",
             static_cast<int>(starter_inuse), static_cast<int>(runclass_count), preempt_count);
    bool ok = preempt_count + runclass_count >= starter_inuse;
    if (ok) dprintfx(D_SCHEDULER, "All initiators accounted for; machine %s\n", name().c_str());
    all = ok && dstg_ok;
  }
  if (all) {
    // Success clears all three flags together. Failure sets only INITIATORS_UNACCOUNTED and leaves
    // the other two as they are.
    clear_flag(HELD_FROM_SERVERPATH | INITIATORS_UNACCOUNTED | STARTD_REVERIFY);
  } else {
    dprintfx(D_SCHEDULER, "All initiators NOT accounted for; machine %s\n", name().c_str());
    set_flag(INITIATORS_UNACCOUNTED);
  }
  // Must follow the block above, which may just have cleared HELD_FROM_SERVERPATH. After a
  // verification request the preempt counts alone have to cover the starters in use: with 3 in
  // use, 2 counted tasks and a preempt count of 1, the totals pass above but the machine is held
  // again here. With nothing in use the request is settled at once.
  if (flag_is_set(STARTD_VERIFY_SENT)) {
    if (preempt_count >= starter_inuse && dstg_preempt_count >= dstg_starter_inuse) {
      clear_flag(STARTD_VERIFY_SENT);
    } else {
      set_flag(HELD_FROM_SERVERPATH);
      dprintfx(D_ALWAYS, "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
               name().c_str());
    }
  }
  // A drained class's initiators may have been set to 0 above.
  noteMapInputsChange();
}
