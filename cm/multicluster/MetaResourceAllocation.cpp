/*
 * Converts between the two forms of a cluster's share of a scale-across step: a solution with run
 * lists per node requirement, and a list of node sets. createMap files each machine allocation of
 * a solution under its tasks per node, and the result serves as the answer that trim later draws
 * from. trim walks the ordered share, matches its sets to the answer's by set id and moves machine
 * allocations into a new solution, so the answer shrinks. Both directions share the
 * Machine_Allocation objects by reference instead of copying them.
 */
#include "cm/multicluster/MetaResourceAllocation.h"

#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"

namespace {

// Gives null both at the end of a list and for an entry of another sub type, so a walk that tests
// only this result ends at either. The sub type is checked before the cast because the list holds
// base class pointers.
TaskNodeAllocation* asNodeSet(TaskAllocation* t) {
  if (t == nullptr || t->sub_type() != VT_TYPE_TASK_NODE_ALLOCATION) return nullptr;
  return static_cast<TaskNodeAllocation*>(t);
}

// The empty string lets log and text output print an allocation that has no machine.
const char* machineName(Machine_Allocation* a) {
  return a != nullptr && a->machine != nullptr ? a->machine->name().c_str() : "";
}

// The node set with that set id (tasks per node when by_tasks), or null.
TaskNodeAllocation* findNodeSet(ContextList<TaskAllocation>& list, int32_t value, bool by_tasks) {
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  while (TaskAllocation* t = list.list().next(cur)) {
    TaskNodeAllocation* n = asNodeSet(t);
    // An entry of another type ends the search, so a matching set behind it is not found.
    if (n == nullptr) break;
    if ((by_tasks ? n->_tasks_per_node : n->_node_set_id) == value) return n;
  }
  return nullptr;
}

string thisClusterName() {
  string name;
  VtCluster* cluster = VtConfig::this_cluster;
  if (cluster != nullptr && cluster->multicluster()) {
    if (VtMCluster* mc = cluster->getMCluster()) {
      name = mc->name();
      // Gives back the reference that came with getMCluster; the name is copied first because the
      // record may not outlive it.
      mc->rel_ref("MetaResourceAllocation::createMap");
    }
  }
  return name;
}

// Without blocking, a host list or a task geometry places the tasks machine by machine,
// which node sets cannot carry: such a step is refused (logged) rather than given a share.
bool unsupported(cmStep* step, const char* routine) {
  // Blocking is tested first: with it, a host list or task geometry does not matter and the step
  // passes.
  if (step->stepVars().blocking() != StepVars::BLOCKING_NONE) return false;
  if (step->hostListCount() == 0 && step->taskGeometryCount() == 0) return false;
  dprintfx(D_ALWAYS, "%s: Scale-across step %s has a host list or a task geometry: its share cannot be made.\n",
           routine, step->id().c_str());
  return true;
}

}  // namespace

// The order of the fields is the wire format, so both ends have to agree on it. The first field
// that fails ends the routing with 0, which leaves later fields as they were.
int MetaResourceAllocation::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!metaRouted(s.route(_start_time_delta), VT_META_RA_START_TIME_DELTA, routine)) return 0;
  if (!metaRouted(s.route(_index_start_time_delta), VT_META_RA_INDEX_START_TIME_DELTA, routine))
    return 0;
  // Without the clear, decoding into a used object would append to its old sets. It comes after
  // both deltas, so a failure there leaves the old list in place.
  if (s.decoding()) _task_allocations.clearList();
  return metaRouted(metaRouteList(s, _task_allocations), VT_META_RA_TASK_ALLOCATIONS, routine);
}

MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep* step, Accumulator* solution) {
  static const char* const routine = "static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)";
  if (unsupported(step, routine)) return nullptr;
  MetaResourceAllocation* result = createNew();
  result->get_ref(routine);
  result->_cluster_name = thisClusterName();
  const bool blocking = step->stepVars().blocking() != StepVars::BLOCKING_NONE;
  ContextList<Node>::cursor_t ncur = nullptr;
  int i = 0;
  // Stops at the shorter of the step's node list and the solution's size, which keeps runlist(i)
  // in range.
  for (Node* node = step->nodes().list().next(ncur); node != nullptr && i < solution->max_nodes;
       node = step->nodes().list().next(ncur), ++i) {
    UiList<Machine_Allocation>::cursor_t mcur = nullptr;
    while (Machine_Allocation* a = solution->runlist(i).next(mcur)) {
      const int32_t tasks = blocking ? a->num_tasks : node->initiatorCount();
      dprintfx(D_NEGOTIATE, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", routine, i, machineName(a), tasks);
      // The search covers the sets of earlier nodes too, so two nodes with equal task counts share
      // one set. With blocking, machines with 4, 2 and 4 tasks give set 4 with two nodes and set 2
      // with one.
      TaskNodeAllocation* set = findNodeSet(result->_task_allocations, tasks, true);
      if (set == nullptr) {
        set = TaskNodeAllocation::createNew();
        set->_node_count = 0;
        set->_tasks_per_node = tasks;
        set->_node_set_id = tasks;
        ContextList<TaskAllocation>::cursor_t tcur = nullptr;
        result->_task_allocations.insert_last(set, tcur);
      }
      // The set takes its own reference, so the allocation stays in the solution as well.
      set->addMachineAllocation(a);
      ++set->_node_count;
    }
  }
  return result;
}

Accumulator* MetaResourceAllocation::trim(cmStep* step, Accumulator* earlier, MetaResourceAllocation* answer) {
  if (unsupported(step, "Accumulator* MetaResourceAllocation::trim(cmStep*, Accumulator*, MetaResourceAllocation*)"))
    return nullptr;
  // The earlier solution was made by the step's matching, so its size is the one the
  // matching uses for the step.
  Accumulator* acc = new Accumulator(earlier->max_nodes);
  acc->get_ref("trim");
  acc->fabric = earlier->fabric;
  // The total starts at zero and grows with each machine taken below, so sets left out do not
  // count.
  acc->setTaskCount(0);
  const bool blocking = step->stepVars().blocking() != StepVars::BLOCKING_NONE;
  ContextList<Node>::cursor_t ncur = nullptr;
  Node* first = step->nodes().list().next(ncur);
  // Tells the two node requirements apart further down; a step without nodes gives 0.
  const int32_t first_tasks = first != nullptr ? first->initiatorCount() : 0;
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  while (TaskAllocation* entry = _task_allocations.list().next(cur)) {
    TaskNodeAllocation* t = asNodeSet(entry);
    if (t == nullptr) break;
    TaskNodeAllocation* o = findNodeSet(answer->_task_allocations, t->_node_set_id, false);
    if (o == nullptr) {
      dprintfx(D_ALWAYS, "SA: CONFUSED! We did not find required node_set_id!\n");
      continue;
    }
    // Compares with the machines still in the set, not its _node_count, which stays unchanged when
    // machines are taken. The check precedes the first take, so a set is used in full or not
    // touched.
    if (o->machineAllocationCount() < t->_node_count) {
      dprintfx(D_ALWAYS, "SA: CONFUSED! We did not find sufficient machine for node set id[%d], req[%d], has[%d]!\n",
               t->_node_set_id, t->_node_count, o->machineAllocationCount());
      continue;
    }
    // A step without blocking has at most two node requirements here.
    const int node = blocking || t->_tasks_per_node == first_tasks || acc->max_nodes < 2 ? 0 : 1;
    for (int k = 0; k < t->_node_count; ++k) {
      Machine_Allocation* a = o->takeFirstMachineAllocation();
      dprintfx(D_NEGOTIATE, "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n", machineName(a),
               t->_node_set_id);
      // The object is shared with the earlier solution, so the new count shows there too. Without
      // blocking the machine keeps its own count.
      if (blocking) a->num_tasks = t->_tasks_per_node;
      acc->incrementTaskCount(a->num_tasks);
      acc->addRun(node, a);
      // Drops the reference taken over from the node set. This has to follow addRun, which by then
      // holds its own.
      a->rel_ref("TaskNodeAllocation");
    }
  }
  return acc;
}

string& MetaResourceAllocation::format(string& out, string& prefix) {
  out = prefix;
  out += ">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n";
  out += prefix + "Cluster Name          = " + _cluster_name + "\n";
  out += prefix + "Start time            = " + string(_start_time_delta) + "\n";
  out += prefix + "Index start time      = " + string(_index_start_time_delta) + "\n";
  // The caller's string is changed and not restored, so a second call with it would indent
  // further.
  prefix += "\t>>>";
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  while (TaskAllocation* entry = _task_allocations.list().next(cur)) {
    TaskNodeAllocation* t = asNodeSet(entry);
    if (t == nullptr) break;
    out += prefix + "NodeSetId    = " + string(t->_node_set_id) + "\n";
    out += prefix + "TasksPerNode = " + string(t->_tasks_per_node) + "\n";
    out += prefix + "NodeCount    = " + string(t->_node_count) + "\n";
    // Lists the machines actually held, which after trim can be fewer than the NodeCount printed
    // above them.
    for (int k = 0; k < t->machineAllocationCount(); ++k)
      out += string("\t") + prefix + ">> [" + string(k + 1) + "] \"" + machineName(t->machineAllocation(k)) + "\" <<\n";
    out += "\n";
  }
  return out;
}

// Adds the stored counts, so machines that trim has taken from a set still count.
int MetaResourceAllocation::getNodeCount() {
  int n = 0;
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  while (TaskNodeAllocation* t = asNodeSet(_task_allocations.list().next(cur))) n += t->_node_count;
  return n;
}

// Uses the sets' tasks per node, not the machines' num_tasks: two nodes of 4 and one of 2 give 2*4
// + 1*2 = 10.
int MetaResourceAllocation::computeTotalTasks() {
  int n = 0;
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  while (TaskNodeAllocation* t = asNodeSet(_task_allocations.list().next(cur)))
    n += t->_node_count * t->_tasks_per_node;
  return n;
}
