/*
 * Holds the node set's references on its local machine allocations and routes its three integers.
 * A reference taken on adding is released by the destructor, unless the allocation is taken out
 * first.
 */
#include "cm/multicluster/TaskAllocation.h"

#include "cm/dispatch/MachineAllocation.h"
#include "cm/multicluster/MetaData.h"
#include "core/VtStream.h"

namespace {
const char* const holder = "TaskNodeAllocation";
}

TaskNodeAllocation::~TaskNodeAllocation() {
  for (int i = 0; i < _machine_allocations.size(); ++i)
    if (_machine_allocations[i]) _machine_allocations[i]->rel_ref(holder);
  _machine_allocations.clear();
}

void TaskNodeAllocation::addMachineAllocation(Machine_Allocation* a) {
  if (!a) return;
  a->get_ref(holder);
  _machine_allocations.insert(a);
}

Machine_Allocation* TaskNodeAllocation::takeFirstMachineAllocation() {
  if (_machine_allocations.size() == 0) return nullptr;
  Machine_Allocation* a = _machine_allocations[0];
  // No rel_ref here: the slot is gone, so the destructor cannot release this reference either.
  _machine_allocations.remove(0);
  return a;
}

int TaskNodeAllocation::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!TaskAllocation::routeFastPath(s)) return 0;
  // A failed field stops the chain, so later ones are not routed.
  return metaRouted(s.route(_node_count), VT_TASK_NODE_COUNT, routine) &&
         metaRouted(s.route(_tasks_per_node), VT_TASK_NODE_TASKS_PER_NODE, routine) &&
         metaRouted(s.route(_node_set_id), VT_TASK_NODE_SET_ID, routine);
}
