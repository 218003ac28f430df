// The dependencies between the steps of a job with data staging: a step held back on
// enqueue until its staging partner is done, and the dependents settled when a step ends.
// Apart from the window placement, so that the model's calls need nothing of the pass.
#include <cstring>

#include "cm/backfill/DstgFlags.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/SchedWindow.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "log/Printer.h"
#include "model/Job.h"

using namespace dstg;

namespace {

// A step being removed or at its end: no remove order for it.
bool ended(int state) {
  return state == Step::REMOVE_PENDING || state == Step::REMOVED || state == Step::CANCELED ||
         state == Step::COMPLETED || state == Step::TERMINATED || state == Step::NOT_RUN;
}

}  // namespace

// The allocation goes through its virtual destructor; the type check of the delete would
// tie the model's end-of-step call to the window placement's code.
__attribute__((no_sanitize("vptr"))) void DstgSchedHelper::removeSchedWindowForStep(cmStep* step) {
  SchedWindow* w = SchedWindow::of(step);
  if (!w) return;
  delete w->allocation;   // takes it out of the model
  if (!removeSchedWindowInList(step))
    dprintfx(D_NEGOTIATE, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n", static_cast<void*>(w));
}

// ---- dependencies ----

int DstgSchedHelper::evaluateDstgDependency(cmStep* step) {
  uint32_t f = flags_of(step);
  bool dependent = (f & StepVars::DSTG_DEPENDENT) && !step->dependency().empty();
  if (!is_in(step) && !is_out(step) && !dependent) return 1;
  verifyDstgDependencies(step);
  auto hold_back = [](cmStep* s) {
    if (s->_user_class_rec) s->_user_class_rec->not_queued.insert(s);
    if (s->_group_class_rec) s->_group_class_rec->not_queued.insert(s);
  };
  if (!(f & StepVars::DSTG_DEPENDENT) || step->dependency().empty() || is_out(step)) {
    if (is_out(step) && !strippedEmpty(step->dependency())) {
      hold_back(step);
      return 0;
    }
    return 1;
  }
  if (at_submit()) {
    if (!strippedEmpty(step->dependency())) {
      hold_back(step);
      return 0;
    }
    return 1;
  }
  if (!strippedEmpty(step->dependency()) && dependencyState(step) >= 2) {
    hold_back(step);
    return 0;
  }
  return 1;
}

int DstgSchedHelper::removeDstgDependency(cmStep* dependent, cmStep* ended) {
  string text = dependent->dependency();
  if (!dropName(text, ended->stepName())) return 0;
  dependent->set_dependency(text);
  if (!strippedEmpty(text) || gone(dependent->state())) return 0;
  cmModel* model = cmModel::themodel;
  if (!model) return 0;
  model->dequeue_step(dependent);
  model->remove_from_user_records(dependent);
  dependent->clear_flag(cmStep::MAXQUEUED_FLAGS);
  model->add_to_user(dependent);
  model->enqueue_step(dependent);
  return 0;
}

bool DstgSchedHelper::waitsForDataStaging(cmStep* step) {
  return step && (flags_of(step) & StepVars::DSTG_DEPENDENT) && !strippedEmpty(step->dependency());
}

int DstgSchedHelper::checkDstgDependentSteps(cmStep* step) {
  if (is_out(step)) return 1;
  Job* job = step->job();
  if (is_in(step)) {
    if (job && step->state() == Step::COMPLETED) {
      ContextList<Step>::cursor_t c = nullptr;
      while (Step* s = job->steps().list().next(c))
        if (auto* cs = dynamic_cast<cmStep*>(s); cs && cs != step) removeDstgDependency(cs, step);
    } else if (job && (gone(step->state()) || step->state() == Step::REJECTED)) {
      ContextList<Step>::cursor_t c = nullptr;
      while (Step* s = job->steps().list().next(c)) {
        auto* cs = dynamic_cast<cmStep*>(s);
        if (cs && cs != step && !step->stepName().empty() && !ended(cs->state()) &&
            std::strstr(cs->dependency().c_str(), step->stepName().c_str()))
          cs->terminate(job->owner(), 0);
      }
    }
  } else {
    int st = step->state();
    bool waits = st == Step::REJECTED || st == Step::VACATED || st == Step::VACATE_PENDING ||
                 st == Step::REJECT_PENDING || st == Step::IDLE || st == Step::HOLD;
    if (!waits) {
      dprintfx(D_NEGOTIATE, "DSTG: %s state is %s. Removing dependency of outbound step\n", step->id().c_str(),
               Step::stateName(st));
      if (cmStep* out = getDstgOutStep(step)) removeDstgDependency(out, step);
    }
  }
  if (SchedWindow::of(step)) removeSchedWindowForStep(step);
  _written_host_lists.erase(std::string(step->id().c_str()));
  return 1;
}
