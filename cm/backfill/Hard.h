// backfill/Hard.h: the backfill scheduler. One pass per negotiator cycle starts the steps
// that fit now, gives the first steps that do not a reserved future start (top dogs) and
// fills the idle machines around them with smaller steps. Its resource-time model (virtual
// spaces, consumers, the availability space, top dogs, reservation and window allocations)
// is its own state, changed by the negotiation thread inside "serverpath" and "Update Queues".
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <functional>
#include <memory>
#include <vector>

#include "cm/dispatch/Scheduler.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "config/ClassRules.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "model/StepScheduleResult.h"
#include "sync/Semaphore.h"
#include "util/BTreeManager.h"

class Accumulator;
class Machine_Allocation;
class cmMachine;
class cmReservation;
class cmStep;
class TopDog;
class VtMCluster;

// The backfill model (HardSpaces.cpp, ClusterAvailabilityVSpace.cpp, TopDog.cpp).
class ClusterAvailabilityVSpace;
class TopDog;
class cmJob;

class Hard : public Scheduler, public BackfillStartModel, public BackfillEndModel {
 public:
  Hard();
  ~Hard() override;

  // The maker the program installs for the backfill kind (Scheduler::installKind).
  static Scheduler* make();

  // ---- the pass (HardPass.cpp, HardInit.cpp, HardStep.cpp, HardPost.cpp) ----
  // One backfill pass: "serverpath" and "Update Queues" for write, the model rebuilt for
  // now, the fast-path queue, the system-preempted path, the reservations and
  // globalwaitpath walked in SYSPRIO order under the NEGOTIATOR_CYCLE_TIME_LIMIT deadline,
  // then the post-processing. "serverpath" is released before the immediate steps are
  // settled; the run-control token is kept throughout (a holder of "Update Queues" never
  // waits for it).
  void do_dispatching() override;
  // The whole pass as do_dispatching describes it. do_dispatching runs it once the machine
  // search, the assignment, the top dogs and the reservation pass it calls are built.
  void backfillPass();
  // Walks one queue (reservation null outside a reservation): each step whose coscheduled
  // job it decides is decided under "JobStartPreemptCollection" (write) and its own lock
  // (read-to-promote), then a fast-path interrupt is served; the deadline is tested after
  // each step (0: none).
  void do_dispatching(BTreeManager<cmStep, cmStep>& queue, time_t& deadline, cmReservation* reservation);
  // True (logged) when the deadline has passed; a deadline of 0 never passes.
  bool do_dispatching_time_is_up(time_t deadline, const char* queueName);
  // Takes in the new jobs and, while the pass is interruptible, decides the fast-path steps
  // that arrived (at most two turns), then the step whose decision was abandoned.
  void do_dispatching_process_interrupt(cmStep* current, int& index, time_t& scratch, cmReservation* reservation);
  // Whether the step is decided now for its coscheduled job: the first member met in the
  // walk decides; the others are marked secondary and skipped.
  bool isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue);
  // After each decision: the step's schedule result moves into the step.
  void do_dispatching_post_schedule_step(cmStep* step);
  // Decides one step: skipped, refused, started now, started by preemption, made a top dog
  // or left with its reasons. The caller holds "JobStartPreemptCollection" (write) and the
  // step's lock read-to-promote; index is only logged, scratch is not read.
  void do_dispatching_schedule_step(cmStep* step, int& index, time_t& scratch, cmReservation* reservation);

  // The model rebuilt for now: V0 alone, class and machine inventories, arrival flags
  // cleared, longest wall clock limit, persistent top dogs re-entered (unless skipped).
  void initializeResources(time_t& now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines, int& numDomains,
                           bool skipPersistentTopDogs, string* reservationId);
  // The Ketra model brought up to date from the bridge for this pass (nothing without
  // KETRA_ENABLED); the excluded reservation's partition is not set aside.
  void initializeKetraResources(string* excludedReservation);
  // ---- Ketra (HardKetra.cpp) ----
  // The partition of a Ketra step over the scheduling machine and the partition table: 0
  // with it in the solution (one reference), or -1 with the reasons recorded. Mode 1
  // chooses for a reservation.
  int schedule_ketra(cmStep* step, Accumulator* solution, int mode);
  // Reusable partitions: the step may take the partition (0) or not (-1); the idle
  // Ketra steps number the reusable partitions by their claims; a reusable partition that
  // fits into the solution (0) or none (-1).
  int check_ketra_reusable_partition(cmStep* step, class cmKtPartition* partition);
  void preschedule_ketra_reusable_partitions(BTreeManager<cmStep, cmStep>& idleQueue);
  int schedule_ketra_by_reusable_partition(cmStep* step, Accumulator* solution);
  // A Ketra top dog: the reusable partitions its partition interferes with are marked.
  void markKetraTopDogInterference(cmStep* step);
  // After the pass: the reusable partitions' components taken again in the virtual counts.
  void releaseKetraReusableVirtualUse();
  void initializeStepJustArrived();
  void initializeStepQueuePositions();
  int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first);
  void computeLongestWallClockLimit();
  int computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);

  // End of the pass, under "serverpath" and "Update Queues": starters started, top dogs
  // carried over, one-pass allocations dropped, the model back to V0.
  void do_dispatching_post_process();
  // After "serverpath" is released: each immediate step the pass decided without starting
  // it is sent back (JobNotRun 65) and becomes Not Run.
  void interactive_steps_post_process();

  // Top dogs counted for the limits: each one, a coscheduled job's only through its primary.
  int countOfTopDogs();
  // A fast-path step arrived while the pass may be interrupted: the decision in hand gives up.
  bool fastPathInterruptPending() const;
  // The pass's longest wall clock limit (seconds), set by the pass initialisation.
  long max_wall_clock_limit = 0;
  long longestWallClockLimit() const { return max_wall_clock_limit; }
  // When the set of machines last changed: an older vector map is rebuilt.
  time_t machineDomainChangeTime() const { return change_time; }
  // Set by a top-dog search that saw the fast-path interrupt: the step is decided again.
  bool top_dog_interrupted = false;

  // Pass state. The interruptible flag lets a fast-path arrival (cmModel::fast_path_arrived)
  // abandon the decision in progress, which sets the re-examine flag.
  bool interruptible() const { return _interruptible; }
  void setInterruptible(bool on) { _interruptible = on; }
  bool reexamine() const { return _reexamine; }
  void setReexamine(bool on) { _reexamine = on; }
  int32_t passCount() const { return _pass_count; }
  double cumulativePassTime() const { return _cumulative_pass_time; }
  SimpleVector<TopDog*>& previousTopDogs() { return _previous_top_dogs; }
  // A step of the step's job (the step alone without a job) is an inbound, outbound or
  // data-staging-dependent step.
  bool jobHasDataStaging(cmStep* step);

 private:
  // What the reservations ask of this scheduler, installed while it lives.
  class HardReservationScheduling* _reservation_scheduling = nullptr;
  bool _interruptible = false;
  bool _reexamine = false;
  int32_t _pass_count = 0;
  double _cumulative_pass_time = 0.0;
  std::unique_ptr<VtStartClass> _cluster_start_class;
  // The top dogs of the last pass, destroyed one pass later unless persistent.
  SimpleVector<TopDog*> _previous_top_dogs{0, 8};
  // The machine refusals recorded during one decision.
  StepScheduleResult _schedule_result;
  // The running steps' prepared moves of this pass's preemption attempts.
  PreemptResourcesTracker::PreparedMoves _preempt_moves;
  // Whether the job last asked about has a data-staging step, kept while a pass holds
  // "Update Queues" (no job gains, loses or changes a step meanwhile); off outside a pass.
  struct StagingMemo {
    const void* job = nullptr;
    int steps = -1;
    bool staging = false;
    bool on = false;
  } _staging_memo;

 public:

  // ---- not-running reasons and start-class checks (HardReasons.cpp, HardStartClass.cpp) ----
  // The query data of a step (for a coscheduled step, of every member of its job, each
  // under its own write lock while the step's lock is let go). The caller holds the step's
  // lock read-to-promote.
  // Clears the limit bits of the query flag word.
  void clearQueryData(cmStep* step);
  // Query messages := the static reasons.
  void addStaticReasons(cmStep* step);
  // replace: query messages := text; else the text is appended.
  void setQueryMessage(cmStep* step, const string& text, bool replace);
  // Query messages := the static reasons, then each of the texts (a null or empty one adds
  // nothing): addStaticReasons and setQueryMessage(text, false) for each, written at once.
  void setStaticReasonsAndMessages(cmStep* step, std::initializer_list<const string*> texts);
  void setConsideredAt(cmStep* step, time_t& t);
  // Marks the top dog's step a top dog with the top dog's start; takes the step's write lock.
  void setTopDogData(TopDog* td);
  // START_CLASS limits counted in the backfill model over the current range of virtual
  // spaces: 0 none violated, -1 one is (its text among the scheduling reasons).
  // includeRequirement adds the requirement of the step being tried.
  int checkStartClass(cmStep* step, cmMachine* machine, int includeRequirement) override;
  // Every machine of every node of the step: the first negative result, else the last.
  int checkStartClass(cmStep* step, int includeRequirement) override;
  // The cluster-wide START_CLASS rules: the start_class of the class stanza named
  // "allclasses" (no other stanza stands in for it), read once per pass under the
  // configuration lock (read); null when there are none.
  void readClusterStartClass();
  void setClusterStartClass(std::unique_ptr<VtStartClass> rules) { _cluster_start_class = std::move(rules); }

  // ---- virtual assignment and top dogs (HardAssign.cpp, TopDog.cpp) ----
  // Writes a solution into the step: its machines (node by node, in solution order; the
  // first is the step's first machine), each node's instances there (the allocation's
  // task count), its CPU usages and its network usages for the solution's fabric. A
  // coscheduled step: every coscheduled step of its job with the solutions of the chain
  // in order. The caller holds the step's lock (read); each change is made under its
  // write lock with the solution's machines locked.
  void virtual_assign_step(cmStep* step, class Accumulator* solution) override;
  void virtual_assign_single_step(cmStep* step, class Accumulator* solution);
  // Takes back what the assignment wrote: the step's resource usages on its machines and
  // on the floating resources, its nodes' CPU usages and machines, its network usages and
  // per-machine task counts. Harmless on a step that holds nothing.
  void virtual_unassign_step(cmStep* step) override;
  void virtual_unassign_single_step(cmStep* step);
  // The step's network usages built anew for the fabric.
  void virtual_assign_adapters(cmStep* step, uint64_t fabric);
  // The allocation's CPU usages onto the node's usage of its machine.
  void virtual_assign_cpus_adps(class NodeMachineUsage* usage, class Machine_Allocation* allocation, int instances,
                                int how);
  // Every machine assigned to the step is still on the server path (always true on the
  // scale-across main cluster).
  bool verify_assigned_resources(cmStep* step) override;
  // Completes the kept start solution's CPU sets and adapters, just before the start
  // order: 0 ok; -1 no solution kept; -2 a required CPU set cannot be had; -3 no free
  // adapter.
  int completeUsageDataForJobStart(cmStep* step) override;
  // The started step, from start on, as a running step of the availability space when the
  // pass has one (HardAssign.cpp).
  void addStartedStep(cmStep* step, int32_t start) override;
  // The tracker's real decrease for a start (ASSIGN_STEP) or a resume
  // (ASSIGN_SUSPENDED_STEP), the step's machines locked (HardAssign.cpp).
  void takeRealResources(cmStep* step, bool resume) override;
  // A starter the coordinator registers during the pass enters the availability space
  // (HardAssign.cpp).
  void addStartingStep(cmStep* step) override;
  // Shows the top dogs to the resource tracker (HardAssignTopDogs.cpp): a step's top-dog
  // counter and those of the top dogs in the resource allocation list. Made once, at the
  // first assignment (a step is assigned before it becomes a top dog).
  static void installTopDogCounters();
  // A running step counted again on its machines takes its resources in the real amounts
  // (the tracker's ASSIGN_STEP: the queues count its steps); always true
  // (HardAssignRunning.cpp).
  bool countRunningStep(cmStep* step) override;

  // ---- virtual spaces, consumers, the availability space, reservations in the model
  //      (HardSpaces.cpp, ClusterAvailabilityVSpace.cpp, HardReservations.cpp) ----
  // The virtual-space list (virtual_spaces()): V0 is now, the further spaces future
  // instants in time order. Each insertion, removal or reordering renumbers the resource
  // allocations' space indexes in the same step.
  // Index of a new space at time t, a copy of the space before it moved to t (behind every
  // space at t); -1 when t is before V0.
  int addVirtualSpace(long t);
  // New index of space k moved to time t, or -1 when refused (k out of range, V0, an
  // allocation starts at k, t before V0); refusals are logged.
  int moveVirtualSpace(int k, long t);
  // Removes space k unless it is V0, out of range or an allocation starts there (logged);
  // always 1.
  int removeVirtualSpace(int k);
  // k is 1 .. count-1 and no resource allocation starts at k.
  bool isEmptyVirtualSpace(int k);
  // The last space a step started in the current space overlaps: the space before the
  // first one at or after its end, at least 0; the last space when none is.
  int computeLastInterferingVirtualSpace(cmStep* step) override;
  // The largest of those over the job's coscheduled steps (0 without steps).
  int computeLastInterferingVirtualSpace_coschedule(cmJob* job);

  // The availability space, made and initialised on first use (the caller holds
  // "JobStartPreemptCollection" for write: the rebuild gives it up to take
  // "global_steppath" first and takes it again); deleted (and forgotten) by
  // deleteClusterAvailabilityVSpace at the pass start and end.
  ClusterAvailabilityVSpace* getClusterAvailabilityVSpace();
  // Also gives back the prepared moves of the pass's preemption attempts.
  void deleteClusterAvailabilityVSpace();
  // A running step's prepared move for the preemption attempts of this pass.
  std::shared_ptr<PreemptResourcesTracker::PreparedMove> preemptMoveOf(cmStep* step) { return _preempt_moves.of(step); }
  // A hint for a later preemptMoveOf(step) (PreemptResourcesTracker::PreparedMoves::prefetch).
  void prefetchPreemptMove(cmStep* step, bool fetchSlot) const { _preempt_moves.prefetch(step, fetchSlot); }
  // When the availability space was made (seconds since the epoch).
  long cas_created = 0;

  // Top dogs (TopDog.cpp).
  // The new top dog of the step at its earliest future start (for a coscheduled job the
  // last of its steps' top dogs), or null when there is none within the search interval.
  TopDog* compute_top_dog_start_time(cmStep* step);
  // The latest start worth searching: the last consumer's end plus the pass's longest
  // wall clock limit (that limit alone without consumers).
  long compute_top_dog_search_interval(ClusterAvailabilityVSpace& cas);
  // Gives the top dog's resources back and takes it out of the model (its space removed
  // when no other claim starts there, its step's virtual assignment undone). The top dog
  // itself stays its owner's to destroy: it may still be on the previous pass's list.
  void removeTopDogConsumer(TopDog* td);
  // Re-enters the persistent top dogs at the pass start: each at its start, or at now + 1
  // while the step's wall-clock adjustment pays for the delay; the others are released.
  void initializePersistentTopDogs();
  void clearTopDogData(TopDog* td);
  void printTopDogData(TopDog* td);
  void formerTopDog(TopDog* td);

  // ---- scale-across steps over several clusters (HardScaleAcross.cpp: the entry and the
  //      pass's calls; HardScaleAcrossMain.cpp: the main cluster; HardScaleAcrossTopDog.cpp:
  //      its top dogs; HardScaleAcrossLocal.cpp: a local cluster) ----
  // The decision of a scale-across step: on the main cluster schedule_scale_across_step_main,
  // on a local cluster schedule_scale_across_step_local, else the step stays undecided.
  void schedule_scale_across_step(cmStep* step);
  // Main cluster: the step's pass (its earlier top dog released, the global check, the
  // synchronisation, start now, else a top dog); its timer, scheduling states and cluster
  // resources emptied at the end.
  void schedule_scale_across_step_main(cmStep* step);
  // Main cluster: the start-now exchange; true when the step was placed and its start ordered.
  bool schedule_scale_across_now_main(cmStep* step, std::vector<VtMCluster*>& clusters);
  // Every non-main cluster after a scale-across step was considered: the orders still queued
  // answered empty; while synchronised on the step, the next orders awaited.
  void post_schedule_scale_across_step(cmStep* step);
  // Main cluster, at the pass start: the idle scale-across steps distributed, awaited and
  // prepared for the dispatch-cycle synchronisation.
  void initializeScaleAcrossStepsMain();
  void prepare_scale_across_step_main(cmStep* step);
  // Non-main cluster with scale-across, at the pass start: the idle scale-across steps by id.
  void initializeScaleAcrossIdleStepHash();
  // Main cluster: the scheduling-aid exchange (fills the step's cluster resources) and the
  // top-dog search over the clusters; true when a start time was found.
  void get_scale_across_scheduling_aid_main(cmStep* step, std::vector<VtMCluster*>& clusters);
  bool schedule_scale_across_top_dog_main(cmStep* step, std::vector<VtMCluster*>& clusters);
  // Local cluster: the main cluster's orders for the step worked off, each answered.
  void schedule_scale_across_step_local(cmStep* step);
  void schedule_scale_across_step_local(cmStep* step, class MetaOrderScheduleMaxSubStep* order, int& vspace);
  void get_scale_across_scheduling_aid_local(cmStep* step, class MetaOrderSchedulingAid* order);
  void assign_scale_across_step_local(cmStep* step, class MetaOrderAssignResources* order, int& vspace,
                                      bool& top_dog_made);
  void start_scale_across_step_local(cmStep* step, class MetaOrderStartStep* order);
  // The exchange of the main cluster with its local clusters for one step: the order (one
  // MetaOrderForScheduling shared by every transaction) sent to each cluster, its entry in
  // the step's scheduling states SENT under the step's "_scale_across_lock"; then each
  // answer queued on the step handed to handle (its reference released after), until no
  // cluster is SENT or the step's timer ends (the silent ones TIMEOUT).
  void sendScaleAcrossOrder(cmStep* step, class MetaOrderForScheduling* order, VtMCluster* cluster);
  void collectScaleAcrossAnswers(cmStep* step, const std::function<void(class Context*)>& handle);

  // ---- step scheduling entry, host list, task geometry (HardScheduleStep.cpp,
  //      HardHostlist.cpp, HardTaskGeometry.cpp) ----
  // mode: 0 every ordinary decision, 1 machines chosen for an advance reservation.
  // Selection results: 0 the solution is complete; 1 none now, a later range of virtual
  // spaces or another fabric may give one; -1 no other fabric can give one.

  // The solution of the step in the current range of virtual spaces, or of its whole
  // coscheduled set as a chain (first member first, linked by next); null when there is
  // none. The caller gets one reference, and holds the step's promotable read lock on entry
  // and again on return (a coscheduled search releases it while it locks the members).
  Accumulator* schedule_step(cmStep* step, int mode);
  // The solution of one step: the step-wide refusals, its task limit for the try
  // (max_cluster_tasks_virtual), then the cluster's network fabrics one after the other,
  // each through the selection routine of the step's shape. A Preempted step is passed
  // over (no solution): its resumption test belongs to backfill preemption.
  Accumulator* do_schedule_step(cmStep* step, int mode);
  // Each node of the step on the host-list machine it names; no machine walk.
  int schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);
  // The rows of a task geometry (one per node, in the step's node ordering) filled from
  // the machine walk through check_all_nodes.
  int schedule_by_task_geometry(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);
  // What one machine does for a task-geometry step: 1 every row filled and no master
  // missing; otherwise move_top_row_down's result when it filled the top row, or 0. The
  // machine is marked reusable for the node it was tested for.
  int check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* machine, int& nodes_to_go, int mode);
  // Files the allocation as a candidate slot of row seq and of the following rows until it
  // lands in a row that had none; always 0.
  int process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* ma, int prefer, int seq);
  // Fills the top row and the rows below it from their candidate slots while they last: 1
  // when the solution became complete (no master needed, nodes_to_go 0), else 0.
  int move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go);
  // Fills the rows still short from their slots and from the machines parked in
  // non_pref_list(0): 0 when every row is filled, else -1.
  int preference_nodes_for_tg(cmStep* step, Accumulator* acc);

  // The step's node total (the sum of its nodes' bounds), computed on first use and kept
  // on the step; the number of node entries of its solutions.
  static int32_t nodeTotal(cmStep* step);
  // The cluster's network fabrics (switch network ids, ascending, each once), under
  // "network_ids". refreshNetworkIds gathers them from the machines' switch adapters (one
  // machine lock at a time); do_schedule_step refreshes them when the machine domain has
  // changed since (change_time). setNetworkIds replaces them for the current domain.
  void refreshNetworkIds();
  void setNetworkIds(const SimpleVector<uint64_t>& ids);
  SimpleVector<uint64_t> networkIds();
  // The machine-domain change time the ids stand for.
  time_t network_ids_change_time = 0;
  // One more at every do_schedule_step that reaches its fabric step; the first attempt of
  // a call takes fabric (rotation + i) modulo the fabric count.
  uint64_t fabric_rotation = 0;
  SimpleVector<uint64_t> network_ids{0, 5};
  Semaphore network_ids_lock{1, 0, 0};   // "network_ids"

  // ---- node-by-node, packing, blocking selection, node preference
  //      (HardSelect.cpp, HardPacking.cpp, HardBlocking.cpp, HardNodes.cpp); machine
  //      grouping is the model's (cmMachineGroupTable::groupMachine, at every startd
  //      report) ----
  // What a selection routine answers: the solution is complete; none now (a later range of
  // virtual spaces or another network fabric may give one); none, and no other fabric can
  // give one either.
  static constexpr int SELECT_DONE = 0;
  static constexpr int SELECT_NOT_NOW = 1;
  static constexpr int SELECT_NO_FABRIC = -1;
  // Selection modes: an ordinary decision, or machines chosen for a reservation (the
  // reservations' machine index is walked, no overlap test and no resource checks).
  static constexpr int SELECT_FOR_STEP = 0;
  static constexpr int SELECT_FOR_RESERVATION = 1;

  // The selection routines: the step (read-locked by the caller) and the current range of
  // virtual spaces, the solution to fill (its check state made or inherited by the caller),
  // the fabric of this attempt (already in the solution and the adapter checks' global).
  // No host list, no task geometry, blocking word 0: machines node by node, a master
  // machine first when the class needs one, the PREFERENCES held machines before the
  // others.
  int schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);
  // Blocking word 1 (unlimited): the first node's tasks onto the machines with the most
  // free slots first.
  int schedule_by_packing(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);
  // Any other blocking word, the blocking factor: blocks of that many tasks dealt one per
  // machine per sweep, the remainder as one smaller block.
  int schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);

  // The solution's check state for machine m and node requirement n: -2 m can take no part
  // of the step; -1 checked for n and failed; 1 checked for n and passed; 0 first check of m
  // for n (now marked checked; the caller marks the outcome with markCheck).
  int reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* m);
  // 0 when every node requirement's run list holds its minInstances machines, else -1.
  int minimum_nodes(cmStep* step, Accumulator* acc);
  // Completes the run lists from the held-back machines: first to every node requirement's
  // minimum (0 when all reached it, else -1), then up to the maximum (in reservation mode
  // not past the step's task limit).
  int preference_nodes(cmStep* step, Accumulator* acc, int mode);

  // ---- the skeleton the selection routines share (HardSelect.cpp, HardSelect.h) ----
  // Every task's resource requirement state of the nodes (or of the first node alone) back
  // to its start before the machines are tried.
  static void resetResourceReqStates(cmStep* step, bool firstNodeOnly);
  // The machine's reservation counter has no room for the step in the current range: the
  // reason "This step cannot run on machine %s because it would overlap with reservation
  // %s\n" is recorded and trace logged with the step and the reason (as in "RES(<routine>):
  // Step %s: %s"); true refuses the machine. Never in reservation mode.
  static bool overlapsReservation(cmStep* step, cmMachine* m, int mode, const char* trace);
  // The step is firmly bound to a reservation that does not hold the machine: "Machine %s
  // is not in reservation %s.\n" is recorded (unless record is false) and trace logged with
  // the reason (as in "RES(<routine>): %s"); true refuses the machine.
  static bool outsideFirmReservation(cmStep* step, cmMachine* m, const char* trace, bool record = true);
  // The outcome of a full check of m for node n: 0 and 1 mark m reusable for n ("Machine %s
  // is marked reusable for step %s.\n"), -2 marks it unusable.
  static void markCheck(cmStep* step, Accumulator* acc, int n, cmMachine* m, int rc);
  // Whether another fabric may help once a routine failed: for every node n the machines
  // reusable for it against required[n] (trace: fmt with node, reusable count, required);
  // one short logs "\tNo need to try next fabric.\n" and gives SELECT_NO_FABRIC, else
  // SELECT_NOT_NOW.
  static int fabricTest(cmStep* step, Accumulator* acc, int nodes, const int* required, const char* fmt);
  // The first node's PREFERENCES (as "PREFERENCES = (<text>)", refused when the text does
  // not close) and, for an affinity preference, the allocation's preference level: true
  // when the machine is preferred. A step without either prefers every machine.
  static bool preferredMachine(cmStep* step, cmMachine* m, Machine_Allocation* a);
  // Whether the first node has PREFERENCES or asks for affinity as a preference.
  static bool hasPreferences(cmStep* step);
  static bool affinityPreference(cmStep* step);
  // The end of the packing or blocking selection ("packing", "blocking") that found no
  // solution: SELECT_NO_FABRIC when node 0 has no reusable machine, else SELECT_NOT_NOW.
  static int noSolutionEnding(Accumulator* acc, const char* selection);

  // ---- data staging and schedule windows (DstgSchedHelper.cpp, SchedWindow.cpp);
  //      reservations in the model (HardReservations.cpp) and the reservation pass
  //      (HardReservationPass.cpp) ----
  // Reservation windows are [setup time, start + duration). mode 1 means machines are being
  // chosen for a reservation (nothing is entered then). Results of the int operations are
  // the number of their exit point, for the trace.

  // Enters as allocations the windows of the reservations overlapping [from, to]: with an
  // id and occurrence -1 only that reservation; with an occurrence, every reservation but
  // that one's own occurrences from it on. flag 0 for a step's try and the top-dog search, 1
  // for the machines of a reservation being made or changed.
  int insert_reservation_virtual_space(long from, long to, string* id, int occurrence, int flag);
  // Each allocation in order gets its virtual space (with setupDelayed, one whose start is
  // before V0 gets V0's time), takes its resources over its span, and enters the resource
  // allocation list and the availability space.
  int addReservationVirtualSpace(const SimpleVector<class ResourceAllocation*>& list, bool setupDelayed);
  // Takes one allocation out of the model (resources, list, availability space, its space
  // when no other allocation starts there); the allocation is not deleted.
  int removeReservationAllocation(class ResourceAllocation* allocation);
  // Takes out and deletes the reservation's allocations (for a recurring one with affected
  // occurrences, those occurrences' only).
  int removeReservationAllocationfromResourcesAllocationList(class cmReservation* r);
  // Sets the reservation's allocations starting from the occurrence aside for a bound step
  // (into removed); active becomes the record in SETUP or ACTIVE, whose real hold is given
  // back for the step's try.
  int removeReservationVirtualSpace(class cmReservation* r, int occurrence, SimpleVector<class ResourceAllocation*>& removed,
                                    class cmReservation*& active);
  // Drops every reservation allocation without the kept mark, and the availability space.
  int clearReservationVirtualSpace();
  // Takes a cancelled reservation out of the model and frees its machines when it is in
  // force now.
  int cancel_reservation(class cmReservation* r);
  // Marks the reservation's machines reserved (status 1) or free (0); other values change
  // nothing. A machine running a not_shared step keeps its exclusive use when freed.
  int change_reserved_machine_status(class cmReservation* r, int status);
  // The reservation's first allocation in the resource allocation list (with that start),
  // or null; the change-list form logs nothing.
  class ReservationAllocation* reservation_in_resource_list(class cmReservation* r);
  class ReservationAllocation* reservation_in_resource_list(class cmReservation* r, long start);
  class ReservationAllocation* reservation_in_change_resource_list(class cmReservation* r, long start);
  // At a pass start: re-enters the kept allocations (with an id, that reservation's go to
  // the change list instead).
  int recover_alt_resource_reservation_occurrence(string* id);
  // Enters the reservations that can interfere with the step about to be tried and sets
  // the range's end to the step's last interfering space.
  int calculateInterfereTime(cmStep* step, int mode);
  // False (with its reason) when a firmly bound step would outlast its reservation.
  bool stepWCLLessThanReservationDuration(cmStep* step, int mode);
  // Bracket the scheduling of a step bound to a reservation.
  int reservation_prepare_schedule_step(cmStep* step, class cmReservation* r, SimpleVector<class ResourceAllocation*>& removed,
                                        class cmReservation*& active);
  int reservation_post_schedule_step(SimpleVector<class ResourceAllocation*>& removed, class cmReservation*& active);
  // Whether the reservation has reached the occurrence the step belongs to.
  bool arrivedOccurrenceDispatchingTime(cmStep* step, class cmReservation* r);
  // The reservation allocations set aside while a reservation is being changed.
  SimpleVector<class ResourceAllocation*> reservation_change_list{0, 5};

  // The reservation pass: decides the bound steps of each active reservation inside it,
  // cancels an idle REMOVE_ON_IDLE reservation and shares a SHARED one with no waiting
  // step. True when one was removed or shared.
  bool do_dispatching_reservation(time_t& deadline);

  // ---- the model's calls into data staging (HardDstg.cpp) ----
  // DstgSchedHelper::evaluateDstgDependency and checkDstgDependentSteps on the one helper
  // (the latter also the coordinator's, BackfillEndModel); waitsForDataStaging its
  // DstgSchedHelper::waitsForDataStaging.
  int evaluateDstgDependency(cmStep* step) override;
  void checkDstgDependentSteps(cmStep* step) override;
  bool waitsForDataStaging(cmStep* step) override;
  // The ended step's persistent top dog off the carried list (BackfillEndModel, HardPost.cpp):
  // logged, an Idle step virtually unassigned, the top dog no longer persistent and no longer
  // the step's; the previous pass's list still holds it, and the next post-processing deletes it.
  bool dropPersistentTopDog(cmStep* step) override;

  // ---- scheduling by preemption: the attempt, the preempt availability space, victim
  // disposal (HardPreempt.cpp, HardPreemptSpace.cpp, HardPreemptVictims.cpp) ----
  // Backfill preemption is on for the cluster's PREEMPTION_SUPPORT: neither 0 nor 1.
  static bool preemptionEnabled(int support) { return support != 0 && support != 1; }
  // The last try to start a step now before it becomes a top dog: P_s collected and
  // ordered, the shortest leading part whose release lets the step be scheduled found by
  // binary search, the step assigned there, the chosen victims disposed of (running ones
  // spared where a trial shows them unneeded), and the step registered with its victims in
  // the start coordinator. True when it was registered; false when preemption does not
  // help or is not allowed (nothing of P_s is then left released). The caller holds
  // "serverpath", "Update Queues", "JobStartPreemptCollection" for write and the step's
  // promotable read lock; the current range begins at the space the step is scheduled in.
  bool schedule_step_using_preemption(cmStep* step);
  // The binary search over a space whose every consumer is released and known to give a
  // solution at its last index: the lowest index k whose release gives one, probing only
  // 0 .. count - 2 (count - 1 when none of them does). The space keeps the solution of the
  // lowest index found and stands at the last probe.
  static int32_t searchPreemptPrefix(class ClusterAvailabilitySpace& space);

  // What victim disposal asks of the rest of the system, so that it can be driven alone.
  class PreemptVictimActions {
   public:
    virtual ~PreemptVictimActions() = default;
    // The starting step's consumer is preempted: it leaves the coordinator's starter list
    // (and is preempted when already dispatched).
    virtual void preemptStarting(class ResourceUpdatingContainer* c) = 0;
    // Whether the starter fits with the running consumer c (a step or a coscheduled set)
    // kept: a trial under requirements, the machines locked for it alone.
    virtual bool fitsWithout(cmStep* starter, class ResourceUpdatingContainer* c) = 0;
  };
  // Disposes of consumers 0 .. k of P_s (released by the cursor) for the starter: starting
  // steps and top dogs are preempted, running ones become victims unless a trial spares
  // them; consumers after k are cleared. A spared consumer takes its resources again.
  void disposePreemptVictims(cmStep* starter, std::vector<class ResourceUpdatingContainer*>& ps, int32_t k,
                             PreemptVictimActions& actions, struct PreemptOutcome& out);
  // A top dog taken out of the model by preemption is destroyed: at once, or by the pass's
  // post-processing when it is still on the previous pass's list; it persists no more.
  void disposePreemptedTopDog(TopDog* td);
  // The top dogs of recompute get their future start computed again; an error is logged
  // for one that gets none. The caller holds the starter's promotable read lock.
  void recomputePreemptedTopDogs(cmStep* starter, Vector<cmStep*>& recompute);

  // ---- trial scheduling with requirements and victim ordering (HardPreemptTrial.cpp,
  // JobSortHeuristic.cpp) ----
  // A trial asks whether a step fits on the machines it already has, in the current range
  // of virtual spaces, with the virtual counters as they stand and the requirements that
  // earlier steps of the same trial have claimed (PreemptResourcesTracker's requirement
  // phase). It chooses no machine and changes no counter.

  // The preemptors a trial waits for: for the step (each member of its coscheduled set)
  // that is Preempted and not yet startable (cmStep::preemptedStepStartable), the step its
  // preemption record names, found in the step index with one reference, released by the
  // destructor. Made before the trial's step and machine locks: the index lock
  // ("global_steppath") comes before them. It takes that lock itself, so its maker does not
  // hold it.
  class TrialPreemptors {
   public:
    explicit TrialPreemptors(cmStep* step);
    ~TrialPreemptors();
    TrialPreemptors(const TrialPreemptors&) = delete;
    TrialPreemptors& operator=(const TrialPreemptors&) = delete;
    // Whether the member waits for its preemptor; the preemptor found (null: no longer in
    // the index, the trial goes on).
    bool waits(cmStep* member) const;
    cmStep* preemptorOf(cmStep* member) const;

   private:
    SimpleVector<cmStep*> _waiting{0, 2};
    SimpleVector<cmStep*> _preemptors{0, 2};   // parallel to _waiting; null: not found
  };

  // Whether the step, or every member of its coscheduled set, fits: the members (those
  // cmJob's coscheduled walk yields) in order of their hard end time, earliest first, each
  // tested with the window flag false and then its needs added to the requirements, so
  // that the later members see them. The caller has initialised the requirements of every
  // member, added those of the steps being tested, and holds the step's lock and the
  // machines' locks; preemptors was made before those locks.
  bool test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method,
                                       const TrialPreemptors& preemptors);
  // The test of one step: its preemptor's expected end against the range's start, its
  // start class, the steps and tasks limits of its schedd, user, group, user-in-class and
  // class records and the class's free initiators, then per machine entry the server path,
  // exclusive use, steps, tasks and run-class count, reservations, adapter windows, CPUs
  // and consumable resources, then the floating resources. The first limit that does not
  // hold answers false with one "PMPT LOG:" line naming it. SUSPEND tests only the
  // preemptable consumable resources; windowFlag goes to the adapter window tests (false
  // while the step's try-preemption or top-dog-search mark is set).
  bool do_test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method,
                                          bool windowFlag, const TrialPreemptors& preemptors);

  // ---- step preempt dependencies (HardPreemptDeps.cpp) ----
  // Once per pass, when backfill preemption is on, under "serverpath" and "Update Queues":
  // numbers the steps of the system-preempted path, then of globalwaitpath, 1, 2, ... and
  // sets each one's may-be-preempted flag (_preempt_dependency) when a step later in that
  // order has a preempt rule naming its class, or any later step has an "allclasses" rule
  // (a data-staging or scale-across step: only the latter). A fast-path step is on neither
  // path: its flag is cleared. A rule naming a class without a record is logged once per
  // step carrying it and per pass.
  void initializeStepPreemptDependencies();
  // The starter's consumer out of the availability space (BackfillStartModel).
  bool removeStartingConsumer(cmStep* step) override;
};
