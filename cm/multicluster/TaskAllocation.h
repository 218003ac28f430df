// TaskAllocation: a share of a scale-across step's tasks inside a MetaResourceAllocation.
//   TaskAllocation      the base: no fields of its own
//   TaskNodeAllocation  a node set: its node count, tasks per node and set id, and the local
//                       machine allocations it stands for (never sent)
// Both travel only in the fast-path form of a ContextList<TaskAllocation>.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/SimpleVector.h"

class Machine_Allocation;
class VtStream;

enum : int32_t { VT_TYPE_TASK_ALLOCATION = 156, VT_TYPE_TASK_NODE_ALLOCATION = 157 };

// Field codes of TaskNodeAllocation.
enum : int32_t {
  VT_TASK_NODE_COUNT = 118001,
  VT_TASK_NODE_TASKS_PER_NODE = 118002,
  VT_TASK_NODE_SET_ID = 118003,
};

class TaskAllocation : public Context {
 public:
  static TaskAllocation* createNew() { return new TaskAllocation(); }
  ~TaskAllocation() override = default;

  int sub_type() const override { return VT_TYPE_TASK_ALLOCATION; }
  const char* type_name() const override { return "TaskAllocation"; }
  // Fast path only: there is no full form.
  int encode(VtStream&) override { return 0; }
  int routeFastPath(VtStream&) override { return 1; }

  // Member contract of context lists: one key (0) for all, never a match, always sent.
  virtual Element* key() { return Element::allocate_int(0); }
  virtual int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }
};

class TaskNodeAllocation : public TaskAllocation {
 public:
  static TaskNodeAllocation* createNew() { return new TaskNodeAllocation(); }
  ~TaskNodeAllocation() override;

  int sub_type() const override { return VT_TYPE_TASK_NODE_ALLOCATION; }
  const char* type_name() const override { return "TaskNodeAllocation"; }
  // _node_count, _tasks_per_node, _node_set_id (XDR ints).
  int routeFastPath(VtStream& s) override;

  // Takes a reference on the allocation; released when this record goes.
  void addMachineAllocation(Machine_Allocation* a);
  int machineAllocationCount() const { return _machine_allocations.size(); }
  Machine_Allocation* machineAllocation(int i) { return _machine_allocations[i]; }
  // Takes the first allocation out; its reference goes to the caller. Null when none.
  Machine_Allocation* takeFirstMachineAllocation();

  int32_t _node_count = 0;
  int32_t _tasks_per_node = 0;
  int32_t _node_set_id = 0;

 private:
  SimpleVector<Machine_Allocation*> _machine_allocations{0, 5};
};
