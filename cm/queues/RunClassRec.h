// queues/RunClassRec.h: RunClassRec, a machine's record of one job class that may run
// there (its initiators for that class). Kept in the machine's runclasspath by class
// name (runclass_name_compare).
#pragma once

#include <cstdint>
#include <vector>

#include "cm/model/ResourceAmount.h"

class ClassRec;

class RunClassRec {
 public:
  // Run-class flag cleared, with the stamps, when the machine changes.
  static constexpr uint32_t RUN_SCANNED = 0x2;

  explicit RunClassRec(ClassRec* class_rec) : class_rec(class_rec) {}
  RunClassRec(const RunClassRec&) = delete;
  RunClassRec& operator=(const RunClassRec&) = delete;

  // Apply the requirement set on tasks_running (taken, or given back) and keep the class
  // record's numMachAvail and numInitAvail in step: a space where the class's effective
  // availability on this machine (the smaller of its free initiators and the machine's
  // free starters) drops to 0 loses the machine, and the initiators follow the drop.
  // machineBefore/machineAfter are the machine's free starters before and after its own
  // counters changed. Real form: element 0 now, element i + 1 space i (0..last of the
  // current range). Virtual forms: element k - first for space k (first..last).
  void decreaseRealResourcesByRequirements(std::vector<int>& machineBefore, std::vector<int>& machineAfter);
  void decreaseVirtualResourcesByRequirements(std::vector<int>& machineBefore, std::vector<int>& machineAfter);
  void increaseVirtualResourcesByRequirements(std::vector<int>& machineBefore, std::vector<int>& machineAfter);

  ClassRec* class_rec;
  int32_t max_count = 0;      // initiators of the class the machine may run
  int32_t avail = 0;          // of those, not in use by the run policy's count
  int32_t preempt_count = 0;  // held by preempted steps
  ResourceAmount<int> tasks_running{USED};
  uint32_t flags = 0;
  double run_stamp = 0;
  int32_t defer_stamp = 0;
};

// Order of a machine's runclasspath: the record's class name against a class name.
int runclass_name_compare(void* rec, void* name);
