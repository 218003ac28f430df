// The pass initialisation: the backfill model rebuilt for now from the machines' counters,
// so that no drift survives a pass.
#include <algorithm>
#include <climits>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/reservation/ReservationPass.h"
#include "log/Printer.h"

namespace {

// V0 at now is the only live space; slot 1 stays behind it holding the end of time.
void reset_spaces(int32_t now) {
  // The slot is filled in after reset(), so the reset cannot undo it. INT_MAX is the largest time
  // an int32_t can hold, so no other time sorts after it.
  VirtualSpaces* vs = virtual_spaces();
  vs->reset(now);
  vs->_times[1] = INT_MAX;
  vs->_order[1] = 1;
}

// Must be paired with unlock_machine(); pr() takes the semaphore shared and v() gives it back.
void lock_machine_shared(cmMachine* m, const char* who) {
  dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, m->name().c_str());
  m->machineLock().pr();
  dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, m->name().c_str());
}

void unlock_machine(cmMachine* m, const char* who) {
  m->machineLock().v();
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

}  // namespace

// Starts by resetting the virtual spaces, then zeroes the class counters and adds up what each
// machine has free, both for real and in V0. On the main cluster of a scale-across installation
// the machine part is skipped and the classes get their figures from their task limits. The queue
// work follows: flags, preempted steps, wall clock limit, positions and top dogs. The caller must
// already hold the lock of "serverpath" for write.
void Hard::initializeResources(time_t& now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines,
                               int& numDomains, bool skipPersistentTopDogs, string* reservationId) {
  static const char* const who = "void Hard::initializeResources(time_t&, int&, int&, int&, bool, string*)";
  cmDispatch* c = cmDispatch::thedispatch;
  JobStartPreemptCollection::theInstance();
  dprintfx(D_INIT_TRACE, "initializeResources: Entered\n");
  reset_spaces(static_cast<int32_t>(now));

  // The main cluster of a scale-across installation places its steps over the other
  // clusters' machines: a class offers what its task limit leaves, and no machine of this
  // cluster is counted.
  const bool main_cluster = c->isScaleAcrossMain();
  if (main_cluster) {
    SemaphoreGuard g(who, c->classpath, "classpath", SemaphoreGuard::Write);
    BT_Path::path_t path(0, 5);
    BTreePath<ClassRec, char>& walk = c->classpath.bt_path();
    for (void* o = walk.locate_first(path); o; o = walk.locate_next(path)) {
      ClassRec* cls = static_cast<ClassRec*>(o);
      // A negative limit stands for no limit and is replaced by INT_MAX. The subtraction is done
      // in 64 bits and held at INT_MIN before it is narrowed. A limit of 10 with 12 current tasks
      // offers -2, since the value is not raised to zero.
      const int64_t limit = cls->max_total_tasks < 0 ? INT_MAX : cls->max_total_tasks;
      cls->numInitAvail.setReal(static_cast<int>(std::max<int64_t>(INT_MIN, limit - cls->cur_total_tasks.getReal())));
      cls->top_dogs = 0;
    }
  }
  // The machine loop below only adds to these counters, so they must start at zero or the figures
  // of the previous pass would be counted again.
  if (!main_cluster) {
    SemaphoreGuard g(who, c->classpath, "classpath", SemaphoreGuard::Write);
    BT_Path::path_t path(0, 5);
    BTreePath<ClassRec, char>& walk = c->classpath.bt_path();
    for (void* o = walk.locate_first(path); o; o = walk.locate_next(path)) {
      ClassRec* cls = static_cast<ClassRec*>(o);
      cls->numMachAvail.setReal(0);
      cls->numInitAvail.setReal(0);
      cls->top_dogs = 0;
    }
  }

  freeInitiatorMachines = 0;
  // These two are filled only by the machine loop, so they are cleared only where that loop runs.
  if (!main_cluster) {
    freeDstgInitiatorMachines = 0;
    idle_machines.setReal(0);
  }
  if (!main_cluster) {
    BT_Path::path_t path(0, 5);
    BTreePath<cmMachine, cmMachine>& walk = c->serverpath.bt_path();
    // The pass holds "serverpath", the index's own lock, for write.
    SimpleVector<cmMachine*> machines(0, 16);
    // The vector keeps plain pointers and takes no references. It relies on the caller's lock to
    // keep the machines in the index until the loop is done.
    for (void* o = walk.locate_first(path); o; o = walk.locate_next(path)) machines.insert(static_cast<cmMachine*>(o));
    for (int i = 0; i < machines.size(); ++i) {
      cmMachine* m = machines[i];
      // Held over the whole tally of this machine, so that its starter and class counts are read
      // under one lock.
      lock_machine_shared(m, who);
      dprintfx(D_NEGOTIATE, "Machine %s with index number %d\n", m->name().c_str(), m->index);
      m->top_dogs.clear();
      // The real count and the V0 count are kept apart from here on. With 8 starters, 5 tasks
      // running for real and 7 in V0, free is 3 and vfree is 1.
      const int free = m->max_starters - m->tasks_running.getReal();
      const int vfree = m->max_starters - m->tasks_running.getVirtual(0);
      const int dfree = m->max_dstg_starters - m->dstg_tasks_run.getReal();
      const int vdfree = m->max_dstg_starters - m->dstg_tasks_run.getVirtual(0);
      // increaseReal(x, -1) changes the real value alone, increaseVirtual(x, 0, 0) V0 alone.
      if (m->steps_running.getReal() == 0) idle_machines.increaseReal(1, -1);
      if (m->steps_running.getVirtual(0) == 0) idle_machines.increaseVirtual(1, 0, 0);
      if (free > 0) ++freeInitiatorMachines;
      if (dfree > 0) ++freeDstgInitiatorMachines;
      for (void* r = m->runclasspath.first(); r; r = m->runclasspath.next()) {
        RunClassRec* rec = static_cast<RunClassRec*>(r);
        ClassRec* cls = rec->class_rec;
        if (!cls) continue;
        // A data-stage class draws on the data-stage starters, any other class on the ordinary
        // ones.
        const int mm = cls->is_data_stage ? dfree : free;
        const int vm = cls->is_data_stage ? vdfree : vfree;
        // A machine with no real starter left adds nothing to the class, not even to its V0
        // figures.
        if (mm <= 0) continue;
        // The class's own limit on this machine is the second bound beside the starters. With
        // max_count 4, 2 tasks running for real and 4 in V0, cc is 2 and vc is 0.
        const int cc = rec->max_count - rec->tasks_running.getReal();
        const int vc = rec->max_count - rec->tasks_running.getVirtual(0);
        if (cc > 0) {
          // Unlike a second argument of -1, the 0 makes the increase reach V0 too. It is taken
          // back there if V0 has no starter or no class slot. With cc 2, vm 1 and vc 0 the class
          // gains one machine for real and none in V0.
          cls->numMachAvail.increaseReal(1, 0);
          if (vm < 1 || vc < 1) cls->numMachAvail.decreaseVirtual(1, 0, 0);
        }
        // The smaller bound counts: cc 2 and mm 3 add 2 initiators for real, vc 0 and vm 1 add
        // none in V0. The floor of zero keeps a class that runs above its max_count from reducing
        // what other machines contributed.
        cls->numInitAvail.increaseReal(std::max(0, std::min(cc, mm)), -1);
        cls->numInitAvail.increaseVirtual(std::max(0, std::min(vc, vm)), 0, 0);
      }
      Scheduler::printResourceInventoryForMachine(m);
      unlock_machine(m, who);
    }
  }
  if (!main_cluster) initializeKetraResources(reservationId);

  initializeStepJustArrived();
  Scheduler::printResourceInventoryForCluster();
  dprintfx(D_NEGOTIATE, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle_machines.getReal(),
           idle_machines.getVirtual(0));
  dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n", freeInitiatorMachines);
  dprintfx(D_NEGOTIATE, "\t\t# of machines which have free dstg initiators: %d \n", freeDstgInitiatorMachines);
  dprintfx(D_ALWAYS, "VT: Resource inventory completed\n");
  dprintfx(D_NEGOTIATE, "num_domains is %d, NumberOfBits %d\n", numDomains, NumberOfBits);

  JobStartPreemptCollection::theInstance().removePreemptSuccessCMSteps();
  {
    // The collection stays locked for the whole recovery; the enclosing block ends the guard
    // before the steps below.
    SemaphoreGuard g(who, JobStartPreemptCollection::lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
    recover_alt_resource_reservation_occurrence(reservationId);
  }

  deleteClusterAvailabilityVSpace();
  computeLongestWallClockLimit();
  // Scale-across: the main cluster distributes its idle scale-across steps and lists the
  // clusters that hold them; a local cluster numbers its queued steps and finds the idle
  // scale-across ones by id. Both keep V0's time for the exchange.
  if (main_cluster) {
    initializeScaleAcrossStepsMain();
    c->scale_across_v0_time = virtual_spaces()->time(0);
  } else if (c->scaleAcrossLocal()) {
    initializeStepQueuePositions();
    initializeScaleAcrossIdleStepHash();
    c->scale_across_v0_time = virtual_spaces()->time(0);
  }
  readClusterStartClass();
  // The caller can leave the persistent top dogs out of this pass.
  if (!skipPersistentTopDogs) initializePersistentTopDogs();
  if (c->preemption_support > 1) initializeStepPreemptDependencies();
  dprintfx(D_INIT_TRACE, "initializeResources: Exiting(%d)\n", __LINE__);
}

// Clears NEW_TO_BACKFILL on the queued steps in two stages. The steps are first collected and
// referenced under the queue's lock, then changed one by one under their own locks. The queue is
// thus not held while waiting for a step.
void Hard::initializeStepJustArrived() {
  static const char* const who = "void Hard::initializeStepJustArrived()";
  cmDispatch* c = cmDispatch::thedispatch;
  dprintfx(D_INIT_TRACE, "initializeStepJustArrived: Entered\n");
  auto clear = [](BTreeManager<cmStep, cmStep>& q) {
    SimpleVector<cmStep*> steps(0, 16);
    {
      BT_Path::path_t path(0, 5);
      Semaphore& index = q;
      // The queue object converts to the semaphore that guards its index.
      index.pr();
      for (void* o = q.bt_path().locate_first(path); o; o = q.bt_path().locate_next(path))
        steps.insert(static_cast<cmStep*>(o));
      // The index holds them meanwhile; each record's first line asked for eight steps ahead.
      for (int i = 0; i < steps.size(); ++i) {
        if (i + 8 < steps.size()) __builtin_prefetch(steps[i + 8], 1);
        // Taken while the index is still locked. After index.v() a step may leave the queue, and
        // this reference is what keeps it usable for the second loop.
        steps[i]->get_ref(who);
      }
      index.v();
    }
    // The steps are cold: the lock and the flags of the step eight places on are asked for
    // while this one is changed.
    constexpr int ahead = 8;
    for (int i = 0; i < steps.size(); ++i) {
      // The bound keeps the look-ahead inside the vector. With ten steps, only i = 0 and i = 1
      // prefetch, for steps 8 and 9.
      if (i + ahead < steps.size()) {
        cmStep* later = steps[i + ahead];
        __builtin_prefetch(&later->stepLock(), 1);
        __builtin_prefetch(&later->queue_flags, 1);
      }
      // The flag word is changed by read and write back, so the step's write lock is needed to
      // keep a concurrent change to another bit. The reference goes after the unlock, as it may be
      // the last one.
      steps[i]->writeLock(who, __LINE__);
      steps[i]->queue_flags &= ~cmStep::NEW_TO_BACKFILL;
      steps[i]->unlock(who, __LINE__);
      steps[i]->rel_ref(who);
    }
  };
  BTreeManager<cmStep, cmStep>* queues[] = {&c->fastpath, &c->systempreemptedpath, &c->globalwaitpath};
  for (BTreeManager<cmStep, cmStep>* q : queues) clear(*q);
  // The steps bound to an active reservation wait on its own queue.
  forEachActiveReservationQueue(clear);
  dprintfx(D_INIT_TRACE, "initializeStepJustArrived: Exiting(%d)\n", __LINE__);
}

// Numbers the queue in index order and returns the next unused position, so that calls can be
// chained. Three steps from first 0 get 0, 1 and 2, and 3 is returned; an empty queue returns
// first unchanged.
int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first) {
  BT_Path::path_t path(0, 5);
  Semaphore& index = queue;
  index.pr();
  for (void* o = queue.bt_path().locate_first(path); o; o = queue.bt_path().locate_next(path))
    static_cast<cmStep*>(o)->queue_position = first++;
  index.v();
  return first;
}

void Hard::initializeStepQueuePositions() {
  cmDispatch* c = cmDispatch::thedispatch;
  dprintfx(D_INIT_TRACE, "initializeStepQueuePositions: Entered\n");
  // The system-preempted steps come first and the waiting ones continue the count. With two
  // preempted steps the first waiting step gets position 2, so no position occurs twice across
  // both queues.
  int next = initializeStepQueuePositions(c->systempreemptedpath, 0);
  initializeStepQueuePositions(c->globalwaitpath, next);
  dprintfx(D_INIT_TRACE, "initializeStepQueuePositions: Exiting(%d)\n", __LINE__);
}

int Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue) {
  dprintfx(D_INIT_TRACE, "computeLongestWallClockLimit(BTreeManager): Entered\n");
  // Starting at zero makes an empty queue yield 0, and a negative remaining time cannot lower the
  // result.
  int longest = 0;
  SimpleVector<cmStep*> steps(0, 16);
  {
    BT_Path::path_t path(0, 5);
    Semaphore& index = queue;
    index.pr();
    for (void* o = queue.bt_path().locate_first(path); o; o = queue.bt_path().locate_next(path))
      steps.insert(static_cast<cmStep*>(o));
    // The index is locked only while the pointers are gathered; the remaining times are worked out
    // after it is free again.
    index.v();
  }
  for (int i = 0; i < steps.size(); ++i) longest = std::max(longest, static_cast<int>(steps[i]->expectedWallClockRemaining()));
  dprintfx(D_INIT_TRACE, "computeLongestWallClockLimit(BTreeManager): Exiting(%d)\n", __LINE__);
  return longest;
}

void Hard::computeLongestWallClockLimit() {
  cmDispatch* c = cmDispatch::thedispatch;
  dprintfx(D_INIT_TRACE, "computeLongestWallClockLimit(void): Entered\n");
  // Cleared first, because the maximum is taken against the member itself and a longer limit from
  // an earlier pass would otherwise persist. Queues whose longest values are 3600 and 7200 leave
  // 7200.
  max_wall_clock_limit = 0;
  max_wall_clock_limit = std::max<long>(max_wall_clock_limit, computeLongestWallClockLimit(c->systempreemptedpath));
  max_wall_clock_limit = std::max<long>(max_wall_clock_limit, computeLongestWallClockLimit(c->globalwaitpath));
  dprintfx(D_INIT_TRACE, "computeLongestWallClockLimit(void): Exiting(%d)\n", __LINE__);
}
