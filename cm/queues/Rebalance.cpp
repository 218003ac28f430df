#include "cm/queues/Rebalance.h"

#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/cmStep.h"

namespace {

// Pending, Starting, Running, Remove Pending, Vacate Pending, Completed, Removed, Canceled
// and Not Run keep their place.
constexpr uint32_t NOT_REBALANCED = 0x35ce;

}  // namespace

int Rebalance::check_step(cmStep* step) {
  static const char* const who = "virtual int Rebalance::check_step(cmStep*)";
  step->readLock(who, __LINE__);
  int state = step->state();
  int result = 1;
  if (state < 14 && (NOT_REBALANCED >> state) & 1) {
    result = 0;
  } else if (_scanning.load()) {
    int value = step->calculate_sysprio();
    result = 0;
    if (value != step->newSysprio()) {
      dprintfx(D_NEGOTIATE, "Sysprio of step %s has changed from %d to %d\n", step->id().c_str(), step->newSysprio(),
               value);
      result = 1;
    }
  }
  step->unlock(who, __LINE__);
  return result;
}

void Rebalance::process_step(cmStep* step) {
  static const char* const who = "virtual void Rebalance::process_step(cmStep*)";
  cmModel* c = cmModel::themodel;
  step->writeLock(who, __LINE__);
  int value = step->calculate_sysprio();
  if (value != step->newSysprio()) {
    c->dequeue_step(step);
    c->remove_from_user_records(step);
    step->set_newSysprio(value);
    step->takeNewSysprio();
    c->add_to_user(step);
    c->enqueue_step(step);
    dprintfx(D_NEGOTIATE, "Changed sysprio of step %s to %d\n", step->id().c_str(), step->newSysprio());
  }
  step->unlock(who, __LINE__);
}

void Rebalance::IntervalAction() {
  dprintfx(D_TIMER, "Rebalance::IntervalAction: Entered\n");
  cmModel* c = cmModel::themodel;
  if (c) {
    dprintfx(D_NEGOTIATE, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    Vector<cmStep*> steps(0, 5);
    _scanning.store(true);
    c->scan_steps(&steps, this);
    _scanning.store(false);
    SemaphoreGuard queues = c->lockUpdateQueues("Rebalance::IntervalAction");
    process_step_list(&steps);
  }
  dprintfx(D_TIMER, "Rebalance::IntervalAction: Exiting\n");
}
