// queues/UserRec.h: UserRec and GroupRec, the per-user and per-group records with the
// limits of their stanza, their counters and their per-class records. They live in
// cm::UserList / cm::GroupList (user_name_compare, group_name_compare) and are never
// removed. They have no lock of their own: "Update Queues" guards them.
#pragma once

#include <cstdint>

#include "model/ResourceAmount.h"
#include "queues/RecordTree.h"

class VtConfig;

class UserRec {
 public:
  // rec_flags bits.
  static constexpr uint32_t FAVORED = 0x1;
  static constexpr uint32_t AT_QUEUED_LIMIT = 0x2;

  // The record of a user, with the limits of its user stanza or of the "default" user
  // stanza. Null, after "UserRec: User stanza is NULL.\n", when neither exists.
  static UserRec* create(const char* name);
  ~UserRec();
  UserRec(const UserRec&) = delete;
  UserRec& operator=(const UserRec&) = delete;

  // Copies the stanza's limits: maxjobs, maxqueued, maxidle, max_total_tasks,
  // max_reservations, max_reservation_duration, max_reservation_expiration, fair_shares.
  void copy_limits(VtConfig* stanza);

  char* name;
  ResourceAmount<int> steps_running{USED};
  ResourceAmount<int> cur_total_tasks{USED};
  int32_t running_steps_queued = 0;
  int32_t maxjobs = -1;
  int32_t steps_queued = 0;
  int32_t dependent_steps_queued = 0;
  int32_t maxqueued = -1;
  int32_t maxidle = -1;
  int32_t total_steps = 0;
  uint32_t rec_flags = 0;
  int32_t max_total_tasks = -1;
  int32_t max_reservations = -1;
  int32_t max_reservation_duration = -1;
  int32_t cur_total_reservations = 0;
  int32_t fair_shares = 0;
  int32_t max_reservation_expiration = -1;
  int32_t sys_preempted_steps_queued = 0;
  int32_t user_preempted_steps_queued = 0;
  RecordTree uclass_index;   // AuxClassRec by class name

 private:
  UserRec(const char* name, VtConfig* stanza);
};

class GroupRec {
 public:
  // rec_flags bit.
  static constexpr uint32_t AT_QUEUED_LIMIT = 0x1;

  // As UserRec::create with the group stanzas ("GroupRec: Group stanza is NULL.\n").
  static GroupRec* create(const char* name);
  ~GroupRec();
  GroupRec(const GroupRec&) = delete;
  GroupRec& operator=(const GroupRec&) = delete;

  void copy_limits(VtConfig* stanza);

  char* name;
  ResourceAmount<int> steps_running{USED};
  ResourceAmount<int> cur_total_tasks{USED};
  int32_t running_steps_queued = 0;
  int32_t maxjobs = -1;
  int32_t steps_queued = 0;
  int32_t maxqueued = -1;
  int32_t dependent_steps_queued = 0;
  int32_t maxidle = -1;
  int32_t total_steps = 0;
  uint32_t rec_flags = 0;
  int32_t max_total_tasks = -1;
  int32_t max_reservations = -1;
  int32_t max_reservation_duration = -1;
  int32_t cur_total_reservations = 0;
  int32_t fair_shares = 0;
  int32_t sys_preempted_steps_queued = 0;
  int32_t user_preempted_steps_queued = 0;
  int32_t max_reservation_expiration = -1;
  RecordTree gclass_index;   // AuxClassRec by class name

 private:
  GroupRec(const char* name, VtConfig* stanza);
};

// Orders of cm::UserList and cm::GroupList: the record's name against a name.
int user_name_compare(void* rec, void* name);
int group_name_compare(void* rec, void* name);
