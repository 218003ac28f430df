// queues/ScanSteps.h: ScanSteps, the filter through which actions on many steps at once
// (the user commands, the SYSPRIO rebalancing) first collect their steps into a vector
// and then act on each. Every collected entry holds one reference to its step until
// process_step_list gives it back; the collectors (cm::scan_steps) keep duplicates.
#pragma once

#include "util/Vector.h"

class Context;
class cmStep;

class ScanSteps {
 public:
  virtual ~ScanSteps() = default;

  // Whether the step belongs in the set; the base takes every step.
  virtual int check_step(cmStep* step);
  // The action on one collected step; the base does nothing.
  virtual void process_step(cmStep* step);

  // Appends the step, with a reference, when the filter takes it: 0 when refused, else
  // the result of the insertion. All three arguments must be given (the daemon stops).
  static int update_step_list(cmStep* step, Vector<cmStep*>* steps, ScanSteps* filter);
  // Scan callbacks of step indexes and of the time-delay queues (a and b: the vector and
  // the filter).
  static int update_list(cmStep* step, void* steps, void* filter);
  static int update_context_list(Context* element, void* steps, void* filter);

  // Acts on every entry the filter still takes and that is not Terminated, then gives
  // back every entry's reference; the vector keeps its entries.
  void process_step_list(Vector<cmStep*>* steps);
  // Widen the set in place to whole coscheduled groups, or to every step of each
  // recurring job, each group at the place of its first member; a group of which the
  // filter refuses a member leaves the set.
  void check_for_coschedule_steps(Vector<cmStep*>* steps);
  void check_for_recurring_steps(Vector<cmStep*>* steps);
};
