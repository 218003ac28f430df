#include "cm/queues/Rebalance.h"

#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"

namespace {

// Pending, Starting, Running, Remove Pending, Vacate Pending, Completed, Removed, Canceled
// and Not Run keep their place.
constexpr uint32_t NOT_REBALANCED = 0x35ce;

// Takes the step out of a class queue of its user or group record and answers whether it
// was there.
bool take_from(RecordTree& tree, cmStep* step) { return tree.remove(step) != 0; }

}  // namespace

bool Rebalance::rebalanced(int state) {
  return !(state < 14 && (NOT_REBALANCED >> state) & 1) && state != Step::TERMINATED;
}

void Rebalance::requeue(cmStep* step, int32_t value) {
  cmModel* c = cmModel::themodel;
  if (rebalanced(step->state())) {
    // Leaving the deferred queue forgets the deferral, and entering a waiting queue makes a
    // step eligible anew; a new SYSPRIO must do neither: the step still waits as before,
    // and its schedd is told nothing.
    int32_t deferral = step->_deferral_time;
    uint32_t keep = step->queue_flags & cmStep::KEEP_ELIGIBLE;
    step->queue_flags |= cmStep::KEEP_ELIGIBLE;
    c->dequeue_step(step);
    c->remove_from_user_records(step);
    step->resetSysprio(value);
    step->_deferral_time = deferral;
    c->add_to_user(step);
    c->enqueue_step(step);
    step->queue_flags = (step->queue_flags & ~cmStep::KEEP_ELIGIBLE) | keep;
    return;
  }
  // Taking such a step out of its state's queues would redo what its state did (counts,
  // completion): only the class queues of its records order it by SYSPRIO.
  AuxClassRec* recs[] = {step->_user_class_rec, step->_group_class_rec};
  bool queued[2] = {false, false}, not_queued[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (!recs[i]) continue;
    queued[i] = take_from(recs[i]->queued, step);
    not_queued[i] = take_from(recs[i]->not_queued, step);
  }
  step->resetSysprio(value);
  for (int i = 0; i < 2; ++i) {
    if (queued[i]) recs[i]->queued.insert(step);
    if (not_queued[i]) recs[i]->not_queued.insert(step);
  }
}

void Rebalance::reset_sysprio(cmStep* step) {
  int32_t value = step->calculate_sysprio();
  if (value == step->sysprio() && value == step->newSysprio()) return;
  requeue(step, value);
}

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
  step->writeLock(who, __LINE__);
  int value = step->calculate_sysprio();
  if (value != step->newSysprio()) {
    requeue(step, value);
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
