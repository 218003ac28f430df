// dispatch/MachineAllocation.h: solution records of a step's machine choice.
//   Machine_Allocation  one machine's share of a step (tasks, CPU usages, adapters)
//   Accumulator         a solution: per node requirement the machines that run it and the
//                       ones held back, the candidate slots and the record of which
//                       machines have been checked; chained to the solution of the next
//                       coscheduled step
//   Slot                a candidate machine for a later row of a task-geometry step
//   Machine_Tasks       a machine in a list ordered by its free task slots
// The first two are reference counted; the release that reaches 0 destroys the record.
// A Slot and a Machine_Tasks entry each hold one reference on their allocation.
#pragma once

#include <cstdint>

#include "core/BitArray.h"
#include "model/VtAdapter_Allocation.h"
#include "sync/Semaphore.h"
#include "core/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"

class cmKtPartition;
class cmMachine;
class Context;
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
  // Exchanges the adapter allocations with another table (a copy made for a run list
  // takes over those its template found).
  void swapAdpAllocations(VtAdapter_AllocationTable& other) { adapter_allocations.swap(other); }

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

// A new allocation for the machine with one reference (label); fatal "No storage for a
// Machine_Allocation." when memory runs out.
Machine_Allocation* newMachineAllocation(cmMachine* m, const char* label);

// A candidate machine of a solution, in a singly linked list ascending by order_key.
struct Slot {
  // Takes a reference on the allocation (when not null).
  Slot(int32_t index, cmMachine* m, int32_t prefers, Machine_Allocation* alloc);
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();   // gives the allocation's reference back

  // Inserts this slot after the last one whose key is not greater (at the head when the
  // head's key is greater), so that equal keys keep their arrival order.
  void order_insert(Slot** head);
  // Keeps the first bound + 1 slots of the list (the head alone when bound <= 0) and
  // deletes the rest; returns how many were deleted.
  static int within_bound(Slot** head, int bound);
  // Deletes this slot and every slot after it.
  void delete_list();

  int32_t machine_index;
  cmMachine* machine;
  int32_t order_key = 0;   // the scheduler makes every slot with 0
  int32_t prefer;          // 1: the step's PREFERENCES held for the machine
  Machine_Allocation* allocation;
  Slot* next = nullptr;
};

// A machine in a singly linked list descending by its free task slots.
struct Machine_Tasks {
  // Takes a reference on the allocation (when not null).
  Machine_Tasks(int32_t free, Machine_Allocation* alloc);
  Machine_Tasks(const Machine_Tasks&) = delete;
  Machine_Tasks& operator=(const Machine_Tasks&) = delete;

  // Inserts this entry after the last one whose key is not smaller (at the head when the
  // head's key is smaller), so that equal keys keep their arrival order.
  void order_insert(Machine_Tasks** head);
  // Hands the allocation and its reference on to the caller; the entry holds none after.
  Machine_Allocation* take_allocation();
  // Gives back the allocations the entries still hold and deletes this entry and every
  // entry after it.
  void delete_list();

  int32_t free_slots;
  Machine_Allocation* allocation;
  Machine_Tasks* next = nullptr;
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
  int runCount(int node) const { return _runlist[node].count; }
  int nonPreferredCount(int node) const { return _non_pref_list[node].count; }
  // The allocation of the machine in a node's run list, or null.
  Machine_Allocation* runAllocationOf(int node, const cmMachine* m);
  // Puts the allocation first in a node's run list (a master machine); the list takes a
  // reference of its own.
  void addRunFirst(int node, Machine_Allocation* allocation);
  // Takes the machine's allocation out of a node's held-back list and gives its
  // reference back (label): true when there was one.
  bool dropNonPreferred(int node, const cmMachine* m, const char* label);
  // Moves the first held-back allocation of a node to the end of its run list (its
  // reference moves with it): null when the list is empty.
  Machine_Allocation* promoteNonPreferred(int node);
  // Applies op to every allocation, node by node: the run list, then the held-back list.
  int traverseMachineAllocations(void (Machine_Allocation::*op)());

  // Per node requirement the head of its slot list (null when empty) and the number of
  // slots in it; the solution deletes the lists.
  Slot*& slots(int node) { return _slots[node]; }
  int32_t& slot_count(int node) { return _slot_count[node]; }
  // Per machine index, the row at which task-geometry scheduling set the machine aside.
  Vector<int>& machine_row() { return _machine_row; }

  // Check state: per node requirement the machines whose checks have run for it and
  // those that passed, and the machines that can take no part of the step (bit = machine
  // index). Null until made; the solution deletes them.
  BitVector* checkHistory(int node) { return _check_history[node]; }
  BitVector* reusable(int node) { return _reusable[node]; }
  BitVector* unusable() { return _unusable; }
  // New clear vectors of the given width for nodes 0 .. nodes - 1 (at most max_nodes) and
  // for the unusable machines; what the solution had is deleted.
  void makeCheckState(int nodes, int bits);
  // Takes over the check state of an earlier attempt; from keeps none. who names the
  // caller in the log lines.
  void inheritCheckState(Accumulator& from, const char* who);

  // The solution of the next coscheduled step: this solution holds one reference on it,
  // given back when it is replaced or this solution goes.
  Accumulator* next() const { return _next; }
  void setNext(Accumulator* next);

  // The Ketra partition of the solution (cm/ketra/cmKtStepHooks.cpp): one reference held,
  // the same one keeps its count, null releases; the destructor releases it.
  cmKtPartition* ktPartition() const;
  void ktPartition(cmKtPartition* partition);

  int32_t masters = 0;
  int32_t workers = 0;
  int32_t top_row = 0;
  uint64_t fabric = 0;
  int32_t task_count = 0;
  const int32_t max_nodes;

 protected:
  virtual ~Accumulator();

 private:
  void deleteCheckState();

  UiList<Machine_Allocation>* _runlist;
  UiList<Machine_Allocation>* _non_pref_list;
  Slot** _slots;
  int32_t* _slot_count;
  Vector<int> _machine_row{0, 5};
  SimpleVector<BitVector*> _check_history{0, 5};
  SimpleVector<BitVector*> _reusable{0, 5};
  BitVector* _unusable = nullptr;
  Accumulator* _next = nullptr;
  // The Ketra partition, kept as its base record (the Ketra model is a layer above).
  Context* _kt_partition = nullptr;
  Semaphore _ref_lock{1, 0, 0};
  int32_t _count = 0;
};
