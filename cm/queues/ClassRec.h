// queues/ClassRec.h: ClassRec, the record of one job class: the limits of its class
// stanza, its counters and its queued and not-queued steps. Records are created on their
// first look-up in cm's class index (BTreeManager<ClassRec, char>, class_name_compare),
// are not reference counted and are never removed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <cstdint>

#include "cm/model/ResourceAmount.h"
#include "cm/queues/RecordTree.h"
#include "util/BTreeManager.h"

class VtConfig;
class PreemptClassRec;
class StartClassRec;

class ClassRec {
 public:
  // class_flags bits.
  static constexpr uint32_t NEEDS_MASTER = 0x1;
  static constexpr uint32_t RESCAN_NEEDED = 0x2;

  // The record of a class, with the limits of its class stanza or of the "default" class
  // stanza. Null, after "ClassRec: Class stanza is NULL.\n", when neither exists.
  static ClassRec* create(const char* name);
  ~ClassRec();
  ClassRec(const ClassRec&) = delete;
  ClassRec& operator=(const ClassRec&) = delete;

  // Rebuild preempt_class and start_class from the class's preempt_class and start_class
  // rules. A preempt rule naming a class without a record creates that record; a start
  // rule keeps its entry without one and sets start_class_valid. The caller holds the
  // class index's lock ("classpath") for write and the configuration lock for read.
  void readPreemptClass();
  void readStartClass();

  // Marks the class for rescan and stamps every queued step with the current time.
  void rescan_class();

  // Scan callbacks over the class index; both extra arguments must be null.
  static void set_scan_off(ClassRec* rec, void* a, void* b);
  // Collects the class's queued, then its not-queued steps (a: Vector<cmStep*>*, b: the
  // ScanSteps filter).
  static void scan(ClassRec* rec, void* steps, void* filter);
  // Rereads the limits from the class stanza (or "default") and the preempt and start
  // rules; a change of the master setting rescans the class. Without either stanza the
  // record keeps what it has. The caller holds "classpath" for write and does not scan the
  // index meanwhile (the rules may add records to it).
  static void reconfig(ClassRec* rec, void* a, void* b);

  char* name;
  uint32_t class_flags = 0;
  int32_t is_data_stage = 0;
  ResourceAmount<int> steps_running{USED};
  ResourceAmount<int> numMachAvail{AVAILABLE};
  ResourceAmount<int> numInitAvail{AVAILABLE};
  ResourceAmount<int> cur_total_tasks{USED};
  int32_t preempt_order = 0;
  int32_t maxjobs = -1;
  int32_t max_top_dogs = -1;
  int32_t top_dogs = 0;
  int32_t max_total_tasks = -1;
  int32_t preempt_class_valid = 0;
  int32_t start_class_valid = 0;
  PreemptClassRec* preempt_class = nullptr;   // owned; null without rules
  StartClassRec* start_class = nullptr;       // owned; null without rules
  RecordTree queued;       // steps in step order, no references
  RecordTree not_queued;   // steps held back by a queued or idle limit
  int32_t domain = 0;      // machine domain number given by Scheduler::scheduler_init
  // The class stanza's resource maxima (name and amount, per task and per node; empty:
  // no limit) and whether its steps may be made scale-across steps.
  std::vector<std::pair<std::string, int64_t>> max_resources;
  std::vector<std::pair<std::string, int64_t>> max_node_resources;
  int32_t allow_scale_across = 0;

 private:
  ClassRec(const char* name, VtConfig* stanza);
  // Copies maxjobs, max_top_dogs, max_total_tasks, the resource maxima and the scale-across
  // admission; answers the stanza's master setting.
  bool copy_limits(VtConfig* stanza);
};

// Order of the class index: the record's name against a class name.
int class_name_compare(void* rec, void* name);

// The class index's look-up rule: a missing record is created from its stanza and filed
// (no reference is counted), then reads its preempt and start rules; without a stanza or
// a "default" one the class is refused (null).
template <>
ClassRec* BTreeManager<ClassRec, char>::do_get(BT_Path::path_t& path, char* key);
// Default listing line of the class index: "\t\tClass %s\n".
template <>
void BTreeManager<ClassRec, char>::print_element(ClassRec* rec);
