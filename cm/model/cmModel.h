// cmModel: the central manager's model of the cluster's work and machines, the lowest of
// the bases of `cm` (cmModel::themodel is the one object, set by its constructor). It owns
// the indexes, the step queues by state, the user, group and class records, the
// time-delay queues, the job keys and the base time, installs the allocation hooks of the
// core library that make cmJob, cmStep and cmMachine, and reaches the layers above it only
// through the scheduler object (SchedulerBase) and the pending work (PendingWork) they
// install.
//
// Lock order (ranked, sync/LockRank.h): configuration lock, "Cloudserverpath",
// "serverpath" (write), "Update Queues", "JobStartPreemptCollection" (write; backfill only),
// "MachineSync", machine locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/BTree.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "model/JobKeys.h"
#include "sync/Clock.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"
#include "util/Vector.h"

#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/InactiveQueue.h"
#include "cm/queues/Orderings.h"
#include "cm/queues/Rebalance.h"

class SchedulerBase;
class PendingWork;
class FairShareUsage;
class StepReservationBinding;
class ScaleAcrossIntake;
class UserRec;
class GroupRec;
class ScanSteps;
class Job;
class Step;
class Machine;
class VtStream;
class Context;
class TimeDelayQueue;
class VtCluster;

class cmModel {
 public:
  cmModel();
  virtual ~cmModel();
  cmModel(const cmModel&) = delete;
  cmModel& operator=(const cmModel&) = delete;

  static cmModel* themodel;

  // Stops the time-delay queues and the rebalance timer and waits for an action that is
  // running (also at the end).
  void stopModelTimers();

  // Allocation hooks installed in the core library.
  static Job* allocJob();
  static Step* allocStep();
  static Machine* alloccmMachine();

  // The cluster is the main cluster / a local cluster of a scale-across installation, as
  // the configuration in force says (VtCluster::isScaleAcrossMain / isScaleAcrossLocal,
  // read at each readQueueSettings under the configuration lock).
  bool isScaleAcrossMain();
  bool scaleAcrossLocal() const { return scale_across_local_.load(); }
  // SCALE_ACROSS_TIMEOUT (seconds) of the configuration in force, read with the roles; for
  // callers that may not take the configuration lock (the backfill pass holds locks ranked
  // after it).
  int32_t scaleAcrossTimeout() const { return scale_across_timeout_.load(); }

  // The settings of the queues and the model from the cluster's configuration, at the
  // start and at every reread, once the scheduler object is made: the rescan and parallel
  // hold intervals (bounded by min_cycle_delay), the delays of the time-delay queues, the
  // predicted load increment, the preemption support and the floating resources.
  void readQueueSettings(VtCluster* c, int32_t min_cycle_delay);
  // The MACHPRIO and SYSPRIO expressions the configuration leaves out set to their
  // defaults, every current machine set up from its stanza again (cmInit), and the bound of running steps per machine of a
  // cluster whose workload manager enforces consumable resources.
  void initMachines(VtCluster* c);

  // "Update Queues" for write, traced with its own texts naming `who`.
  [[nodiscard]] SemaphoreGuard lockUpdateQueues(const char* who);
  // "serverpath" for write, traced " LOCK: Requested lock for serverpath in <where>".
  [[nodiscard]] SemaphoreGuard lockServerpath(const char* where);
  static const LockTexts update_queues_texts;
  static const LockTexts serverpath_texts;

  // Test and clear of the tap flag: when it was set, a cycle is requested (max cycle delay
  // 1 or more) or the pending work is applied at once through the installed PendingWork.
  void tapNegotiatorThread();
  void installPendingWork(PendingWork* work) { pending_work_ = work; }
  // The reader of the used fair shares (the frame's fair share table), installed before
  // any thread reads it; null: every used share is 0.
  void installFairShareUsage(FairShareUsage* usage) { fair_share_usage_ = usage; }
  FairShareUsage* fairShareUsage() const { return fair_share_usage_; }
  // RESERVATION_PRIORITY is "high" (any case): an administrator may reserve machines over
  // running preemptable steps.
  bool reservation_priority_high = false;
  // The step binding of the reservation layer (null: steps are not offered to reservations).
  void installStepReservations(StepReservationBinding* binding) { step_reservations_ = binding; }
  StepReservationBinding* stepReservations() const { return step_reservations_; }
  // The scale-across work of the intake (null: none, logged per scale-across step).
  void installScaleAcrossIntake(ScaleAcrossIntake* intake) { scale_across_intake_ = intake; }
  ScaleAcrossIntake* scaleAcrossIntake() const { return scale_across_intake_; }
  // Sets the negotiator tap flag: a change that should lead to a negotiation cycle.
  void setTapFlag() { negotiator_tap.store(1); }
  // Logs who (when not null), then posts the negotiator cycle event unless it is posted
  // already; with honour_delay only while the maximum cycle delay is 1 or more.
  void requestNegotiatorCycle(const char* who, bool honour_delay = true);
  // Maximum cycle delay of the configuration in force (0 without one). Read without the
  // configuration lock, so that any thread may ask, also one that holds it.
  int32_t configuredMaxCycleDelay();
  void setConfiguredMaxCycleDelay(int32_t seconds) { configured_max_cycle_delay_.store(seconds); }

  // A Pending step whose job start did not go out becomes Idle again with reason among its
  // messages, and another cycle is asked for. The caller holds "Update Queues" and the
  // step's write lock.
  void return_pending_to_idle(cmStep* step, const string& reason);
  // At a reread under the external scheduler: every assigned step is taken out of its
  // queues, put back and marked for rescan, whatever its state. The caller holds
  // "Update Queues".
  void reconfigAssignedSteps();
  // Steps that hold the machine while waiting for more are placed again.
  void release_assigned(cmMachine* machine);
  static int check_machine_assigned(Context* step, void* collected, void* machine);
  // Set to 1 when steps are taken in, when a step is preempted and when a user-preempted
  // step is resumed (cmStep::preempt_unhold); reset at the end of every hold-and-defer
  // cycle. Changed under "Update Queues".
  int32_t dispatch_requested = 0;

  // ---- machines ----
  void incMachineIndex(cmMachine* machine);
  // Queues a refetch order (116) naming the cluster (a VtMCluster*) on the machine's schedd
  // queue unless the machine's schedd state holds refetch orders back. Always 1.
  static int sendRefetchTx(cmMachine* machine, void* cluster);
  static void set_rescan_on(cmStep* step, void* except, void* extra);
  // The machine record was filed by the newest configuration pass.
  static bool machineIsCurrent(Machine* m);
  // ---- job keys (the table takes its own lock on every operation) ----
  int createJobKey() { return job_keys.createJobKey(); }
  void recordJobKey(cmStep*, int key) { job_keys.recordJobKey(key); }
  void returnJobKey(cmStep*, int key) { job_keys.returnJobKey(key); }
  JobKeys job_keys;

  // ---- step queues and limit records (queues/) ----
  // The records of a user and a group, made from their stanzas on first use.
  UserRec* do_get_user(const char* name);
  GroupRec* do_get_group(const char* name);
  // Put a step into, or take it out of, the queues of its state. The caller holds
  // "Update Queues" and the step's write lock, as for every operation of this block.
  void enqueue_step(cmStep* step);
  void dequeue_step(cmStep* step);
  void enqueue_step_idle(cmStep* step);
  // 1 when the step was discarded (made Terminated), else 0.
  int enqueue_step_running(cmStep* step);
  // 1 when a Completed step was already stamped Completed, else 0.
  int enqueue_step_completed(cmStep* step, int dependents_done);
  void enqueue_step_terminated(cmStep* step);
  // The later steps of the completed step's job that wait on it are counted out, made
  // Idle and added to their user again (their dependency is evaluated anew).
  void release_dependents(cmStep* step);
  // Sets an attribute of the step's job (the value element goes to the job).
  static void set_job_attribute(cmStep* step, const string& name, Element* value);
  // A Preempted or Preempt Pending step: counted on its machines' preempted initiators and
  // filed on the system-preempted path (its _preemptor_id names someone) or the
  // user-preempted path (empty). dequeue_preempted answers nonzero when it was removed; a
  // step on neither path is a consistency failure.
  void enqueue_step_preempted(cmStep* step);
  int dequeue_preempted(cmStep* step);
  void enqueue_step_system_preempted(cmStep* step);
  void enqueue_step_user_preempted(cmStep* step);
  // One path each, with the preempted counters of the user, group and class-user records;
  // the dequeues answer 1 removed, 0 absent.
  void enqueue_systempreempted(cmStep* step);
  void enqueue_userpreempted(cmStep* step);
  int dequeue_systempreempted(cmStep* step);
  int dequeue_userpreempted(cmStep* step);
  // 1 when a step on either path is Preempt Pending.
  int pendingPreempt();
  // Takes the step out of its user-in-class and group-in-class queues: the queued ones
  // when it is counted as queued, else the not-queued ones (its queued-limit bits cleared).
  void remove_from_user_records(cmStep* step);
  // Counts the step out of the queued counters and re-tests the limits it held at.
  int unqueue_step(cmStep* step);
  // The queued (or queued and dependent) counts of a step leave the records it is counted
  // on, so that add_to_user counts it anew: for a class change, whose step moves to other
  // records, and for a step waiting on its dependency, which add_to_user counts again. Call
  // it after dequeue_step and remove_from_user_records, for a step that is counted there: a
  // queued one, or one that was Not Queued on its dependency and not held back by a queued
  // limit.
  void count_out_of_records(cmStep* step);
  // 1 inserted / removed; 0 already there / absent (nothing changed).
  int enqueue_hold(cmStep* step);
  int dequeue_hold(cmStep* step);
  int enqueue_minimum(cmStep* step);
  int dequeue_minimum(cmStep* step);
  int enqueue_completed(cmStep* step);
  int dequeue_completed(cmStep* step);
  void enqueue_fastpath(cmStep* step);
  void enqueue_globalwait(cmStep* step);
  void dequeue_fastpath(cmStep* step);
  void dequeue_globalwait(cmStep* step);
  // Renumbers the positions of the waiting queues marked dirty.
  void update_queue_info();
  static void set_queue_info(cmStep* step, void* queue_id, void* counter);
  // Counts the step against its user, group and class-user records (or holds it back by
  // a queued limit) and files it in their queued or not-queued queues.
  void add_to_user(cmStep* step);
  static void swap_key(cmStep* a, cmStep* b);
  // Moves a step released from a queued limit into the system queues.
  void addmax_step(cmStep* step);
  // A step whose dependency cannot be evaluated yet is counted as queued and dependent
  // and stays in the not-queued queues; log_counts logs the user and group counters.
  static void count_dependent_queued(cmStep* step, bool log_counts);
  // Marks for rescan the idle steps held back by a running limit the step's end frees.
  void check_maxrunning(cmStep* step);
  // After the limits were reread: releases the held steps for which the new limits of
  // every user, group and class-user record leave room.
  void recheck_queued_limits();
  // Collect steps through the filter, a reference per entry (queues/cmScans.cpp): the
  // steps of the user's class-user records (the caller holds "Update Queues"), of the
  // machine's schedd index, of every queue (machines' running and pending steps, classes,
  // deferred, hold and completed), or of the job of that id.
  void scan_steps(Vector<cmStep*>* steps, UserRec* user, ScanSteps* command);
  void scan_steps(Vector<cmStep*>* steps, cmMachine* machine, ScanSteps* filter);
  void scan_steps(Vector<cmStep*>* steps, ScanSteps* filter);
  void scan_steps(Vector<cmStep*>* steps, string* job_id, ScanSteps* command);
  // Lists (0x4000000) the step's user-class, group-class and class queues; every user's
  // and group's class queues. The caller holds "Update Queues".
  void show_queues(cmStep* step);
  void show_queues_usergroup();
  // Ends every known step of the job (Terminated): each leaves every index.
  void terminate_job_steps(cmJob* job, const char* who);
  // State change of a step with its history ("VT: Step %s: state change ...").
  static void make_state(cmStep* step, int state);
  // The step is placed on a waiting queue (not firm-bound to a reservation).
  static bool waits_in_queues(cmStep* step);

  // ---- intake of received jobs and admission (queues/) ----
  // Reads the jobs of one transaction from its peer (code 7, 171, 25 or 181) into jobs,
  // a reference each. Nonzero when the record was read to its end marker. A job naming a
  // schedd other than the peer is refused.
  int receive_steps(VtStream& stream, Vector<cmJob*>* jobs, int code, Machine* peer);
  // Takes the jobs into the indexes and queues; the caller holds "Update Queues" and
  // releases the jobs' references afterwards.
  void process_received_steps(Vector<cmJob*>* jobs);
  void add_step_queue(cmStep* step);
  void update_step_queue(cmStep* known, cmStep* sent);
  // Refuses the new steps the scheduler kind cannot run.
  void check_new_steps(UiList<string>* step_ids);
  // Queues a job-not-run order of the step to its schedd; false (logged) while the order
  // cannot be sent.
  bool send_job_not_run(cmStep* step);

  // Time source of the model's stamps and of the machine monitor.
  virtual time_t now() const { return Clock::now(); }

  // Class-wide lists and their paths.
  static BTree UserList;
  static BTree GroupList;
  static BTreePath<UserRec, char> userpath;
  static BTreePath<GroupRec, char> grouppath;
  static BTree HoldList;
  static BTree MinumumList;
  static BTree CompletedList;
  static BTreePath<cmStep, cmStep> holdpath;
  static BTreePath<cmStep, cmStep> minimumpath;
  static BTreePath<cmStep, cmStep> completedpath;

  // ---- members ----
  int32_t start_time;
  int32_t rescan_queue_interval = 0;
  int32_t release_delay = 0;          // seconds before a released assigned step is eligible
  double loadavg_increment = 0.0;
  int32_t preemption_support = 0;     // 3: preempted steps keep their adapter windows
  int32_t scale_across_scheduling = 0;   // SCALE_ACROSS_SCHEDULING
  std::atomic<bool> scale_across_main_{false};
  std::atomic<bool> scale_across_local_{false};
  std::atomic<int32_t> scale_across_timeout_{0};
  // The time of V0 of the backfill pass in progress or last run, for the scale-across exchange.
  time_t scale_across_v0_time = 0;
  std::atomic<int32_t> negotiator_tap{0};
  int32_t machine_count = 0;
  // The scheduler object, installed (and owned) by the layer above once the configuration
  // names its kind; null before that, when the model acts without one.
  SchedulerBase* scheduler = nullptr;
  // Groups of interchangeable machines, kept under the backfill scheduler.
  cmMachineGroupTable machine_groups;

  // Indexes; each is its own lock, traced under the index's name.
  BTreeManager<cmMachine, cmMachine> serverpath{machine_prio_compare};   // available machines
  BTreeManager<cmStep, string> global_steppath{step_id_compare};         // every step by id
  BTreeManager<cmJob, string> jobpath{job_id_compare};                   // every job by id
  BTreeManager<ClassRec, char> classpath{class_name_compare};            // not counted
  BTreeManager<cmMachine, cmMachine> Cloudserverpath{machine_prio_compare};  // provisioning
  BTreeManager<cmStep, string> userpreemptedpath{step_id_compare};
  BTreeManager<cmStep, cmStep> systempreemptedpath{step_prio_compare};   // "Sys preempted path lock"
  BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare};
  BTreeManager<cmStep, cmStep> fastpath{step_prio_compare};
  BTreeManager<cmStep, cmStep> orphanpath{step_compare};

  // Time-delay queues.
  InactiveQueue inactive_queue;
  RejectQueue reject_queue;
  WallClockHardQueue wallclock_hard_queue;
  WallClockSoftQueue wallclock_soft_queue;
  AssignedQueue assigned_queue;
  DeferredQueue deferred_queue;
  // The SYSPRIO rebalance timer (its interval is set by the configuration).
  Rebalance rebalance;

  Vector<cmMachine*> machines_by_index{0, 5};

  int32_t max_top_dogs = 1;
  // Backfill pass: steps below this SYSPRIO are not decided; the pass examines steps for
  // at most this many seconds (0 or less: no limit).
  int32_t sysprio_threshold_to_ignore_step = INT32_MIN;
  int32_t negotiator_cycle_time_limit = 0;

  int32_t max_steps_running_per_machine = 0x7fffffff;

  Semaphore update_queues_lock{LockRank::UpdateQueues, "Update Queues"};
  Semaphore machine_number_lock{1, 0, 0};         // "MachineNumber"
  int32_t external_scheduler = 0;

  Event negotiator_cycle_event;
  // Bits of queue_dirty_flags: the positions of a waiting queue must be renumbered.
  static constexpr int32_t DIRTY_SYSPREEMPTED = 1;
  static constexpr int32_t DIRTY_GLOBALWAIT = 2;
  static constexpr int32_t DIRTY_FASTPATH = 4;
  int32_t queue_dirty_flags = 0;
  Semaphore queue_dirty_flags_lock{1, 0, 0};      // "queue_dirty_flags"

  // The queues gained or changed steps through intake (read and cleared by the scheduler).
  std::atomic<bool> queues_changed{false};
  std::atomic<uint8_t> fast_path_arrived{0};
  // Steps that must be scheduled at once or not at all (settled by the backfill pass).
  Vector<cmStep*> immediate_steps_list{0, 5};

  int32_t parallel_hold_interval = 0;
  int32_t remove_completed_interval = 0;
  int32_t reject_defer_interval = 0;

 private:
  PendingWork& pendingWork();
  void setQueueDelay(TimeDelayQueue& queue, int32_t seconds);

  std::atomic<int32_t> configured_max_cycle_delay_{0};
  PendingWork* pending_work_ = nullptr;
  FairShareUsage* fair_share_usage_ = nullptr;
  StepReservationBinding* step_reservations_ = nullptr;
  ScaleAcrossIntake* scale_across_intake_ = nullptr;
};
