// The data-staging scheduler's decisions: a step of a job with staging steps decided in the
// backfill pass, its window placed, a staging step started, the host lists of the staging
// steps, the query report and the dependencies between a job's steps.
#include "cm/backfill/DstgSchedHelper.h"

#include <cstring>
#include <ctime>

#include "cm/backfill/DstgFlags.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/SchedWindow.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/AuxClassRec.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "sync/Clock.h"

namespace {

using namespace dstg;

// Null when there is no dispatch object or when its dispatcher is not a Hard; the callers here
// test for null and give up before touching a step.
Hard* hard() {
  return cmDispatch::thedispatch ? dynamic_cast<Hard*>(cmDispatch::thedispatch->dispatcher()) : nullptr;
}

// 0 when no cluster is configured.
int32_t min_interval() {
  VtCluster* c = VtConfig::this_cluster;
  return c ? c->dstg_min_scheduling_interval() : 0;
}

// The stepping stones of the staging host lists: a machine name and its tasks.
struct Placed {
  string name;
  int32_t tasks;
};

// Points each node of the step at its entry of the host list, as the host-list selection
// reads it: node k at entry k, or, for a list naming a machine once per task, at the entry
// of the node's first task. A node past the list's end keeps its index.
void indexHostListNodes(cmStep* s, bool per_task) {
  // Example with per_task: nodes of 4, 1 and 2 tasks get entries 0, 4 and 5; without it they get
  // 0, 1 and 2. A node with a task count of 0 still moves the index by one, so two nodes do not
  // share an entry.
  int32_t index = 0;
  ContextList<Node>::cursor_t c = nullptr;
  while (Node* node = s->nodes().list().next(c)) {
    if (index >= s->hostListCount()) break;
    node->set_hostListIndex(index);
    const int32_t tasks = node->initiatorCount(0);
    index += per_task && tasks > 1 ? tasks : 1;
  }
}

}  // namespace

// ---- deciding a step ----

DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep* step) {
  // Sorts the step by its role. An application step waiting on inbound staging gets a window in
  // the future, an outbound step starts now or not at all, and an inbound step first needs a
  // placement for its application step. Any other step, including a dependent one whose
  // dependencyState is above 1, is left to normal scheduling.
  const char* sid = step->id().c_str();
  if (at_submit()) {
    dprintfx(D_NEGOTIATE, "DSTG: (%s) dstg_time is AT_SUBMIT\n", sid);
    return SCHEDULE_NORMALLY;
  }
  dprintfx(D_NEGOTIATE, "DSTG: checkScheduleDstgStep() is looking at %s\n", sid);
  Hard* h = hard();
  if (!h) return NOTHING_TO_DO;

  if (!is_in(step) && !is_out(step) && (flags_of(step) & StepVars::DSTG_DEPENDENT) && dependencyState(step) <= 1) {
    dprintfx(D_NEGOTIATE, "DSTG: %s is an application step\n", sid);
    cmStep* in = getDstgInStep(step);
    if (!in) {
      dprintfx(D_NEGOTIATE, "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n", sid);
      return SCHEDULE_NORMALLY;
    }
    SchedWindow* window = SchedWindow::of(step);
    // An inbound step without a window is done, running or not placed yet. startDstgStep removes
    // the window as it starts a step, so a running inbound step comes through here. Completed: the
    // application step drops its own window and is scheduled normally. Neither completed nor
    // running: the window goes too, since there is no staging time to plan around.
    if (!SchedWindow::of(in)) {
      dprintfx(D_NEGOTIATE, "DSTG: Current state of dstgIn Step %s is %s.\n", in->id().c_str(),
               Step::stateName(in->state()));
      if (in->state() == Step::COMPLETED) {
        removeSchedWindowForStep(step);
        return SCHEDULE_NORMALLY;
      }
      if (in->state() != Step::RUNNING) {
        dprintfx(D_NEGOTIATE, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n", in->id().c_str(),
                 Step::stateName(in->state()));
        removeSchedWindowForStep(step);
        return NOTHING_TO_DO;
      }
      // The inbound step is running. An allocation still standing is kept as it is; a window that
      // has lost its allocation is placed again. With no window at all, control falls through to
      // the placement at the end of this branch.
      if (window) {
        if (window->allocation) return NOTHING_TO_DO;
        scheduleDstgStep(step);
        return SCHEDULED_LATER;
      }
    }
    // A window with a solution is kept as long as it does not start too early. With a start of
    // 1000, an earliest start of 900 keeps it, while one of 1100 has the step placed again.
    if (window && window->accumulator() && window->start() >= getEarliestStartTime(step)) {
      dprintfx(D_NEGOTIATE, "DSTG: (%s) appstep has already been scheduled at %d.\n", sid,
               static_cast<int>(window->start()));
      return SCHEDULED_LATER;
    }
    dprintfx(D_NEGOTIATE, "DSTG: (%s) appstep will be scheduled in the future.\n", sid);
    scheduleDstgStep(step);
    return SCHEDULED_LATER;
  }

  if (!is_in(step) && !is_out(step)) {
    dprintfx(D_NEGOTIATE, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", sid, step->stepVars().step_class().c_str());
    return SCHEDULE_NORMALLY;
  }

  if (is_out(step)) {
    dprintfx(D_NEGOTIATE, "DSTG: %s is an outbound data staging step\n", sid);
    // The solution comes with a reference owned by this function, so each path that has one
    // releases it before returning.
    Accumulator* solution = h->schedule_step(step, 0);
    // With an interrupt pending, a solution already found is given up rather than started, and the
    // reexamine mark is set so that the step is not simply passed over.
    if (solution && h->fastPathInterruptPending()) {
      solution->rel_ref("fastPath interrupt");
      h->setReexamine(true);
      dprintfx(D_NEGOTIATE,
               "FASTPATH: do_dispatching() interrupted in location 4 part III (after schedule_step, before "
               "startDstgStep, for Dstg job.)\n");
      return NOTHING_TO_DO;
    }
    if (!solution) return NOTHING_TO_DO;
    startDstgStep(step, solution);
    solution->rel_ref("start dstg step");
    return STARTED_NOW;
  }

  dprintfx(D_NEGOTIATE, "DSTG: %s is a inbound dstg step\n", sid);
  cmStep* app = getDstgAppStep(step);
  if (!app) {
    dprintfx(D_ALWAYS, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
    setQueryReport(step);
    return NOTHING_TO_DO;
  }
  // The step's lock is given up before the application step's is asked for, and asked for again
  // only after that one is released, so this code does not wait for one while holding the other.
  // In between, other threads can change the step; what is needed of it later is read after the
  // lock is back.
  step->unlock(__PRETTY_FUNCTION__, __LINE__);
  app->stepLock().pr_promote();
  SchedWindowAllocation* allocation = scheduleDstgStep(app);
  app->unlock(__PRETTY_FUNCTION__, __LINE__);
  step->stepLock().pr_promote();
  // Without a placement for the application step there is nothing to stage data for, so the
  // inbound step is not tried.
  if (!allocation) return NOTHING_TO_DO;

  // Staging bound to the application's nodes needs its hosts before schedule_step below selects
  // machines. They are taken from the window just placed, and only when the step has no host list
  // yet. A step without a master task counts as free to run on any node.
  Task* master = step->masterTask();
  int32_t node = master ? master->dstgNode() : Task::DSTG_NODE_ANY;
  dprintfx(D_NEGOTIATE, "DSTG: %s dstgNode is %d\n", sid, node);
  if ((node == Task::DSTG_NODE_MASTER || node == Task::DSTG_NODE_ALL) && step->hostListCount() == 0)
    setHostListForStagingSteps(step, allocation->window());

  Accumulator* solution = h->schedule_step(step, 0);
  if (solution && h->fastPathInterruptPending()) {
    solution->rel_ref("fastPath interrupt");
    h->setReexamine(true);
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 4 part I (after schedule_step, before "
             "scheduleDstgStep/startDstgStep, for Dstg job.)\n");
    return NOTHING_TO_DO;
  }
  // The inbound step can run at once. Its own window goes in startDstgStep, while the application
  // step's allocation stays and keeps its claim on the future resources.
  if (solution) {
    startDstgStep(step, solution);
    solution->rel_ref("dstg started");
    return STARTED_NOW;
  }
  // No room now, so the inbound step gets a window of its own. If that fails as well, the
  // application step's allocation is deleted: it would hold resources for a start that its staging
  // cannot precede. Both outcomes return NOTHING_TO_DO, because nothing was started.
  if (!scheduleDstgStep(step)) {
    dprintfx(D_NEGOTIATE, "DSTG: Data staging step %s could not be scheduled in the future\n", sid);
    delete allocation;
  } else {
    SchedWindow* w = SchedWindow::of(step);
    dprintfx(D_NEGOTIATE, "DSTG: Data staging step %s was scheduled in the future at %d\n", sid,
             static_cast<int>(w ? w->start() : Clock::now()));
  }
  return NOTHING_TO_DO;
}

// ---- placing a window ----

SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep* step) {
  const char* sid = step->id().c_str();
  dprintfx(D_NEGOTIATE, "DSTG: Attempting to schedule %s\n", sid);
  // Places the step's window no earlier than this time and returns the allocation, or null when no
  // start is found. The first placement uses this time directly; a later one reuses the window and
  // spaces its start from the others.
  long t = getEarliestStartTime(step);
  SchedWindow* window = SchedWindow::of(step);
  SchedWindowAllocation* allocation;
  if (!window) {
    dprintfx(D_NEGOTIATE, "DSTG: Creating SchedWindow for %s with start time=%d.\n", sid, static_cast<int>(t));
    window = new SchedWindow(step, t);
    if (!insertSchedWindowInList(window, step))
      dprintfx(D_NEGOTIATE, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n", static_cast<void*>(window));
    allocation = new SchedWindowAllocation(window);
  } else {
    if (window->allocation) {
      dprintfx(D_NEGOTIATE, "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New time=%d\n", sid,
               static_cast<int>(window->start()), static_cast<int>(t));
      // The old allocation goes before the new one is made and before the starts are collected, so
      // the step's previous placement does not count against its new one.
      delete window->allocation;
    } else {
      dprintfx(D_NEGOTIATE,
               "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start time %d; New "
               "Start time %d\n",
               sid, static_cast<int>(window->start()), static_cast<int>(t));
    }
    allocation = new SchedWindowAllocation(window);
    int32_t m = min_interval();
    dprintfx(D_NEGOTIATE, "DSTG: dstg_min_scheduling_interval = %d\n", m);
    // Collects the window starts in the resource allocation list, from which spacedStartTime picks
    // a start using the minimum interval. An allocation without a window counts as starting now.
    SimpleVector<long> starts(0, 5);
    ResourceAllocationList& list = ResourceAllocationList::instance();
    for (int i = 0; i < list.count(); ++i)
      if (auto* other = dynamic_cast<SchedWindowAllocation*>(list[i]))
        starts.insert(other->window() ? other->window()->start() : static_cast<long>(Clock::now()));
    window->start(spacedStartTime(t, m, starts, window->name().c_str()));
  }
  // Usage is recorded only once a start time is found. On failure just the allocation is deleted:
  // the window stays in the list, and the next call takes the branch for an existing window.
  if (allocation->computeNewStartTime()) {
    allocation->recordUsage();
  } else {
    delete allocation;
    allocation = nullptr;
  }
  // Written on success and on failure alike, so a query has an answer in both cases.
  setQueryReport(step);
  return allocation;
}

// ---- starting a staging step ----

void DstgSchedHelper::startDstgStep(cmStep* step, Accumulator* solution) {
  dprintfx(D_NEGOTIATE, "DSTG: Attempting to start %s\n", step->id().c_str());
  Hard* h = hard();
  if (!h) return;
  h->virtual_assign_step(step, solution);
  // The step keeps a reference of its own, which lets the callers release theirs right after this
  // call. The new reference is taken before the old one is dropped. If the step already holds this
  // solution, the counts stay as they are.
  if (step->_start_solution != solution) {
    solution->get_ref("adjust accForJobStart");
    if (step->_start_solution) step->_start_solution->rel_ref("adjust accForJobStart");
    step->_start_solution = solution;
  }
  JobStartPreemptCollection::theInstance().addStartingCMStep(step);
  // Comes last: the step now counts as starting, so its future claim is no longer needed.
  removeSchedWindowForStep(step);
}

// ---- host lists of the staging steps ----

void DstgSchedHelper::setHostListForStagingSteps(cmStep* step, SchedWindow* window) {
  cmStep* a = getDstgAppStep(step);
  cmStep* in = getDstgInStep(step);
  cmStep* out = getDstgOutStep(step);
  if (!a) {
    dprintfx(D_ALWAYS, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
    return;
  }
  if (!in && !out) {
    dprintfx(D_ALWAYS, "DSTG: ERROR Inbound and outbound staging steps for %s not found", a->id().c_str());
    return;
  }
  Accumulator* solution = window ? window->accumulator() : nullptr;
  if (!solution) {
    dprintfx(D_ALWAYS, "DSTG: ERROR Accumulator for %s not found", window ? window->name().c_str() : "");
    return;
  }
  // Machines are collected only if the application step has a host list, a task geometry or a
  // blocking of 0. Otherwise the list below stays empty and the function returns without writing
  // any host list.
  bool app_named = a->hostListCount() > 0 || a->taskGeometryCount() > 0 || a->stepVars().blocking() == 0;
  SimpleVector<Placed> placed(0, 5);
  int n = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  // Node n of the step is paired with run list n of the solution, so both advance together, and
  // the walk ends at the shorter of the two.
  while (Node* node = a->nodes().list().next(nc)) {
    if (n >= solution->max_nodes) break;
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    while (Machine_Allocation* ma = solution->runlist(n).next(c))
      if (ma->machine && app_named) placed.insert(Placed{ma->machine->name(), node->initiatorCount(0)});
    ++n;
  }
  if (placed.size() == 0) return;
  dprintfx(D_NEGOTIATE, "DSTG: Master machine name is %s\n", placed[0].name.c_str());
  // Blocking 0 with neither hosts nor geometry: the application step is tied to the machines its
  // window found, one entry per task. Two tasks on m1 and one on m2 give m1, m1, m2, and the two
  // nodes point at entries 0 and 2.
  if (a->hostListCount() == 0 && a->taskGeometryCount() == 0 && a->stepVars().blocking() == 0) {
    int index = 0;
    for (int i = 0; i < placed.size(); ++i)
      for (int k = 0; k < placed[i].tasks; ++k) {
        dprintfx(D_NEGOTIATE, "DSTG: Adding host %s to hostlist of %s at index %d\n", placed[i].name.c_str(),
                 a->id().c_str(), index++);
        a->addHostList(placed[i].name);
      }
    indexHostListNodes(a, true);
  } else if (a->taskGeometryCount() > 0) {
    // Entry k is the machine of node k.
    SimpleVector<string> names(0, 5);
    for (int k = 0; k < placed.size(); ++k) names.insert(placed[k].name);
    // Node indexes change only if the list was written; a host list that came from elsewhere keeps
    // its own.
    if (writeHostList(a, names)) {
      int k = 0;
      ContextList<Node>::cursor_t gc = nullptr;
      while (Node* node = a->nodes().list().next(gc)) {
        if (k >= placed.size()) break;
        dprintfx(D_NEGOTIATE, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", a->id().c_str(), k, k);
        node->set_hostListIndex(k);
        ++k;
      }
    }
  }
  // Either staging step may be absent. The step passed in is already locked by the caller, so its
  // lock is promoted and later demoted; the partner's is taken and released here.
  for (cmStep* s : {in, out}) {
    if (!s) continue;
    if (s == step)
      s->stepLock().promote();
    else
      s->writeLock(__PRETTY_FUNCTION__, __LINE__);
    // A later placement replaces what an earlier one wrote.
    Task* master = s->masterTask();
    SimpleVector<string> names(0, 5);
    // A master-only staging step gets just the first machine placed; any other gets each placed
    // machine, one entry per node.
    if (master && master->dstgNode() == Task::DSTG_NODE_MASTER) {
      dprintfx(D_NEGOTIATE, "DSTG: Adding host %s to hostlist to run master task of %s\n", placed[0].name.c_str(),
               s->id().c_str());
      names.insert(placed[0].name);
    } else {
      for (int i = 0; i < placed.size(); ++i) {
        dprintfx(D_NEGOTIATE, "DSTG: Adding host %s to hostlist of %s\n", placed[i].name.c_str(), s->id().c_str());
        names.insert(placed[i].name);
      }
    }
    if (writeHostList(s, names)) indexHostListNodes(s, false);
    if (s == step)
      s->stepLock().demote();
    else
      s->unlock(__PRETTY_FUNCTION__, __LINE__);
  }
}

// Replaces a host list only if it is empty or was written here before, as the id in
// _written_host_lists tells. A list of two hosts under an unknown id is left alone and the result
// is false. checkDstgDependentSteps erases the id when it settles the step.
bool DstgSchedHelper::writeHostList(cmStep* step, const SimpleVector<string>& names) {
  std::string id(step->id().c_str());
  if (step->hostListCount() > 0 && !_written_host_lists.count(id)) return false;
  step->clearHostList();
  for (int i = 0; i < names.size(); ++i) step->addHostList(names[i]);
  _written_host_lists.insert(id);
  return true;
}

// ---- the query report ----

void DstgSchedHelper::setQueryReport(cmStep* step) {
  Hard* h = hard();
  if (!h) return;
  cmStep* app = getDstgAppStep(step);
  if (!app) {
    h->setQueryMessage(step, string("No data-staging dependent application step was found in this job.\n"), true);
    h->setQueryMessage(
        step, string("This step cannot be scheduled. Cancel and check for error in job command file before re-submission.\n"),
        false);
    return;
  }
  SchedWindow* w = SchedWindow::of(step);
  if (w) step->consideredAt(static_cast<int32_t>(w->creationTime()));
  // Starts empty because only an inbound step or a waiting application step fills it. Longer text
  // is cut at the buffer's end.
  char text[512];
  text[0] = '\0';
  if (is_in(step)) {
    snprintf(text, sizeof text, "This step is an inbound data staging step. It can only be scheduled after (%s) can be scheduled.\n",
             app->id().c_str());
  } else if ((flags_of(step) & StepVars::DSTG_DEPENDENT) && dependencyState(step) <= 1) {
    cmStep* in = getDstgInStep(step);
    snprintf(text, sizeof text, "This application step is dependent on completion of the inbound data staging step %s.\n",
             in ? in->id().c_str() : "");
  }
  h->setQueryMessage(step, string(text), true);
  // Without a window the report gives the current time.
  time_t start = w ? static_cast<time_t>(w->start()) : Clock::now();
  char when[64];
  ctime_r(&start, when);
  char second[160];
  snprintf(second, sizeof second, "This step has been scheduled to start at %s.\n", when);
  h->setQueryMessage(step, string(second), false);
}

// ---- windows in the model ----

void DstgSchedHelper::discardWindowAllocations() {
  // The allocations are gathered under the read lock and deleted after its release, so their
  // destructors run without the list lock held. The windows stay listed, and scheduleDstgStep can
  // build a new allocation from each.
  SimpleVector<SchedWindowAllocation*> placed(0, 5);
  VT_READ_LOCK(_schedWindowListLock, "_schedWindowListLock");
  for (int i = 0; i < _schedWindowList.size(); ++i)
    if (_schedWindowList[i]->allocation) placed.insert(_schedWindowList[i]->allocation);
  VT_UNLOCK(_schedWindowListLock, "_schedWindowListLock");
  for (int i = 0; i < placed.size(); ++i) delete placed[i];
}

// Finds the step's allocation in a virtual space after V0; one with space_index 0 does not count.
// The first match wins, and null means none.
SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* step) {
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int i = 0; i < list.count(); ++i) {
    auto* a = dynamic_cast<SchedWindowAllocation*>(list[i]);
    if (a && a->window() && a->window()->step() == step && a->space_index > 0) return a;
  }
  return nullptr;
}
