// preempt/JobStartPreemptCollection.h: the backfill scheduler's coordinator of steps that
// start once their preemption victims are gone. One process-wide instance, made on first
// use and never destroyed; it is read and changed under the lock "JobStartPreemptCollection"
// (JobStartPreemptLock, which the model takes too).
#pragma once

#include <cstdint>

#include "cm/model/JobStartPreemptLock.h"
#include "util/Set.h"
#include "util/UiList.h"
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

  // Sends the order that starts a step whose victims are gone; 1 when it was queued.
  // A preempted step gets the resume order (96) to its schedd and becomes Resume Pending
  // (a refused order leaves it Preempted); any other step gets its job start order through
  // cm::start_step, which makes it Pending, unless a machine of it has left the server path
  // (0, nothing sent). Under the backfill scheduler a start first moves the step's
  // resources from the model to the real counters (BackfillStartModel). The caller holds
  // "Update Queues" and, for a start, the step's lock read-to-promote (promoted for each
  // change here), for a resume its write lock.
  int dispatchStartSingleCMStepTransaction(cmStep* step);

  // A step the backfill pass placed in V0 (the caller holds "serverpath", "Update Queues"
  // and the step's lock read-to-promote). It is dispatched at once when no later step may
  // preempt it, it has no victims and waits for no Ketra partition. Any other step would
  // be registered as a starter, which this build does not do: it is logged and not started.
  void addStartingCMStep(cmStep* step);
  void addStartingCMStep(cmStep* step, Vector<cmStep*>& direct, Vector<cmStep*>& indirect, Vector<cmStep*>& follow);
  // Whether the step is registered as a starter (waits for its victims).
  bool isStarter(cmStep* step);

  // The backfill pass's calls. At its start: removePreemptSuccessCMSteps (first starting
  // every starter that no longer waits); at its end: startStartableCMSteps, then
  // removeStuckStartingCMSteps. Each takes the lock for write itself.
  void startStartableCMSteps();
  void removePreemptSuccessCMSteps();
  void removeStuckStartingCMSteps();

  // Makes the step's preempt wait list current: for a starter the ids of the victims
  // preempted on its account (those whose preemptor it is), in the victims' order; for any
  // other step an empty list. Answers the number of ids. The caller holds the lock (read)
  // and the step's write lock.
  int buildPreemptWaitList(cmStep* step);

  // Logs (category 0x100000) the starters, each with the victims preempted on its
  // account, then every victim with its preemptor. The caller holds the lock (read).
  void print();
  // The role of a step in preemption: 's' a starter, 'p' a victim, else 'r'.
  char role(cmStep* step);

  UiList<cmStep>& starters() { return _starters; }
  Set<cmStep*>& victims() { return _victims; }

 private:
  JobStartPreemptCollection() = default;
  ~JobStartPreemptCollection() = default;

  Scheduler* _scheduler = nullptr;
  BackfillStartModel* _start_model = nullptr;
  UiList<cmStep> _starters;     // steps waiting for their victims, in arrival order
  Set<cmStep*> _victims;        // steps being preempted for a starter
};
