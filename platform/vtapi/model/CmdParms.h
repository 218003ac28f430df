// CmdParms and the request records of the job control commands, as they travel from a
// command to the central manager: the priority (38), cancel (39), hold (40), favour user
// (41), favour job (42), preempt (95), modify (35), external start (84) and move job (143)
// requests; the run scheduler request (134) is a plain CmdParms. Each is a record in the element form (docs/wire.md, "Request records of
// the job control commands"): the base fields, then the record's own.
//
// The requester is the connection's proven user: the user name a record carries is the
// sender's text, logged and never believed. The origin word says who sends (ORIGIN_USER
// from a command); a receiver believes ORIGIN_DAEMON only from a daemon of a configured
// machine.
//
// Reading is bounded: every list by its count and every text by its length before anything
// is allocated, and all the names and texts of one record together by MAX_TEXT.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"

enum : int32_t {
  VT_TYPE_CMD_PARMS = 180,
  VT_TYPE_PRIO_PARMS = 181,
  VT_TYPE_CANCEL_PARMS = 182,
  VT_TYPE_HOLD_PARMS = 183,
  VT_TYPE_FAVORJOB_PARMS = 184,
  VT_TYPE_FAVORUSER_PARMS = 185,
  VT_TYPE_PREEMPT_PARMS = 186,
  VT_TYPE_MODIFY_PARMS = 187,
  VT_TYPE_START_PARMS = 188,
  VT_TYPE_MOVEJOB_PARMS = 189,
};

enum : int32_t {
  VT_CMD_COMMAND_TYPE = 62001,
  VT_CMD_USER_NAME = 62002,
  VT_CMD_ORIGIN = 62003,

  VT_PRIO_TYPE = 63001,
  VT_PRIO_VALUE = 63002,
  VT_PRIO_STEPS = 63003,
  VT_PRIO_JOBS = 63004,

  VT_CANCEL_USERS = 63101,
  VT_CANCEL_HOSTS = 63102,
  VT_CANCEL_STEPS = 63103,
  VT_CANCEL_JOBS = 63104,
  VT_CANCEL_MESSAGE = 63105,

  VT_HOLD_TYPE = 63201,
  VT_HOLD_USERS = 63202,
  VT_HOLD_HOSTS = 63203,
  VT_HOLD_STEPS = 63204,
  VT_HOLD_JOBS = 63205,

  VT_FAVORJOB_FLAG = 63301,
  VT_FAVORJOB_STEPS = 63302,
  VT_FAVORJOB_JOBS = 63303,

  VT_FAVORUSER_FLAG = 63401,
  VT_FAVORUSER_USERS = 63402,

  VT_PREEMPT_STEP = 63501,
  VT_PREEMPT_TYPE = 63502,
  VT_PREEMPT_METHOD = 63503,
  VT_PREEMPT_USERS = 63504,
  VT_PREEMPT_HOSTS = 63505,
  VT_PREEMPT_JOBS = 63506,
  VT_PREEMPT_STEPS = 63507,
  VT_PREEMPT_EXTRA = 63508,

  VT_MODIFY_TYPES = 63601,
  VT_MODIFY_VALUES = 63602,
  VT_MODIFY_NAMES = 63603,
  VT_MODIFY_STEPS = 63604,
  VT_MODIFY_TEXT = 63605,

  VT_START_STEP = 63701,
  VT_START_MACHINES = 63702,
  VT_START_PROTOCOLS = 63703,
  VT_START_SUBSYSTEMS = 63704,
  VT_START_DEVICES = 63705,
  VT_START_INTS = 63706,
  VT_START_WORDS = 63707,
  VT_START_NETWORK_IDS = 63708,
  VT_START_NETWORK_TYPES = 63709,
  VT_START_WINDOWS = 63710,
  VT_START_INSTANCES = 63711,
  VT_START_EXCLUSIVE = 63712,

  VT_MOVEJOB_JOB = 63801,
  VT_MOVEJOB_CLUSTER = 63802,
};

class CmdParms : public Context {
 public:
  // Who sends the request.
  enum Origin : int32_t { ORIGIN_USER = 0, ORIGIN_DAEMON = 2 };
  // What one record read from a peer may hold: names per list, bytes of one name (a user,
  // host, job or step name), bytes of the cancel's message text, bytes of all its names and
  // texts together.
  static constexpr int32_t MAX_NAMES = 65536;
  static constexpr int32_t MAX_NAME = 1024;
  static constexpr int32_t MAX_MESSAGE = 4096;
  static constexpr int64_t MAX_TEXT = 4 << 20;
  // Values of one value list, and bytes of one text value (a resource statement, a
  // requirements expression).
  static constexpr int32_t MAX_VALUES = 16;
  static constexpr int32_t MAX_VALUE_TEXT = 65536;

  explicit CmdParms(int32_t command_type = 0);
  ~CmdParms() override;

  int sub_type() const override { return VT_TYPE_CMD_PARMS; }
  const char* type_name() const override { return "CmdParms"; }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  int32_t command_type = 0;
  string user_name;        // the sender's text: never the requester
  int32_t origin = ORIGIN_USER;

  // A NULL-terminated array of C strings (null: none) as a list within the bounds: 0, or -1
  // (the list is left alone) when it holds too many names or a name too long.
  static int fill_list(SimpleVector<string>& into, char** names);

 protected:
  // One field of a record: its code, its kind and where its value lives in the record.
  struct Field {
    enum Kind { INT, TEXT, NAMES, INTS, INT64S, VALUES, INT64 };
    VT_Specification id;
    Kind kind;
    int32_t* i = nullptr;
    int64_t* i64 = nullptr;
    string* text = nullptr;
    SimpleVector<string>* names = nullptr;
    SimpleVector<int>* ints = nullptr;
    SimpleVector<int64_t>* int64s = nullptr;
    SimpleVector<Element*>* values = nullptr;
    int32_t max_length = MAX_NAME;   // of the text, or of each name
  };
  static Field int_field(VT_Specification id, int32_t& v);
  static Field int64_field(VT_Specification id, int64_t& v);
  static Field text_field(VT_Specification id, string& v, int32_t max_length = MAX_NAME);
  static Field names_field(VT_Specification id, SimpleVector<string>& v);
  static Field ints_field(VT_Specification id, SimpleVector<int>& v);
  static Field int64s_field(VT_Specification id, SimpleVector<int64_t>& v);
  // A list of value elements the record owns (ints, 64-bit ints, texts).
  static Field values_field(VT_Specification id, SimpleVector<Element*>& v);
  // Frees the elements of a value list and empties it.
  static void clear_values(SimpleVector<Element*>& v);
  // The record's own fields after the base, in the order they travel.
  virtual void own_fields(std::vector<Field>&) {}

 private:
  std::vector<Field> all_fields();
  int decodeText(const Field& f, VtStream& s);
  int decodeNames(const Field& f, VtStream& s);
  int decodeNumbers(const Field& f, VtStream& s);
  int decodeValues(const Field& f, VtStream& s);
  int encodeValues(const Field& f, VtStream& s);
  int readString(const Field& f, string& out, VtStream& s);
  int64_t _text_read = 0;
};

// 38: a new priority of steps: absolute (-p) or moved by value.
class VtPrioParms : public CmdParms {
 public:
  enum VtPrioType : int32_t { PRIO_ABSOLUTE = 0, PRIO_RELATIVE = 1 };
  VtPrioParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_PRIO_PARMS; }
  const char* type_name() const override { return "VtPrioParms"; }
  // 0, or nonzero when a list is out of bounds.
  int setVtPrioParms(int32_t type, int32_t value, char** steps, char** jobs);

  int32_t prio_type = PRIO_ABSOLUTE;
  int32_t prio_value = 0;
  SimpleVector<string> steps{0, 5};
  SimpleVector<string> jobs{0, 5};

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 39: cancel the steps named by users, hosts, steps and jobs; the message text (an
// external scheduler's) joins each cancelled step's messages.
class VtCancelParms : public CmdParms {
 public:
  VtCancelParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_CANCEL_PARMS; }
  const char* type_name() const override { return "VtCancelParms"; }
  int setVtCancelParms(char** users, char** hosts, char** steps, char** jobs);

  SimpleVector<string> users{0, 5};
  SimpleVector<string> hosts{0, 5};
  SimpleVector<string> steps{0, 5};
  SimpleVector<string> jobs{0, 5};
  string message;

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 40: hold or release the steps named.
class VtHoldParms : public CmdParms {
 public:
  // The command's types; the central manager also takes 3, a release by a daemon.
  enum VtHoldType : int32_t { HOLD_USER = 0, HOLD_SYSTEM = 1, HOLD_RELEASE = 2,
                              HOLD_RELEASE_DAEMON = 3 };
  VtHoldParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_HOLD_PARMS; }
  const char* type_name() const override { return "VtHoldParms"; }
  int setVtHoldParms(int32_t type, char** users, char** hosts, char** steps, char** jobs);

  int32_t hold_type = HOLD_USER;
  SimpleVector<string> users{0, 5};
  SimpleVector<string> hosts{0, 5};
  SimpleVector<string> steps{0, 5};
  SimpleVector<string> jobs{0, 5};

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 42: favour (0) or unfavour (1) the steps named.
class VtFavorjobParms : public CmdParms {
 public:
  VtFavorjobParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_FAVORJOB_PARMS; }
  const char* type_name() const override { return "VtFavorjobParms"; }
  int setVtFavorjobParms(int32_t flag, char** steps, char** jobs);

  int32_t flag = 0;
  SimpleVector<string> steps{0, 5};
  SimpleVector<string> jobs{0, 5};

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 41: favour (0) or unfavour (1) the users named.
class VtFavoruserParms : public CmdParms {
 public:
  VtFavoruserParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_FAVORUSER_PARMS; }
  const char* type_name() const override { return "VtFavoruserParms"; }
  int setVtFavoruserParms(int32_t flag, char** users);

  int32_t flag = 0;
  SimpleVector<string> users{0, 5};

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 95: preempt (type 0), resume (1) or preempt for the system (2) the steps named, by a
// method: 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold; DEFAULT_METHOD (-1)
// is the cluster's default method. A non-empty step names that one step alone.
class VtPreemptParms : public CmdParms {
 public:
  enum : int32_t { PREEMPT = 0, RESUME = 1, PREEMPT_SYSTEM = 2 };
  enum : int32_t { DEFAULT_METHOD = -1 };
  VtPreemptParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_PREEMPT_PARMS; }
  const char* type_name() const override { return "VtPreemptParms"; }

  string step;
  int32_t preempt_type = PREEMPT;
  int32_t method = DEFAULT_METHOD;
  SimpleVector<string> users{0, 5};
  SimpleVector<string> hosts{0, 5};
  SimpleVector<string> jobs{0, 5};
  SimpleVector<string> steps{0, 5};
  string extra;   // travels; no receiver reads it

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 35: change one attribute of one step (vtmodify). Entry 0 of the type list is the modify
// type (1 to 21); the central manager adds its change flags to the entries it forwards.
// Entry 0 of the value list (and 1 for WALL_CLOCK_LIMIT) carries the new value: an int, a
// 64-bit int or a text as the type needs. Entry 0 of the step list names the step.
class VtModifyParms : public CmdParms {
 public:
  enum ModifyType : int32_t {
    CONSUMABLE_CPUS = 1, CONSUMABLE_MEMORY = 2, WCLIMIT_ADD_MIN = 3, JOB_CLASS = 4,
    ACCOUNT_NO = 5, PREEMPTABLE = 6, SYSPRIO = 7, KT_SIZE = 8, KT_SHAPE = 9,
    KT_CONNECTION = 10, KT_PARTITION = 11, KT_ROTATE = 12, KT_REQUIREMENTS = 13,
    RESOURCES = 14, NODE_RESOURCES = 15, CLUSTER_OPTION = 16, DSTG_RESOURCES = 17,
    KT_PARTITION_TYPE = 18, KT_USER_LIST = 19, STARTDATE = 20, WALL_CLOCK_LIMIT = 21,
  };
  // Change flags the central manager sets in the type list before it forwards the order.
  enum : int32_t { HARD_LIMIT_CHANGED = 0x10000, SOFT_LIMIT_CHANGED = 0x100000,
                   EXTERNAL_EXTENSION = 0x1000 };
  VtModifyParms() : CmdParms(0) {}
  ~VtModifyParms() override;
  VtModifyParms(const VtModifyParms&) = delete;
  VtModifyParms& operator=(const VtModifyParms&) = delete;
  int sub_type() const override { return VT_TYPE_MODIFY_PARMS; }
  const char* type_name() const override { return "VtModifyParms"; }
  // The name the central manager logs for a modify type ("CONSUMABLE_CPUS" ...), null
  // outside 1 to 21.
  static const char* type_text(int32_t type);

  SimpleVector<int> types{0, 5};
  SimpleVector<Element*> values{0, 5};   // owned
  SimpleVector<string> names{0, 5};      // travels; the central manager does not read it
  SimpleVector<string> steps{0, 5};
  string text;                           // travels; the central manager does not read it

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 84: an external scheduler starts (or resumes) one step on the machines it names, one
// entry per task, with the adapters of each task in one of two forms: network usages (the
// network id list not empty: entry i of the network ids, network types, protocols,
// subsystems, windows, instances and exclusive lists is usage i), or adapter usages (the
// device list not empty: entry i of devices, protocols and subsystems, grouped by task).
class StartParms : public CmdParms {
 public:
  StartParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_START_PARMS; }
  const char* type_name() const override { return "StartParms"; }

  string step;
  SimpleVector<string> machines{0, 5};
  SimpleVector<string> protocols{0, 5};
  SimpleVector<string> subsystems{0, 5};
  SimpleVector<string> devices{0, 5};
  SimpleVector<int> ints{0, 5};          // travels; not read
  SimpleVector<int64_t> words{0, 5};     // travels; not read
  SimpleVector<int64_t> network_ids{0, 5};   // unsigned 64-bit values
  SimpleVector<string> network_types{0, 5};
  SimpleVector<int> windows_per_instance{0, 5};
  SimpleVector<int> instances_per_task{0, 5};
  SimpleVector<int> exclusive{0, 5};

 protected:
  void own_fields(std::vector<Field>& f) override;
};

// 143: move a job that has not started to another cluster.
class VtMoveJobParms : public CmdParms {
 public:
  VtMoveJobParms() : CmdParms(0) {}
  int sub_type() const override { return VT_TYPE_MOVEJOB_PARMS; }
  const char* type_name() const override { return "VtMoveJobParms"; }

  string job;
  string cluster;

 protected:
  void own_fields(std::vector<Field>& f) override;
};
