// The hold-and-defer negotiation cycle: every machine of the server path, in MACHPRIO
// order, is offered the best step it can run now among the classes it serves. A class
// examined to the end on a machine without success is deferred there until one of its
// steps changes or, after a refusal caused by the machine, the rescan queue interval passes.
#include <sys/time.h>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"

namespace {

// Subtracts seconds and microseconds separately, so a negative microsecond part corrects the whole
// seconds: from 10.9 to 12.1 gives 2 - 0.8 = 1.2.
double seconds_between(const timeval& a, const timeval& b) {
  return double(b.tv_sec - a.tv_sec) + double(b.tv_usec - a.tv_usec) / 1e6;
}

// Takes the machine lock exclusively. The line logged before p() shows a thread still waiting:
// Requested without Acquired.
void lock_machine(cmMachine* m, const char* fn) {
  dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n", m->name().c_str(), fn);
  m->machineLock().p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", m->name().c_str(), fn);
}

// Gives back whichever mode is held; negotiate_machs also ends its shared hold through here.
void unlock_machine(cmMachine* m, const char* fn) {
  m->machineLock().v();
  dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n", m->name().c_str(), fn);
}

}  // namespace

void HoldandDefer::do_dispatching() { cmDispatch::thedispatch->do_negotiations(); }

// Runs one cycle with the server path and the update queues locked: deferrals are refreshed on
// every machine, two passes hand out steps, and only when neither selected one are the steps on
// the minimum path started.
void cmDispatch::do_negotiations() {
  static const char* const who = "do_negotiations";
  static const char* const fn = "cm::do_negotiations";
  // Read before the locks are taken, so the reported time includes waiting for them.
  timeval t0 = Clock::time_of_day();
  SemaphoreGuard path = lockServerpath(fn);
  SemaphoreGuard queues = lockUpdateQueues(who);
  int32_t now = static_cast<int32_t>(Clock::now());

  BT_Path::path_t p(0, 5);
  BTreePath<cmMachine, cmMachine>& walk = serverpath.bt_path();
  for (void* o = walk.locate_first(p); o != nullptr; o = walk.locate_next(p)) {
    cmMachine* m = static_cast<cmMachine*>(o);
    m->writeLock(fn);
    for (void* r = m->runclasspath.first(); r != nullptr; r = m->runclasspath.next()) {
      RunClassRec* rec = static_cast<RunClassRec*>(r);
      // A zero run_stamp means the class is not deferred on this machine, so there is nothing to
      // refresh.
      if (rec->run_stamp == 0) continue;
      // With an interval of 900 and a defer_stamp of 1000, the class stays deferred at 1900 and is
      // reset at 1901. Zeroing run_stamp also stops old steps from being bypassed for their
      // stamps.
      if (rec->defer_stamp != 0 && now - rec->defer_stamp > rescan_queue_interval) {
        dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n", m->name().c_str(),
                 rec->class_rec->name);
        rec->flags &= ~RunClassRec::RUN_SCANNED;
        rec->run_stamp = 0;
        rec->defer_stamp = 0;
      } else if (rec->class_rec->class_flags & ClassRec::RESCAN_NEEDED) {
        // Reopens the class but keeps run_stamp, so negotiate_steps still bypasses steps whose
        // stamp is older than the last full examination.
        rec->flags |= RunClassRec::RUN_SCANNED;
      }
    }
    Scheduler::consumableResourceInventoryForMachine(m);
    m->unlock(fn);
  }

  // Stays behind the loop, which tests the class flags once per machine; changing them earlier
  // could let machines later in the path miss a rescan.
  classpath.scan(ClassRec::set_scan_off, nullptr, nullptr);
  Scheduler::consumableResourceInventoryForCluster();
  dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", serverpath.count());

  Vector<cmMachine*> dispatched(0, 5);
  // Pass 1 honours preferences and pass 0 ignores them. Pass 1 must run first because it clears
  // the ASSIGNED_THIS_PASS flags that pass 0 tests.
  int selected = negotiate_machs(&dispatched, 1);
  selected |= negotiate_machs(&dispatched, 0);
  if (dispatched.size() > 0) {
    // A predicted load can lower MACHPRIO and reorder the server path, so this waits until both
    // walks are over.
    adjust_loadavg_machs(&dispatched, nullptr);
    dispatched.clear();
  }

  if (!selected) {
    // Nothing more to hand out: the steps holding their minimum start with what they have.
    BT_Path::path_t mp(0, 5);
    while (cmStep* step = static_cast<cmStep*>(minimumpath.locate_first(mp))) {
      step->writeLock(fn, __LINE__);
      start_step(step);
      step->unlock(fn, __LINE__);
      // The loop takes the first entry each time, so a step left on the path would be found again.
      if (!dequeue_minimum(step)) VT_FATAL("Step not in minimum servers queue.");
    }
  } else {
    // Asked without regard to the cycle delays: the steps the cycle left can only be served
    // by the next cycle.
    requestNegotiatorCycle("cm::do_negotiations requests NEGOTIATOR CYCLE\n", false);
  }

  path.release();
  // Cleared while the update queues are still locked, so a request made by the next holder of that
  // lock is not wiped out.
  dispatch_requested = 0;
  queues.release();

  double spent = seconds_between(t0, Clock::time_of_day());
  cumulative_negotiation_time += spent;
  dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", spent, cumulative_negotiation_time);
}

// Offers each machine at most one step per pass. Returns 1 if any step was selected, even one that
// is only holding machines and has not started.
int cmDispatch::negotiate_machs(Vector<cmMachine*>* dispatched, int pass) {
  static const char* const fn = "cm::negotiate_machs";
  // Taken before the walk, so a step stamped while the pass runs is not older than the run_stamp
  // stored below and will be examined again.
  double cycle_stamp = cmStep::stamp_now();
  int result = 0;
  BT_Path::path_t p(0, 5);
  BTreePath<cmMachine, cmMachine>& walk = serverpath.bt_path();
  for (void* o = walk.locate_first(p); o != nullptr; o = walk.locate_next(p)) {
    cmMachine* m = static_cast<cmMachine*>(o);
    Machine_Allocation* allocation = new Machine_Allocation();
    allocation->machine = m;
    allocation->get_ref(fn);
    lock_machine(m, fn);
    // Runs once; break leads to the common release of the allocation and the lock.
    do {
      if (m->flag_is_set(cmMachine::SERVERPATH_CHANGE)) {
        dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", m->name().c_str());
        break;
      }
      if (pass == 1) {
        m->clear_flag(cmMachine::ASSIGNED_THIS_PASS);
      } else if (m->flag_is_set(cmMachine::ASSIGNED_THIS_PASS)) {
        break;
      }
      // Leaving here touches no class record, so a busy machine defers nothing.
      if (m->steps_running.getVirtual() >= m->max_starters + m->max_dstg_starters) {
        dprintfx(D_NEGOTIATE,
                 "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, dstg_max_starters=%d\n",
                 m->name().c_str(), m->steps_running.getReal(), m->steps_running.getVirtual(), m->max_starters,
                 m->max_dstg_starters);
        break;
      }
      dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", m->name().c_str(), pass);
      cmStep* selected = nullptr;
      for (void* r = m->runclasspath.first(); r != nullptr; r = m->runclasspath.next()) {
        RunClassRec* rec = static_cast<RunClassRec*>(r);
        ClassRec* cls = rec->class_rec;
        dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", cls->name, rec->max_count,
                 rec->tasks_running.getVirtual(), cls->queued.count());
        bool record_room = rec->tasks_running.getVirtual() < rec->max_count;
        // A negative maxjobs means no limit, while 0 admits no step.
        bool class_room = cls->maxjobs < 0 || cls->steps_running.getVirtual() < cls->maxjobs;
        if (!record_room) {
          dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", cls->name,
                   rec->tasks_running.getVirtual(), rec->max_count);
          // A full class is passed over without a stamp, so it is not deferred and can be examined
          // once a slot is free.
          continue;
        }
        if (!class_room) {
          dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n", cls->name,
                   cls->steps_running.getReal(), cls->steps_running.getVirtual(), cls->maxjobs);
          continue;
        }
        if (rec->run_stamp != 0 && !(rec->flags & RunClassRec::RUN_SCANNED)) continue;   // deferred
        // Returns 1 for a runnable step, 0 when only steps were at fault and -1 when the machine
        // refused one. selected carries over between classes, so a better step replaces an earlier
        // choice.
        int rc = negotiate_steps(allocation, rec, &cls->queued, selected, pass);
        // Only pass 0 defers, since a failure in pass 1 may be due to preferences alone.
        if (pass == 0 && rc != 1) {
          if (rec->run_stamp == 0) rec->defer_stamp = 0;
          // The first refusal by the machine starts the clock and later ones do not extend it:
          // refused at 1000 and again at 1500, defer_stamp stays 1000.
          if (rec->defer_stamp == 0 && rc == -1) rec->defer_stamp = static_cast<int32_t>(Clock::now());
          rec->flags &= ~RunClassRec::RUN_SCANNED;
          rec->run_stamp = cycle_stamp;
          dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", rec->run_stamp,
                   rec->defer_stamp);
        }
      }
      if (selected) {
        selected->writeLock(fn, __LINE__);
        // Nonzero means the step is ready to start; zero means it keeps this machine and waits for
        // more.
        if (assign_step(allocation, selected, dispatched)) {
          // start_step runs without this machine's lock but with the step's write lock still held.
          unlock_machine(m, fn);
          start_step(selected);
          dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n",
                   m->name().c_str(), fn);
          // Taken again so that the unlock at the end of the loop has a hold to release on this
          // path too.
          m->machineLock().pr();
          dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n", m->name().c_str(),
                   fn);
        }
        selected->unlock(fn, __LINE__);
        result = 1;
      }
    } while (false);
    allocation->rel_ref(fn);
    unlock_machine(m, fn);
  }
  return result;
}
