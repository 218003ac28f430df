/*
 * Gives the scheduler kinds their default handling of machine changes and of the model's two wall
 * clock queues, which are reached through cmModel::themodel, so the model must be set before a
 * step is queued or taken off.
 */
#include "cm/model/SchedulerBase.h"

#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "sync/Clock.h"

void SchedulerBase::inform_changes(cmMachine* machine) {
  change_time = Clock::now();
  // Taken from change_time and not from a second clock reading, so both stamps name the same
  // second.
  machine->last_change_time = static_cast<int32_t>(change_time);
  cmMachine::noteMapInputsChange();
  dprintfx(D_CONFIG, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
           machine->name().c_str(), static_cast<int>(change_time));
}

void SchedulerBase::addMachine(int, cmMachine&) {}

// The hard and soft limits are handled apart, -1 meaning no such limit. A state in neither group,
// such as STARTING, leaves both queues alone: a step with limits 3600 and 600 joins both at
// RUNNING and leaves both at COMPLETED.
void SchedulerBase::manage_wallclockqueue(cmStep* step) {
  cmModel* c = cmModel::themodel;
  int state = step->state();
  const char* id = step->id().c_str();
  bool start = state == Step::PENDING || state == Step::RUNNING;
  bool end = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
  if (step->stepVars().wallClockHard() != -1) {
    if (start) {
      c->wallclock_hard_queue.enqueue(step);
      dprintfx(D_CONFIG, "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
               id, step->_expected_end_time);
    } else if (end) {
      c->wallclock_hard_queue.dequeue(step);
      dprintfx(D_CONFIG, "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n", id);
    }
  }
  if (step->stepVars().wallClockSoft() != -1) {
    if (start) {
      c->wallclock_soft_queue.enqueue(step);
      dprintfx(D_CONFIG, "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n", id,
               step->_soft_limit_end_time);
    } else if (end) {
      c->wallclock_soft_queue.dequeue(step);
      dprintfx(D_CONFIG, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n", id);
    }
  }
}
