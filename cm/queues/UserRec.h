// queues/UserRec.h: UserRec and GroupRec, the per-user and per-group records with the
// limits of their stanza, their counters and their per-class records. They live in
// cm::UserList / cm::GroupList (user_name_compare, group_name_compare) and are never
// removed. They have no lock of their own: "Update Queues" guards them.
#pragma once

#include <cstdint>

#include "queues/LimitRec.h"
#include "queues/RecordTree.h"

class VtConfig;

class UserRec : public LimitRec {
 public:
  // rec_flags bits.
  static constexpr uint32_t FAVORED = 0x1;
  static constexpr uint32_t AT_QUEUED_LIMIT = 0x2;

  // The record of a user, with the limits of its user stanza or of the "default" user
  // stanza. Null, after "UserRec: User stanza is NULL.\n", when neither exists.
  static UserRec* create(const char* name);

  RecordTree uclass_index;   // AuxClassRec by class name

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

 private:
  friend class LimitRec;
  GroupRec(const char* name, VtConfig* stanza);
};

// Orders of cm::UserList and cm::GroupList: the record's name against a name.
int user_name_compare(void* rec, void* name);
int group_name_compare(void* rec, void* name);
