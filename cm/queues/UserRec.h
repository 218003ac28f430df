// queues/UserRec.h: UserRec and GroupRec, the per-user and per-group records with the
// limits of their stanza, their counters and their per-class records. They live in
// cm::UserList / cm::GroupList (user_name_compare, group_name_compare) and are never
// removed. They have no lock of their own: "Update Queues" guards them.
#pragma once

#include <cstdint>

#include "cm/queues/LimitRec.h"
#include "cm/queues/RecordTree.h"

class VtConfig;
class AuxClassRec;
class ClassRec;

class UserRec : public LimitRec {
 public:
  // rec_flags bits.
  static constexpr uint32_t FAVORED = 0x1;
  static constexpr uint32_t AT_QUEUED_LIMIT = 0x2;

  // The record of a user, with the limits of its user stanza or of the "default" user
  // stanza. Null, after "UserRec: User stanza is NULL.\n", when neither exists.
  static UserRec* create(const char* name);

  RecordTree uclass_index;   // AuxClassRec by class name

  bool at_limit() const { return (rec_flags & AT_QUEUED_LIMIT) != 0; }
  void set_at_limit(bool on) { rec_flags = on ? rec_flags | AT_QUEUED_LIMIT : rec_flags & ~AT_QUEUED_LIMIT; }
  // Logs the user's queued-limit line and answers whether one more step is over a limit.
  bool test_maxqueued(int count_dependents);
  // The user's record within the class, made (with its limits) on first use.
  AuxClassRec* get_uclass(ClassRec* class_rec);
  // Releases the user's held steps while the limits leave room.
  int check_maxqueued_user();

 private:
  friend class LimitRec;
  UserRec(const char* name, VtConfig* stanza);
};

class GroupRec : public LimitRec {
 public:
  // rec_flags bit.
  static constexpr uint32_t AT_QUEUED_LIMIT = 0x1;

  // As UserRec::create with the group stanzas ("GroupRec: Group stanza is NULL.\n").
  static GroupRec* create(const char* name);

  RecordTree gclass_index;   // AuxClassRec by class name

  bool at_limit() const { return (rec_flags & AT_QUEUED_LIMIT) != 0; }
  void set_at_limit(bool on) { rec_flags = on ? rec_flags | AT_QUEUED_LIMIT : rec_flags & ~AT_QUEUED_LIMIT; }
  bool test_maxqueued(int count_dependents);
  // The group's record within the class (no limits of its own), made on first use.
  AuxClassRec* get_gclass(ClassRec* class_rec);
  int check_maxqueued_group();

 private:
  friend class LimitRec;
  GroupRec(const char* name, VtConfig* stanza);
};

// Orders of cm::UserList and cm::GroupList: the record's name against a name.
int user_name_compare(void* rec, void* name);
int group_name_compare(void* rec, void* name);
