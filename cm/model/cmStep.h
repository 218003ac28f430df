// model/cmStep.h: cmStep, the central manager's job step (the core library's Step plus
// what the central manager keeps while it schedules the step). Every step the core
// library creates through Step::_allocFcn (cm::allocStep) is one.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "core/string.h"
#include "model/Step.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"

class cmMachine;
class cmJob;
class UserRec;
class GroupRec;
class ClassRec;
class AuxClassRec;
class RejectedStepMach;
class OutboundTransAction;

class cmStep : public Step {
 public:
  // queue_flags bits.
  static constexpr uint32_t SCHEDD_VERIFY = 0x1;
  static constexpr uint32_t RESCAN_DUE = 0x2;
  static constexpr uint32_t NEW_TO_BACKFILL = 0x4;
  static constexpr uint32_t QUEUED_STEP = 0x8;
  static constexpr uint32_t ACTIVE_IN_JOB = 0x10;
  static constexpr uint32_t RESOURCES_RELEASED = 0x20;

  // Bit of the step flag word set by the favor-job command.
  static constexpr uint32_t FAVORED_JOB = 0x4;

  cmStep();
  ~cmStep() override;

  // Microseconds since the central manager's base time, now.
  static double stamp_now();

  // The step lock, traced with the caller's signature text and line.
  void write_lock(const char* who, int line);
  void unlock(const char* who, int line);

  bool favored_job() const { return (flag_word() & FAVORED_JOB) != 0; }
  // Time (seconds) before which a deferred step may not start: its start date.
  int32_t deferral_time() const { return stepVars().start_date(); }
  // Drops every occurrence of the rejection from _rejected_machines.
  void remove_rejection(RejectedStepMach* r);

  cmMachine* _schedd_machine = nullptr;   // one counted reference
  cmMachine* _first_machine = nullptr;
  UserRec* _user_rec = nullptr;
  GroupRec* _group_rec = nullptr;
  ClassRec* _class_rec = nullptr;
  AuxClassRec* _user_class_rec = nullptr;
  AuxClassRec* _group_class_rec = nullptr;
  cmJob* _job = nullptr;                  // one counted reference
  cmMachine** _run_machines = nullptr;
  string _pmpt_log_by;
  int32_t _pmpt_log_time = -1;
  int32_t _pmpt_log_end_time = -1;
  int32_t _pmpt_log_action = 1;
  int32_t _pmpt_log_cause = 0;
  string static_reasons;
  UiList<RejectedStepMach> _rejected_machines;
  int32_t _vector_map_time = 0;
  int32_t queue_stamp = 0;
  int32_t queue_date = 0;
  int32_t queueable_time = 0;
  int64_t _exec_size = 0;
  uint32_t _sequence = 0;
  int32_t _queued_state = -1;
  timeval state_entered{0, 0};
  int32_t _assigned_time = 0;
  void* _schedule_cursor = nullptr;
  double step_stamp = 0;
  int32_t _vector_map_machine_count = -1;
  int32_t _machines_assigned = 0;
  uint32_t queue_flags = 0;
  int32_t _start_waits_for_preemption = 0;
  Vector<int> _node_order{0, 5};
  Vector<int> _vector_map_counts{0, 5};
  int32_t recreate_step_vector = 0;
  int32_t max_cluster_tasks = 0;
  int32_t machine_usable = 0;
  int32_t _cluster_tasks_left = 0;
  uint8_t _coschedule_mark = 0;
  uint8_t _recurring_mark = 0;
  Semaphore _scale_across_lock{1, 0, 0};          // "_scale_across_lock"
  UiList<OutboundTransAction> _active_transactions;
  int32_t _expected_end_time = 0;
  int32_t _start_end_time = 0;
  int32_t _soft_limit_end_time = 0;
  int32_t GroupQueuedJobs = 0, GroupRunningJobs = 0, GroupTotalJobs = 0, GroupTotalShares = 0;
  int32_t GroupUsedShares = 0, GroupUsedKtShares = 0;
  int32_t UserQueuedJobs = 0, UserRunningJobs = 0, UserTotalJobs = 0, UserTotalShares = 0;
  int32_t UserUsedShares = 0, UserUsedKtShares = 0;
  int32_t JobIsKetra = 0;
  int32_t QDate = -1;
  int32_t _tasks_placed = 0;
  Semaphore _active_transactions_lock{1, 0, 0};   // "activeTransactions"
  int32_t _soft_limit_exceeded = 0;
  int32_t _last_dispatch_time = 0;
  int32_t _dispatch_position = 0;
  uint8_t _preempt_dependency = 0;
  uint8_t _preempt_released = 0;
  int32_t _preempt_count = 0;
  Vector<string> _preempt_wait_list{0, 5};
  uint8_t _wait_list_open = 1;
  int32_t _transform_pending = 0;
  uint8_t _preempted_windows = 0;
  uint8_t _virtually_assigned = 0;
  uint8_t fast_path = 0;
  uint8_t provision_job = 0;
  int32_t _wall_clock_adjustment = 0;
  string _reject_reason;
  string _scale_across_reasons;
  uint8_t _windows_releasable = 1;
  uint8_t _preempting_windows = 0;
  uint8_t _schedule_now = 0;
  uint8_t _top_dog_computed = 0;
  uint8_t _try_preemption = 0;
  uint8_t _dispatch_scheduled = 0;
  int32_t _vacate_reported = 0;
  SimpleVector<string> down_machine_names{0, 5};   // changed only under "Update Queues"
};

// Default listing line of the step indexes: "\t\t\tFound step %s\n".
template <>
void BTreeManager<cmStep, cmStep>::print_element(cmStep* step);
template <>
void BTreeManager<cmStep, string>::print_element(cmStep* step);
