// The model's base: its construction (the allocation hooks of the core library), the
// class-wide record lists, the scheduling locks, cycle requests and machine helpers.
#include "cm/model/cmModel.h"

#include <strings.h>

#include <cstdio>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "config/Expression.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/VtClusterResources.h"
#include "model/VtMCluster.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"
#include "cm/model/PendingWork.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmMachineAffinity.h"
#include "cm/model/cmParams.h"
#include "cm/orders/RefetchJobsOutboundTx.h"
#include "cm/queues/UserRec.h"
#include "sync/SemaphoreConfig.h"

// Null until a model is constructed, and null again once that same model is destroyed.
cmModel* cmModel::themodel = nullptr;

// Static objects in one source file are constructed in the order of their definitions, so each
// list here exists before the path that is given its address. Keep a list above its path.
BTree cmModel::UserList(user_name_compare);
BTree cmModel::GroupList(group_name_compare);
BTreePath<UserRec, char> cmModel::userpath(&cmModel::UserList);
BTreePath<GroupRec, char> cmModel::grouppath(&cmModel::GroupList);
BTree cmModel::HoldList(step_compare);
BTree cmModel::MinumumList(step_compare);
BTree cmModel::CompletedList(step_compare);
BTreePath<cmStep, cmStep> cmModel::holdpath(&cmModel::HoldList);
BTreePath<cmStep, cmStep> cmModel::minimumpath(&cmModel::MinumumList);
BTreePath<cmStep, cmStep> cmModel::completedpath(&cmModel::CompletedList);

// The three hooks must be in place before the core library makes its first job, step or machine.
// Code such as initMachines casts a Machine straight to cmMachine and relies on the record having
// come from alloccmMachine.
cmModel::cmModel() : start_time(static_cast<int32_t>(Clock::now())) {
  themodel = this;
  Step::_allocFcn = cmModel::allocStep;
  Job::_allocFcn = cmModel::allocJob;
  Machine::_allocFcn = cmModel::alloccmMachine;
  Cloudserverpath.set_rank(LockRank::CloudServerPath, "Cloudserverpath");
  serverpath.set_rank(LockRank::ServerPath, "serverpath");
  registerAffinityAllocators();
}

// The order matters: the timers are stopped first, so that no queue action can still be running
// when the scheduler is deleted. themodel is cleared only if it still points at this object, which
// leaves a model constructed later in place.
cmModel::~cmModel() {
  stopModelTimers();
  delete scheduler;
  scheduler = nullptr;
  if (themodel == this) themodel = nullptr;
}

void cmModel::stopModelTimers() {
  // No queue action may run while the members it uses go away.
  for (IntervalTimer* t : {static_cast<IntervalTimer*>(&inactive_queue), static_cast<IntervalTimer*>(&reject_queue),
                           static_cast<IntervalTimer*>(&wallclock_hard_queue),
                           static_cast<IntervalTimer*>(&wallclock_soft_queue),
                           static_cast<IntervalTimer*>(&assigned_queue),
                           static_cast<IntervalTimer*>(&deferred_queue),
                           static_cast<IntervalTimer*>(&rebalance)}) {
    // The interval goes to 0 before the wait, so that the wait is for an action already under way
    // and not for one the timer would start next.
    t->update_interval(0);
    t->wait_till_inactive();
  }
}

// Each hook returns a plain new object behind its base type, and the caller takes it over.
Job* cmModel::allocJob() { return new cmJob(); }
Step* cmModel::allocStep() { return new cmStep(); }
Machine* cmModel::alloccmMachine() { return new cmMachine(); }

// Without a scheduler object this does nothing, so a machine met before the scheduler is installed
// is not passed on from here.
void cmModel::incMachineIndex(cmMachine* machine) {
  if (scheduler) scheduler->addMachine(machine->index, *machine);
}

int32_t cmModel::configuredMaxCycleDelay() { return configured_max_cycle_delay_.load(); }

// The texts stand in the order requested, acquired, released, and each takes exactly one %s, the
// name handed to the guard.
const LockTexts cmModel::update_queues_texts = {" LOCK: Update Queues lock requested for %s\n",
                                                " LOCK: Update Queues lock was acquired for %s\n",
                                                " LOCK: Queues lock was released for %s\n"};

const LockTexts cmModel::serverpath_texts = {" LOCK: Requested lock for serverpath in %s\n",
                                             " LOCK: Acquired lock for serverpath in %s\n",
                                             " LOCK: Released lock for serverpath in %s\n\n"};

// The lock is held for as long as the returned guard lives. A caller must keep it in a named
// variable, because a discarded guard would release the lock at the end of the statement.
SemaphoreGuard cmModel::lockUpdateQueues(const char* who) {
  return SemaphoreGuard(who, update_queues_lock, update_queues_texts, SemaphoreGuard::Write);
}

SemaphoreGuard cmModel::lockServerpath(const char* where) {
  return SemaphoreGuard(where, serverpath, serverpath_texts, SemaphoreGuard::Write);
}

// The text in who is logged before the delay is tested, so a log line does not prove that a cycle
// was posted. With a maximum delay of 0, a call with honour_delay true only logs, while one with
// false still posts the event.
void cmModel::requestNegotiatorCycle(const char* who, bool honour_delay) {
  if (who) dprintfx(D_NEGOTIATE, "%s", who);
  if (honour_delay && configuredMaxCycleDelay() < 1) return;
  negotiator_cycle_event.do_post(1);
}

void cmModel::tapNegotiatorThread() {
  // Test and clear in one step: whoever sees 1 requests the cycle for every change before.
  if (negotiator_tap.exchange(0) == 0) return;
  dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
  // With a maximum delay of 0 no cycle event is posted: the pending work is done right here in the
  // calling thread, before this method returns.
  if (configuredMaxCycleDelay() >= 1)
    negotiator_cycle_event.do_post(1);
  else
    pendingWork().processPendingWork();
}

// Tapping with a maximum delay of 0 requires installPendingWork to have been called first;
// otherwise the process stops here and not on a null pointer.
PendingWork& cmModel::pendingWork() {
  if (!pending_work_) VT_FATAL("The negotiator was tapped with no pending work handler installed.");
  return *pending_work_;
}

bool cmModel::isScaleAcrossMain() { return scale_across_main_.load(); }

// A record left over from an earlier configuration pass carries an older count and so compares
// unequal.
bool cmModel::machineIsCurrent(Machine* m) {
  return m->configCount() == VtConfig::global_config_count.load();
}

// The result is 1 whether or not an order was queued, so it tells the caller nothing about
// sending. The cluster pointer must really be a VtMCluster, as it is cast unchecked; null queues
// an order that names no cluster.
int cmModel::sendRefetchTx(cmMachine* machine, void* cluster) {
  if (machine->schedd_state() != 0) return 1;
  RefetchJobsOutboundTx* tx = new RefetchJobsOutboundTx(machine);
  if (cluster) tx->addCluster(static_cast<VtMCluster*>(cluster)->name());
  machine->queueSchedd(tx);
  return 1;
}

// The untyped parameters carry a contract: step must be given and extra must be null, and a breach
// is fatal. The step equal to except is left alone, and its lock is not even requested.
void cmModel::set_rescan_on(cmStep* step, void* except, void* extra) {
  if (extra != nullptr || step == nullptr) {
    char msg[128];
    snprintf(msg, sizeof msg, "Invalid entry to set_rescan_on (%p %p %p).",
             static_cast<void*>(step), except, extra);
    VT_FATAL(msg);
  }
  if (step == except) return;
  step->writeLock("static void cm::set_rescan_on(cmStep*, void*, void*)", __LINE__);
  // The state is tested under the step's write lock, so it cannot change between the test and the
  // new stamp. Steps in other states keep their stamp, and their class is not flagged.
  if (step->state() == 0) {
    dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", step->id().c_str());
    // The flag is added with OR to keep the other class flags; a step without a class record still
    // gets its new stamp.
    if (step->_class_rec) step->_class_rec->class_flags |= ClassRec::RESCAN_NEEDED;
    step->step_stamp = cmStep::stamp_now();
  }
  step->unlock("static void cm::set_rescan_on(cmStep*, void*, void*)", __LINE__);
}

// Each interval is settled before it is handed to its time-delay queue, so the queues run with the
// corrected values and not the raw configured ones.
void cmModel::readQueueSettings(VtCluster* c, int32_t min_cycle_delay) {
  bool replaced = false;
  max_top_dogs = c->max_top_dogs();
  reservation_priority_high = strcasecmp(c->reservation_priority().c_str(), "high") == 0;
  sysprio_threshold_to_ignore_step = c->sysprio_threshold_to_ignore_step();
  negotiator_cycle_time_limit = c->negotiator_cycle_time_limit();
  int32_t configured = c->rescan_queue_interval();
  // The raw value stays in configured because the message below reports what was specified, while
  // the member already holds the replacement.
  rescan_queue_interval = cmParams::rescanQueueInterval(configured, min_cycle_delay, &replaced);
  if (replaced)
    dprintfx(D_ALWAYS,
             "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
             configured);
  dprintfx(D_CONFIG, "CM Rescan Queue Interval = %d\n", rescan_queue_interval);

  configured = c->parallel_hold_interval();
  parallel_hold_interval = cmParams::parallelHoldInterval(configured, min_cycle_delay, &replaced);
  if (replaced)
    dprintfx(D_ALWAYS,
             "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
             parallel_hold_interval);
  dprintfx(D_CONFIG, "Negotiator Parallel Hold Interval = %d\n", parallel_hold_interval);
  setQueueDelay(assigned_queue, parallel_hold_interval);

  remove_completed_interval = c->remove_completed_interval();
  dprintfx(D_CONFIG, "CM Remove Completed Interval = %d\n", remove_completed_interval);
  setQueueDelay(inactive_queue, remove_completed_interval);
  reject_defer_interval = c->reject_defer_interval();
  dprintfx(D_CONFIG, "CM Reject Defer Interval = %d\n", reject_defer_interval);
  setQueueDelay(reject_queue, reject_defer_interval);
  loadavg_increment = c->loadavg_increment();
  dprintfx(D_CONFIG, "CM Loadavg Increment = %f\n", loadavg_increment);
  preemption_support = c->preemption_support();
  scale_across_scheduling = c->scale_across() ? 1 : 0;
  scale_across_main_.store(c->isScaleAcrossMain());
  scale_across_local_.store(c->isScaleAcrossLocal());
  scale_across_timeout_.store(c->scale_across_timeout());
  dprintfx(D_CONFIG, "CM Preemption Support = %d\n", preemption_support);
  // What running steps consume of the floating resources stays with them.
  VtClusterResources::configure(c->floating_resources());
  {
    // A null cursor starts the walk at the first resource, and next moves it on until it returns
    // null.
    VtResourceList::cursor_t cur = nullptr;
    while (VtResource* r = VtClusterResources::floatingResources().list().next(cur))
      dprintfx(D_CONFIG, "Floating resource %s: total %llu, used %llu\n", r->name().c_str(),
               static_cast<unsigned long long>(r->total()), static_cast<unsigned long long>(r->used()));
  }
}

void cmModel::initMachines(VtCluster* c) {
  // The default gives a less loaded machine the higher value: a load average of 0.5 yields -0.5,
  // and one of 2.5 yields -2.5.
  if (!c->machprio()) {
    dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
    c->set_machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
  }
  // The constant default gives every step the same system priority, so it favours none.
  if (!c->sysprio()) {
    dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
    c->set_sysprio(scan("SYSPRIO = 0"));
  }

  static const char* const who = "virtual void cm::init_params()";
  // MachineSync is held for read over the whole walk so that the name path stays stable under the
  // cursor. Each machine lock is taken inside it, which follows the ranked order of MachineSync
  // before machine locks.
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m;
       m = Machine::machineNamePath.next(cur)) {
    if (!machineIsCurrent(m)) continue;
    cmMachine* machine = static_cast<cmMachine*>(m);
    dprintfx(D_LOCKING,
             " LOCK: Requested lock for cm_machine for machine %s in cm::init_params\n",
             machine->name().c_str());
    machine->machineLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::init_params\n",
             machine->name().c_str());
    machine->cmInit(machine->name());
    machine->machineLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::init_params\n",
             machine->name().c_str());
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");

  // The member starts at 0x7fffffff, in effect no bound; only this kind of cluster lowers it.
  if (c->zorm()) {
    max_steps_running_per_machine = 64;
    dprintfx(D_ALWAYS, "ZORM(init_params): max_steps_running_per_machine is being set to %d.\n",
             max_steps_running_per_machine);
  }
}

// The delay is changed under the queue's own lock, so that the queue's thread does not meet it
// half way through its work.
void cmModel::setQueueDelay(TimeDelayQueue& queue, int32_t seconds) {
  static const char* const who = "virtual void cm::init_params()";
  queue.lock_queue(who);
  queue.set_delay(seconds);
  queue.unlock_queue(who);
}
