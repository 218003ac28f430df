// The steps of a pass that a step later in the pass's walk may preempt, and the starter's
// consumer taken out of the availability space at its dispatch.
#include <unordered_map>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/PreemptClassRec.h"
#include "log/Printer.h"
#include "model/StepVars.h"

namespace {

constexpr uint64_t D_PREEMPT_DEPS_TRACE = D_SCHED_TRACE;   // bit 42
constexpr uint64_t D_SCHEDULER = 0x20000;

// The queue's steps in its order, each with a reference; the queue's own lock is taken by
// the caller or here (take_lock).
void collect(BTreeManager<cmStep, cmStep>& queue, SimpleVector<cmStep*>& out, bool take_lock, const char* who) {
  BT_Path::path_t path(0, 5);
  Semaphore& index = queue;
  if (take_lock) index.pr();
  for (void* o = queue.bt_path().locate_first(path); o; o = queue.bt_path().locate_next(path)) {
    cmStep* s = static_cast<cmStep*>(o);
    s->get_ref(who);
    out.insert(s);
  }
  if (take_lock) index.v();
}

bool data_staging_or_scale_across(cmStep* s) {
  return (s->stepVars().flags() & (StepVars::DSTG_IN | StepVars::DSTG_OUT | StepVars::SCALE_ACROSS)) != 0;
}

}  // namespace

void Hard::initializeStepPreemptDependencies() {
  static const char* const who = "void Hard::initializeStepPreemptDependencies()";
  cmDispatch* c = cmDispatch::thedispatch;
  dprintfx(D_PREEMPT_DEPS_TRACE, "initializeStepPreemptDependencies: Entered\n");
  if (!c) {
    dprintfx(D_PREEMPT_DEPS_TRACE, "initializeStepPreemptDependencies: Exiting(%d)\n", 1);
    return;
  }

  // A fast-path step is decided in the pass but is on neither path: a flag left from a
  // pass it spent on one must not hold its start back.
  {
    SimpleVector<cmStep*> fast(0, 8);
    collect(c->fastpath, fast, true, who);
    for (int i = 0; i < fast.size(); ++i) {
      cmStep* s = fast[i];
      s->writeLock(who, __LINE__);
      s->_preempt_dependency = 0;
      s->unlock(who, __LINE__);
      s->rel_ref(who);
    }
  }

  // The walk order of the pass: the system-preempted path, then globalwaitpath. One list
  // serves both passes below, so both number the steps alike.
  SimpleVector<cmStep*> walk(0, 64);
  SemaphoreGuard preempted(who, c->systempreemptedpath, "Sys preempted path lock", SemaphoreGuard::Read);
  collect(c->systempreemptedpath, walk, false, who);
  collect(c->globalwaitpath, walk, true, who);

  // Positions are 1, 2, ...: the last position of a step naming each class, and of one
  // with an "allclasses" rule (0: none).
  std::unordered_map<ClassRec*, int> last_preemptor;
  int last_allclasses = 0;
  for (int i = 0; i < walk.size(); ++i) {
    const int p = i + 1;
    cmStep* x = walk[i];
    x->readLock(who, __LINE__);
    PreemptClassRec* rules = x->_class_rec ? x->_class_rec->preempt_class : nullptr;
    for (int k = 0; rules && k < rules->count(); ++k) {
      const string& name = rules->class_names[k];
      ClassRec* named = k < rules->classes.size() ? rules->classes[k] : nullptr;
      if (strcmpx(name.c_str(), "allclasses") == 0)
        last_allclasses = p;
      else if (named)
        last_preemptor[named] = p;
      else
        dprintfx(D_ALWAYS, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                 x->id().c_str(), name.c_str());
    }
    x->unlock(who, __LINE__);
  }

  for (int i = 0; i < walk.size(); ++i) {
    const int p = i + 1;
    cmStep* x = walk[i];
    x->writeLock(who, __LINE__);
    bool later = p < last_allclasses;
    if (!later && !data_staging_or_scale_across(x) && x->_class_rec) {
      auto it = last_preemptor.find(x->_class_rec);
      later = it != last_preemptor.end() && it->second > p;
    }
    x->_preempt_dependency = later ? 1 : 0;
    if (later) dprintfx(D_SCHEDULER, "BF PR: step %s may be preempted later in this pass\n", x->id().c_str());
    x->unlock(who, __LINE__);
  }
  for (int i = 0; i < walk.size(); ++i) walk[i]->rel_ref(who);
  preempted.release();
  dprintfx(D_PREEMPT_DEPS_TRACE, "initializeStepPreemptDependencies: Exiting(%d)\n", 3485);
}

bool Hard::removeStartingConsumer(cmStep* step) {
  ClusterAvailabilityVSpace* space = ClusterAvailabilityVSpace::current();
  if (!step || !space) return false;
  const int i = space->findStartingCMStepContainer(step);
  if (i < 0 || !space->removeResourceContainer(i)) return false;
  dprintfx(D_SCHEDULER, "BF PR: %s (s) removed from CAS\n", step->id().c_str());
  return true;
}
