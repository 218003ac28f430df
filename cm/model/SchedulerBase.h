// model/SchedulerBase.h: what the model asks of the scheduler object. The scheduler kinds
// above the model (dispatch/Scheduler.h) derive from it; the model holds the one object in
// cmModel::scheduler once the layer above has installed it, and acts without one before.
#pragma once

#include <cstdint>
#include <ctime>

#include "cm/model/ResourceAmount.h"

class cmMachine;
class cmStep;

class SchedulerBase {
 public:
  enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

  virtual ~SchedulerBase() = default;
  SchedulerBase(const SchedulerBase&) = delete;
  SchedulerBase& operator=(const SchedulerBase&) = delete;

  int32_t kind() const { return _kind; }
  // The kind of the cluster's scheduler type: 2 external, 1 backfill, any other
  // hold-and-defer.
  static int32_t kindOf(int scheduler_type) {
    return scheduler_type == API || scheduler_type == BACKFILL ? scheduler_type : HOLD_AND_DEFER;
  }

  // A machine changed in a way that makes machine bitmaps stale: the change time and the
  // machine's last change time become now.
  virtual void inform_changes(cmMachine* machine);
  // A machine was initialised; no kind keeps anything for it.
  virtual void addMachine(int index, cmMachine& machine);
  // Puts a started step on the wall clock queues and takes an ended one off them.
  virtual void manage_wallclockqueue(cmStep* step);
  // Counts a running step that is counted again on its machines (a step sent again after a
  // restart) in the real amounts of its machines and records, where the kind keeps them
  // its own way; false when it does not (the model counts nothing then).
  virtual bool countRunningStep(cmStep*) { return false; }
  // Data staging, asked when a step is filed into its user's queues: 0 when the step waits
  // for its staging partner (the kind has put it into its records' not-queued trees and
  // files it again when the dependency is removed), 1 otherwise. No kind but backfill
  // stages data: the base answers 1.
  virtual int evaluateDstgDependency(cmStep*) { return 1; }
  // A step ended: the kind updates (or ends) the staging steps that depend on it.
  virtual void checkDstgDependentSteps(cmStep*) {}

  int32_t _kind;
  time_t change_time = 1;          // machine-domain change time
  // Machines on which no task runs, now and per virtual space.
  ResourceAmount<int> idle_machines{USED};

 protected:
  explicit SchedulerBase(int32_t kind) : _kind(kind) {}
};
