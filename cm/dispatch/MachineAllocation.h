// dispatch/MachineAllocation.h: solution records of a step's machine choice.
//   Machine_Allocation  one machine's share of a step (tasks, CPU usages, adapters)
//   Accumulator         a solution: per node requirement the machines that run it and the
//                       ones held back, chained to the solution of the next coscheduled step
// Both are reference counted; the release that reaches 0 destroys the record.
#pragma once

#include <cstdint>

#include "model/VtAdapter_Allocation.h"
#include "sync/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class cmMachine;
class CpuUsage;
class VtAdapter;

class Machine_Allocation {
 public:
  Machine_Allocation();
  Machine_Allocation(const Machine_Allocation&) = delete;
  // Copies machine, num_tasks, rc_reason, pref_level and the CPU usages (a reference on
  // each); free_slots and the adapter allocations stay as they are.
  Machine_Allocation& operator=(const Machine_Allocation& other);

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // Takes a reference on each usage of [first, last) and appends it; records the CPU
  // affinity fit's reason and preference level.
  void addUsages(CpuUsage** first, CpuUsage** last, int& reason, int& level);
  // Releases usages from the end until num_tasks remain.
  void scrubUsages();
  int usageCount() const { return _usages.size(); }
  CpuUsage* usage(int i) { return _usages[i]; }

  // The allocation of an adapter of the machine, made on first use; the table owns it.
  VtAdapter_Allocation* getAdapterAllocation(VtAdapter& adapter);
  // Deletes every adapter allocation.
  void clearAdpAllocations() { adapter_allocations.clear(); }

  cmMachine* machine = nullptr;   // no reference held
  int32_t free_slots = 0;
  int32_t num_tasks = 1;
  int32_t pref_level = 0;
  int32_t rc_reason = 0;
  // Per adapter of the machine the step uses, what it serves of the step's requirements.
  VtAdapter_AllocationTable adapter_allocations;

 protected:
  virtual ~Machine_Allocation();

 private:
  SimpleVector<CpuUsage*> _usages{0, 5};
  Semaphore _ref_lock{1, 0, 0};
  int32_t _count = 0;
};

class Accumulator {
 public:
  explicit Accumulator(int max_nodes);
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  int32_t taskCount() const { return task_count; }
  void setTaskCount(int32_t n) { task_count = n; }
  void incrementTaskCount(int32_t n) { task_count += n; }

  // Appends the allocation to a node requirement's run list or held-back list; the list
  // takes a reference of its own.
  void addRun(int node, Machine_Allocation* allocation);
  void addNonPreferred(int node, Machine_Allocation* allocation);
  UiList<Machine_Allocation>& runlist(int node) { return _runlist[node]; }
  UiList<Machine_Allocation>& non_pref_list(int node) { return _non_pref_list[node]; }
  // Applies op to every allocation, node by node: the run list, then the held-back list.
  int traverseMachineAllocations(void (Machine_Allocation::*op)());

  // The solution of the next coscheduled step: this solution holds one reference on it,
  // given back when it is replaced or this solution goes.
  Accumulator* next() const { return _next; }
  void setNext(Accumulator* next);

  int32_t masters = 0;
  int32_t workers = 0;
  int32_t top_row = 0;
  uint64_t fabric = 0;
  int32_t task_count = 0;
  const int32_t max_nodes;

 protected:
  virtual ~Accumulator();

 private:
  UiList<Machine_Allocation>* _runlist;
  UiList<Machine_Allocation>* _non_pref_list;
  Accumulator* _next = nullptr;
  Semaphore _ref_lock{1, 0, 0};
  int32_t _count = 0;
};
