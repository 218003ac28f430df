// queues/AuxClassRec.h: AuxClassRec, the record of one user (class-user record) or one
// group (class-group record) within a job class: its limits there, its counters and its
// queued and not-queued steps of the class. Kept in the owner's uclass_index or
// gclass_index by class name (auxclass_name_compare); never removed.
#pragma once

#include <cstdint>

#include "model/ResourceAmount.h"
#include "queues/RecordTree.h"

class ClassRec;
class UserRec;

class AuxClassRec {
 public:
  // compare orders both step queues.
  AuxClassRec(ClassRec* class_rec, BTree::compare_t compare)
      : class_rec(class_rec), queued(compare), not_queued(compare) {}
  AuxClassRec(const AuxClassRec&) = delete;
  AuxClassRec& operator=(const AuxClassRec&) = delete;

  uint8_t at_queued_limit = 0;
  int32_t maxqueued = -1;        // negative: unlimited
  int32_t maxidle = -1;
  int32_t maxjobs = -1;
  int32_t max_total_tasks = -1;
  ResourceAmount<int> steps_running{USED};
  ResourceAmount<int> cur_total_tasks{USED};
  int32_t steps_queued = 0;
  int32_t dependent_steps_queued = 0;
  ClassRec* class_rec;
  UserRec* owner = nullptr;      // none for a class-group record
  RecordTree queued;             // steps, no references
  RecordTree not_queued;         // steps held back by a queued or idle limit
  int32_t running_steps_queued = 0;
  int32_t sys_preempted_steps_queued = 0;
  int32_t user_preempted_steps_queued = 0;
};

// Order of the uclass and gclass indexes: the record's class name against a class name.
int auxclass_name_compare(void* rec, void* name);
