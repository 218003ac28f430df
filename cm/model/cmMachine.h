// model/cmMachine.h: cmMachine, the central manager's record of one machine (the core
// library's VtMachine plus the central manager's bookkeeping). Every machine the core
// library creates through Machine::_allocFcn (cm::alloccmMachine) is one. A machine is
// numbered at construction under cm's "MachineNumber" lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "cm/model/CachedExpression.h"
#include "cm/model/ReservationIndex.h"
#include "cm/model/ResourceAmount.h"
#include "model/VtMachine.h"
#include "cm/model/cmMachineAffinity.h"
#include "cm/model/cmMachineSummary.h"
#include "cm/model/cmStep.h"
#include "cm/queues/RecordTree.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"
#include "util/Vector.h"

class cmStep;
class cmMachineGroup;
class VtMachineGroup;
class VtMachineGroupInstance;
class ClassRec;
class RunClassRec;
class VtStream;
class NodeMachineUsage;
class TopDog;
class cmReservation;

class cmMachine : public VtMachine {
 public:
  // Machine flag word bits, all the central manager's.
  static constexpr uint32_t SCHEDD_CONNECTED = 0x0001;
  static constexpr uint32_t SCHEDD_UP = 0x0002;
  static constexpr uint32_t STARTD_UP = 0x0004;
  static constexpr uint32_t SERVERPATH_CHANGE = 0x0008;
  static constexpr uint32_t STARTD_VERIFY_WANTED = 0x0010;
  static constexpr uint32_t SCHEDD_VERIFY_ACTIVE = 0x0020;
  static constexpr uint32_t ON_SERVERPATH = 0x0040;
  static constexpr uint32_t ASSIGNED_THIS_PASS = 0x0080;
  static constexpr uint32_t HELD_FROM_SERVERPATH = 0x0100;
  static constexpr uint32_t REPORTED = 0x0200;
  static constexpr uint32_t MASTER_NODE_EXCLUSIVE = 0x0400;
  static constexpr uint32_t STEPS_RECOVERED = 0x1000;
  static constexpr uint32_t STARTD_VERIFY_SENT = 0x2000;
  static constexpr uint32_t INITIATORS_UNACCOUNTED = 0x4000;
  static constexpr uint32_t STARTD_REVERIFY = 0x8000;

  // Schedd state of a machine whose schedd is not available.
  static constexpr int32_t SCHEDD_NOT_AVAILABLE = 7;

  cmMachine();
  ~cmMachine() override;

  // Start-up set-up of a configured machine; the caller holds the machine lock for write.
  void cmInit(string name);
  // On: sets SCHEDD_CONNECTED; 0: clears it.
  void set_connected(int on);
  // The machine mode of the current run policy is "exclusive"; false (logged) without a
  // run policy.
  bool isExclusive();
  // Copies what the startd reports from another machine object through the setters.
  void update_status_from_startd(VtMachine& source);
  // 25154: the ids of the machine's reservations as a string array; others: VtMachine's.
  Element* fetch(VT_Specification code) override;
  // Expression variables of the machine (LoadAvg, Machine, Arch, OpSys, Disk,
  // KeyboardIdle, CustomMetric, Feature: the list of its features), else the fields by
  // name.
  Element* fetch(const char* name) override;
  int fetch_value(const char* name, VariableValue& out, VariableMemo* memo = nullptr) override;
  // One of the machine's own variables into out: its kind, -1 for another name.
  int fetch_own(const char* name, VariableValue& out) const;

  // ---- updates from startd and schedd (cmMachineUpdates.cpp) ----
  // Answers of evalMachineStatus.
  enum StateChangeType_t { NO_CHANGE = 0, ADAPTER_RESET = 1, STARTD_STATUS_CHANGED = 2 };
  // A startd report (the machine record in its element form) applied to the machine;
  // nonzero when it was decoded. The caller holds nothing.
  int startdInfo(VtStream& stream);
  // The machine group instance at the head of a startd report: the machine is filed in
  // the first similar instance of its configured group, or in the new one. An instance that
  // cannot be read, or names another group than the machine's, is refused (0) and the
  // machine stays where it was. The caller holds the machine lock, and has set the
  // machine's configured machine group (startdInfo looks it up at every report).
  int receive_machine_group_instance(VtStream& stream);
  VtMachineGroupInstance* getMachineGroupInstance() const { return machine_group_instance; }
  // The machine group the configuration gives the machine, as of its last startd report.
  VtMachineGroup* getConfiguredMachineGroup() const { return configured_machine_group; }
  // The heartbeat status applied to STARTD_UP. The caller holds the machine lock.
  StateChangeType_t evalMachineStatus();
  // The consumable resources held to what the startd reports: consumable_cpus follows the
  // ConsumableCpus amount, and when the cluster enforces consumable resources (ZORM)
  // ConsumableCpus is set to at most the CPU count, ConsumableMemory and
  // ConsumableVirtualMemory lowered to the real memory (plus the swap). The caller holds
  // the machine lock.
  void reconcile_consumable_resources();
  // The consumable resources after a startd report: the totals are the startd's, what the
  // central manager counts as consumed (each consumer's amount) stays on the resources of
  // the same name. held are the resources before the report, one reference each, which
  // the call gives back. The caller holds the machine lock.
  void keep_consumption(std::vector<VtResource*>& held);
  // The consumable-CPU switch of the fit tests: on when the cluster schedules by
  // ConsumableCpus and the machine has a ConsumableCpus resource. The caller holds the
  // machine lock.
  void refresh_consumable_cpus();
  // Swap, disk and load reconciled with the report; nonzero when the machine is worth
  // scheduling again. The caller holds the machine lock.
  int update_from_context(int changed);
  // A schedd report (the machine record); nonzero when it was decoded. Holds nothing.
  int scheddInfo(VtStream& stream);
  // A transaction from the machine's schedd started. Holds nothing. A machine that runs no
  // schedd is only marked REPORTED: it is never reset, so it gets no send-all orders.
  void schedd_up();
  // The machine runs a schedd: the master's report (169) when one came, else the machine's
  // schedd_runs_here keyword. Takes the configuration lock; the caller holds no lock.
  bool runsSchedd();
  // What the master of the machine reported (169); -1 not reported.
  int32_t startd_runs_here = -1;
  int32_t schedd_runs_here = -1;
  // Stores a value the master reported and marks its field changed when it differs.
  void set_runs_here(int32_t startd, int32_t schedd);
  // Whether the machine can enter a reservation that is being set up: a RESAvailability
  // verdict (RES_STARTD_NOT_RUNNING also when the startd is not configured;
  // RES_NONPREEMPTABLE when a nonpreemptable step bound to no reservation runs here). The caller holds the machine's lock (reservation/ReservationSetup.cpp).
  int32_t prepareForReservationUse();
  // The schedd is up again (code 22 local, 180 remote): verification of its steps starts.
  // The caller holds "Update Queues" and the machine lock.
  void schedd_reset(int code);
  // A machine that stopped reporting: schedd and startd down. The caller holds
  // "Update Queues" and the machine's write lock.
  void machine_down();
  // The machine's schedd went away: each of its steps is marked and the queued ones are
  // placed again. The caller holds "Update Queues" and the machine lock; the machine
  // lock is released while the steps are settled and held again on return.
  void schedd_down();

  // ---- availability and requirement checks (cmMachineChecks.cpp; machine lock held) ----
  // 1 when the startd state is exactly "Idle", "Running" or "Busy".
  int check_state_avail();
  // 1 when the machine may start new work: starters, not held, START true.
  int check_server_avail();
  // The run policy's START expression text (empty without one).
  string& getSTARTExpr();
  // Evaluates START with the step (may be null) and the machine: below 0 when it cannot
  // be evaluated (also without a START expression), else 0 with the value.
  int evaluateSTART(cmStep* step, int& value);
  // The parsed START expression (parsed on its first use); null without a START text or
  // when it does not parse, which is then logged and tried again on the next use.
  CachedExpression::EntryPtr startExpression();
  // evaluateSTART with the parse startExpression gave (not null).
  int evaluateSTART(const CachedExpression::Entry& start, cmStep* step, int& value);
  // The machine's memory against the step's image size by the cluster's
  // vm_image_algorithm: true when it fits, else false with the user-facing reason.
  bool fitsImageSize(cmStep* step, string& reason) { return image_fits(step, &reason); }
  // The same test without the reason.
  bool fitsImageSize(cmStep* step) { return image_fits(step, nullptr); }
  // Predicted load and MACHPRIO after count dispatches.
  int adjust_loadavg(int count);
  // 0 the step's requirements hold here, -9 they do not, -8 they cannot be evaluated.
  int checkStepRequirements(cmStep* step);
  // 0 the machine has the feature (one of those its startd reports), -9 it has not, -8
  // not evaluable (also a type that is no plain feature name).
  int checkMachineTypeRequirements(const string& type);
  // 1 when one of the machine's adapters, in list order, matches the given one
  // (VtAdapter::match), else 0 (also for null).
  int hasAdapter(VtAdapter* adapter);
  // The machine's run-class record of the class, made when missing.
  RunClassRec* get_runclass(ClassRec* cls);
  // MACHPRIO of the cluster for the machine with its predicted load; -1e9 (logged with
  // the text of who) when it cannot be evaluated.
  float evaluateMachprio(const char* fail_format);

  // ---- steps, verification, server path, initiators (cmMachineSteps.cpp) ----
  // 1 inserted, 0 already there. The caller holds no machine lock.
  int enqueue_pending(cmStep* step);
  int enqueue_running(cmStep* step);
  // 1 removed, 0 absent.
  int dequeue_pending(cmStep* step);
  int dequeue_running(cmStep* step);
  // Scan callbacks over schedd_steppath: both extra arguments must be null.
  static void set_verify_on(cmStep* step, void* a, void* b);
  static void set_verify_off(cmStep* step, void* a, void* b);
  // Appends a step whose verify flag is set to the vector (a SimpleVector<cmStep*>*), with
  // a reference.
  static void add_verify_steps(cmStep* step, void* vector, void* b);
  // The schedd's send-all transfer is complete: its steps still unverified end Terminated.
  // The caller holds "Update Queues".
  void verify_steps();
  // 1 while the schedd is up; otherwise the verification is abandoned.
  int check_schedd();
  // Joins, leaves or moves in the server path on a thread of its own. The caller holds
  // the machine lock.
  void update_serverpath();
  // The server path thread's work: takes "serverpath" and the machine lock itself.
  void do_update_serverpath();
  static void start_update_serverpath(void* machine);
  // Server path threads started and not yet ended (each holds its machine until its end).
  static std::atomic<int> serverpath_threads;
  // An update that no thread could be started for is run by the calling thread once it
  // holds none of the locks involved; answers whether one was due.
  bool run_due_serverpath_update();
  // Initiators of the run policy; the caller holds the machine lock.
  void set_initiators();
  void check_initiators();

  // ---- counters by requirements (cmMachineCounters.cpp; machine lock held) ----
  enum _cm_machine_type { EXECUTION = 0, SCHEDD_MACHINE = 1, RESERVED_MACHINE = 2 };
  void decreaseRealResourcesByRequirements(int role);
  void decreaseVirtualResourcesByRequirements(int role);
  void increaseVirtualResourcesByRequirements(int role);
  void decreaseRequirementsOnResources(int role, cmStep* step, int tasks, int exclusive, cmStep* other,
                                       int dstg_tasks);

  int32_t consumable_cpus = 0;
  int32_t startd_configtime_seen = 0;
  int32_t startd_microsec_seen = 0;
  float predicted_loadavg = 0.0f;
  int32_t loadavg_adjustments = 0;
  float machprio = 0.0f;
  float new_machprio = 0.0f;
  int32_t down_count = 0;
  ResourceAmount<int> steps_running{USED};    // steps running on the machine
  ResourceAmount<int> steps_scheduled{USED};
  ResourceAmount<int> tasks_running{USED};
  ResourceAmount<int> dstg_tasks_run{USED};
  ResourceAmount<int> exclusive_use{USED};
  int32_t marked = 0;
  int32_t virtuallyPreemptedStepCount = 0;
  ResourceAmount<int> reservation_use{USED};
  int32_t max_jobs_scheduled = 0;   // negative: no limit
  int32_t preempt_count = 0;
  int32_t dstg_preempt_count = 0;
  int32_t max_starters = 0;
  int32_t max_dstg_starters = 0;
  int64_t last_swap_space = 0;
  int64_t last_disk = 0;
  int32_t last_change_time = 0;
  // A count over all machines of the changes of what a step's vector map reads from a
  // machine: a run-class record made or deleted, the class initiators set again, a startd
  // report, a machine made or gone, or a change the scheduler is told of. A map result
  // shared between steps is good while the count stands.
  static uint64_t mapInputsGeneration() { return map_inputs_generation.load(std::memory_order_acquire); }
  static void noteMapInputsChange() { map_inputs_generation.fetch_add(1, std::memory_order_acq_rel); }
  int32_t index = 0;
  RecordTree pending_steppath;   // steps by id, no references; the machine lock guards them
  RecordTree running_steppath;
  RecordTree runclasspath;       // RunClassRec by class name
  RecordTree machine_steppath;
  BTreeManager<cmStep, cmStep> schedd_steppath;   // "schedd_steppath", one reference per step
  UiList<cmStep> unaccounted_recovery_steps_list;
  UiList<cmStep> preemption_recovery_steps_list;
  int32_t RESprio = 0;
  int32_t latest_end_time = 0;
  int32_t already_reserved = 0;
  cmMachineGroup* machine_group = nullptr;   // one reference while set
  VtMachineGroupInstance* machine_group_instance = nullptr;   // one reference while set
  VtMachineGroup* configured_machine_group = nullptr;          // one reference while set
  string start_expr_text;
  CachedExpression start_expr;   // "START = <start_expr_text>" as parsed
  int32_t pcore_sibling_cnt = -1;
  // The backfill model's top dogs that will use the machine (not owned).
  SimpleVector<TopDog*> top_dogs{0, 4};
  uint8_t reservation_handover = 0;
  string reserved_by;
  int32_t draining = 0;                       // starters of draining classes
  std::atomic<bool> serverpath_update_due{false};
  // Status flag byte: NO_LONGER_AVAILABLE, the machine is not to be given new steps.
  static constexpr uint8_t NO_LONGER_AVAILABLE = 0x08;
  std::atomic<uint8_t> status_flags{0};
  // Non-zero: the machine runs under the operating system's workload manager.
  int32_t zorm_enabled = 0;

  // ---- reservations (cmMachineReservation.cpp) ----
  // Availability levels of a machine to a reservation, and the requester's level.
  enum RESPrio { RES_NOT_PERMITTED = 0, RES_HELD = 1, RES_BUSY = 2, RES_ADMIN_ONLY = 3, RES_FREE = 4 };
  // Whether a machine can enter a reservation that is being set up.
  enum RESAvailability {
    RES_AVAILABLE = 0, RES_NOT_IN_LIST = 1, RES_STARTD_NOT_RUNNING = 2, RES_NONPREEMPTABLE = 3,
    RES_STARTD_FLUSHED = 4, RES_STARTD_DRAINING = 5, RES_STARTD_SUSPENDED = 6
  };
  // Steps runningStepsEndtime counts: every one, or all but the preemptable ones.
  enum StepSubset { ALL_STEPS = 0, NONPREEMPTABLE_STEPS = 1 };
  // The reservations that hold the machine, by id, one reference each (through the
  // installed ReservationIndex); its own lock guards look-ups.
  RecordTree reservation_path{machine_reservation_compare};
  bool reservation_permitted = true;
  bool reservationPermitted() const { return reservation_permitted; }
  void addReservation(cmReservation* r);
  void removeReservation(cmReservation* r);
  void requeueReservation(cmReservation* r);
  // The ids of the reservations in reservation_path, in its order; the caller owns it.
  virtual Vector<string>* build_reservation_list();
  // The reservation that occupies virtual space vspace on the machine (0: the first active
  // one naming the machine), empty when none.
  string getOverlapReservationID(int vspace) const;
  // Whether a step bound to the reservation (any occurrence) runs on the machine.
  bool runningBoundSteps(const string& reservation_id);
  // The latest expected end of the steps that count; the caller holds the machine lock.
  int32_t runningStepsEndtime(StepSubset subset, cmReservation* r);
  // The machine's level for the window [begin, end) (the current virtual-space range
  // holds the window); takes the machine lock.
  RESPrio availableForReservation(int32_t begin, int32_t end, cmReservation* existing, RESPrio who_can_reserve);

  // ---- machine groups and summaries (cmMachineSummary.cpp; machine write lock held) ----
  cmMachineGroup* getMachineGroup() const { return machine_group; }
  // Takes a reference on the new group and releases the one on the old.
  void setMachineGroup(cmMachineGroup* group);
  // Each summary is built from the machine's current data on first request and kept.
  const ResourceListSummary_t& getResourceListSummary();
  const AdapterSummary_t& getAdapterSummary();
  const McmMgrSummary_t& getMcmMgrSummary();
  const FeatureListSummary_t& getFeatureListSummary();
  const PoolListSummary_t& getPoolListSummary();
  const RunclassSummary_t& getRunclassSummary();
  // Builds the missing summaries, the core sibling count and the START text.
  void doAllSummary();
  void cleanAllSummary();
  // The CPUs of the CPU manager (0 without one).
  int32_t get_cpus() const;
  std::unique_ptr<ResourceListSummary_t> p_rlSummary;
  std::unique_ptr<AdapterSummary_t> p_adpSummary;
  std::unique_ptr<McmMgrSummary_t> p_mcmMgrSummary;
  std::unique_ptr<FeatureListSummary_t> p_flSummary;
  std::unique_ptr<PoolListSummary_t> p_plSummary;
  std::unique_ptr<RunclassSummary_t> p_runclassSummary;

  // ---- CPU, MCM and core affinity ----
  // The machine's CPU, MCM and core managers with their settings, named with the machine.
  cmMachineAffinity affinity;
  cmCpuManager* cpuMgr() const { return affinity.cpuMgr(); }
  cmMcmManager* mcmMgr() const { return affinity.mcmMgr(); }
  cmPCoreManager* pcoreMgr() const { return affinity.pcoreMgr(); }
  int32_t get_smt_state() const { return affinity.get_smt_state(); }
  int32_t get_rset_support_type() const { return affinity.get_rset_support_type(); }
  bool isConsumableCpusEnabled() const { return affinity.isConsumableCpusEnabled(); }
  // -1 without a core manager, 0 with no core, else the CPUs of the first core; kept in
  // pcore_sibling_cnt.
  int32_t getPCoreMgrSiblingCnt();
  int32_t checkRSetUsage(const RSetReq& req, int32_t needed, int32_t wanted,
                         SimpleVector<RSetUsage*>& usages, int32_t when, int32_t& count_met,
                         int32_t& relaxed_count) const {
    return affinity.checkRSetUsage(req, needed, wanted, usages, when, count_met, relaxed_count);
  }
  // Installs the CPU description a startd report carried (the source gives it up); a
  // refused one is logged and the one in force stays: -1. When a different description is
  // accepted, the CPU usages of the steps dispatched to or running on the machine are
  // entered again.
  int installCpuDescription(VtMachine& source);
  // Marks the CPUs of a node's usages on this machine used (take) or free again, through
  // the CPU, MCM and core managers. The caller holds the machine's write lock.
  void markCpuUsages(const NodeMachineUsage* usage, bool take);

 private:
  // fitsImageSize; the reason is written only when it is asked for and the step does not fit.
  bool image_fits(cmStep* step, string* reason);
  static std::atomic<uint64_t> map_inputs_generation;
};

// Order of a reservation's machines: the higher machine index first.
int machine_index_compare(void* a, void* b);
// qsort comparator of an array of cmMachine pointers: by name.
int mach_compare_qsort(const void* a, const void* b);

// Default listing line of the machine indexes, written under the machine's shared lock:
// "\t\tmachine %s   priority=%f   loadavg=%f\n" with MACHPRIO and the predicted load.
template <>
void BTreeManager<cmMachine, cmMachine>::print_element(cmMachine* machine);
