// queues/AuxClassRec.h: AuxClassRec, the record of one user (class-user record) or one
// group (class-group record) within a job class: its limits there, its counters and its
// queued and not-queued steps of the class. Kept in the owner's uclass_index or
// gclass_index by class name (auxclass_name_compare); never removed.
#pragma once

#include <cstdint>

#include "cm/model/ResourceAmount.h"
#include "cm/queues/RecordTree.h"

class ClassRec;
class UserRec;

class AuxClassRec {
 public:
  // compare orders both step queues.
  AuxClassRec(ClassRec* class_rec, BTree::compare_t compare)
      : class_rec(class_rec), queued(compare), not_queued(compare) {}
  AuxClassRec(const AuxClassRec&) = delete;
  AuxClassRec& operator=(const AuxClassRec&) = delete;

  // A class-user record: the owner and its limits from the user substanza of the class
  // stanza (else the substanza "default"); without either the daemon stops.
  void initialize(UserRec* user);

  int32_t stepsQueued() const { return steps_queued; }
  int32_t dependentStepsQueued() const { return dependent_steps_queued; }
  void incrementStepsQueued();
  void decrementStepsQueued();
  void incrementDependentStepsQueued();
  void decrementDependentStepsQueued();

  // 1 when one more step fits the queued and idle limits; 0 (and the record is marked at
  // its limit) when not. count_dependents 0 leaves the dependent steps out of the count.
  int test_maxqueued(int count_dependents);
  // Releases held steps of the not-queued queue while the limits leave room.
  int check_maxqueued();

  // Name of the owner for messages ("" for a class-group record).
  const char* owner_name() const;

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
