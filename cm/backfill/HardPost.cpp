// The end of a backfill pass: starters started, the top dogs carried over to the next pass
// (the top-dog data users see follows the present ones), the one-pass allocations dropped
// and the model back to V0; then the immediate steps the pass did not start are sent back.
#include "cm/backfill/Hard.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "log/Printer.h"
#include "model/Node.h"

namespace {

void clear_machine_top_dogs(cmStep* step) {
  if (!step) return;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc))
      if (cmMachine* m = dynamic_cast<cmMachine*>(a->object)) m->top_dogs.clear();
  }
}

}  // namespace

void Hard::setTopDogData(TopDog* td) {
  static const char* const who = "void Hard::setTopDogData(TopDog*)";
  cmStep* step = td ? td->step : nullptr;
  if (!step) {
    dprintfx(D_ALWAYS, "%s: Attempt to lock null Step exclusive at line %d\n", who, __LINE__);
    return;
  }
  step->writeLock(who, __LINE__);
  step->set_topDog(1);
  step->_top_dog_start = static_cast<int32_t>(td->start_time);
  step->estimatedStartTime(static_cast<int32_t>(td->start_time));
  // Between passes only a persistent top dog stays the step's.
  if (!td->persistent && step->_top_dog == td) step->_top_dog = nullptr;
  step->unlock(who, __LINE__);
}

bool Hard::dropPersistentTopDog(cmStep* step) {
  SimpleVector<TopDog*>& kept = persistentTopDogs();
  for (int32_t i = 0; i < kept.size(); ++i) {
    TopDog* td = kept[i];
    if (td->step != step) continue;
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s on the list of persistent top-dogs\n", step->id().c_str());
    // The unassignment promotes the lock itself.
    if (step->state() == Step::IDLE) virtual_unassign_single_step(step);
    kept.fast_remove(i);
    td->persistent = false;
    step->stepLock().promote();
    if (step->_top_dog == td) step->_top_dog = nullptr;
    step->stepLock().demote();
    return true;
  }
  return false;
}

void Hard::do_dispatching_post_process() {
  static const char* const who = "void Hard::do_dispatching_post_process()";
  cmDispatch* c = cmDispatch::thedispatch;
  dprintfx(D_PASS_TRACE, "do_dispatching_post_process: Entered\n");
  releaseKetraReusableVirtualUse();
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  jspc.startStartableCMSteps();
  jspc.removeStuckStartingCMSteps();

  ResourceAllocationList& list = ResourceAllocationList::instance();
  SimpleVector<TopDog*> current(0, 8);
  for (int32_t i = 0; i < list.count(); ++i)
    if (TopDog* td = dynamic_cast<TopDog*>(list[i])) current.insert(td);

  for (int i = 0; i < current.size(); ++i) {
    TopDog* td = current[i];
    clear_machine_top_dogs(td->step);
    if (td->step && td->step->state() == Step::IDLE && !td->persistent) {
      // The unassignment promotes the lock itself.
      td->step->stepLock().pr_promote();
      virtual_unassign_single_step(td->step);
      td->step->unlock(who, __LINE__);
    }
  }

  SemaphoreGuard steps(who, c->global_steppath, "global_steppath", SemaphoreGuard::Write);
  dprintfx(D_NEGOTIATE, "TD: cm::thecm->countOfTopDogs() = %d.\n", countOfTopDogs());
  for (int i = 0; i < current.size(); ++i) {
    TopDog* td = current[i];
    printTopDogData(td);
    if (td->persistent) {
      dprintfx(D_NEGOTIATE, "TD: TopDog %s will persist across dispatch cycles\n", td->name());
      td->space_index = -1;
      SimpleVector<TopDog*>& kept = persistentTopDogs();
      bool listed = false;
      for (int k = 0; k < kept.size() && !listed; ++k) listed = kept[k] == td;
      if (!listed) kept.insert(td);
    }
  }
  for (int i = 0; i < _previous_top_dogs.size(); ++i) clearTopDogData(_previous_top_dogs[i]);
  for (int i = 0; i < current.size(); ++i) setTopDogData(current[i]);
  for (int i = 0; i < _previous_top_dogs.size(); ++i) {
    TopDog* old = _previous_top_dogs[i];
    bool still = false;
    for (int k = 0; k < current.size() && !still; ++k) still = current[k] == old;
    if (old->step && old->step->topDog() == 0) formerTopDog(old);
    // One that is a top dog of this pass again lives on in the new list.
    if (!old->persistent && !still) delete old;
  }
  _previous_top_dogs.clear();
  for (int i = 0; i < current.size(); ++i) _previous_top_dogs.insert(current[i]);

  if (int windows = DstgSchedHelper::me()->countOfSchedWindows())
    dprintfx(D_NEGOTIATE, "DSTG: Total SchedWindows = %d.\n", windows);
  // The top dogs live on in the previous-pass list. Taking an entry out moves the last one
  // into its place, so the list is walked from its end.
  for (int32_t i = list.count() - 1; i >= 0; --i)
    if (dynamic_cast<TopDog*>(list[i])) list.removeAt(i);
  // The reservation allocations without the kept mark go, with the availability space.
  clearReservationVirtualSpace();

  VirtualSpaces* vs = virtual_spaces();
  vs->_count = 1;
  vs->setRange(0, 0);
  deleteClusterAvailabilityVSpace();
  steps.release();
  dprintfx(D_PASS_TRACE, "do_dispatching_post_process: Exiting(%d)\n", __LINE__);
}

void Hard::interactive_steps_post_process() {
  static const char* const who = "void Hard::interactive_steps_post_process()";
  cmDispatch* c = cmDispatch::thedispatch;
  dprintfx(D_PASS_TRACE, "interactive_steps_post_process: Entered\n");
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  Vector<cmStep*> kept(0, 5);
  for (int i = 0; i < c->immediate_steps_list.size(); ++i) {
    cmStep* step = c->immediate_steps_list[i];
    if (!step) continue;
    if (step->queue_flags & cmStep::NEW_TO_BACKFILL) {
      dprintfx(D_NEGOTIATE,
               "Immediate step %s arrived during this cycle and will be considered for scheduling in the next "
               "dispatching cycle.\n",
               step->id().c_str());
      kept.insert(step);
      continue;
    }
    if (step->_machines_assigned >= 1 || jspc.isStarter(step)) continue;
    string messages;
    step->getMessages(messages);
    if (messages.empty())
      step->setMessages(hard_format("Step %s was not considered to be run in this scheduling cycle due to its "
                                    "relatively low priority or because there are not enough free resources.\n",
                                    step->id().c_str()));
    SemaphoreGuard g(who, JobStartPreemptCollection::lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
    step->writeLock(who, __LINE__);
    // Neither a starter nor a victim: the coordinator holds nothing of it to let go.
    if (c->send_job_not_run(step)) {
      cmMachine* schedd = step->_schedd_machine;
      dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
               schedd ? schedd->name().c_str() : "", step->id().c_str());
    } else {
      dprintfx(D_ALWAYS, "JobNotRunCommand for immediate step %s could not be queued to its schedd\n",
               step->id().c_str());
    }
    c->dequeue_step(step);
    if (step->state() != Step::NOT_RUN) cmDispatch::make_state(step, Step::NOT_RUN);
    c->enqueue_step(step);
    step->unlock(who, __LINE__);
  }
  c->immediate_steps_list.clear();
  for (int i = 0; i < kept.size(); ++i) c->immediate_steps_list.insert(kept[i]);
  dprintfx(D_PASS_TRACE, "interactive_steps_post_process: Exiting(%d)\n", __LINE__);
}
