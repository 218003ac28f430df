// model/cmStep.h: cmStep, the central manager's job step (the core library's Step plus
// what the central manager keeps while it schedules the step). Every step the core
// library creates through Step::_allocFcn (cm::allocStep) is one.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/VtStream.h"
#include "core/string.h"
#include "cm/model/CachedExpression.h"
#include "model/Step.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"
#include "core/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"

class Accumulator;
class cmMachine;
class cmReservation;
class VtNetworkUsage;
class cmJob;
class UserRec;
class GroupRec;
class ClassRec;
class AuxClassRec;
class RejectedStepMach;
class OutboundTransAction;
class NodeMachineUsage;
class Node;
class BitVector;
class TopDog;
class ScaleAcrossStepData;
class ScaleAcrossClusterStates;
class VtMCluster;
class Context;
class cmKtPartition;
class cmKtBP;

// A step's vector-map table: per machine index the most tasks the machine can take or
// the code of the reason it cannot; 0 for a machine not evaluated. An array indexed by
// machine, grown on a write past its end. Copies share the array until one of them is
// written (steps of one shape take one walk's table).
class VectorMapTable {
 public:
  int32_t get(int32_t index) const {
    return _v && index >= 0 && static_cast<size_t>(index) < _v->size() ? (*_v)[static_cast<size_t>(index)] : 0;
  }
  int32_t& operator[](int32_t index) {
    own();
    if (static_cast<size_t>(index) >= _v->size()) _v->resize(static_cast<size_t>(index) + 1, 0);
    return (*_v)[static_cast<size_t>(index)];
  }
  // Makes room for n machines (the new ones at 0).
  void cover(int32_t n) {
    if (n <= 0) return;
    own();
    if (static_cast<size_t>(n) > _v->size()) _v->resize(static_cast<size_t>(n), 0);
  }
  bool empty() const { return !_v || _v->empty(); }

 private:
  // The array this table alone holds, copied first when it is shared.
  void own() {
    if (!_v) _v = std::make_shared<std::vector<int32_t>>();
    else if (_v.use_count() > 1) _v = std::make_shared<std::vector<int32_t>>(*_v);
  }
  std::shared_ptr<std::vector<int32_t>> _v;
};

class cmStep : public Step {
 private:
  // Route flag of the stream the step is being read from (0 when none).
  int _decoding_route_flag = 0;
  // A preempted step ending hands the steps preempted on its account to its own
  // preemptor.
  void handOverPreemptedSteps();
  // The window rebuild of both recovery forms: on every machine (only null) or one.
  void recoverWindows(cmMachine* only, const char* who);

 public:
  // queue_flags bits.
  static constexpr uint32_t SCHEDD_VERIFY = 0x1;
  static constexpr uint32_t RESCAN_DUE = 0x2;
  static constexpr uint32_t NEW_TO_BACKFILL = 0x4;
  static constexpr uint32_t QUEUED_STEP = 0x8;
  static constexpr uint32_t ACTIVE_IN_JOB = 0x10;
  static constexpr uint32_t RESOURCES_RELEASED = 0x20;
  // Taken out of its queues only while its ordering key is exchanged with another step
  // of its user: back in a waiting queue it keeps its eligible time.
  static constexpr uint32_t KEEP_ELIGIBLE = 0x40;

  // Bit of the step flag word set by the favor-job command.
  static constexpr uint32_t FAVORED_JOB = 0x4;
  // Step flag word bits of the queues and limits.
  static constexpr uint32_t HOLD = 0x2;
  static constexpr uint32_t SYSTEM_HOLD = 0x8;
  static constexpr uint32_t USER_HOLD = 0x10;
  static constexpr uint32_t MAXQUEUED_USER = 0x20;
  static constexpr uint32_t MAXQUEUED_GROUP = 0x40;
  static constexpr uint32_t MAXQUEUED_CLASS = 0x80;
  static constexpr uint32_t MODIFY_HOLD = 0x8000;
  static constexpr uint32_t IMMEDIATE = 0x10000;
  static constexpr uint32_t SYSPRIO_FIXED = 0x200000;
  static constexpr uint32_t SCHEDD_DOWN = 0x02000000;
  static constexpr uint32_t DEPENDENCY_PENDING = 0x40000000;
  // Why the step did not run: its schedd, user or group is at its running limit.
  static constexpr uint32_t NOT_RUN_SCHEDD_LIMIT = 0x80000000;
  static constexpr uint32_t NOT_RUN_USER_LIMIT = 0x08000000;
  static constexpr uint32_t NOT_RUN_GROUP_LIMIT = 0x10000000;
  static constexpr uint32_t NOT_RUN_LIMIT_FLAGS = NOT_RUN_SCHEDD_LIMIT | NOT_RUN_USER_LIMIT | NOT_RUN_GROUP_LIMIT;
  static constexpr uint32_t HOLD_FLAGS = HOLD | SYSTEM_HOLD | USER_HOLD | MODIFY_HOLD;
  static constexpr uint32_t MAXQUEUED_FLAGS = MAXQUEUED_USER | MAXQUEUED_GROUP | MAXQUEUED_CLASS;

  cmStep();
  ~cmStep() override;

  // Microseconds since the central manager's base time, now.
  static double stamp_now();

  bool favored_job() const { return (flag_word() & FAVORED_JOB) != 0; }
  // Key of the deferred queue (seconds): the start date while the step is deferred, else 0.
  int32_t deferral_time() const { return _deferral_time; }
  // Drops every occurrence of the rejection from _rejected_machines.
  void remove_rejection(RejectedStepMach* r);

  // ---- set-up, routing and dumps ----
  // Sets up a step just decoded from its schedd's stream and attached to its job (which
  // is in the job index): records, run machine slots, stamps, sequence number, mapped
  // state. Takes the step's write lock; the caller holds neither "classpath" nor "jobpath".
  void initialize();
  int route(VtStream& s) override;
  int encode(VtStream& s) override;
  using Step::fetch;
  Element* fetch(VT_Specification id) override;
  int insert(VT_Specification id, Element* value) override;
  int verify_content() override;
  // Appends a dump of the step's nodes to out, each line starting with indent.
  void format(string& out, const string& indent);
  // Takes every machine out of every node.
  void removeMachines();
  // Whether the step's dependency can be evaluated now; the value goes to *value when given.
  bool dependencyCanBeEvaluated(int* value);

  // ---- job key (the table is cm's) ----
  // A new key for the step (shifted left by 16 for a scale-across step); -1 and nothing
  // stored for a step whose step variables say it gets none.
  int32_t createJobKey();
  // A step arriving with a key: the key is marked in use.
  void recordJobKey();
  // Gives a held key back; the step then holds -1.
  void returnJobKey();
  // The key as the table knows it: the stored key, shifted back for a scale-across step.
  int32_t rawJobKey() const;
  // A dispatch (t not 0) or its end (t 0): a held key goes back, the dispatch time
  // becomes t, and a dispatch gets a new key and its last dispatch time.
  void dispatched(int32_t t);

  // ---- counts on records and machines ----
  // Puts a running step back into the counts of its records and machines and recomputes
  // its wall clock ends.
  void increment_count();
  // Takes the step out of the counts of its records and machines.
  void decrement_count();
  // The node's tasks on a machine: its initiator count times its instances there.
  static int32_t tasksOnMachine(Node* node, NodeMachineUsage* usage);
  // Sharing mode 3 or 4: the step uses its machines alone.
  bool usesMachineExclusively() const;
  // The step variables mark a data staging step.
  bool isDataStaging() const;
  // The step's job is interactive (its kind, Job::INTERACTIVE). The step's own job type
  // (1 parallel) says nothing of it.
  bool isInteractive() const;

  // ---- orders to the schedd, transactions, wall clock (cmStepOrders.cpp) ----
  // Terminate modes.
  enum TerminateMode { REMOVE = 0, VACATE = 1, VACATE_USER_HOLD = 2, VACATE_SYSTEM_HOLD = 3 };
  // Moves the step to Remove Pending (mode 0, purging its transactions) or Vacate Pending
  // (a vacate mode, with the user or system hold of modes 2 and 3) and orders its schedd
  // to do the same. The caller holds "Update Queues" and the step's write lock. Answers
  // the schedd queue's result (0 when the order could not be queued).
  int terminate(const string& requester, int mode);
  int32_t eligible() const { return _eligible_time; }
  // Sets the eligibility time and sends it to the schedd; the queue's result.
  int eligible(int32_t t);
  // Queues an order about the step to its schedd machine: the queue's result (0: not
  // queued, the order released).
  int queueToSchedd(OutboundTransAction* tx);
  // An outbound order about the step was queued / left its queue.
  void enqueued(OutboundTransAction* tx);
  void dequeued(OutboundTransAction* tx);
  // Cancels every order still listed for the step.
  void purgeTransActions();
  int activeTransactionCount();
  // Wall clock used from the expected end (0 unless running-like).
  virtual void updateWallClockUsed();
  void adj_expected_end_time(int32_t seconds);
  void adj_soft_limit_end_time(int32_t seconds);
  // Seconds the step may still run; UNLIMITED_TIME without a hard wall clock limit.
  int32_t expectedWallClockRemaining();
  // from + the remaining time, summed in 64 bits and kept within 0..UNLIMITED_TIME.
  int32_t expectedEndTime(int32_t from);
  // An end from a start and a duration, in 64 bits, kept within 0..UNLIMITED_TIME.
  static int32_t clampedEnd(int64_t start, int64_t duration);
  static constexpr int32_t UNLIMITED_TIME = 2147483647;
  // The wall clock limits as first given (seconds, -1 none): the step variables' until a
  // modify command extends them, which moves them together with the current ones.
  int64_t initialWallClockHard() const { return _initial_wall_clock_set ? _initial_wall_clock_hard : stepVars().wallClockHard(); }
  int64_t initialWallClockSoft() const { return _initial_wall_clock_set ? _initial_wall_clock_soft : stepVars().wallClockSoft(); }
  void set_initialWallClock(int64_t hard, int64_t soft) {
    _initial_wall_clock_hard = hard;
    _initial_wall_clock_soft = soft;
    _initial_wall_clock_set = true;
  }
  // ---- reservations (cmStepReservation.cpp, answered by the installed ReservationIndex) ----
  // The reservation the step is bound to (for a recurring one: its current occurrence),
  // with one reference for the caller; null when none.
  cmReservation* getReservation();
  cmReservation* getCurrentReservation();
  // Whether the step, ending add_time seconds later than planned, would overlap the
  // reservation / (running) any reservation.
  bool overlapWith(cmReservation* reservation, int add_time);
  bool overlapWithReservation(int64_t add_time);
  // Whether the step's expected end, counted from the current virtual space's time, is
  // at or before t; whether its remaining run overlaps [begin, end).
  bool willEndBy(long t);
  bool overlapsTimeRegion(long begin, long end);
  bool usesMachine(cmMachine* machine);
  bool usesMachine(Vector<string>& names);
  bool usesMachine(BTreeManager<cmMachine, cmMachine>& index);
  // A machine of the other step's nodes is one of this step's machines.
  bool sharesMachinesWithStep(cmStep* other);
  // Idle or Preempted, and not waiting for preemptions to end.
  bool isSchedulable();
  // Returns the step to its idle form (restoreStepToIdle); when that changed its node count
  // or took its task geometry away, its step vectors and placement counts start afresh.
  void transformStep();
  // For a parallel, checkpointable Quindle job (StepVars::QUINDLE_JOB), before its job start
  // is written: the master machine (the submitting host of an interactive job, else the
  // first machine of the first node), its primary adapter, the physical network, and each
  // node machine's primary adapter in its usage record. 0 done or nothing to do; -1 at the
  // first machine or adapter missing (what was set stays).
  virtual int quindleAddQelPmdAdapterInfo();
  // A machine's primary adapter: its first configured adapter, reached at the machine's
  // address. 0, or -1 when the machine has no adapter.
  static int getPrimaryAdapterInfo(VtMachine* machine, string& name, string& address);
  // The physical network of the adapter of that name on the machine: its network type.
  static string EvaluateAdapterPhysnet(VtMachine* machine, const string& name);
  string _master_machine_name;
  string _primary_adapter_name;
  string _primary_adapter_address;
  string _physnet;
  // Lowers _oldest_version to the lowest protocol version of the machines of the step's
  // machine list (each read under its machine's protocol lock); called at each start once
  // the machine list is refreshed. A step without machines keeps its value.
  void updateOldestVTVersion();
  // The lowest daemon version among the machines the step was started on; the newest
  // version this daemon speaks until the first start lowers it.
  int32_t _oldest_version = VT_PROTOCOL_VERSION;
  // Mark (1) or unmark (0) every coscheduled step of the step's job, the step itself when
  // it is one, to be scheduled in the current pass (_schedule_now).
  void turnOnScheduleForNowOnCoscheduleStep();
  void turnOffScheduleForNowOnCoscheduleStep();
  // Whether none of the first node_count node lists of the accumulator has a machine with
  // steps waiting on its start expression. No machine keeps such a list, so the answer is
  // always 1.
  int AnyStartExprSteps(Accumulator* accumulator, int node_count);
  int32_t _eligible_time = 0;
  // The job key as text, filled when the job start is written.
  string _job_key_text;
  // Seconds the step has spent in user holds that ended, and when the current user and
  // system holds began (0: none).
  int32_t _user_hold_accumulated = 0;
  int32_t _user_hold_time = 0;
  int32_t _system_hold_time = 0;
  int32_t _wall_clock_used = 0;
  bool _initial_wall_clock_set = false;
  int64_t _initial_wall_clock_hard = -1;
  int64_t _initial_wall_clock_soft = -1;

  // ---- adapter windows (cmStepWindows.cpp) ----
  // The step's network usages take their windows on the machine's adapters for the tasks.
  void useNetwork(cmMachine* machine, int32_t tasks);
  // One new usage per adapter requirement of the step (a switch requirement on network_id,
  // 0 meaning every switch network; the others on any adapter of their type); a parallel
  // step without requirements gets one usage over IP. Appended to usages, which the caller
  // owns.
  static Vector<VtNetworkUsage*>& buildNetworkUsage(cmStep* step, Vector<VtNetworkUsage*>& usages,
                                                   uint64_t network_id);
  // The same usages given back on the same adapters, and nothing else settled.
  void giveBackNetwork(cmMachine* machine, int32_t tasks);
  // The cluster's PREEMPTION_SUPPORT is 3: preempted steps keep their windows counted.
  static bool keepsPreemptedWindows();
  // Gives the step's windows on the machine back and settles the windows it lent to its
  // preemptor or borrowed from the steps it preempted; exclusive_release settles only.
  void releaseNetwork(cmMachine* machine, int32_t tasks, bool exclusive_release);
  // A step suspended by command: its windows become free preempted windows (takes each
  // machine's lock).
  void userSuspendStep();
  // A preempted step's windows become free preempted windows, or are taken back when it
  // starts again (the caller holds the machine locks).
  void emptyPreemptedStep();
  void preemptedStepStarted();
  void emptyPreemptedStepOnCoscheduleStep();
  void preemptedStepStartOnCoscheduleStep();
  // A starting step that runs on windows of steps it preempted is abandoned; other (may be
  // null) becomes their preemptor.
  void removeStartingPreemptingStep(cmStep* other);
  // 1 when the step may start: not preempted, or its preemptor is gone, ended or no
  // longer uses its windows.
  int preemptedStepStartable();
  int coscheduleStepStartable();
  // Whether one of the step's network usages is in user space (holds windows).
  bool hasUserSpaceUsage();
  // After a restart: rebuilds the windows the step lends to its preemptor or borrows from
  // the steps it preempted, on every machine whose startd has reported (the others queue
  // the step on their preemption_recovery_steps_list, with a reference). The caller holds
  // the step's write lock.
  void recoveryStepWindowResources();
  // The same on one machine, at its first startd report (the caller holds its lock).
  void recoveryStepWindowResourcesOnMachine(cmMachine* machine);

  // Sequence numbers of set-up steps; atomic, as steps may be set up on several threads.
  static std::atomic<uint32_t> GlobalStepCnt;

  // Field codes the central manager's step handles itself.
  static constexpr VT_Specification VT_CMSTEP_LAST_DISPATCH_TIME = 40003;
  static constexpr VT_Specification VT_CMSTEP_PREEMPT_WAIT_LIST = 40078;
  static constexpr VT_Specification VT_CMSTEP_SCALE_ACROSS_CLUSTERS = 40120;
  static constexpr VT_Specification VT_CMSTEP_SCALE_ACROSS_1 = 40123;
  static constexpr VT_Specification VT_CMSTEP_SCALE_ACROSS_2 = 40124;
  // Route flag of the send-all-jobs exchange with a schedd.
  static constexpr int VT_ROUTE_SEND_ALL_JOBS = 0x32000019;

  // What cm::negotiate_steps reads of every step it examines on a machine, together, so that
  // a pair touches few lines of a step's record (a long queue does not fit the caches).
  alignas(64) double step_stamp = 0;
  int32_t _machines_assigned = 0;
  int32_t _run_machine_slots = 0;   // size of _run_machines
  cmMachine** _run_machines = nullptr;
  cmMachine* _schedd_machine = nullptr;   // one counted reference
  UserRec* _user_rec = nullptr;
  GroupRec* _group_rec = nullptr;
  ClassRec* _class_rec = nullptr;
  cmJob* _job = nullptr;                  // one counted reference
  int64_t _exec_size = 0;
  UiList<RejectedStepMach> _rejected_machines;
  // The first node's REQUIREMENTS and PREFERENCES as parsed for the pass. Stored and peeked
  // at (by the stamp of the node's text) only by the holder of the step's write lock.
  CachedExpression requirements_expr;
  CachedExpression preferences_expr;

  cmMachine* _first_machine = nullptr;
  // The backfill scheduler's solution kept for the step's start (one reference, labelled by
  // its holder), or null.
  Accumulator* _start_solution = nullptr;
  AuxClassRec* _user_class_rec = nullptr;
  AuxClassRec* _group_class_rec = nullptr;
  string _pmpt_log_by;
  int32_t _pmpt_log_time = -1;
  int32_t _pmpt_log_end_time = -1;
  int32_t _pmpt_log_action = 1;
  int32_t _pmpt_log_cause = 0;
  string static_reasons;
  int32_t _vector_map_time = 0;
  int32_t queue_stamp = 0;
  int32_t queue_date = 0;
  int32_t queueable_time = 0;
  uint32_t _sequence = 0;
  int32_t _queued_state = -1;
  timeval state_entered{0, 0};
  int32_t _assigned_time = 0;
  void* _schedule_cursor = nullptr;
  int32_t _vector_map_machine_count = -1;
  uint32_t queue_flags = 0;
  int32_t _start_waits_for_preemption = 0;
  Vector<int> _node_order{0, 5};
  Vector<int> _vector_map_counts{0, 5};
  int32_t recreate_step_vector = 0;
  int32_t max_cluster_tasks = 0;
  // The most tasks the backfill selection may place in the current range of virtual
  // spaces; set by the step scheduling entry before the machines are chosen.
  int32_t max_cluster_tasks_virtual = 0;
  // The step's node total (the sum of its nodes' bounds), 0 until first computed.
  int32_t _node_total = 0;
  int32_t machine_usable = 0;
  int32_t _cluster_tasks_left = 0;
  uint8_t _coschedule_mark = 0;
  // Backfill pass: another member of the step's coscheduled job decides for it in this walk.
  uint8_t _coschedule_secondary = 0;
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
  // The backfill model: the step's top dog while one lives (cleared by the top dog only
  // while it points to it), the estimated start it shows, and the mark of a start search
  // in progress.
  TopDog* _top_dog = nullptr;
  int32_t _top_dog_start = 0;
  uint8_t _top_dog_search = 0;
  uint8_t _try_preemption = 0;
  uint8_t _dispatch_scheduled = 0;
  int32_t _vacate_reported = 0;
  SimpleVector<BitVector*> step_vector{0, 5};      // per node; the step owns the sets
  VectorMapTable _vector_map_index;   // machine index: most tasks, or a reason code
  SimpleVector<int32_t> node_qualified{0, 5};
  // Query flag word: the limits the global checks found exceeded.
  static constexpr uint32_t Q_USER_TASKS = 0x100, Q_GROUP_TASKS = 0x200, Q_CLASS_TASKS = 0x400,
                            Q_UCLASS_TASKS = 0x800, Q_UCLASS_JOBS = 0x2000, Q_CLASS_JOBS = 0x4000000,
                            Q_USER_JOBS = 0x8000000, Q_GROUP_JOBS = 0x10000000, Q_SCHEDD_JOBS = 0x80000000;
  static constexpr uint32_t Q_TASK_BITS = Q_USER_TASKS | Q_GROUP_TASKS | Q_CLASS_TASKS | Q_UCLASS_TASKS;
  static constexpr uint32_t Q_JOB_BITS = Q_UCLASS_JOBS | Q_CLASS_JOBS | Q_USER_JOBS | Q_GROUP_JOBS | Q_SCHEDD_JOBS;
  uint32_t query_flags = 0;       // task geometry: sequence per machine, -1 none
  SimpleVector<string> _interfering_partitions{0, 5};

  // ---- Ketra (cm/ketra/cmKtStepHooks.cpp; the partition is a record of the Ketra model) ----
  // The step's partition, or null.
  cmKtPartition* ktPartition() const;
  // Holds partition in place of the one held (one reference; the same one keeps its count);
  // null only releases the one held.
  void ktPartition(cmKtPartition* partition);
  // Whether the step's Ketra requirements hold on the base partition (none: true).
  bool ktRequirementsSatisfied(cmKtBP* bp);
  // Whether every interfering partition the partition table knows is free.
  bool interferingPartitionsAreFree();
  // The model's release of the partition (counts undone, back to Idle, the step's end);
  // the partition forgets the step as its owner through the Ketra model's hook.
  void releaseKtPartition();
  static inline void (*kt_release_hook)(cmStep* step, Context* partition) = nullptr;
  // The one reference on the partition, kept as its base record.
  Context* _kt_partition = nullptr;
  // The id of the partition the backfill scheduler assigned, and whether it is assigned
  // (its footprint taken in the pass's model).
  string _kt_assigned_partition_id;
  uint8_t _kt_partition_assigned = 0;
  int32_t _deferral_time = 0;
  // Starts of the step, and whether the negotiator (not the backfill scheduler) started it.
  int32_t start_count = 0;
  int32_t started_by_negotiator = 0;

  // ---- scale-across (cmStepScaleAcross.cpp) ----
  // The step's scale-across data. A caller tests StepVars::SCALE_ACROSS first: a step
  // without the data stops the daemon.
  ScaleAcrossStepData& getScaleAcross();
  bool hasScaleAcrossData() const { return _scale_across_step_data != nullptr; }
  // Makes the data for a scale-across step that has none; data made earlier stays.
  void initializeScaleAcrossStepData();
  // On the main cluster: blocks until no cluster is SENT, or the arrival timer expired
  // (the SENT ones then become TIMEOUT); then the timer is cancelled and the event
  // re-armed. Holds no lock while it waits.
  void waitForDistribute();
  // Main cluster, while the local clusters are synchronised on the step: appends to out the
  // clusters at which the step has arrived (RECEIVED in its arrival states) and which answered
  // the synchronisation (RECEIVED in cycle, the dispatch-cycle states), in cycle's order. Each
  // list is read under its own lock, one after the other; no reference is taken (cycle's
  // entries hold theirs until its next pass).
  void getScaleAcrossActiveSynchronizedClusters(ScaleAcrossClusterStates& cycle, std::vector<VtMCluster*>& out);
  ScaleAcrossStepData* _scale_across_step_data = nullptr;   // owned

  // ---- preemption (cmStepPreempt.cpp) ----
  // Rule by which this step's class may preempt the victim's: 1 with its type (0 ALL,
  // 1 ENOUGH) and method, else 0 with the outputs untouched. Never between steps of one
  // class.
  int getPreemptRuleForSingleStep(cmStep* victim, int& type, int& method);
  // The same over the coscheduled groups of both steps: every pair must have a rule; the
  // outputs start as ENOUGH and suspend and end as the strongest type and method of the
  // pairs (remove, vacate, system hold, user hold, suspend).
  int getPreemptRuleForStep(cmStep* victim, int& type, int& method);
  int getPreemptRuleForStep(cmStep* victim, int& type);
  int canPreemptStep(cmStep* victim);
  // The step's class (each member's, when coscheduled) has preempt rules.
  int canPreempt();
  // The step (each member, when coscheduled) may be preempted.
  int isStepPreemptable();
  void turnOnTryPreemptionOnCoscheduleStep();
  void turnOffTryPreemptionOnCoscheduleStep();
  // Queues the preempt order to the step's schedd and, unless the backfill scheduler waits
  // for the schedd's report, releases the step's resources. 1 when the order was queued;
  // under the backfill scheduler an order not queued changes nothing more.
  int preempt();
  // preempt(), then the step becomes Preempt Pending through the queues (under the
  // backfill scheduler only when the order was queued); preempt_hold answers the state it
  // had.
  void preempt_nohold();
  int preempt_hold();
  // The schedd answered the step's preempt order with a refusal: a Preempt Pending step goes
  // back to the state it had (Running, or Pending) through the queues, its preemption taken
  // back (count, preemptor) and, outside backfill, its resources taken again. Any other
  // state is left as it is (its own report decides), logged. The caller holds "Update
  // Queues", under the backfill kind the lock "JobStartPreemptCollection" (write), and the
  // step's write lock; a victim stays in the coordinator, not preempted, so its starter
  // keeps waiting for it.
  void takeBackPreemption(int ack);
  // The preempt order's refusal (on its queue's thread): looks the step up by its id and
  // calls takeBackPreemption under those locks.
  static void preemptOrderRefused(const string& step_id, int ack);
  // A user-preempted step resumed by its user moves to the system-preempted path.
  void preempt_unhold();
  // Gives a preempted step's machine resources back.
  void preempt_used_resources();
  // Takes back what preempt_used_resources gave, for a step that runs again.
  void resume_used_resources();
  // The schedd's scheduled steps and the owners' running steps and tasks (backfill), up or
  // down by one step of total tasks.
  void countOwnersRunning(bool up, int32_t total);
  // The step counted scheduled (delta > 0) or not (delta < 0): the schedd's scheduled steps
  // and the user's, group's and class's running steps, by one (the queues' count).
  void countScheduled(int delta);
  // Appends the pending record (_pmpt_log_*) to the preemption history; a resumption
  // right after a resumption replaces it.
  void generatePreemptionLog();
  // "PMPT LOG:" lines of what preempting the step gives back.
  void log_preempted_resources();
  // The text of a history time: "%m/%d %H:%M:%S" local time, "N/A" when negative.
  static string preemptionLogTime(int32_t t);
  // The step alone, or its job's coscheduled steps.
  void coscheduleGroup(SimpleVector<cmStep*>& out);
  bool coscheduled() const;

  // ---- queues and SYSPRIO (queues/, dispatch/) ----
  // Place in the waiting queue that holds the step (1 system-preempted, 2 global wait,
  // 4 fast path; 0 none) and its 1-based position there, under waitingqueue_lock.
  int32_t queue_id = 0;
  int32_t queue_position = 0;
  Semaphore waitingqueue_lock{1, 0, 0};           // "waitingqueue"
  // Priorities of the step's user, group and class stanzas (the scheduling context).
  int32_t UserPrio = 0;
  int32_t GroupPrio = 0;
  int32_t ClassPrio = 0;
  // The SYSPRIO variables by name, else the step's own fields.
  Element* fetch(const char* name) override;
  int fetch_value(const char* name, VariableValue& out, VariableMemo* memo = nullptr) override;
  // Fills the SYSPRIO variables and evaluates the cluster's SYSPRIO expression: the
  // result, 0 when it cannot be evaluated; a step with SYSPRIO_FIXED keeps its SYSPRIO.
  int calculate_sysprio();
  // The six fair-share variables; 0 while fair share is off.
  void get_fair_share_values();
  SimpleVector<string> down_machine_names{0, 5};   // changed only under "Update Queues"

  // ---- payload of the schedd's step reports (status/), written under the step lock ----
  int32_t _pending_completion_code = 0;
  string _rejecting_machine;
  int32_t _hold_and_vacate = 0;
  int32_t _last_preempt_time = 0;
};

// The machine's list of step ids again from the steps still in its machine_steppath.
void rebuild_step_list(cmMachine* m);

// The step display: "orphanpath: <id>\n" for each step of the orphan index (under its
// write lock), a blank line pair, then each step of the global step index in its text
// form, one a line (under that index's read lock).
void print_cmStep(FILE* f);

// Default listing line of the step indexes: "\t\t\tFound step %s\n".
template <>
void BTreeManager<cmStep, cmStep>::print_element(cmStep* step);
template <>
void BTreeManager<cmStep, string>::print_element(cmStep* step);
