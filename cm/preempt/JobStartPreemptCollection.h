// preempt/JobStartPreemptCollection.h: the backfill scheduler's coordinator of steps that
// start once their preemption victims are gone. One process-wide instance, made on first
// use and never destroyed; it is read and changed under the lock "JobStartPreemptCollection"
// (JobStartPreemptLock, which the model takes too).
#pragma once

#include <atomic>

#include <cstdint>

#include "cm/model/JobStartPreemptLock.h"
#include "cm/preempt/PreemptContainers.h"
#include "util/Vector.h"

class Accumulator;
class cmStep;
class Scheduler;

// What the dispatch of a step asks of the backfill scheduler's resource-time model; the
// backfill scheduler implements it and installs itself (JobStartPreemptCollection::
// setStartModel). The caller of each holds the step's promotable read lock.
class BackfillStartModel {
 public:
  virtual ~BackfillStartModel() = default;
  // The machines the step was assigned are still known and usable.
  virtual bool verify_assigned_resources(cmStep* step) = 0;
  // The last virtual space the step, started now, would overlap.
  virtual int computeLastInterferingVirtualSpace(cmStep* step) = 0;
  virtual void virtual_unassign_step(cmStep* step) = 0;
  virtual void virtual_assign_step(cmStep* step, Accumulator* solution) = 0;
  // 0 when the CPU sets and adapter windows of the kept start solution can be had.
  virtual int completeUsageDataForJobStart(cmStep* step) = 0;
  // Moves the step's resources to the real counters, its machines locked (a resume takes
  // what a suspended step holds).
  virtual void takeRealResources(cmStep* step, bool resume) = 0;
  // Enters the started step, from time start on, as a running step of the availability
  // space when the pass has one.
  virtual void addStartedStep(cmStep* step, int32_t start) = 0;

  // ---- dispatch of a startable step ----
  // Takes the starter's consumer out of the pass's availability space (its step is no
  // longer held by the coordinator): true when the space exists and held one.
  virtual bool removeStartingConsumer(cmStep* step) = 0;
  // ---- end of dispatch of a startable step ----

  // ---- the coordinator's starters ----
  // Enters a newly registered starter as a starting step of the availability space when
  // the pass has one (from the time of V0 to its expected end).
  virtual void addStartingStep(cmStep* step) = 0;
};

// What the coordinator asks of the backfill scheduler's own bookkeeping around a step's end
// and a starter's start: its persistent top dogs and the data-staging dependencies between a
// job's steps. The backfill scheduler implements it and installs itself
// (JobStartPreemptCollection::setEndModel). The caller holds "Update Queues", the
// coordinator's lock and the step's lock (read: a call that changes the step promotes it).
class BackfillEndModel {
 public:
  virtual ~BackfillEndModel() = default;
  // A step ended: its data-staging dependents are settled (DstgSchedHelper).
  virtual void checkDstgDependentSteps(cmStep* step) = 0;
  // A step ended: its top dog carried from pass to pass, when it has one, leaves the carried
  // list and the step (an Idle step is virtually unassigned too). True when there was one.
  virtual bool dropPersistentTopDog(cmStep* step) = 0;
  // The starter waits for a data-staging step of its job: it is a data-staging dependent
  // step whose dependency text is not blank.
  virtual bool waitsForDataStaging(cmStep* step) = 0;
};

class JobStartPreemptCollection {
 public:
  // The single instance, created empty (no starters, no victims, no scheduler) when missing.
  static JobStartPreemptCollection& theInstance();
  // The lock the coordinator is read and changed under.
  static Semaphore& lock() { return JobStartPreemptLock::theLock(); }

  JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
  JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;

  // The backfill scheduler the coordinator works for; not owned.
  Scheduler* scheduler() const { return _scheduler; }
  void setScheduler(Scheduler* s) { _scheduler = s; }
  // The backfill model a dispatch moves the step's resources in; none outside backfill.
  BackfillStartModel* startModel() const { return _start_model; }
  void setStartModel(BackfillStartModel* m) { _start_model = m; }
  // The backfill bookkeeping the end of a step and the start of a starter consult; none
  // outside backfill.
  BackfillEndModel* endModel() const { return _end_model; }
  void setEndModel(BackfillEndModel* m) { _end_model = m; }
  // The cluster's Ketra partition reuse: an ending HPC step's partition stays booted for a
  // later step (off: it is freed). Set with the cluster's configuration.
  bool ktPartitionReuse() const { return _kt_partition_reuse; }
  void setKtPartitionReuse(bool on) { _kt_partition_reuse = on; }

  // Sends the order that starts a step whose victims are gone; 1 when it was queued.
  // A preempted step gets the resume order (96) to its schedd and becomes Resume Pending
  // (a refused order leaves it Preempted); any other step gets its job start order through
  // cm::start_step, which makes it Pending, unless a machine of it has left the server path
  // (0, nothing sent). Under the backfill scheduler a start first moves the step's
  // resources from the model to the real counters (BackfillStartModel). The caller holds
  // "Update Queues" and, for a start, the step's lock read-to-promote (promoted for each
  // change here), for a resume its write lock.
  int dispatchStartSingleCMStepTransaction(cmStep* step);

  // ---- registration (the caller holds "serverpath" and "Update Queues") ----
  // A step the backfill pass placed in V0 (its lock held read-to-promote). It is
  // dispatched at once when no later step may preempt it, it has no victims and waits for
  // no Ketra partition; otherwise it is registered as a starter: the direct victims get
  // their orders (or wait on the to-be-preempted list), and the starter takes its extra
  // virtual resources. follow: preempted steps whose adapter windows the starter takes.
  void addStartingCMStep(cmStep* step);
  void addStartingCMStep(cmStep* step, Vector<cmStep*>& direct, Vector<cmStep*>& indirect, Vector<cmStep*>& follow);
  // A starter chosen as a victim: a Pending, Starting, Running or Resume Pending one gets
  // its order, then it is dropped with its dependencies.
  void preemptStartingCMStep(StartingCMStepContainer* starter);
  // Whether the step is registered as a starter (waits for its victims).
  bool isStarter(cmStep* step);

  // ---- events (the caller holds the lock for write) ----
  // A step reported started or resumed: a victim queued while it was Starting or Resume
  // Pending gets its order now.
  void startSuccessEventHandler(cmStep* step);
  // A step reported preempted: as a victim it is marked and its starters may start; as a
  // starter it is dropped and its claim given back.
  void preemptSuccessEventHandler(cmStep* step);
  // Every other end of a step (completed, vacated, removed, rejected, held, schedd down):
  // the step's data-staging dependents and its persistent top dog first
  // (BackfillEndModel), then the step as a victim or a starter.
  // The caller has the step in its new state and out of its queues, its lock for write; it calls
  // terminateSuccessEventHandler, queues the step again, then postTerminateSuccessEventHandler
  // with the position the first answered (the end for none).
  StartingPosition terminateSuccessEventHandler(cmStep* step);
  void postTerminateSuccessEventHandler(cmStep* step, StartingPosition r);

  // ---- the backfill pass's calls, each taking the lock for write itself ----
  // startStartableCMSteps starts each starter that no longer waits, unless it waits for a
  // data-staging step of its job (BackfillEndModel::waitsForDataStaging).
  // At its start: removePreemptSuccessCMSteps (first starting every starter that no longer
  // waits, then re-accounting the starters that lost preempted victims); at its end:
  // startStartableCMSteps, then removeStuckStartingCMSteps (starters registered more than
  // STUCK_SECONDS ago are dropped, their claim given back and the step virtually
  // unassigned).
  void startStartableCMSteps();
  void removePreemptSuccessCMSteps();
  void removeStuckStartingCMSteps();
  void removeStuckStartingCMStep(StartingPosition position);
  static constexpr int32_t STUCK_SECONDS = 1800;

  // ---- dispatch of a starter that no longer waits ----
  // pullOutStartableCMStep (skip: the step whose event is handled, its lock held), then
  // dispatchStartableCMStep.
  void startStartableCMStep(StartingPosition position, cmStep* skip);
  // Gives the starter's extra virtual resources back and drops its preempted victims.
  void pullOutStartableCMStep(StartingCMStepContainer* starter, cmStep* skip);
  // Dispatches the starter's step (its lock taken read-to-promote), detaches the starter
  // from the victims that still list it and frees it.
  void dispatchStartableCMStep(StartingPosition position);
  int dispatchStartCMStepTransactionWithLocking(cmStep* step);
  // The step, or every member of its coscheduled set (the given one's lock is held by the
  // caller, each other member's taken read-to-promote around its dispatch).
  int dispatchStartCMStepTransaction(cmStep* step);

  // ---- containers and look-ups ----
  StartingPosition findStartingStep(cmStep* step);
  StartingPosition findStartingStep(StartingCMStepContainer* starter);
  PreemptPendingPosition findPreemptPendingStep(cmStep* step);
  PreemptPendingPosition findPreemptPendingStep(PreemptPendingCMStepContainer* victim);
  // The step's victim container, made (no preemptor, method suspend) when missing.
  PreemptPendingPosition getPreemptPendingCMStepContainer(cmStep* step);
  ToBePreemptedList::iterator findToBePreemptedStep(cmStep* step);
  ToBePreemptedList::iterator findToBePreemptedStep(PreemptPendingCMStepContainer* victim);
  // Appends the victim (marked queued); a step already listed is refused and logged.
  void addToBePreemptedStep(PreemptPendingCMStepContainer* victim);
  // Erases the victim's entry when there is one; logged either way.
  void removeToBePreemptedStep(PreemptPendingCMStepContainer* victim);
  StartingPosition insertStartingCMStepContainer(StartingCMStepContainer* starter);
  // Takes the starter out (detached from its victims when position is not the end) and
  // frees it; its step is no starter any more.
  void removeStartingCMStep(StartingCMStepContainer* starter, StartingPosition position);
  void removeStartingCMStep(StartingCMStepContainer* starter);

  StartingList& startingList() { return _starting; }
  PreemptPendingSet& preemptPendingSet() { return _pending; }
  ToBePreemptedList& toBePreemptedList() { return _to_be_preempted; }

  // Makes the step's preempt wait list current: for a starter the ids of its direct
  // victims, in the order they were added; for any other step an empty list. Answers the
  // number of ids. The caller holds the lock (read) and the step's write lock.
  int buildPreemptWaitList(StartingCMStepContainer* starter);
  int buildPreemptWaitList(cmStep* step);

  // Logs (category 0x100000) the starters, each with its victims, then every victim with
  // its preemptors. The caller holds "serverpath", "Update Queues" and the lock.
  void print();
  // The role of a step in preemption: 's' a starter, 'p' a victim, else 'r'.
  char role(cmStep* step);

 private:
  JobStartPreemptCollection() = default;
  ~JobStartPreemptCollection() = default;

  // A victim with no direct preemptor whose preemption or end was reported: detached from
  // every indirect preemptor (each started when it no longer waits), erased and freed.
  void victimGone(PreemptPendingPosition victim, cmStep* step);
  // A starter whose own step was preempted or ended: its windows and extra given back,
  // removed, and unassigned unless its step gave its resources up.
  void starterGone(StartingPosition starter, cmStep* step);
  // The two reports of a victim's preemption or end: the victim marked preempted and off the
  // to-be-preempted list; for a step that is not a victim, a starter found is gone (true),
  // anything else only logged (false).
  PreemptPendingCMStepContainer* victimReported(PreemptPendingPosition victim, cmStep* step);
  bool starterReported(cmStep* step);

  Scheduler* _scheduler = nullptr;
  BackfillStartModel* _start_model = nullptr;
  BackfillEndModel* _end_model = nullptr;
  std::atomic<bool> _kt_partition_reuse{false};
  StartingList _starting;               // starters, in registration order
  PreemptPendingSet _pending;           // victims, one container per step
  ToBePreemptedList _to_be_preempted;   // victims whose order waits for their start
};
