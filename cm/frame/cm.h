// cm: the central manager's process object and main data structure. Exactly one exists
// (cm::thecm); it owns the indexes, queues, timers, the scheduler object and the lists
// through which listener threads hand work to the negotiation thread.
//
// Lock order (ranked, sync/LockRank.h): configuration lock, "Cloudserverpath",
// "serverpath" (write), "Update Queues", "JobStartPreemptCollection" (write; backfill only),
// "MachineSync", machine locks, "new_jobs_list", "pending_status_update_lock".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <sys/time.h>

#include "core/BTree.h"
#include "core/string.h"
#include "net/ListenInfo.h"
#include "net/PeerDirectory.h"
#include "process/CommandTable.h"
#include "process/VtNetProcess.h"
#include "sync/Clock.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"
#include "core/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "model/JobKeys.h"
#include "model/VtAdapter.h"

#include "cm/queues/Orderings.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/InactiveQueue.h"

#include "cm/frame/CleanKtPartitions.h"
#include "cm/frame/MonitorLocalCMs.h"
#include "cm/frame/MonitorMachines.h"
#include "cm/frame/Rebalance.h"
#include "cm/frame/ShowThreadCount.h"

class Scheduler;
class Node;
class VtAdapter_AllocationTable;
class Machine_Allocation;
class RunClassRec;
class RecordTree;
class IntervalTimer;
class TimeDelayQueue;
class UserRec;
class GroupRec;
class ScanSteps;
class Job;
class Step;
class Machine;
class VtStream;
class VtConfig;

class cm : public VtNetProcess, public PeerDirectory {
 public:
  cm();
  ~cm() override;
  cm(const cm&) = delete;
  cm& operator=(const cm&) = delete;

  static cm* thecm;

  // Allocation hooks installed in the core library.
  static Job* allocJob();
  static Step* allocStep();
  static Machine* alloccmMachine();

  // ---- start-up hooks ----
  void initialize(int argc, char** argv) override;
  void config() override;
  void init_params() override;
  void set_sigs() override;
  void startThreads() override;
  // The start-up of startThreads, run under the configuration lock.
  void startThreadsLocked();
  // Queues the start notice to the master; a notice that cannot be queued fails the start.
  bool sendStartNotice();
  VtConfig* allocateConfig() override { return nullptr; }
  // Opens the log once, as soon as the configuration names it, so that start-up is
  // logged; later calls do nothing.
  int init_log() override;

  // ---- identity, log and path hooks ----
  const char* myName() override;
  const char* myDCEName() override;
  const char* myDebugName() override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  // The machine's address when its stanza gives its own (several machines on one host),
  // else every address; the collector listens there too. The caller holds the
  // configuration lock.
  const char* netprocessStreamAddress() override;
  const char* netprocessUnixPath() override;
  void form_logfilename(string& name) override;
  string* get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  int init_cm() override;
  void init_cm_recovery() override {}
  int init_resd() override { return 0; }
  int transactionOrigin() override { return 3; }
  int default_timer_interval() override { return 60; }
  int collectorStreamPort();
  // A port keyword: this machine's stanza's own value, else the local cluster's.
  int ownPort(const char* keyword, int dflt);

  // ---- signals, shutdown, reconfiguration ----
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  // The daemon's one orderly end: exit status 0.
  [[noreturn]] void shutdown() override;
  // Longest wait of a stopping scale-across local cluster for its shutdown notice to the
  // main cluster's central manager to be dealt with.
  static constexpr int SHUTDOWN_NOTICE_WAIT_MS = 30000;
  // Waits until done is posted (the notice was delivered or given up), at most bound_ms;
  // true when it was posted. The event must outlive a notice that is still queued when the
  // wait gives up, so the caller allocates it and leaves it to the ending process then.
  static bool awaitShutdownNotice(Event& done, int bound_ms = SHUTDOWN_NOTICE_WAIT_MS);
  // The cluster is a scale-across local cluster whose main cluster record exists.
  virtual bool isScaleAcrossLocal();
  // The cluster is the main cluster of a scale-across installation.
  bool isScaleAcrossMain();
  // Queues the shutdown notice to the main cluster's central manager; the notice posts done
  // when it has been dealt with. False when it was not queued (done is then never posted).
  virtual bool queueShutdownNotice(Event& done);
  virtual void reconfig();
  bool performPendingReconfig();
  void setReconfigFlag(bool on);
  bool needsReconfig();

  // ---- listeners ----
  void startCollectorConnectionThread();
  // Peers: the roles come from PeerCheck; a TCP peer that speaks for a machine gets that
  // machine's record, a local peer and a command that speaks for none this host's; the
  // record is held while the connection lasts.
  int identifyPeer(PeerIdentity& peer) override;
  void releasePeer(PeerIdentity& peer) override;
  // Files a machine record for every configured machine, stamped with the configuration
  // pass, and picks this host's record. The caller holds the configuration lock.
  void loadMachines();
  // Settings the core library keeps process-wide (the ports of the masters, schedds and
  // startds), then loadMachines.
  void readDaemonSettings();

  // ---- pending work and cycle requests ----
  void processPendingWork();
  int pendingStatusUpdates();
  // Records one status update of a step; the caller's step reference goes with it.
  void pendingStatusUpdate(cmStep* step, int code);
  int processPendingStatusUpdates();
  void processPendingStatusUpdate(cmStep* step, int code);
  void tapNegotiatorThread();
  // Sets the negotiator tap flag: a change that should lead to a negotiation cycle.
  void setTapFlag() { negotiator_tap.store(1); }
  // Logs who (when not null), then posts the negotiator cycle event unless it is posted
  // already; with honour_delay only while the maximum cycle delay is 1 or more.
  void requestNegotiatorCycle(const char* who, bool honour_delay = true);

  // "Update Queues" for write, traced with its own texts naming `who`.
  [[nodiscard]] SemaphoreGuard lockUpdateQueues(const char* who);
  // "serverpath" for write, traced " LOCK: Requested lock for serverpath in <where>".
  [[nodiscard]] SemaphoreGuard lockServerpath(const char* where);
  static const LockTexts update_queues_texts;
  static const LockTexts serverpath_texts;

  // ---- negotiation thread ----
  static void negotiateThread(void* process);
  // Starts "negotiateThread"; a thread that cannot be started fails the start. Returns
  // the result of Thread::start.
  int startNegotiationThread();
  [[noreturn]] void startNegotiations();
  // One pass of the scheduler, which takes "serverpath" and "Update Queues" itself.
  void negotiationPass();
  // What the negotiation thread does between two waits: takes the pending work, runs a
  // pending reconfiguration and one pass. The caller holds the configuration lock for read.
  void negotiationCycle();
  // The minimum-delay phase: waits until min_delay seconds have passed since pass_end, or
  // less when immediate or fast-path steps wait, a reconfiguration is pending or the
  // process is stopping; a cycle request meanwhile has its pending work applied at once.
  // The caller holds neither the configuration lock nor the run-control token.
  void waitMinimumCycleDelay(const timeval& pass_end, int32_t min_delay);
  // Immediate steps wait, or a fast-path step arrived (the mark is cleared).
  bool passDueAtOnce();
  void applyPendingWorkBetweenPasses();
  // Set once the orderly end has begun.
  bool stopping() const { return stopping_.load(); }

  // ---- hold-and-defer cycle (dispatch/) ----
  // One cycle: pass 1 (with PREFERENCES) and pass 0 over the server path, under
  // "serverpath" and "Update Queues", which it takes itself.
  void do_negotiations();
  // One pass: at most one step per machine; the machines assigned go to dispatched.
  // 1 when a step was selected on some machine.
  int negotiate_machs(Vector<cmMachine*>* dispatched, int pass);
  // The first step of the class queue the allocation's machine can run now (it replaces
  // selected when it comes first in step order): 1 found, -1 a step was refused for a
  // reason of the machine, else 0. The caller holds the machine's write lock.
  int negotiate_steps(Machine_Allocation* allocation, RunClassRec* record, RecordTree* queue, cmStep*& selected,
                      int pass);
  // Gives the allocation's machine to the step (write-locked): 1 the step is to be started
  // now, 0 it waits for more machines. Machines whose load is to be adjusted go to
  // dispatched; null for the external start command.
  int assign_step(Machine_Allocation* allocation, cmStep* step, Vector<cmMachine*>* dispatched);
  // Makes the step (write-locked, no machine lock held) Pending and queues its job start
  // order to its schedd.
  void start_step(cmStep* step);
  // A Pending step whose job start did not go out becomes Idle again with reason among its
  // messages, and another cycle is asked for. The caller holds "Update Queues" and the
  // step's write lock.
  void return_pending_to_idle(cmStep* step, const string& reason);
  // Steps that hold the machine while waiting for more are placed again.
  void release_assigned(cmMachine* machine);
  static int check_machine_assigned(Context* step, void* collected, void* machine);
  // Predicted load of each machine raised by its count (1 without counts); the server path
  // is re-sorted. The caller holds "serverpath".
  void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts);
  void adjust_loadavg(cmStep* step);
  // Set to 1 when steps are taken in, when a step is preempted and when a user-preempted
  // step is resumed (cmStep::preempt_unhold); reset at the end of every hold-and-defer
  // cycle. Changed under "Update Queues".
  int32_t dispatch_requested = 0;
  double cumulative_negotiation_time = 0.0;

  // ---- machines ----
  void incMachineIndex(cmMachine* machine);
  void monitor_machines(int interval);
  int send_status(int (*fn)(cmMachine*, void*), void* arg);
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

  // Time source of the machine monitor.
  virtual time_t now() const { return Clock::now(); }

  // Opens a debug dump file named base in the daemon's log directory: created or
  // truncated, never through a symbolic link, readable by the owner alone. Null when it
  // cannot be opened (the reason is logged).
  FILE* openDumpFile(const char* base);

  // Maximum cycle delay of the configuration in force (0 without one). Read without the
  // configuration lock, so that any thread may ask, also one that holds it.
  int32_t configuredMaxCycleDelay();

  // The handler of an accepted code, or null while its transaction class is not part of
  // the daemon.
  static CommandHandler commandHandler(int32_t code);
  // The handler that answers a record refused for its peer's role with the code's failure
  // answer; null for a code that has none (the connection is then closed).
  static CommandHandler commandRefusal(int32_t code);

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

  // Tasks of the node the machine's adapters can serve for the hold-and-defer cycle
  // (2147483647 when nothing limits them; 0 none, the reason recorded); the machine's
  // adapter allocations record which adapter serves which requirement. The last argument
  // is not used. dispatch/SchedulerAdapters.cpp.
  static int check_adapter_usage(cmStep* step, Node* node, cmMachine* machine, VtAdapter_AllocationTable& adapters,
                                 VtAdapter::_can_service_when when, int);
  // The same for the allocation's machine, recorded in the allocation's adapter table.
  static int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation,
                                 VtAdapter::_can_service_when when, int);

  // ---- members ----
  int32_t start_time;
  int32_t rescan_queue_interval = 0;
  int32_t release_delay = 0;          // seconds before a released assigned step is eligible
  double loadavg_increment = 0.0;
  int32_t preemption_support = 0;     // 3: preempted steps keep their adapter windows
  std::atomic<int32_t> negotiator_tap{0};
  int32_t machine_count = 0;
  UiList<cmMachine> machine_down_list;
  Scheduler* scheduler = nullptr;
  // Groups of interchangeable machines, kept under the backfill scheduler.
  cmMachineGroupTable machine_groups;
  int32_t min_cycle_delay = 0;
  int32_t max_cycle_delay = 0;
  double cumulative_dispatch_time = 0.0;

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
  BTreeManager<cmMachine, cmMachine> RESserverpath{RESmachine_prio_compare};
  BTreeManager<cmMachine, cmMachine>* placement_machine_path = nullptr;
  BTreeManager<cmStep, cmStep> orphanpath{step_compare};

  // Time-delay queues.
  InactiveQueue inactive_queue;
  RejectQueue reject_queue;
  WallClockHardQueue wallclock_hard_queue;
  WallClockSoftQueue wallclock_soft_queue;
  AssignedQueue assigned_queue;
  DeferredQueue deferred_queue;

  ShowThreadCount show_thread_count;
  MonitorMachines monitor_machines_timer;
  Rebalance rebalance;
  CleanKtPartitions clean_kt_partitions;
  MonitorLocalCMs monitor_local_cms;

  Vector<cmStep*> interactive_steps{0, 5};
  Vector<cmJob*> new_jobs_list{0, 5};
  Semaphore new_jobs_lock{LockRank::NewJobs, "new_jobs_list"};
  Vector<cmMachine*> machines_by_index{0, 5};

  std::atomic<bool> fastpath_interrupt{false};
  int32_t max_top_dogs = 1;
  int32_t dispatch_cycle = 0;

  SimpleVector<cmStep*> pending_steps{0, 5};
  SimpleVector<int> pending_codes{0, 5};
  SimpleVector<cmStep*> fastpath_pending_steps{0, 5};
  SimpleVector<int> fastpath_pending_codes{0, 5};
  Semaphore pending_status_update_lock{LockRank::PendingStatus, "pending_status_update_lock"};

  int32_t max_steps_running_per_machine = 0x7fffffff;
  int32_t longest_wall_clock_limit = 0;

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
  bool reconfig_pending = false;
  Semaphore reconfig_lock{1, 0, 0};

  bool fastpath_interruptible = true;
  bool dispatch_interrupted = false;

  string unix_path;
  InetListenInfo collector_listen_info;
  std::string listen_address_;

  // The queues gained or changed steps through intake (read and cleared by the scheduler).
  std::atomic<bool> queues_changed{false};
  std::atomic<uint8_t> fast_path_arrived{0};
  // Steps that must be scheduled at once or not at all (settled by the backfill pass).
  Vector<cmStep*> immediate_steps_list{0, 5};

  int32_t parallel_hold_interval = 0;
  int32_t remove_completed_interval = 0;
  int32_t reject_defer_interval = 0;

 private:
  void applyMachineSettings(const char* where);
  void setTimerSeconds(IntervalTimer& timer, int32_t seconds, const char* label);
  void setQueueDelay(TimeDelayQueue& queue, int32_t seconds);
  void writeStepDump(FILE* f);
  void reconfigUsers();
  void reconfigGroups();
  void reconfigClasses();
  void reconfigMachines();
  void reconfigAssignedSteps();
  void fillCloudList();
  void stopCollectorListener();
  [[noreturn]] void endProcess(int status);

  string debug_flags_text_;
  bool log_opened_ = false;
  std::atomic<int32_t> configured_max_cycle_delay_{0};
  std::atomic<bool> stopping_{false};
};
