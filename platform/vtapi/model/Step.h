// Step: one job step as the daemons keep and route it: identity, state with its history,
// dispatch data, node requirements, step variables, locks and messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/string.h"
#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/RSetReq.h"
#include "model/Status.h"
#include "model/VtNetworkUsage.h"
#include "util/AttributedList.h"
#include "core/SimpleVector.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "model/VtRusage.h"
#include "sync/Semaphore.h"
#include "util/ContextList.h"

class Job;
class VtMachine;

enum : int32_t { VT_TYPE_STEP = 50 };

// Field codes of Step.
enum : int32_t {
  VT_STEP_ID = 40001,
  VT_STEP_NUMBER = 40002,
  VT_STEP_DISPATCH_TIME = 40003,
  VT_STEP_STATE = 40004,
  VT_STEP_PREVIOUS_STATE = 40005,
  VT_STEP_STATE_TIME = 40006,
  VT_STEP_JOB_TYPE = 40007,
  VT_STEP_FLAGS = 40008,
  VT_STEP_JOB_KEY = 40009,
  VT_STEP_ACCT_KEY = 40010,
  VT_STEP_EXEC_SIZE = 40011,
  VT_STEP_DEPENDENCY = 40012,
  VT_STEP_TASK_GEOMETRY = 40013,
  VT_STEP_VARS = 40014,
  VT_STEP_NODES = 40015,
  VT_STEP_ADAPTER_REQS = 40016,
  VT_STEP_NETWORK_USAGES = 40017,
  VT_STEP_MACHINES = 40018,
  VT_STEP_PREEMPTOR_ID = 40019,
  VT_STEP_PREEMPTED_WINDOW_STEPS = 40020,
  VT_STEP_SHARING = 40021,
  VT_STEP_MPL_ID = 40022,
  VT_STEP_TIME_ADJUST_1 = 40023,
  VT_STEP_TIME_ADJUST_2 = 40024,
  VT_STEP_LAST_PREEMPT_TIME = 40025,
  VT_STEP_EXIT_CODE = 40030,
  VT_STEP_COMPLETION_DATE = 40031,
  VT_STEP_NAME = 40032,
  VT_STEP_RECURRING = 40033,
  VT_STEP_REF_INDICATOR = 40034,
  VT_STEP_REF_TIME = 40035,
  VT_STEP_PRIO = 40036,
  VT_STEP_USER_SYSPRIO = 40037,
  VT_STEP_GROUP_SYSPRIO = 40038,
  VT_STEP_CLASS_SYSPRIO = 40039,
  VT_STEP_TRACKER = 40040,
  VT_STEP_TRACKER_ARGS = 40041,
  VT_STEP_UMASK = 40042,
  // The resource-set request (rsetReq): bare code, then its plain form (RSetReqRoute.h).
  VT_STEP_RSET_REQ = 40043,
  // The machines the user named, one a node (string array), and the nodes each runs
  // (Node host-list index).
  VT_STEP_HOST_LIST = 40044,
  // How the step is bound to its reservation: 0 not set, 4 firm, 8 soft.
  VT_STEP_RESERVATION_BINDING = 40045,
  // The Ketra partition a Ketra step holds (the central manager sets them when the step
  // gets and boots its partition; the job query answer and the start order carry them):
  // its id, its state, the bridge job of the step (database id, state), the size in
  // c-nodes, the shape in base partitions, the wiring, the base partitions and I/O nodes it
  // takes, and the bridge's error text.
  VT_STEP_KT_PARTITION_ID = 40130,
  VT_STEP_KT_PARTITION_STATE = 40131,
  VT_STEP_KT_JOB_STATE = 40132,
  VT_STEP_KT_JOB_ID = 40133,
  VT_STEP_KT_SIZE = 40134,
  VT_STEP_KT_SHAPE_X = 40135,
  VT_STEP_KT_SHAPE_Y = 40136,
  VT_STEP_KT_SHAPE_Z = 40137,
  VT_STEP_KT_CONNECTION = 40138,
  VT_STEP_KT_BP_LIST = 40139,
  VT_STEP_KT_IONODE_LIST = 40140,
  VT_STEP_KT_ERROR_TEXT = 40141,
};

// Query-only field codes of Step: what vtq's listings and analysis read beyond the fields a
// step carries between the daemons. They are written only in the central manager's job
// query answers (a stream under one of the two route words below) and taken only from a
// stream of the job query (transaction 31 or 147); a step read from any other stream that
// carries one is refused.
enum : int32_t {
  VT_STEP_PREEMPT_WAIT_LIST = 40078,   // string array: the steps it waits on to preempt
  VT_STEP_MESSAGES = 40100,            // the negotiator's messages about the step
  VT_STEP_CONSIDERED_AT = 40101,       // when the negotiator last considered it (0 never)
  VT_STEP_ESTIMATED_START = 40102,     // its estimated start as a top dog (0 none)
  VT_STEP_TOP_DOG = 40103,             // 1 for a top dog
  VT_STEP_Q_SYSPRIO = 40104,           // the queue's system priority (SYSPRIO)
  VT_STEP_PREVIOUS_Q_SYSPRIO = 40105,  // the one before it
  VT_STEP_ELIGIBILITY_TIME = 40106,    // when the step became eligible
  VT_STEP_USER_HOLD_TIME = 40107,      // seconds spent in user hold, the current one included
  VT_STEP_HOLD_TYPE = 40108,           // HOLD_USER, HOLD_SYSTEM, HOLD_MOVE bits
  // The reservation binding travels between the daemons (not query-only): the reservation
  // the step is bound to and the one it asks for (empty: none).
  VT_STEP_RESERVATION_ID = 40109,
  VT_STEP_REQUESTED_RES_ID = 40110,
  VT_STEP_PREEMPT_HISTORY = 40111,     // preemption history lines
  VT_STEP_PREEMPTABLE = 40112,         // 0: may not be preempted
  VT_STEP_STARTER_RUSAGE = 40113,      // bare code, then the rusage in its plain form
  VT_STEP_QUEUE_ID = 40114,            // the waiting queue it is in (0: none)
  VT_STEP_QUEUE_POSITION = 40115,      // its position there
  VT_STEP_STEP_RUSAGE = 40116,         // bare code, then the rusage in its plain form
  VT_STEP_QUERY_FLAGS = 40117,         // the queues' limit marks (cmStep::query_flags)
};

// Route words of the central manager's job query answers: code 31's, and 147's in the
// whole-queue mode.
constexpr int VT_ROUTE_QUERY_ANSWER = 0x3100001f;
constexpr int VT_ROUTE_QUERY_SCHEDD_ALL = 0x31000093;
// Whether the stream writes a job query answer (its route word is one of the two), or
// reads one (its transaction code is 31 or 147).
bool writes_query_answer(const VtStream& s);
bool reads_query_answer(const VtStream& s);
// The query-only codes of Step and Job.
bool is_query_only_field(int32_t id);

// Route flag of a stream on which step locks are not taken.
constexpr int VT_ROUTE_NO_STEP_LOCKS = 0x27000000;

// The part of a step that its job's lists rely on: the member contract of context lists
// (a step is known by its id) and the step variables.
class JobStep : public Context {
 public:
  JobStep();
  ~JobStep() override;

  virtual Element* key();             // a new string element of the id
  virtual int matches(Element* key);  // the key is a string equal to the id
  virtual int enableRoute() { return 1; }

  const string& id() const { return _id; }
  void set_id(const string& id) { _id = id; }
  StepVars& stepVars() { return _vars; }
  const StepVars& stepVars() const { return _vars; }

 protected:
  string _id;
  StepVars _vars;
};

class Step : public JobStep {
 public:
  enum state_code {
    IDLE = 0,
    PENDING = 1,
    STARTING = 2,
    RUNNING = 3,
    COMPLETE_PENDING = 4,
    REJECT_PENDING = 5,
    REMOVE_PENDING = 6,
    VACATE_PENDING = 7,
    COMPLETED = 8,
    REJECTED = 9,
    REMOVED = 10,
    VACATED = 11,
    CANCELED = 12,
    NOT_RUN = 13,
    TERMINATED = 14,
    UNEXPANDED = 15,
    SUBMISSION_ERR = 16,
    HOLD = 17,
    DEFERRED = 18,
    NOT_QUEUED = 19,
    PREEMPTED = 20,
    PREEMPT_PENDING = 21,
    RESUME_PENDING = 22,
  };
  static constexpr int STATE_COUNT = 23;
  // Name of a state code ("IDLE", "RUNNING", ...); "UNKNOWN" outside 0..22.
  static const char* stateName(int state);

  // Largest node count a decoded step may carry.
  static constexpr int MAX_NODES = 4096;

  Step();
  ~Step() override;

  int sub_type() const override { return VT_TYPE_STEP; }
  const char* type_name() const override { return "Step"; }
  // "Step <id>: state <STATE> (previous <STATE>), job key <k>, dispatch time <t>, <n> nodes"
  string& to_string(string& s) const override;

  // Routing by field code. A decoded step is checked by verify_content: a step without
  // id, with a state outside 0..22 or with too many nodes fails its record.
  int route(VtStream& s) override;
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;
  int verify_content() override;

  // The job that lists this step (set and cleared by the job's step list); no reference.
  Job* job() const { return _job; }
  void set_job(Job* j) { _job = j; }
  int32_t number() const { return _number; }
  void set_number(int32_t n) { _number = n; }

  // State. changeState logs "VT: Step %s: state change %s(old)->%s(cur)->%s(new)\n" (always
  // printed) and records the previous state, the time of the change and the reported
  // state; a step already in that state is left alone (0).
  int state() const { return _state; }
  int previousState() const { return _previous_state; }
  int32_t stateChangeTime() const { return _state_change_time; }
  int reportedState() const { return _reported_state; }
  void set_reportedState(int s) { _reported_state = s; }
  int changeState(int new_state);
  // Sets the state without history (building a step).
  void set_state(int s) { _state = s; }

  int32_t jobType() const { return _job_type; }
  void set_jobType(int32_t t) { _job_type = t; }
  // Wait status of the ended step (1001 removed or canceled, 1002 not run) and when it
  // completed (0 not yet).
  int32_t exitCode() const { return _exit_code; }
  void set_exitCode(int32_t c) { _exit_code = c; }
  // A data-staging step (inbound or outbound staging in its step variables) hands its exit
  // code to its job, where its partners, the steps it stages data for, read it; any other
  // step changes nothing.
  void setExitCodeForDstgSteps();
  int32_t completionDate() const { return _completion_date; }
  void set_completionDate(int32_t t) { _completion_date = t; }
  // The step's name within its job ("build", "0"); dependencies name steps by it.
  const string& stepName() const { return _step_name; }
  void set_stepName(const string& n) { _step_name = n; }
  // Nonzero for a step of a recurring job.
  int32_t recurringMark() const { return _recurring; }
  void set_recurringMark(int32_t r) { _recurring = r; }
  // Wall clock reference: with the indicator 1 the step's wall clock is counted up to the
  // reference time (seconds since the epoch) instead of now, as its schedd sent them.
  int32_t refIndicator() const { return _ref_indicator; }
  int32_t refTime() const { return _ref_time; }
  void set_reference(int32_t indicator, int32_t time) {
    _ref_indicator = indicator;
    _ref_time = time;
  }
  int32_t dispatchTime() const { return _dispatch_time; }
  void set_dispatchTime(int32_t t) { _dispatch_time = t; }

  // The flag word (_flags).
  uint32_t flag_word() const { return _flags; }
  void set_flag_word(uint32_t f) { _flags = f; }
  void set_flag(uint32_t bits) { _flags |= bits; }
  void clear_flag(uint32_t bits) { _flags &= ~bits; }
  bool flag_is_set(uint32_t bits) const { return (_flags & bits) != 0; }

  // SYSPRIO: the value being evaluated, the current one and the one before it.
  int32_t newSysprio() const { return _new_sysprio; }
  int32_t sysprio() const { return _sysprio; }
  int32_t previousSysprio() const { return _previous_sysprio; }
  void set_newSysprio(int32_t p) { _new_sysprio = p; }
  // When the new value differs, the current one becomes the previous one.
  void takeNewSysprio();
  // Replaces both values by value, the SYSPRIO evaluated under the configuration now in
  // force (a reread): the one evaluated before and a current one taken over from another
  // step of the user are cleared; the current one becomes the previous one when it
  // changes. True when either value changed, i.e. the indexes that order the step by them
  // must place it anew.
  bool resetSysprio(int32_t value);
  // The three values at once (a bulk reset that worked them out elsewhere).
  void setSysprios(int32_t current, int32_t previous, int32_t evaluated) {
    _sysprio = current;
    _previous_sysprio = previous;
    _new_sysprio = evaluated;
  }

  // The priority the job command file gives the step, and the system priorities of its
  // user, group and class (0 until the central manager sets them).
  int32_t prio() const { return _prio; }
  void set_prio(int32_t p) { _prio = p; }
  int32_t userSysprio() const { return _user_sysprio; }
  int32_t groupSysprio() const { return _group_sysprio; }
  int32_t classSysprio() const { return _class_sysprio; }
  void set_sysprios(int32_t user, int32_t group, int32_t cls) {
    _user_sysprio = user;
    _group_sysprio = group;
    _class_sysprio = cls;
  }
  // The step's tracking program and its arguments (empty: none).
  const string& tracker() const { return _tracker; }
  const string& trackerArgs() const { return _tracker_args; }
  void set_tracker(const string& program, const string& args) {
    _tracker = program;
    _tracker_args = args;
  }
  // The submitter's file creation mask, octal text ("0022").
  const string& umask() const { return _umask; }
  void set_umask(const string& m) { _umask = m; }

  // Job key (-1 none) and accounting key (0 none).
  int32_t jobKey() const { return _job_key; }
  void set_jobKey(int32_t k) { _job_key = k; }
  int64_t acctKey() const { return _acct_key; }
  void set_acctKey(int64_t k) { _acct_key = k; }
  int64_t execSize() const { return _exec_size; }
  void set_execSize(int64_t n) { _exec_size = n; }

  const string& dependency() const { return _dependency; }
  void set_dependency(const string& d) { _dependency = d; }
  // The task geometry as the job command file writes it ("{(0,1) (2)}"): each group of
  // task numbers runs on one machine and is one node of the step; empty: none.
  const string& taskGeometry() const { return _task_geometry; }
  void set_taskGeometry(const string& g) { _task_geometry = g; }
  // The groups of the task geometry (0 when there is none).
  int32_t taskGeometryCount() const;
  // A task geometry's form "{(t,t,...) (t,...) ...}" read into its groups of task numbers
  // (at most MAX_NODES groups), and whether its tasks are 0 .. n-1 each once: false with
  // why, naming the first task repeated or missing.
  static bool parseTaskGeometry(const std::string& text, std::vector<std::vector<int32_t>>& groups,
                                std::string& why);
  static bool checkTaskGeometry(const std::vector<std::vector<int32_t>>& groups, std::string& why);
  // Whether the routed fields that lay out the step's tasks agree with its nodes: the
  // blocking word (none, unlimited or a factor above 1; one node), the task geometry (its
  // tasks each once, one node a group with the group's tasks per machine) and the host list
  // (every node names one of its machines, or none does). False with why, which names the
  // field.
  bool checkLayout(std::string& why);

  // The host list: the machines the user named, in order; each node runs on the entry its
  // host-list index names (Node::hostListIndex).
  const SimpleVector<string>& hostList() const { return _host_list; }
  int32_t hostListCount() const { return _host_list.size(); }
  void addHostList(const string& machine) { _host_list.insert(machine); }
  void clearHostList() { _host_list.clear(); }
  // Most entries, and bytes of names, a decoded host list may carry.
  static constexpr int MAX_HOST_LIST = 4096;
  static constexpr size_t MAX_HOST_LIST_BYTES = 1 << 20;

  // Machine sharing of the step (_sharing, the job command file's node_usage).
  enum Sharing : int32_t { SHARED = 0, SHARED_STEP = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3,
                           SLICE_NOT_SHARED = 4 };

  // The step's master task: the first task of type MASTER, else the first task of its
  // first node; null for a step without tasks.
  Task* masterTask();

  // Returns a step that leaves its run to the form it waits in: its wall clock reference
  // is cleared; the nodes stay as they were sent.
  virtual void restoreStepToIdle();

  // Node requirements, in index order; the step owns them.
  ContextList<Node>& nodes() { return _nodes; }
  int nodeCount() const { return _nodes.count(); }
  // Appends a node (its index becomes its position) and takes a reference on it.
  void addNode(Node* n);

  // The step's machines in assignment order, each with its status.
  typedef AttributedList<VtMachine, Status> machine_list_t;
  machine_list_t& machineList() { return _machine_list; }
  int machineCount() const { return _machine_list.count(); }
  void addMachine(VtMachine* m, int32_t status = 0);

  // Adapter requirements, and the network usages built from them.
  ContextList<AdapterReq>& adapterReqs() { return _adapter_reqs; }
  int adapterReqCount() const { return _adapter_reqs.count(); }
  ContextList<VtNetworkUsage>& networkUsages() { return _network_usages; }

  // Preemption: the preempting step's id (empty for a user preemption), the ids of the
  // preempted steps whose adapter windows this step uses, the last preemption time.
  string _preemptor_id;
  SimpleVector<string> _preempted_window_steps{0, 5};
  int32_t _last_preempt_time = 0;
  // How the step is preempted (0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold),
  // whether it may be (nonzero: yes), and its preemption history: one "action#time#by#
  // end time#cause#" record a line.
  int32_t _preempt_method = 0;
  int32_t _preemptable = 1;
  string _preemption_log;

  // Machine sharing mode (3 and 4: the step uses its machines alone) and MPL id.
  int32_t _sharing = 0;
  int32_t _mpl_id = 0;
  // Two accumulated time adjustments (seconds) added to the dispatch time.
  int32_t _time_adjust_1 = 0;
  int32_t _time_adjust_2 = 0;

  // A new accounting key for a step that has none: unique within the process.
  int64_t createAcctKey();

  // Clusters a scale-across step has been synchronized with (references held).
  ContextList<VtMCluster>& synchronizedClusters() { return _sync_clusters; }

  // The step lock. The traced forms print the caller's signature text and line, the step
  // id and the lock's value (its shared holders).
  Semaphore& stepLock() { return _step_lock; }
  void writeLock(const char* who, int line) {
    if (Printer::enabled(D_LOCKING)) trace_lock(TRACE_WRITE, who, line);
    _step_lock.p();
    if (Printer::enabled(D_LOCKING)) trace_lock(TRACE_GOT_WRITE, who, line);
  }
  void readLock(const char* who, int line) {
    if (Printer::enabled(D_LOCKING)) trace_lock(TRACE_READ, who, line);
    _step_lock.pr();
    if (Printer::enabled(D_LOCKING)) trace_lock(TRACE_GOT_READ, who, line);
  }
  void unlock(const char* who, int line) {
    if (Printer::enabled(D_LOCKING)) trace_lock(TRACE_RELEASE, who, line);
    _step_lock.v();
  }
  // Routing locks: the step lock, except on a stream with route flag
  // VT_ROUTE_NO_STEP_LOCKS.
  void contextLock(VtStream* s) override;
  void contextReadLock(VtStream* s) override;
  void contextUnLock(VtStream* s) override;

  // Message text, estimated start time and considered-at time, under the messages lock.
  string& getMessages(string& out);
  void setMessages(const string& text);
  void clearMessages();
  void messages(const string& more);   // appends
  int32_t estimatedStartTime();
  void estimatedStartTime(int32_t t);
  int32_t consideredAt();
  void consideredAt(int32_t t);

  // ---- what a job query answer carries (query-only fields) ----
  // SYSPRIO and the one before it travel as sysprio() and previousSysprio(); messages,
  // considered-at and estimated start as the values above; the preemption history and
  // preemptable setting as _preemption_log and _preemptable.
  enum HoldType { HOLD_USER = 0x1, HOLD_SYSTEM = 0x2, HOLD_MOVE = 0x4 };
  int32_t holdType() const { return _hold_type; }
  void set_holdType(int32_t bits) { _hold_type = bits; }
  // The central manager's marks of the limits that hold the step (its query flag word: the
  // task and running-job limits of user, group and class); the analysis reads them with
  // the flag word (a bit both words have means the same in both).
  uint32_t queryFlags() const { return _query_flags; }
  void set_queryFlags(uint32_t bits) { _query_flags = bits; }
  int32_t topDog() const { return _top_dog; }
  void set_topDog(int32_t mark) { _top_dog = mark; }
  int32_t eligibilityTime() const { return _eligibility_time; }
  void set_eligibilityTime(int32_t t) { _eligibility_time = t; }
  int32_t userHoldTime() const { return _user_hold_seconds; }
  void set_userHoldTime(int32_t seconds) { _user_hold_seconds = seconds; }
  const string& reservationId() const { return _reservation_id; }
  const string& requestedResId() const { return _requested_res_id; }
  void set_reservationIds(const string& bound, const string& requested) {
    _reservation_id = bound;
    _requested_res_id = requested;
  }
  void set_reservationId(const string& bound) { _reservation_id = bound; }
  void set_requestedResId(const string& requested) { _requested_res_id = requested; }
  enum BindingMethod { BIND_NONE = 0, BIND_FIRM = 4, BIND_SOFT = 8 };
  int32_t reservationBindingMethod() const { return _reservation_binding_method; }
  void set_reservationBindingMethod(int32_t method) { _reservation_binding_method = method; }
  // Waiting to be started (idle, held, deferred, not queued) / holding or about to hold
  // machines (pending to running, vacating, preempted, resuming).
  bool isIdleLike() const;
  bool isRunningLike() const;
  int32_t queueId() const { return _queue_id; }
  int32_t queuePosition() const { return _queue_position; }
  void set_queueInfo(int32_t queue, int32_t position) {
    _queue_id = queue;
    _queue_position = position;
  }
  // The preempt wait list as the answer carried it (the central manager keeps its own).
  const SimpleVector<string>& preemptWaitList() const { return _preempt_wait; }
  const VtRusage& starterRusage() const { return _starter_rusage; }
  const VtRusage& stepRusage() const { return _step_rusage; }
  void set_rusage(const VtRusage& starter, const VtRusage& step) {
    _starter_rusage = starter;
    _step_rusage = step;
  }
  // Most names, and bytes of names, a decoded preempt wait list may carry.
  static constexpr int MAX_WAIT_LIST = 4096;
  static constexpr size_t MAX_WAIT_LIST_BYTES = 1 << 20;

  // ---- the Ketra partition the step holds (a Ketra step, job type 4) ----
  // Partition states: 0 free, 1 configuring (booting), 2 ready (booted), 3 rebooting, 4
  // deallocating, 5 error, 6 not available, 7 unknown.
  enum { KT_PARTITION_FREE = 0, KT_PARTITION_CONFIGURING = 1, KT_PARTITION_READY = 2,
         KT_PARTITION_REBOOTING = 3, KT_PARTITION_DEALLOCATING = 4, KT_PARTITION_ERROR = 5,
         KT_PARTITION_NAV = 6, KT_PARTITION_UNKNOWN = 7 };
  // States of the step's bridge job (the bridge's values as they are).
  enum { KT_JOB_IDLE = 0, KT_JOB_STARTING = 1, KT_JOB_RUNNING = 2, KT_JOB_TERMINATED = 3,
         KT_JOB_DYING = 4, KT_JOB_ERROR = 5 };
  // Names of the states ("READY", "RUNNING"); "<unknown>" outside the range.
  static const char* ktPartitionStateName(int32_t state);
  static const char* ktJobStateName(int32_t state);
  // Longest partition id a decoded step may carry, and most base partition or I/O node
  // names (and bytes of names) of its lists.
  static constexpr int MAX_KT_PARTITION_ID = 64;
  static constexpr int MAX_KT_NAMES = 65536;
  static constexpr size_t MAX_KT_NAME_BYTES = 1 << 20;
  // The partition's id (empty: the step holds none) and state.
  const string& ktPartitionId() const { return _kt_partition_id; }
  void set_ktPartitionId(const string& id) { _kt_partition_id = id; }
  int32_t ktPartitionState() const { return _kt_partition_state; }
  void set_ktPartitionState(int32_t state) { _kt_partition_state = state; }
  // The step's bridge job: its database id (0: none) and state.
  int32_t ktJobId() const { return _kt_job_id; }
  void set_ktJobId(int32_t id) { _kt_job_id = id; }
  int32_t ktJobState() const { return _kt_job_state; }
  void set_ktJobState(int32_t state) { _kt_job_state = state; }
  // The partition's size in c-nodes, its shape in base partitions (0, 0, 0: not known) and
  // its wiring (StepVars::KT_MESH, KT_TORUS; -1 none).
  int32_t ktSize() const { return _kt_size; }
  void set_ktSize(int32_t cnodes) { _kt_size = cnodes; }
  const int32_t* ktShape() const { return _kt_shape; }
  void set_ktShape(int32_t x, int32_t y, int32_t z) {
    _kt_shape[0] = x;
    _kt_shape[1] = y;
    _kt_shape[2] = z;
  }
  int32_t ktConnection() const { return _kt_connection; }
  void set_ktConnection(int32_t c) { _kt_connection = c; }
  // The base partitions and the I/O nodes the partition takes, by name.
  const SimpleVector<string>& ktBPList() const { return _kt_bp_list; }
  void set_ktBPList(const SimpleVector<string>& names) { _kt_bp_list = names; }
  const SimpleVector<string>& ktIONodeList() const { return _kt_ionode_list; }
  void set_ktIONodeList(const SimpleVector<string>& names) { _kt_ionode_list = names; }
  // The bridge's error text for the step (empty: none).
  const string& ktErrorText() const { return _kt_error_text; }
  void set_ktErrorText(const string& text) { _kt_error_text = text; }
  // All of the above back to a step that holds no partition.
  void resetKtData();

  // The resource-set requirement of the step's affinity request: type RSET_NONE, no MCM
  // or core request, when it asks for none.
  RSetReq& rsetReq() { return _rset_req; }
  const RSetReq& rsetReq() const { return _rset_req; }

  // Reference counts, traced under D_REFCOUNT with the step id and the holder label.
  int get_ref(const char* label = nullptr) override;
  int rel_ref(const char* label = nullptr) override;
  // Whether anything has ever held a reference on the step.
  bool takenUp() const { return _taken_up; }

  // Allocation hook: a daemon installs the creator of its own step class. Steps read
  // from a stream are made through it.
  static Step* (*_allocFcn)();
  static Step* allocate();

 private:
  enum LockTrace { TRACE_WRITE, TRACE_GOT_WRITE, TRACE_READ, TRACE_GOT_READ, TRACE_RELEASE };
  // The D_LOCKING line of the traced lock forms at that moment.
  void trace_lock(LockTrace what, const char* who, int line);
  void messagesReadLock(const char* who);
  void messagesWriteLock(const char* who);
  void messagesUnlock(const char* who);

  int32_t _number = 0;
  int32_t _state = IDLE;
  int32_t _previous_state = IDLE;
  int32_t _state_change_time = 0;
  int32_t _reported_state = IDLE;
  int32_t _dispatch_time = 0;
  int32_t _exit_code = 0;
  int32_t _completion_date = 0;
  int32_t _recurring = 0;
  int32_t _ref_indicator = 0;
  int32_t _ref_time = 0;
  string _step_name;
  int32_t _new_sysprio = 0;
  int32_t _sysprio = 0;
  int32_t _previous_sysprio = 0;
  int32_t _job_key = -1;
  int64_t _acct_key = 0;
  int64_t _exec_size = 0;
  string _dependency;
  string _task_geometry;
  SimpleVector<string> _host_list{0, 5};
  int32_t _prio = 0;
  int32_t _user_sysprio = 0;
  int32_t _group_sysprio = 0;
  int32_t _class_sysprio = 0;
  string _tracker;
  string _tracker_args;
  string _umask;
  // Read for every machine a step is tried on (the central manager's pass), kept together.
  int32_t _job_type = 0;
  uint32_t _flags = 0;
  Job* _job = nullptr;
  ContextList<Node> _nodes{0, 0, true};
  ContextList<AdapterReq> _adapter_reqs{0, 0, true};
  ContextList<VtMCluster> _sync_clusters{0, 0, true};
  machine_list_t _machine_list;
  ContextList<VtNetworkUsage> _network_usages{0, 0, true};

  Semaphore _step_lock{1, 0, 0};
  Semaphore _messages_lock{1, 0, 0};
  string _messages;
  int32_t _estimated_start = 0;
  int32_t _considered_at = 0;
  bool _taken_up = false;

  int32_t _hold_type = 0;
  int32_t _top_dog = 0;
  uint32_t _query_flags = 0;
  int32_t _eligibility_time = 0;
  int32_t _user_hold_seconds = 0;
  string _reservation_id;
  string _requested_res_id;
  int32_t _reservation_binding_method = 0;
  int32_t _queue_id = 0;
  int32_t _queue_position = 0;
  SimpleVector<string> _preempt_wait{0, 5};
  VtRusage _starter_rusage;
  VtRusage _step_rusage;
  RSetReq _rset_req;

  string _kt_partition_id;
  int32_t _kt_partition_state = KT_PARTITION_FREE;
  int32_t _kt_job_id = 0;
  int32_t _kt_job_state = KT_JOB_IDLE;
  int32_t _kt_size = 0;
  int32_t _kt_shape[3] = {0, 0, 0};
  int32_t _kt_connection = -1;
  SimpleVector<string> _kt_bp_list{0, 5};
  SimpleVector<string> _kt_ionode_list{0, 5};
  string _kt_error_text;
};
