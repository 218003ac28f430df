// preempt/JobStartPreemptCollection.h: the backfill scheduler's coordinator of steps that
// start once their preemption victims are gone. One process-wide instance, made on first
// use and never destroyed; it is read and changed under the lock "JobStartPreemptCollection"
// (JobStartPreemptLock, which the model takes too).
#pragma once

#include "cm/model/JobStartPreemptLock.h"
#include "util/Set.h"
#include "util/UiList.h"
#include "util/Vector.h"

class cmStep;
class Scheduler;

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

  // Sends the order that starts a step whose victims are gone; 1 when it was queued.
  // A preempted step gets the resume order (96) to its schedd and becomes Resume Pending
  // (a refused order leaves it Preempted); any other step gets its job start order through
  // cm::start_step, which makes it Pending, unless a machine of it has left the server path
  // (0, nothing sent). The caller holds "Update Queues" and the step's write lock.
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
  UiList<cmStep> _starters;     // steps waiting for their victims, in arrival order
  Set<cmStep*> _victims;        // steps being preempted for a starter
};
