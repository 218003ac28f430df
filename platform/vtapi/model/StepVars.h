// StepVars: the variables of a step that its job command file sets (class, group, limits).
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"

enum : int32_t { VT_TYPE_STEPVARS = 64 };

// Field codes of StepVars.
enum : int32_t {
  VT_STEPVARS_GROUP = 23001,
  VT_STEPVARS_CLASS = 23002,
  VT_STEPVARS_WALL_CLOCK_HARD = 23003,
  VT_STEPVARS_WALL_CLOCK_SOFT = 23004,
  VT_STEPVARS_FLAGS = 23005,
  VT_STEPVARS_START_DATE = 23006,
  VT_STEPVARS_BLOCKING = 23007,
  VT_STEPVARS_USER_PRIORITY = 23008,
  VT_STEPVARS_ACCOUNT = 23009,
  VT_STEPVARS_INPUT = 23010,
  VT_STEPVARS_OUTPUT = 23011,
  VT_STEPVARS_ERROR = 23012,
  VT_STEPVARS_ENVIRONMENT = 23013,
  VT_STEPVARS_EXECUTABLE = 23014,
  VT_STEPVARS_ARGUMENTS = 23015,
  VT_STEPVARS_IMAGE_SIZE = 23016,
  VT_STEPVARS_LARGE_PAGE = 23017,
  VT_STEPVARS_DISK = 23018,
  VT_STEPVARS_COMMENT = 23019,
  VT_STEPVARS_SHELL = 23020,
  VT_STEPVARS_INITIAL_DIR = 23021,
  VT_STEPVARS_CHECKPOINT = 23022,
  VT_STEPVARS_CKPT_DIR = 23023,
  VT_STEPVARS_CKPT_EXECUTE_DIR = 23024,
  VT_STEPVARS_CKPT_EXEC_DIR_SRC = 23025,
  VT_STEPVARS_CKPT_FILE = 23026,
  VT_STEPVARS_HOLD = 23027,
  VT_STEPVARS_NOTIFICATION = 23028,
  VT_STEPVARS_NOTIFY_USER = 23029,
  VT_STEPVARS_CLUSTER_OPTION = 23030,
  // The resource limits: hard at VT_STEPVARS_LIMITS + 2 * limit, soft one after it.
  VT_STEPVARS_LIMITS = 23031,
  VT_STEPVARS_MACHINE_ORDER = 23057,
  VT_STEPVARS_KT_REQUIREMENTS = 23058,
  // The Ketra partition a step asks for.
  VT_STEPVARS_KT_SIZE = 23059,
  VT_STEPVARS_KT_SHAPE_X = 23060,
  VT_STEPVARS_KT_SHAPE_Y = 23061,
  VT_STEPVARS_KT_SHAPE_Z = 23062,
  VT_STEPVARS_KT_CONNECTION = 23063,
  VT_STEPVARS_KT_PARTITION = 23064,
  VT_STEPVARS_KT_PARTITION_TYPE = 23065,
  VT_STEPVARS_KT_USER_LIST = 23066,
  VT_STEPVARS_FIXED_SYSPRIO = 23067,
};

class StepVars : public Context {
 public:
  // Bits of the flag word.
  static constexpr uint32_t RESTART_FROM_CKPT = 0x2;    // restart from a checkpoint
  static constexpr uint32_t RESTART_SAME_NODES = 0x4;   // restart on the same nodes
  static constexpr uint32_t KT_ROTATE = 0x10;       // the Ketra shape may be rotated
  static constexpr uint32_t COSCHEDULE = 0x20;      // a coscheduled step
  // A step of a parallel job launched by the Quindle launcher: its start records the
  // primary adapters of its machines (STEPVARS_QUINDLE_JOB).
  static constexpr uint32_t QUINDLE_JOB = 0x100;
  // An application step whose dependency names a data-staging step of its job.
  static constexpr uint32_t DSTG_DEPENDENT = 0x400;
  static constexpr uint32_t DSTG_IN = 0x800;        // data staging steps
  static constexpr uint32_t DSTG_OUT = 0x1000;
  static constexpr uint32_t SCALE_ACROSS = 0x200;   // a scale-across step
  static constexpr uint32_t NO_JOB_KEY = 0x2000;    // the step gets no job key
  // Left by the modify command, so that they travel with the job: the SYSPRIO is fixed
  // (at fixed_sysprio), the step may not be preempted.
  static constexpr uint32_t SYSPRIO_FIXED = 0x4000;
  static constexpr uint32_t NOT_PREEMPTABLE = 0x8000;

  StepVars();
  ~StepVars() override;

  int sub_type() const override { return VT_TYPE_STEPVARS; }
  const char* type_name() const override { return "StepVars"; }

  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  const string& group() const { return _group; }
  void set_group(const string& g) { _group = g; }
  const string& step_class() const { return _class; }
  void set_step_class(const string& c) { _class = c; }
  // Wall clock limits in seconds; -1 when there is none.
  int64_t wallClockHard() const { return _wall_clock_hard; }
  int64_t wallClockSoft() const { return _wall_clock_soft; }
  void set_wallClock(int64_t hard, int64_t soft) {
    _wall_clock_hard = hard;
    _wall_clock_soft = soft;
  }
  uint32_t flags() const { return _flags; }
  void set_flags(uint32_t f) { _flags = f; }
  // Earliest start (seconds since the epoch); 0 when the step may start at once.
  int32_t start_date() const { return _start_date; }
  void set_start_date(int32_t t) { _start_date = t; }
  // The blocking word: BLOCKING_NONE (the step's nodes place it), BLOCKING_UNLIMITED (its
  // tasks go onto any machine, as many as there are free slots: packing), or above 1 the
  // blocking factor, the tasks that go together onto one machine. A blocking factor of 1
  // is stored as BLOCKING_UNLIMITED: blocks of one task group nothing, so the placements
  // either allows are the same.
  enum : int32_t { BLOCKING_NONE = 0, BLOCKING_UNLIMITED = 1 };
  int32_t blocking() const { return _blocking; }
  void set_blocking(int32_t b) { _blocking = b; }
  // The priority the user gave the step (orders the user's own steps).
  int32_t user_priority() const { return _user_priority; }
  void set_user_priority(int32_t p) { _user_priority = p; }
  // Account number the step is charged to (empty: none).
  const string& account() const { return _account; }
  void set_account(const string& a) { _account = a; }
  // Paths of the step's standard input, output and error.
  const string& input() const { return _input; }
  void set_input(const string& p) { _input = p; }
  const string& output() const { return _output; }
  void set_output(const string& p) { _output = p; }
  const string& error() const { return _error; }
  void set_error(const string& p) { _error = p; }
  // The environment items as the job command file writes them ("NAME=value; $NAME; COPY_ALL").
  const string& environment() const { return _environment; }
  void set_environment(const string& e) { _environment = e; }
  // The program of the step (empty: the job command file itself) and its arguments.
  const string& executable() const { return _executable; }
  void set_executable(const string& e) { _executable = e; }
  const string& arguments() const { return _arguments; }
  void set_arguments(const string& a) { _arguments = a; }
  // Virtual memory the step needs, in KB.
  int64_t image_size() const { return _image_size; }
  void set_image_size(int64_t kb) { _image_size = kb; }
  // Large pages: LARGE_PAGE_N not used, _Y used when there are, _M mandatory.
  enum { LARGE_PAGE_N = 0, LARGE_PAGE_Y = 1, LARGE_PAGE_M = 2 };
  int32_t large_page() const { return _large_page; }
  void set_large_page(int32_t v) { _large_page = v; }
  // Disk space the step needs, in KB.
  int64_t disk() const { return _disk; }
  void set_disk(int64_t kb) { _disk = kb; }
  const string& comment() const { return _comment; }
  void set_comment(const string& c) { _comment = c; }
  // The shell the job command file is run with as the program (empty: its "#!" line).
  const string& shell() const { return _shell; }
  void set_shell(const string& s) { _shell = s; }
  // The directory the step runs in (empty: the one the daemons choose).
  const string& initial_dir() const { return _initial_dir; }
  void set_initial_dir(const string& d) { _initial_dir = d; }
  // Checkpointing: the kind (CKPT_*), the directories, where the execute directory comes
  // from (CKPT_DIR_*) and the checkpoint file.
  enum { CKPT_USER_INITIATED = 0, CKPT_SYSTEM_INITIATED = 1, CKPT_NO = 2, CKPT_YES = 3,
         CKPT_REF = 4, CKPT_INTERVAL = 5 };
  enum { CKPT_DIR_NOT_SET = 0, CKPT_DIR_FROM_CONFIG = 1, CKPT_DIR_FROM_JOB = 2 };
  int32_t checkpoint() const { return _checkpoint; }
  void set_checkpoint(int32_t k) { _checkpoint = k; }
  const string& ckpt_dir() const { return _ckpt_dir; }
  void set_ckpt_dir(const string& d) { _ckpt_dir = d; }
  const string& ckpt_execute_dir() const { return _ckpt_execute_dir; }
  void set_ckpt_execute_dir(const string& d) { _ckpt_execute_dir = d; }
  int32_t ckpt_exec_dir_src() const { return _ckpt_exec_dir_src; }
  void set_ckpt_exec_dir_src(int32_t s) { _ckpt_exec_dir_src = s; }
  const string& ckpt_file() const { return _ckpt_file; }
  void set_ckpt_file(const string& f) { _ckpt_file = f; }
  // The hold the step is submitted with.
  enum { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
  int32_t hold() const { return _hold; }
  void set_hold(int32_t h) { _hold = h; }
  // When the owner is told about the step, and whom to tell (empty: the owner).
  enum { NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3,
         NOTIFY_COMPLETE = 4, NOTIFY_REF = 5 };
  int32_t notification() const { return _notification; }
  void set_notification(int32_t n) { _notification = n; }
  const string& notify_user() const { return _notify_user; }
  void set_notify_user(const string& u) { _notify_user = u; }
  const string& cluster_option() const { return _cluster_option; }
  void set_cluster_option(const string& o) { _cluster_option = o; }
  // Resource limits, hard and soft; -1 when there is none. Times in seconds, sizes in
  // bytes, the others counts.
  enum Limit { CKPT_TIME_LIMIT, CORE_LIMIT, CPU_LIMIT, DATA_LIMIT, AS_LIMIT, NPROC_LIMIT,
               MEMLOCK_LIMIT, LOCKS_LIMIT, NOFILE_LIMIT, FILE_LIMIT, RSS_LIMIT, STACK_LIMIT,
               STEP_CPU_LIMIT, LIMIT_COUNT };
  int64_t limitHard(Limit l) const { return _limits[l][0]; }
  int64_t limitSoft(Limit l) const { return _limits[l][1]; }
  void set_limit(Limit l, int64_t hard, int64_t soft) {
    _limits[l][0] = hard;
    _limits[l][1] = soft;
  }
  // Order of the machines offered to the step: 0 by machine priority, else by free CPUs.
  int32_t machine_order() const { return _machine_order; }
  void set_machine_order(int32_t o) { _machine_order = o; }
  const string& kt_requirements() const { return _kt_requirements; }
  void set_kt_requirements(const string& r) { _kt_requirements = r; }
  // The Ketra partition asked for: a size in compute nodes, or a shape X x Y x Z (0, 0, 0:
  // none), or a partition by name (empty: none); how it is connected, its type and the
  // users who may share it.
  enum { KT_MESH = 0, KT_TORUS = 1, KT_PREFER_TORUS = 3 };
  enum { KT_HPC = 0, KT_HTC_SMP = 1, KT_HTC_DUAL = 2, KT_HTC_VN = 3, KT_HTC_LINUX_SMP = 4 };
  int32_t kt_size() const { return _kt_size; }
  void set_kt_size(int32_t n) { _kt_size = n; }
  const int32_t* kt_shape() const { return _kt_shape; }
  void set_kt_shape(int32_t x, int32_t y, int32_t z) {
    _kt_shape[0] = x;
    _kt_shape[1] = y;
    _kt_shape[2] = z;
  }
  int32_t kt_connection() const { return _kt_connection; }
  void set_kt_connection(int32_t c) { _kt_connection = c; }
  const string& kt_partition() const { return _kt_partition; }
  void set_kt_partition(const string& p) { _kt_partition = p; }
  int32_t kt_partition_type() const { return _kt_partition_type; }
  void set_kt_partition_type(int32_t t) { _kt_partition_type = t; }
  SimpleVector<string>& kt_user_list() { return _kt_user_list; }
  const SimpleVector<string>& kt_user_list() const { return _kt_user_list; }

  // The Ketra request changed as the modify command changes it. A size, a shape and a named
  // partition exclude each other: setting one clears the others, and a size or shape that
  // replaces a named partition resets its companions (mesh, rotation allowed, no
  // requirements). Each answers false, changing nothing, for a value that is not valid.
  // The SYSPRIO a modify order fixed (with SYSPRIO_FIXED in the flag word).
  int32_t fixed_sysprio() const { return _fixed_sysprio; }
  void fix_sysprio(int32_t p) {
    _fixed_sysprio = p;
    _flags |= SYSPRIO_FIXED;
  }

  bool request_kt_size(int32_t n);                 // above 0
  bool request_kt_shape(const char* text);         // XxYxZ, each at least 1
  bool request_kt_connection(int32_t c);           // KT_MESH, KT_TORUS or KT_PREFER_TORUS
  bool request_kt_partition(const string& name);   // not empty
  void request_kt_rotate(bool allowed);
  bool request_kt_requirements(const string& r);   // not empty
  bool request_kt_partition_type(int32_t t);       // KT_HPC to KT_HTC_LINUX_SMP
  bool request_kt_user_list(const char* words);    // at least one word (blank separated)

  // A wall clock limit (seconds) grown by increment: a limit above 2147483647 gives -1; a
  // sum below the limit (a negative increment, an overflow) or above 2147483647 gives
  // 2147483647, the unlimited value; a negative sum is returned as it is.
  static int64_t extend_wall_clock_limit(int64_t limit, int64_t increment);

 private:
  // Read for every step-machine pair of a negotiation: first, beside the record's start.
  int64_t _image_size = 0;
  int32_t _large_page = LARGE_PAGE_N;
  string _group;
  string _class;
  int64_t _wall_clock_hard = -1;
  int64_t _wall_clock_soft = -1;
  uint32_t _flags = 0;
  int32_t _start_date = 0;
  int32_t _blocking = 0;
  int32_t _user_priority = 0;
  string _account;
  string _input;
  string _output;
  string _error;
  string _environment;
  string _executable;
  string _arguments;
  int64_t _disk = 0;
  string _comment;
  string _shell;
  string _initial_dir;
  int32_t _checkpoint = CKPT_NO;
  string _ckpt_dir;
  string _ckpt_execute_dir;
  int32_t _ckpt_exec_dir_src = CKPT_DIR_NOT_SET;
  string _ckpt_file;
  int32_t _hold = NO_HOLD;
  int32_t _notification = NOTIFY_COMPLETE;
  string _notify_user;
  string _cluster_option;
  int64_t _limits[LIMIT_COUNT][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
                                     {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
                                     {-1, -1}, {-1, -1}, {-1, -1}};
  int32_t _machine_order = 0;
  string _kt_requirements;
  int32_t _kt_size = 0;
  int32_t _kt_shape[3] = {0, 0, 0};
  int32_t _kt_connection = KT_MESH;
  string _kt_partition;
  int32_t _kt_partition_type = KT_HPC;
  SimpleVector<string> _kt_user_list{0, 5};
  int32_t _fixed_sysprio = 0;
};
