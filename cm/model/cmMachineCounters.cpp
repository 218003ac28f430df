// cmMachine: the counters of a machine moved by the requirements set on them, for the
// machine's role for the step being placed. The caller holds the machine lock.
#include <vector>

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"

namespace {

// Null while there is no model or no scheduler. The callers then skip the idle machine count but
// still move the machine's own counters.
ResourceAmount<int>* idle_machines() {
  cmModel* c = cmModel::themodel;
  return c && c->scheduler ? &c->scheduler->idle_machines : nullptr;
}

// Free starters and data staging starters: element i for space first + i (virtual), or
// element 0 for now and i + 1 for space i (real).
struct Free {
  std::vector<int> starters, dstg;
};

// Both vectors grow by one element per space, so one index serves both. A last below first leaves
// them empty.
Free free_virtual(cmMachine* m, int32_t first, int32_t last) {
  Free f;
  for (int32_t k = first; k <= last; ++k) {
    f.starters.push_back(m->max_starters - m->tasks_running.getVirtual(k));
    f.dstg.push_back(m->max_dstg_starters - m->dstg_tasks_run.getVirtual(k));
  }
  return f;
}

// The spaces start at 0 here, not at the first virtual space, so the index of space k is k + 1
// whatever that first space is.
Free free_real(cmMachine* m, int32_t last) {
  Free f;
  f.starters.push_back(m->max_starters - m->tasks_running.getReal());
  f.dstg.push_back(m->max_dstg_starters - m->dstg_tasks_run.getReal());
  for (int32_t k = 0; k <= last; ++k) {
    f.starters.push_back(m->max_starters - m->tasks_running.getVirtual(k));
    f.dstg.push_back(m->max_dstg_starters - m->dstg_tasks_run.getVirtual(k));
  }
  return f;
}

// The walk uses the path's own position, so f must not start another walk of runclasspath or add
// records to it.
template <class F>
void each_runclass(cmMachine* m, F f) {
  for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next()) f(static_cast<RunClassRec*>(p));
}

// A record without a class counts as an ordinary one and is measured by starters, not by data
// staging starters.
bool is_dstg(RunClassRec* r) { return r->class_rec && r->class_rec->is_data_stage == 1; }

}  // namespace

// The free starters are taken just before and just after the two task counters move, and the run
// classes get both snapshots to follow the change. Moving a task counter outside that pair would
// hide its change from them and from the idle count.
void cmMachine::decreaseVirtualResourcesByRequirements(int role) {
  if (role == SCHEDD_MACHINE) return steps_scheduled.decreaseVirtualResourcesByRequirements();
  if (role == RESERVED_MACHINE) return reservation_use.decreaseVirtualResourcesByRequirements();
  if (role != EXECUTION) return;
  VirtualSpaces* vs = virtual_spaces();
  int32_t first = vs->first(), last = vs->last();
  steps_running.decreaseVirtualResourcesByRequirements();
  exclusive_use.decreaseVirtualResourcesByRequirements();
  Free before = free_virtual(this, first, last);
  tasks_running.decreaseVirtualResourcesByRequirements();
  dstg_tasks_run.decreaseVirtualResourcesByRequirements();
  Free after = free_virtual(this, first, last);
  each_runclass(this, [&](RunClassRec* r) {
    if (is_dstg(r)) r->decreaseVirtualResourcesByRequirements(before.dstg, after.dstg);
    else r->decreaseVirtualResourcesByRequirements(before.starters, after.starters);
  });
  ResourceAmount<int>* idle = idle_machines();
  for (int32_t k = first; idle && k <= last; ++k) {
    size_t i = static_cast<size_t>(k - first);
    // A space loses this machine from its idle count when the machine goes from fully free to
    // partly used. With max_starters 4, going from 4 free to 3 lowers the count by one; going from
    // 3 to 1 does not, as the machine was not idle before.
    if (before.starters[i] == max_starters && before.starters[i] > after.starters[i]) idle->decreaseVirtual(1, k, k);
  }
}

// The snapshots enclose the task counters in the same order as in the decrease, so a machine that
// becomes fully free again can be seen.
void cmMachine::increaseVirtualResourcesByRequirements(int role) {
  if (role == SCHEDD_MACHINE) return steps_scheduled.increaseVirtualResourcesByRequirements();
  if (role == RESERVED_MACHINE) return reservation_use.increaseVirtualResourcesByRequirements();
  if (role != EXECUTION) return;
  VirtualSpaces* vs = virtual_spaces();
  int32_t first = vs->first(), last = vs->last();
  steps_running.increaseVirtualResourcesByRequirements();
  exclusive_use.increaseVirtualResourcesByRequirements();
  Free before = free_virtual(this, first, last);
  tasks_running.increaseVirtualResourcesByRequirements();
  dstg_tasks_run.increaseVirtualResourcesByRequirements();
  Free after = free_virtual(this, first, last);
  each_runclass(this, [&](RunClassRec* r) {
    if (is_dstg(r)) r->increaseVirtualResourcesByRequirements(before.dstg, after.dstg);
    else r->increaseVirtualResourcesByRequirements(before.starters, after.starters);
  });
  ResourceAmount<int>* idle = idle_machines();
  for (int32_t k = first; idle && k <= last; ++k) {
    size_t i = static_cast<size_t>(k - first);
    // The opposite crossing: with max_starters 4, going from 3 free to 4 puts the machine back in
    // the idle count, and going from 2 to 3 does not. A machine free before and after is left out,
    // or it would be counted twice.
    if (before.starters[i] < max_starters && after.starters[i] == max_starters) idle->increaseVirtual(1, k, k);
  }
}

// Handles the present and the spaces from 0 to last in one pass, so the snapshots hold one element
// more than there are spaces.
void cmMachine::decreaseRealResourcesByRequirements(int role) {
  if (role == SCHEDD_MACHINE) return steps_scheduled.decreaseRealResourcesByRequirements();
  if (role == RESERVED_MACHINE) return reservation_use.decreaseRealResourcesByRequirements();
  if (role != EXECUTION) return;
  int32_t last = virtual_spaces()->last();
  steps_running.decreaseRealResourcesByRequirements();
  exclusive_use.decreaseRealResourcesByRequirements();
  Free before = free_real(this, last);
  tasks_running.decreaseRealResourcesByRequirements();
  dstg_tasks_run.decreaseRealResourcesByRequirements();
  Free after = free_real(this, last);
  each_runclass(this, [&](RunClassRec* r) {
    if (is_dstg(r)) r->decreaseRealResourcesByRequirements(before.dstg, after.dstg);
    else r->decreaseRealResourcesByRequirements(before.starters, after.starters);
  });
  ResourceAmount<int>* idle = idle_machines();
  if (!idle) return;
  // The present and each space are judged on their own. With max_starters 4 and last 1, going from
  // 4, 4, 2 free to 3, 3, 1 lowers the real idle count and that of space 0, but not that of space
  // 1.
  auto stopped_idle = [&](size_t i) {
    return before.starters[i] == max_starters && before.starters[i] > after.starters[i];
  };
  if (stopped_idle(0)) idle->decreaseReal(1, -1);
  for (int32_t k = 0; k <= last; ++k)
    if (stopped_idle(static_cast<size_t>(k) + 1)) idle->decreaseVirtual(1, k, k);
}

// Lowers the requirements set on the counters, not the amounts; those move in the ByRequirements
// methods. The schedd and reserved roles count one unit and ignore the step and task arguments.
void cmMachine::decreaseRequirementsOnResources(int role, cmStep* step, int tasks, int exclusive, cmStep* other,
                                                int dstg_tasks) {
  if (role == SCHEDD_MACHINE) {
    steps_scheduled.decreaseRequirement(1);
    return;
  }
  if (role == RESERVED_MACHINE) {
    // The test keeps the requirement from falling below zero when none is set; exclusive use below
    // is guarded in the same way.
    if (reservation_use.getAmountRequirement() > 0) reservation_use.decreaseRequirement(1);
    return;
  }
  if (role != EXECUTION) return;
  steps_running.decreaseRequirement(1);
  tasks_running.decreaseRequirement(tasks);
  dstg_tasks_run.decreaseRequirement(dstg_tasks);
  if (exclusive && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
  // The class requirement is lowered when both steps point to the same class record; a missing
  // step or class skips it. A data staging class is charged dstg_tasks, another class tasks.
  if (step && other && step->_class_rec && step->_class_rec == other->_class_rec) {
    RunClassRec* r = get_runclass(step->_class_rec);
    if (r) r->tasks_running.decreaseRequirement(is_dstg(r) ? dstg_tasks : tasks);
  }
}
