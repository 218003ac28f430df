// usercmd/ChangeReservationInboundTransaction.h: the change reservation request (124,
// vtchres). Changes one reservation (or one occurrence of a recurring one): its window,
// machines, users and groups, modes, owner and group, binding method, expiration and
// recurrence.
//
// The frame: -14 under a scheduler other than backfill, -5 for a record that does not
// decode; then, under "Cloudserverpath" (read), "serverpath" (read), "Update Queues"
// (write) and "JobStartPreemptCollection" (write), the checks (checkRequest, checkLimits),
// the re-selection of machines (ChangeReservationSelect.cpp) and the change itself
// (ChangeReservationApply.cpp). Nothing is changed before every check has passed; a refusal
// answers its code and leaves the reservation, its machines and the counters as they were.
// The answer is one int and the end of the record.
#pragma once

#include <cstdint>
#include <memory>

#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/Vector.h"

#include "cm/usercmd/UserCommand.h"

class GroupRec;
class RecurringSchedule;
class ReservationResourceSelection;
class UserRec;
class VtChangeReservationParms;
class cmMachine;
class cmReservation;
class cmStep;

class ChangeReservationInboundTransaction : public UserCommand {
 public:
  // The kinds of the request's fields (one numbering with the make request).
  enum : int32_t {
    ABSOLUTE_START = 0,
    RELATIVE_START = 1,
    ABSOLUTE_DURATION = 2,
    RELATIVE_DURATION = 3,
    BY_NODE = 4,
    ADD_NUM_NODE = 5,
    BY_HOSTLIST = 6,
    ADD_HOSTS = 7,
    DEL_HOSTS = 8,
    BY_JOBSTEP = 9,
    BY_KT_CNODE = 21,
  };

  ChangeReservationInboundTransaction(VtStream& stream, Machine* machine);
  ~ChangeReservationInboundTransaction() override;

  void do_command() override;

  // Copies the request's fields (the request is not kept).
  void takeRequest(const VtChangeReservationParms& request);
  // 0, or the result code (also stored in rc). Only the transaction's own fields change.
  int checkRequest();
  int checkLimits();
  // The re-selection: 0 or a result code.
  int prepareResourceSpaceForSelectResources();
  int selectMachines();
  int selectKetraResources();
  // Applies the change (every check passed): answers 0, tells the schedd, taps. 0.
  int changeReservation();
  // After a refusal: the set-aside allocations and a released reservation given back.
  void undoSelection();

  // The pause between the tries of a by-step change for its step to arrive (10 tries).
  static int32_t step_wait_ms;

  // The checks run by the frame under its locks, then the change or the refusal's answer.
  // For the frame and tests (which take the locks as the frame does).
  int run();

  // ---- the request ----
  string reservation_id;
  int32_t start_time_kind = -1;
  int64_t start_time = 0;
  int32_t duration_kind = -1;
  int32_t duration = 0;
  int32_t node_kind = -1;
  int32_t number_of_nodes = 0;
  int32_t number_of_kt_cnodes = 0;
  Vector<string> node_list_input{0, 5};
  string job_step;
  int32_t shared = -1;
  int32_t remove_on_idle = -1;
  int32_t user_list_kind = -1;     // the users are UserCommand::user_list
  int32_t group_list_kind = -1;    // the groups are UserCommand::group_list
  int32_t owner_change = -1;
  string new_owner;
  int32_t group_change = -1;
  string new_group;
  int32_t binding_method = -1;
  int64_t expiration = 0;
  bool single_occurrence = false;
  string recurrence_text;   // a new schedule in crontab form, empty for none
  // The new schedule made of recurrence_text by the checks (its first occurrence at or
  // after now), else null.
  std::unique_ptr<RecurringSchedule> recurrence;

  // ---- the requester and the settings in force (set by the frame; tests set them) ----
  string requester_name;
  bool administrator = false;
  int64_t now = 0;
  int64_t setup_time_config = 0;     // RESERVATION_SETUP_TIME, seconds
  int64_t min_advance_minutes = 0;   // RESERVATION_MIN_ADVANCE_TIME
  bool ketra_configured = false;

  // ---- worked out by the checks ----
  cmReservation* reservation = nullptr;   // one reference (the parent's, for an occurrence)
  cmReservation* parent = nullptr;        // single occurrence: the recurring reservation
  cmStep* step = nullptr;                 // BY_JOBSTEP, one reference
  int64_t new_start = 0;
  int64_t new_duration = 0;
  int64_t new_setup_time = 0;
  int64_t new_end = 0;
  int64_t setup_lead = 0;
  int64_t new_expiration = 0;
  bool expiration_changed = false;
  int32_t change_time_period = 1;
  int32_t change_machine_resources = 1;
  bool ketra_request = false;
  bool recurrence_given = false;
  std::unique_ptr<RecurringSchedule> schedule;   // recurring as a whole: the schedule in force
  int32_t target_nodes = 0;
  int32_t hosts_to_add = 0;
  int32_t hosts_to_delete = 0;
  int32_t hosts_to_select = 0;
  Vector<string> working_hosts{0, 5};
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  int32_t rc = 0;

  // ---- the re-selection ----
  std::unique_ptr<ReservationResourceSelection> selection;
  cmReservation* released = nullptr;         // machines released for the re-selection
  Vector<cmMachine*>* added_machines = nullptr;   // owned
  SimpleVector<cmMachine*> machines_to_drop{0, 5};
  Vector<string> host_names_to_drop{0, 5};

 private:
  bool recurringWhole() const;
  bool timeChanges() const { return start_time_kind >= 0 || duration_kind >= 0; }
  int checkTimesOneTime(int64_t advance);
  int checkTimesRecurring(int64_t advance);
  int checkNodes();
  int checkStep();
  void answerCode(int32_t code);
  void bindSteps();
};
