// backfill/DstgSchedHelper.h: the data-staging scheduler of the backfill pass. With
// just-in-time staging (dstg_time 0) an application step gets a future schedule window, its
// inbound staging step starts now on the machines chosen for it so that the data is there
// by the window's start, and the outbound step runs after it. One process-wide object
// (DstgSchedHelper::me()) holding the windows, at most one per step.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/SimpleVector.h"
#include "core/string.h"
#include "sync/Semaphore.h"

class Accumulator;
class cmStep;
class SchedWindow;
class SchedWindowAllocation;

class DstgSchedHelper {
 public:
  // What the pass does with a step after checkScheduleDstgStep: any code but
  // SCHEDULE_NORMALLY means the step is done for this pass.
  enum _ret_codes {
    SCHEDULE_NORMALLY = 0,   // not a staging decision: start now, preempt or top dog
    STARTED_NOW = 1,         // a staging step was started now
    SCHEDULED_LATER = 2,     // the application step has its start in a window
    NOTHING_TO_DO = 3,       // waiting, refused or interrupted
  };

  static DstgSchedHelper* me();

  // Decides a step of a job with data staging; the caller holds the step's promotable
  // read lock.
  _ret_codes checkScheduleDstgStep(cmStep* step);
  // Places the step's window in the future; null when no placement was found.
  SchedWindowAllocation* scheduleDstgStep(cmStep* step);
  // Starts a staging step with a solution found now.
  void startDstgStep(cmStep* step, Accumulator* solution);
  // The earliest start of a step of a job with an inbound step.
  long getEarliestStartTime(cmStep* step);
  // The start a window asked for at t gets, given the windows already in the resource
  // allocation list and the minimum interval m between window starts.
  static long spacedStartTime(long t, int32_t m, const SimpleVector<long>& existing_starts, const char* name);
  // Host lists of the application and staging steps from the window's solution.
  void setHostListForStagingSteps(cmStep* step, SchedWindow* window);
  // The data-staging explanation in the step's query messages.
  void setQueryReport(cmStep* step);

  // ---- dependencies ----
  // On enqueue: 0 when the step must wait for a dependency (it went to the not-queued
  // trees), 1 otherwise.
  int evaluateDstgDependency(cmStep* step);
  // Drops ended steps from the step's dependency text.
  void verifyDstgDependencies(cmStep* step);
  // Drops the ended step from the dependent's dependency; queues the dependent when none is
  // left. Returns 0.
  int removeDstgDependency(cmStep* dependent, cmStep* ended);
  // After a step ended: its dependents updated or removed (a dependent already being
  // removed or ended is left alone, so that a second call orders nothing twice). Returns 1.
  int checkDstgDependentSteps(cmStep* step);
  // A data-staging dependent step whose dependency text is not blank: it waits for a
  // staging step of its job.
  static bool waitsForDataStaging(cmStep* step);

  // ---- the window list (its lock "_schedWindowListLock") ----
  int findSchedWindowInList(cmStep* step);
  bool insertSchedWindowInList(SchedWindow* window, cmStep* step);
  bool removeSchedWindowInList(cmStep* step);
  void removeSchedWindowForStep(cmStep* step);
  int removeAllSchedWindows();
  int countOfSchedWindows();
  // Enters the windows starting strictly inside (from, to) whose steps have no allocation
  // yet into the model (for the top-dog search).
  void insertSchedWindowVirtualSpaces(cmStep* step, long from, long to);
  // The first window allocation of the step in the resource allocation list above V0.
  SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* step);
  // The allocation that last placed the step's window, or null.
  SchedWindowAllocation* allocationOf(cmStep* step);
  // Destroys every window's allocation (each leaves the model); the windows stay. For the
  // end of a backfill pass.
  void discardWindowAllocations();

  // ---- the job's staging steps ----
  // 0 without a dependency text; 1 when every step it names is a staging step or has
  // ended; 2 when it names another step still to end.
  static int dependencyState(cmStep* step);
  // Deletes every occurrence of the step name from a dependency text: whether one was.
  static bool dropName(string& text, const string& name);
  static bool strippedEmpty(const string& text);
  static cmStep* getDstgAppStep(cmStep* step);
  static cmStep* getDstgInStep(cmStep* step);
  static cmStep* getDstgOutStep(cmStep* step);

 private:
  DstgSchedHelper() = default;
  // Replaces the host list of a step with the names when the list is empty or was written
  // here before; a list of the step's own (the job file's) stays. Whether it was written.
  bool writeHostList(cmStep* step, const SimpleVector<string>& names);
  std::unordered_set<std::string> _written_host_lists;   // step ids
  SimpleVector<SchedWindow*> _schedWindowList{0, 5};
  Semaphore _schedWindowListLock{1, 0, 0};
};
