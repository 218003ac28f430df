// The request records of the reservation commands as they travel: make (123), change
// (124), remove (125) and bind (126). Each is a CmdParms (model/CmdParms.h: the base fields,
// then the record's own, element form, docs/wire.md "Reservation requests"), read within
// the CmdParms bounds.
//
// Roads:
// - make: vtmkres -> the local schedd (its local socket, code VT_RESERVATION_MAKE) -> the
//   central manager (123, from the schedd). The command fills what it typed; the schedd
//   fills owner, vt_group (when empty), is_administrator, schedd_host and
//   reservation_number from its requester's credential and its own numbering, and forwards
//   the record. A host file (-F) reaches the schedd as its host list (kind 6), a job
//   command file (-f) as the first step of the job the library submitted for it (kind 9,
//   job_command_file naming the file).
// - change, remove, bind: the command -> the central manager, whose connection proves the
//   requester; the user name a record carries is the sender's text, never the requester.
//
// Times travel as seconds since the epoch (64-bit), durations and offsets as seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/CmdParms.h"

class RecurringSchedule;
class VtStream;

// Transaction codes of the reservation requests. The make request uses 123 on the schedd's
// local socket (command to schedd) and on the central manager's stream port (schedd to
// central manager); the others go to the central manager alone.
enum : int {
  VT_RESERVATION_MAKE = 123,
  VT_RESERVATION_CHANGE = 124,
  VT_RESERVATION_REMOVE = 125,
  VT_RESERVATION_BIND = 126,
};

enum : int32_t {
  VT_TYPE_MAKE_RESERVATION_PARMS = 190,
  VT_TYPE_CHANGE_RESERVATION_PARMS = 191,
  VT_TYPE_REMOVE_RESERVATION_PARMS = 192,
  VT_TYPE_BIND_PARMS = 193,
};

// Reservation data kinds: the make record's data_type, the command's change entries and
// the change record's kinds share this numbering.
enum ReservationDataKind : int32_t {
  RESERVATION_START_TIME = 0,
  RESERVATION_ADD_START_TIME = 1,
  RESERVATION_DURATION = 2,
  RESERVATION_ADD_DURATION = 3,
  RESERVATION_BY_NODE = 4,
  RESERVATION_ADD_NUM_NODE = 5,
  RESERVATION_BY_HOSTLIST = 6,
  RESERVATION_ADD_HOSTS = 7,
  RESERVATION_DEL_HOSTS = 8,
  RESERVATION_BY_JOBSTEP = 9,
  RESERVATION_BY_JCF = 10,
  RESERVATION_USERLIST = 11,
  RESERVATION_ADD_USERS = 12,
  RESERVATION_DEL_USERS = 13,
  RESERVATION_GROUPLIST = 14,
  RESERVATION_ADD_GROUPS = 15,
  RESERVATION_DEL_GROUPS = 16,
  RESERVATION_MODE_SHARED = 17,
  RESERVATION_MODE_REMOVE_ON_IDLE = 18,
  RESERVATION_OWNER = 19,
  RESERVATION_GROUP = 20,
  RESERVATION_BY_KT_CNODE = 21,
  RESERVATION_BY_HOSTFILE = 22,
  RESERVATION_BINDING_METHOD = 23,
  RESERVATION_EXPIRATION = 24,
  RESERVATION_RECURRENCE = 25,
  RESERVATION_OCCURRENCE = 26,
};

// The name of a data kind ("RESERVATION_BY_NODE" ...), "UNKNOWN" outside 0 to 26.
const char* reservation_data_kind_name(int32_t kind);

enum : int32_t {
  VT_MKRES_START_TIME = 64501,
  VT_MKRES_DURATION = 64502,
  VT_MKRES_DATA_TYPE = 64503,
  VT_MKRES_NUMBER_OF_NODES = 64504,
  VT_MKRES_NUMBER_OF_KT_CNODES = 64505,
  VT_MKRES_NODE_LIST = 64506,
  VT_MKRES_JOB_STEP = 64507,
  VT_MKRES_MODE = 64508,
  VT_MKRES_USER_LIST = 64509,
  VT_MKRES_GROUP_LIST = 64510,
  VT_MKRES_OWNER = 64511,
  VT_MKRES_GROUP = 64512,
  VT_MKRES_IS_ADMINISTRATOR = 64513,
  VT_MKRES_SCHEDD_HOST = 64514,
  VT_MKRES_SUBMIT_HOST = 64515,
  VT_MKRES_RESERVATION_NUMBER = 64516,
  VT_MKRES_RECURRENCE = 64517,
  VT_MKRES_EXPIRATION = 64518,
  VT_MKRES_PROVISION_FLAG = 64519,
  VT_MKRES_MACHINE_TYPE = 64520,
  VT_MKRES_JOB_COMMAND_FILE = 64521,

  VT_CHRES_RESERVATION_ID = 64601,
  VT_CHRES_START_TIME_KIND = 64602,
  VT_CHRES_START_TIME = 64603,
  VT_CHRES_DURATION_KIND = 64604,
  VT_CHRES_DURATION = 64605,
  VT_CHRES_NODE_KIND = 64606,
  VT_CHRES_NUMBER_OF_NODES = 64607,
  VT_CHRES_NUMBER_OF_KT_CNODES = 64608,
  VT_CHRES_NODE_LIST = 64609,
  VT_CHRES_JOB_STEP = 64610,
  VT_CHRES_SHARED = 64611,
  VT_CHRES_REMOVE_ON_IDLE = 64612,
  VT_CHRES_USER_LIST_KIND = 64613,
  VT_CHRES_USER_LIST = 64614,
  VT_CHRES_GROUP_LIST_KIND = 64615,
  VT_CHRES_GROUP_LIST = 64616,
  VT_CHRES_OWNER_CHANGE = 64617,
  VT_CHRES_NEW_OWNER = 64618,
  VT_CHRES_GROUP_CHANGE = 64619,
  VT_CHRES_NEW_GROUP = 64620,
  VT_CHRES_BINDING_METHOD = 64621,
  VT_CHRES_EXPIRATION = 64622,
  VT_CHRES_SINGLE_OCCURRENCE = 64623,
  VT_CHRES_RECURRENCE = 64624,
  VT_CHRES_JOB_COMMAND_FILE = 64625,

  VT_RMRES_IDS = 64701,
  VT_RMRES_USERS = 64702,
  VT_RMRES_GROUPS = 64703,
  VT_RMRES_HOSTS = 64704,
  VT_RMRES_BASE_PARTITIONS = 64705,
  VT_RMRES_BEGIN_TIME = 64706,
  VT_RMRES_END_TIME = 64707,

  VT_BIND_JOBS = 64801,
  VT_BIND_STEPS = 64802,
  VT_BIND_RESERVATION_ID = 64803,
  VT_BIND_UNBIND = 64804,
  VT_BIND_METHOD = 64805,
};

// Largest crontab text a record carries.
constexpr int32_t VT_RESERVATION_MAX_RECURRENCE = 1024;

// 123: make one reservation. The central manager reads the start, duration, data_type
// with its data (number_of_nodes for 4, node_list for 6, job_step for 9,
// number_of_kt_cnodes for 21), mode, lists, owner, vt_group, is_administrator, schedd_host,
// submit_host, reservation_number, recurrence (crontab form; empty: one-time; start_time
// is then its first occurrence), expiration (0: not given), provision_flag, machine_type.
class VtMakeReservationParms : public CmdParms {
 public:
  VtMakeReservationParms() : CmdParms(VT_RESERVATION_MAKE) {}
  int sub_type() const override { return VT_TYPE_MAKE_RESERVATION_PARMS; }
  const char* type_name() const override { return "VtMakeReservationParms"; }

  // The id the central manager forms: schedd_host.reservation_number.r
  std::string reservation_id() const;
  bool recurring() const { return recurrence.length() > 0; }
  // The schedule of recurrence (cvt_string_to_crontab): 0, or that parser's error code.
  int schedule(RecurringSchedule& out) const;
  // One line per field, for the receivers' logs.
  std::string to_string() const;
  using Element::to_string;

  int64_t start_time = 0;
  int32_t duration = 0;
  int32_t data_type = -1;
  int32_t number_of_nodes = 0;
  int32_t number_of_kt_cnodes = 0;
  SimpleVector<string> node_list{0, 5};
  string job_step;
  int32_t mode = 0;
  SimpleVector<string> user_list{0, 5};
  SimpleVector<string> group_list{0, 5};
  string owner;
  string vt_group;
  int32_t is_administrator = 0;
  string schedd_host;
  string submit_host;
  int32_t reservation_number = 0;
  string recurrence;
  int64_t expiration = 0;
  int32_t provision_flag = 0;
  string machine_type;
  string job_command_file;   // the -f file behind job_step; travels for the log

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 124: change one reservation. Every kind and flag not asked for holds -1 (expiration 0,
// recurrence empty). start_time is an absolute time (kind 0) or a signed offset (kind 1);
// duration an absolute length (kind 2) or a signed change (kind 3).
class VtChangeReservationParms : public CmdParms {
 public:
  VtChangeReservationParms() : CmdParms(VT_RESERVATION_CHANGE) {}
  int sub_type() const override { return VT_TYPE_CHANGE_RESERVATION_PARMS; }
  const char* type_name() const override { return "VtChangeReservationParms"; }

  bool recurrence_given() const { return recurrence.length() > 0; }
  int schedule(RecurringSchedule& out) const;
  std::string to_string() const;
  using Element::to_string;

  string reservation_id;
  int32_t start_time_kind = -1;
  int64_t start_time = 0;
  int32_t duration_kind = -1;
  int32_t duration = 0;
  int32_t node_kind = -1;
  int32_t number_of_nodes = 0;
  int32_t number_of_kt_cnodes = 0;
  SimpleVector<string> node_list_input{0, 5};
  string job_step;
  int32_t shared = -1;
  int32_t remove_on_idle = -1;
  int32_t user_list_kind = -1;
  SimpleVector<string> user_list{0, 5};
  int32_t group_list_kind = -1;
  SimpleVector<string> group_list{0, 5};
  int32_t owner_change = -1;
  string new_owner;
  int32_t group_change = -1;
  string new_group;
  int32_t binding_method = -1;
  int64_t expiration = 0;
  int32_t single_occurrence = 0;
  string recurrence;
  string job_command_file;   // the -f file behind job_step; travels for the log

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 125: remove reservations by id (one "all" selects every one) or by selection; the times
// (0: not given) restrict a recurring reservation to its occurrences in between.
class VtRemoveReservationParms : public CmdParms {
 public:
  VtRemoveReservationParms() : CmdParms(VT_RESERVATION_REMOVE) {}
  int sub_type() const override { return VT_TYPE_REMOVE_RESERVATION_PARMS; }
  const char* type_name() const override { return "VtRemoveReservationParms"; }
  std::string to_string() const;
  using Element::to_string;

  SimpleVector<string> reservation_ids{0, 5};
  SimpleVector<string> users{0, 5};
  SimpleVector<string> groups{0, 5};
  SimpleVector<string> hosts{0, 5};
  SimpleVector<string> base_partitions{0, 5};
  int64_t begin_time = 0;
  int64_t end_time = 0;

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 126: bind the jobs ("host.job") and steps ("host.job.step") to reservation_id, or with
// unbind set release them from theirs (reservation_id empty). binding_method: 0 not
// given, 4 firm, 8 soft.
class VtBindParms : public CmdParms {
 public:
  VtBindParms() : CmdParms(VT_RESERVATION_BIND) {}
  int sub_type() const override { return VT_TYPE_BIND_PARMS; }
  const char* type_name() const override { return "VtBindParms"; }
  std::string to_string() const;
  using Element::to_string;

  SimpleVector<string> jobs{0, 5};
  SimpleVector<string> steps{0, 5};
  string reservation_id;
  int32_t unbind = 0;
  int32_t binding_method = 0;

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// Decodes one routed record from s (the stream set to decoding by the caller) and answers
// it when it is a T; null (whatever was read freed) when the stream does not read or holds
// another record. The caller deletes the record.
template <class T>
T* receive_reservation_request(VtStream& s);
extern template VtMakeReservationParms* receive_reservation_request(VtStream&);
extern template VtChangeReservationParms* receive_reservation_request(VtStream&);
extern template VtRemoveReservationParms* receive_reservation_request(VtStream&);
extern template VtBindParms* receive_reservation_request(VtStream&);

// The schedd's answer to a make request from a command: one record holding the result
// (XDR int: 0 made, else the central manager's or the schedd's reservation result code)
// and the reservation id (XDR string, empty unless the result is 0).
int send_make_reservation_answer(VtStream& s, int32_t result, const std::string& id);
// 1 with both read, 0 when the answer does not read (an id longer than CmdParms::MAX_NAME
// does not).
int read_make_reservation_answer(VtStream& s, int32_t& result, std::string& id);
