// vtq's machine-by-machine analysis of a waiting step: analysis records of the machines
// (built from the machine query's VtMachine objects), the host-list checks, the blocking
// and non-blocking pseudo-assignments per switch fabric and the report that names every
// machine. The driver fills VtqAnalysis once (vtq_analysis_*) and then calls
// vtq_analyse_step for each Idle or Not Queued step.
//
// Checks return 1 (a reason was printed), 0 (passed or nothing found) or -1 (cannot
// judge); a count without limit is 2147483647. Lines kept for a report carry their own
// newline.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "commands/Vtq_cmd_records.h"

class Expression;
class Reservation;
class VtMachine;
class VtAdapter;
class VtSwitchAdapter;

constexpr int VTQ_NO_LIMIT = 2147483647;

// A consumable resource of a machine or of the cluster (floating): whole amounts.
struct CONSUM_RES {
  std::string name;
  int64_t total = 0;
  int64_t available = 0;
};
// A requirement: per task, or per node for node-level requirements.
struct REQUIRED_RES {
  std::string name;
  int64_t amount = 0;
};

// A switch adapter of a machine on one fabric.
struct MACH_SW_ADAPTER {
  std::string name, network_type;
  int usage = 0;              // 0: free for a new step
  int available_windows = 0, total_windows = 0;
  VtSwitchAdapter* adapter = nullptr;   // borrowed; null in fixtures
  // Adapter memory as the newer adapter model reports it (rCxt blocks where they are
  // used); the core library's adapters report none, so these stay 0 there.
  bool ready = false;
  bool rcxt_unlimited = false;
  int64_t available_memory = 0;
  int64_t min_memory = 0, max_memory = 0, total_memory = 0, memory_per_task = 0;
};
// A non-switch or multilink adapter.
struct MACH_NON_SW_ADAPTER {
  std::string name, network_type;
  VtAdapter* adapter = nullptr;   // borrowed
};

// The verdict CreateBlockingRecords leaves on a machine for the step.
struct VTQ_BLOCKING_REC {
  std::string class_name;
  int available_initiators = 0;
  int usable = 0;
  int reason = 0;   // VTQ_REASON_* code; 0 when usable
};

struct VTQ_MACH_CLASS {
  std::string name;
  int available = 0, configured = 0;
  int drained = 0;   // 2 drained, else 0
};
struct VTQ_MACH_ACTIVE_JOBSTEP {
  std::string step_key;
  int count = 0;
  VTQ_STEP* step_rec = nullptr;   // borrowed
};
struct VTQ_MACH_ACTIVE_RECORD {
  std::string name;
  int count = 0;
};
struct VTQ_ACTIVE_JOBSTEP {
  std::string step_key, owner;
  VTQ_STEP* step_rec = nullptr;   // borrowed
};

// A machine's analysis record. Copies (the per-fabric lists) share the blocking record.
struct VTQ_MACH_INFO {
  int index = 0;
  VtMachine* machine = nullptr;   // borrowed from the machine query
  std::vector<CONSUM_RES> consum_res;
  std::vector<std::vector<MACH_SW_ADAPTER>> sw_adapters;   // per fabric
  std::vector<MACH_NON_SW_ADAPTER> multilink_adapters, non_sw_adapters;
  std::shared_ptr<VTQ_BLOCKING_REC> blocking_rec;
  int basic_failed = 0;
  std::vector<VTQ_MACH_CLASS> classes;
  std::vector<VTQ_MACH_ACTIVE_JOBSTEP> active_jobsteps;
  std::vector<VTQ_MACH_ACTIVE_RECORD> active_classes, active_users, active_groups;
  std::vector<int> connectivity;   // per fabric: 1 connected
  // What the machine query carries beside the VtMachine's own fields; the driver sets
  // them (the defaults judge nothing: a startd, room enough, no reservation, no limit).
  int startd_runs_here = 1;
  int64_t execute_free_kb = INT64_MAX;
  std::vector<std::string> reservations;   // reservation ids
  int running_steps = 0;
  int step_limit_applies = 0;               // the running-step limit of ZORM applies
};

// A reservation as the analysis sees it: one record per reservation of the reservation
// query's answer (vtqds_reservation_of), empty until the central manager answers it.
struct VTQDS_RESERVATION {
  enum State { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
  std::string id;
  int state = WAITING;
  time_t start = 0;
  int64_t duration = 0;
  // The answer's reservation (one reference held): who may use it is its owner, its users
  // and the members of its groups (Reservation::canUse). Null: no one may.
  std::shared_ptr<Reservation> reservation;
  // For a recurring reservation, the occurrence it stands for now (its own id and
  // state, start and duration); null otherwise.
  std::shared_ptr<VTQDS_RESERVATION> first_occurrence;
};

// A step's switch requirements classified (17 counters) and summed (10).
using REQ_SW_ADAPTER_INFO = int[17];
using REQ_SW_ADAPTER = int[10];

// Everything the analysis reads besides the step: filled once per run by the driver.
struct VtqAnalysis {
  std::vector<std::unique_ptr<VTQ_MACH_INFO>> cluster_all_machines;
  std::vector<VTQ_MACH_INFO*> hostlist_machines;   // -h's machines, or all
  std::vector<std::string> host_list;              // -h; empty: none given
  int cluster_swf_count = 0;
  std::vector<uint64_t> cluster_virt_to_real_network_id;
  int is_cs2a_sorvane = 0;
  int use_rcxt_blocks_for_adapter_memory = 1;
  std::vector<std::string> switch_req_names, non_switch_req_names, multilink_req_names;
  // Copies of the host-list records connected to each fabric, renumbered from 0.
  std::vector<std::vector<VTQ_MACH_INFO>> fabricn_hostlist_machines;
  std::vector<VTQ_ACTIVE_JOBSTEP> global_active_jobsteps;
  std::vector<std::string> schedule_by_resources_list;
  std::vector<CONSUM_RES> cluster_floating_resources;
  std::vector<CONSUM_RES> hostlist_total_machine_resources, hostlist_max_machine_resources;
  std::vector<VTQDS_RESERVATION> reservations;
  int reservation_can_be_exceeded = 0;
  // Of the local cluster's configuration.
  int scheduler_is_backfill = 0;
  int preemption_value = 0;        // PREEMPTION_SUPPORT; 1: "Busy" counts as unavailable
  int enforce_consumables = 0;     // ZORM
  int vm_paging_plus_real = 0;     // VM_IMAGE_ALGORITHM free_paging_space_plus_free_real_memory
  time_t (*now)() = nullptr;       // the clock; null: time()
  // Per step: whether its banner is out. The driver sets evaluation_banner_out when the
  // step's "===== EVALUATIONS FOR JOB STEP" line is already printed (the central
  // manager's view just before): the banner then goes on from SUMMARY.
  bool banner_printed = false;
  bool evaluation_banner_out = false;
};
extern VtqAnalysis vtqa;

// ---- Records (building, searching, counting)
VTQ_MACH_INFO* find_vtq_mach_info(const std::string& name, const std::vector<VTQ_MACH_INFO*>& list);
VTQ_MACH_CLASS* find_vtq_mach_class(const std::string& name, std::vector<VTQ_MACH_CLASS>& list);
int AvailableInitiatorsCount(const std::string& cls, const VTQ_MACH_INFO* rec);
int ConfiguredInitiatorsCount(const std::string& cls, const VTQ_MACH_INFO* rec);
void UpdateClusterMachines(const std::string& machine, VTQ_STEP* step, const std::string& key,
                           const std::string& cls, const std::string& group, const std::string& user);
int AddActiveJobStepsInfoToMachines();
void Set_VTQDS_MessageBuffers(VTQ_STEP* step);
int ComputeMaxTasks(Step* step);
void PrintBlankSpaces(int n);
int count_available_machine(const VTQ_NODE* node);
void remove_assigned_machines(const VTQ_NODE* from, VTQ_NODE* to, int n);
void Add_To_Cluster_Virt_To_Real_Network_ID(const std::vector<uint64_t>& ids);
// A catalog line of set 14 (the catalog's text, else dflt) formatted as a text.
std::string vtq_catalog_line(int id, const char* dflt, ...);

// ---- The driver's set-up (in this order)
// Starts afresh: one record per machine of the query (borrowed; the caller keeps them
// alive), the configuration's settings, the fabric table, adapters and name lists.
void vtq_analysis_set_machines(const std::vector<VtMachine*>& machines);
// The running steps of the whole-queue answer (steps in Running, Starting and the other
// states that hold machines): counted on their machines.
void vtq_analysis_set_active_steps(const std::vector<VTQ_JOB*>& jobs);
// The -h list (canonical names; empty: the whole cluster): hostlist_machines, the
// per-fabric lists and the host-list resource totals. Answers the names that are no
// machine of the query (left out of the list).
std::vector<std::string> vtq_analysis_set_host_list(const std::vector<std::string>& hosts);
// Runs the analysis of one step and prints its lines: the host-list checks, the
// pseudo-assignment per fabric and the report under the step's banner. 1 the step can
// run, 0 it cannot, -1 it cannot be judged (nothing printed when the host list has no
// machine).
int vtq_analyse_step(VTQ_STEP* step);

// ---- Analysis banner and reports
// The step's banner, once per step: the evaluation banner, the verdict and the step's
// requirements (for a blocking step its blocking and total tasks, else each node type).
void Print_VTQDS_Banner(VTQ_STEP* step, int success);
// A host-list check found the reason: the failure banner and an empty line.
void vtq_fail_banner(VTQ_STEP* step);
void Print_VTQDS_BlockingReport(VTQ_STEP* step, int success);
void Print_VTQDS_NonBlockingReport(VTQ_STEP* step, int success);

// ---- Machine, class and limit checks
int MinRequiredInitiators(const VTQ_STEP* step);
int ComputeConfigAvailableInitiators();
int ClassGroupUserCheck(VTQ_STEP* step);
int MachineAvailabilityCheck(VTQ_STEP* step);
int EvalStartClassExpr(const std::string& cls, const VTQ_MACH_INFO* rec);
int StartClassCheck(VTQ_STEP* step);
int MaxTotalTasksChecks(VTQ_STEP* step);
int StartExprCheck(VTQ_STEP* step);
Expression* CreateStepRequirementExpr(const VTQ_STEP* step);
bool ModifyMachineRequirement(const std::string& text, std::string& out);
int SerialStepRequirementCheck(VTQ_STEP* step);
int ExecDirectoryCheck(VTQ_STEP* step);
int ImageSizeRequirementIsOK(const VTQ_MACH_INFO* rec, const VTQ_STEP* step);
int ImageSizeCheck(VTQ_STEP* step);
int CheckMachineForZORMLimit(VTQ_STEP* step);
int MachineHasNotSharedRunningTask(const std::string& cls, const VTQ_MACH_INFO* rec);
int MachineHasActiveStepsAfterPreemption(const std::string& cls, const VTQ_MACH_INFO* rec);
// Evaluation of a machine's requirement or START: 1 true, 0 false, -1 cannot be evaluated.
int vtq_eval_requirements(const Expression* e, const VTQ_MACH_INFO* rec);
int vtq_eval_start(const VTQ_STEP* step, const VTQ_MACH_INFO* rec);
// The machine's startd state text; "Down" without a machine.
std::string vtq_startd_state(const VTQ_MACH_INFO* rec);
// Whether a state keeps new steps off the machine ("Busy" only with preemption value 1).
bool vtq_state_unavailable(const std::string& state);

// ---- Consumable resources
std::vector<CONSUM_RES> GetMachineConsumableResources(VtMachine* machine);
void TotalHostListConsumableResources();
const CONSUM_RES* locate_consum_res_rec(const std::string& name, const std::vector<CONSUM_RES>& list);
std::vector<REQUIRED_RES> CreateNodeConsResRequirements(const VTQ_STEP* step);
void CreateTaskConsResRequirements(const VTQ_STEP* step, const std::vector<REQUIRED_RES>& node_level,
                                   std::vector<REQUIRED_RES>& floating, std::vector<REQUIRED_RES>& machine);
int64_t TaskCountMachineConsumRes(const std::vector<REQUIRED_RES>& reqs, const std::vector<CONSUM_RES>& res);
int MachineResRequirementCheck(const VTQ_STEP* step, const VTQ_NODE* node, const VTQ_MACH_INFO* rec,
                               const std::vector<REQUIRED_RES>& reqs, std::vector<std::string>& lines);
int MachineNodeResRequirementCheck(const VTQ_MACH_INFO* rec, const std::vector<REQUIRED_RES>& reqs,
                                   std::string& text);
int BasicMachineResRequirementCheck(VTQ_STEP* step, const std::vector<REQUIRED_RES>& reqs, int n);
int FloatingResRequirementCheck(VTQ_STEP* step, const std::vector<REQUIRED_RES>& reqs, int n);
int GlobalNodeResRequirementCheck(VTQ_STEP* step, const std::vector<REQUIRED_RES>& reqs);

// ---- Reservations
// The record of a reservation of the query's answer (a reference on r is taken).
VTQDS_RESERVATION vtqds_reservation_of(Reservation* r);
// Whether the analysis of these steps reads reservations: a waiting step bound to one or
// asking for one (other than "MAKERES"), or a host-list machine that holds one.
bool vtq_analysis_needs_reservations(const std::vector<VTQ_STEP*>& steps);
// Asks the central manager (cm; null: the configured one) for every reservation and
// stores them as vtqa.reservations. A receive error prints 2512-301 naming shown_cm and
// sets the exit code 1; any failure leaves no records. True when the answer was read
// (an answer without reservations included).
bool GetAdvanceReservationInfo(const char* cm, const std::string& shown_cm);
const VTQDS_RESERVATION* Find_VTQDS_RESERVATION(const std::string& id);
// 1 when the reservation is known and user may use it, else 0.
int IsAllowedToUseReservationID(const std::string& id, const std::string& user);
int BasicReservationCheck(VTQ_STEP* step);
int MachinesReservationTest1(const VTQ_MACH_INFO* rec, const VTQ_STEP* step, std::string& reason);
int MachinesReservationTest2(const VTQ_MACH_INFO* rec, const VTQ_STEP* step, std::string& reason);
int MachinesReservationTest3(const VTQ_MACH_INFO* rec, const VTQ_STEP* step, std::string& reason);
int BasicReservationCheck2(VTQ_STEP* step);

// ---- Adapters and networks
int IsASwitchRequirement(const std::string& name);
int IsANonSwitchRequirement(const std::string& name);
int IsAMultilinkRequirement(const std::string& name);
int StepHasSwitchRequirement(const VTQ_STEP* step);
int StepHasMultilinkRequirement(const VTQ_STEP* step);
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO info);
int ComputeSwitchRequirements(const VTQ_STEP* step, REQ_SW_ADAPTER_INFO info);
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO info, REQ_SW_ADAPTER req);
int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO info, REQ_SW_ADAPTER req);
int Virtual_NID(uint64_t network_id);
long long Real_NID(int index);
int TaskCountUserSpaceWindows(const VTQ_MACH_INFO* rec, const int* req, int fabric);
int TaskCountUserSpaceMemory(const VTQ_MACH_INFO* rec, const int* req, const VTQ_STEP* step, int fabric);
int TaskCountUserSpaceMemoryPreSorvane(const VTQ_MACH_INFO* rec, const int* req, const VTQ_STEP* step,
                                       int fabric);
int ComputeAdapterMemoryRequirements(const VTQ_STEP* step, const MACH_SW_ADAPTER& adapter, int64_t& low,
                                     int64_t& average, int64_t& high);
int MachineCanMeetNonUserSpaceSwitchRequirement(const VTQ_MACH_INFO* rec, const int* req, int fabric);
int MachineIsConnectedToFabric(const VTQ_MACH_INFO* rec, int fabric);
int NetworkTypeNamesOK(const VTQ_MACH_INFO* rec, const VTQ_STEP* step);
// The machine's adapter records and connectivity from its VtMachine (the fabric table set).
void vtq_fill_adapter_records(VTQ_MACH_INFO* rec);
void vtq_collect_req_names();
void GetHostListConnectivityInfo();
int AdapterRequirementCheck1(VTQ_STEP* step);
int AdapterRequirementCheck2(VTQ_STEP* step);
int AdapterRequirementCheck3(VTQ_STEP* step);

// ---- Pseudo-assignments
// Blocking reason codes (the line a report shows for each: ReasonLine).
enum {
  VTQ_REASON_DOWN = 1, VTQ_REASON_DRAIN, VTQ_REASON_BUSY, VTQ_REASON_SUSPEND, VTQ_REASON_FLUSH,
  VTQ_REASON_CLASS, VTQ_REASON_WINDOWS, VTQ_REASON_RESOURCES, VTQ_REASON_REQUIREMENTS,
  VTQ_REASON_START, VTQ_REASON_BATCH_ON_INTERACTIVE, VTQ_REASON_INTERACTIVE_ON_BATCH,
  VTQ_REASON_STEP_LIMIT, VTQ_REASON_START_CLASS, VTQ_REASON_NOT_SHARED_RUNNING,
  VTQ_REASON_NOT_CONNECTED, VTQ_REASON_EXEC_SPACE, VTQ_REASON_IMAGE_SIZE, VTQ_REASON_NETWORK_TYPE,
  VTQ_REASON_IP_SWITCH, VTQ_REASON_NOT_ALONE, VTQ_REASON_ADAPTER_MEMORY, VTQ_REASON_RES1,
  VTQ_REASON_RES2, VTQ_REASON_RES3, VTQ_REASON_RCXT,
};
std::string ReasonLine(const VTQ_MACH_INFO* rec, const VTQ_BLOCKING_REC& verdict, const VTQ_STEP* step,
                       int fabric);
int CreateBlockingRecords(VTQ_STEP* step);
int PseudoAssignBlockingStep(VTQ_STEP* step, int fabric, const std::vector<REQUIRED_RES>* node_reqs,
                             const std::vector<REQUIRED_RES>* task_reqs,
                             const std::vector<VTQ_MACH_INFO*>* machines, const int* sw);
int PseudoAssignNonBlockingStep(VTQ_STEP* step, int fabric, const std::vector<REQUIRED_RES>* node_reqs,
                                const std::vector<REQUIRED_RES>* task_reqs,
                                const std::vector<VTQ_MACH_INFO*>* machines, const int* sw);
// The step's blocking: 0 none given, -1 unlimited, else the factor (from its step variables).
int vtq_step_blocking(const VTQ_STEP* step);
bool vtq_step_is_blocking(const VTQ_STEP* step);
