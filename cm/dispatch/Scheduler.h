// dispatch/Scheduler.h: Scheduler (abstract) and the kinds of this layer, HoldandDefer (0)
// and API_scheduler (2, external). The backfill kind `Hard` (1) is its own layer
// (cm/backfill/Hard.h), which the program installs through Scheduler::installKind. cm holds
// one, made once by Scheduler::create from the cluster's scheduler type and kept across
// reconfiguration.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "cm/model/ResourceAmount.h"
#include "cm/model/SchedulerBase.h"
#include "model/VtAdapter.h"
#include "util/Vector.h"

class cmMachine;
class cmStep;
class cmJob;
class Node;
class VtAdapter_AllocationTable;
class Machine_Allocation;
class StartClassRec;
class ClassRec;

class Scheduler : public SchedulerBase {
 public:
  // Width of a new machine bit vector.
  static constexpr int32_t INITIAL_BITS = 32;

  ~Scheduler() override = default;

  // Groups the classes that share machines into domains.
  virtual void scheduler_init();
  // One scheduling pass.
  virtual void do_dispatching() = 0;
  // Start-class limits: none in the base.
  virtual int checkStartClass(cmStep* step, int flag);
  virtual int checkStartClass(cmStep* step, cmMachine* machine, int flag);

  // Takes in the jobs received since the last call (cm's new_jobs_list): each job goes to
  // out when given, else the list's reference on it is released. The caller holds
  // "serverpath" and "Update Queues".
  void processNewJobs(Vector<cmJob*>* out = nullptr);

  // The object for the cluster's scheduler type (2 external, 1 backfill, any other
  // hold-and-defer), with its message logged and, for kinds 0 and 1, scheduler_init run.
  static Scheduler* create(int scheduler_type);
  // The maker of a kind built above this layer (the backfill scheduler), installed by the
  // program before the scheduler object is created.
  using Maker = Scheduler* (*)();
  static void installKind(int kind, Maker make);

  // ---- checks of a step against a machine and against the cluster ----
  // (SchedulerChecks.cpp, SchedulerAdapters.cpp, SchedulerRset.cpp, SchedulerVectorMap.cpp,
  // SchedulerInventory.cpp). Negotiation thread only, inside the pass's or the cycle's
  // locks; reasons go to SchedulingReasons::reasons.
  //
  // The checks take a machine and its adapter allocation table (VtAdapter_AllocationTable);
  // a Machine_Allocation owns one, and cm::check_adapter_usage also takes the allocation
  // itself. The hold-and-defer cycle calls, at the start of a cycle,
  //   Scheduler::consumableResourceInventoryForCluster();
  //   Scheduler::consumableResourceInventoryForMachine(machine);   // per machine
  // and, per step and machine in its step negotiation,
  //   cm::check_adapter_usage(step, first node, allocation, VtAdapter::NOW, 2)
  //   (0: the adapters cannot serve the step), then the consumable resources:
  //   VtClusterResources::initializeResourceReqState(node, 0);
  //   VtClusterResources::floatingResources().initResolveResources();
  //   machine->resources().initResolveResources();
  //   resolveResources(node, NOW, nullptr, 0, 0) < 0, then
  //   resolveResources(node, NOW, machine, 0, 0) < 0: undoResolveResources(node, machine),
  //   undoResolveResources(node, nullptr); the machine is refused. The assignment then
  //   consumes them: VtClusterResources::useResources(node, 1, machine, now, step id).

  // Whether the machine can take the step at all: 0 yes, -1 no, 1 yes although an
  // "sn_single" adapter requirement is unmet. adaptersOnly tests the adapters alone.
  int check_machine(cmStep* step, cmMachine* machine, bool adaptersOnly);
  // Tasks of the node the allocation's machine can still take (slots): 0 counted (slots
  // may be 0 or less after a failed affinity preference), -2 refused by check_machine, -1
  // refused by the class, starter or consumable bound, 1 by adapters; a failed affinity
  // test passes its non-zero result through. The CPUs the affinity test finds go into
  // the allocation.
  int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc, int& slots, bool adaptersOnly);
  // Whether the allocation's machine can take one machine's worth of the node now: 0 yes,
  // 1 yes but for the adapters, -2 refused by check_machine, -1 refused by the starters,
  // the class or the consumable resources; a failed affinity requirement gives the
  // affinity test's result. The CPUs the affinity test finds go into the allocation.
  int check_resources(cmStep* step, Node* node, Machine_Allocation* alloc, bool adaptersOnly);
  // The CPU affinity test of the node on the allocation's machine: the machine's
  // resource-set check (0 passed, -1 not enough, -2 cannot ever, 1 another adapter
  // fabric may serve), slots the task sets it can place (2147483647 for a step without a
  // resource-set request). With when NOW the CPUs found go into the allocation; otherwise
  // they are discarded.
  virtual int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc,
                               VtAdapter::_can_service_when when, int& slots);
  // Whether the affinity test is made at all for the step on the machine: not when
  // neither asks for resource sets.
  static bool rsetCheckApplies(const cmStep* step, const cmMachine* machine);
  // The START_CLASS limits of the record for all classes and for the class (both
  // 2147483647 unless named): 1 when the record names either, else 0.
  int getStartClassConstraints(StartClassRec* rec, ClassRec* cls, int& allLimit, int& classLimit);
  // Tasks of the node the machine's adapters can serve (2147483647 when nothing limits
  // them; 0 none); the adapter allocations record which adapter serves which requirement.
  // The last argument is not used.
  virtual int check_adapter_usage(cmStep* step, Node* node, cmMachine* machine, VtAdapter_AllocationTable& adapters,
                                  VtAdapter::_can_service_when when, int);
  int check_au_for_nonstarted_job(cmStep* step, Node* node, cmMachine* machine, VtAdapter_AllocationTable& adapters,
                                  VtAdapter::_can_service_when when, int mpl);
  int check_au_for_started_job(cmStep*, Node*, cmMachine*, VtAdapter_AllocationTable&, VtAdapter::_can_service_when,
                               int) {
    return 0;
  }

  // The machine vector map of the step (and of its coscheduled steps): the caller holds
  // the step's promotable read lock (Semaphore::pr_promote); the other steps of a
  // coscheduled group are locked for write here.
  void create_vector_map(cmStep* step);
  void do_create_vector_map(cmStep* step);

  // The job limits of the step's schedd, user, group, class-user and class: 0 within all,
  // -1 not (with the query flag bit of the limit that failed).
  int check_global_quotas(cmStep* step);
  // Whether the cluster as a whole cannot run the step now (true: bypass it); maxNodes and
  // maxTasks are the most the global limits allow.
  bool globalResource_check(cmStep* step, int& maxNodes, int& maxTasks);
  // The most tasks the cluster could run for the step; reasons go to static_reasons.
  int getMaxTasksPossibleOnCluster(cmStep* step);
  // Debug listings of the consumable resources and machine counters.
  static void printResourceInventoryForCluster();
  static void consumableResourceInventoryForCluster();
  static void printResourceInventoryForMachine(cmMachine* machine);
  static void consumableResourceInventoryForMachine(cmMachine* machine);

  int32_t free_initiator_machines = 0;
  int32_t free_dstg_initiator_machines = 0;
  int32_t number_of_domains = 0;
  int32_t NumberOfBits = INITIAL_BITS;

  // Vector map results shared by the steps of one shape (SchedulerVectorMap.cpp): kept
  // only while sharing is on (the backfill pass turns it on around a step's map, naming
  // the pass) and while cmMachine::mapInputsGeneration() stands.
  struct VectorMapShares;
  void shareVectorMaps(int64_t pass) { _share_pass = pass; }
  void stopSharingVectorMaps() { _share_pass = -1; }

 protected:
  explicit Scheduler(int32_t kind) : SchedulerBase(kind) {}

 private:
  int64_t _share_pass = -1;
  std::shared_ptr<VectorMapShares> _map_shares;
};

// The default scheduler: the hold-and-defer negotiation cycle.
class HoldandDefer : public Scheduler {
 public:
  HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
  void scheduler_init() override {}
  void do_dispatching() override;
  void inform_changes(cmMachine*) override {}
};

// The backfill kind in a program that has not installed the backfill scheduler (tests of
// the layers below it): the kind's bookkeeping holds, and a pass schedules nothing and says so.
class BackfillKindOnly : public Scheduler {
 public:
  BackfillKindOnly() : Scheduler(BACKFILL) {}
  void do_dispatching() override;
};

// The external scheduler: steps start only through the start command, so a pass does
// nothing by design.
class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(API) {}
  void scheduler_init() override {}
  void do_dispatching() override {}
  void inform_changes(cmMachine*) override {}
  void manage_wallclockqueue(cmStep*) override {}
};
