// The analysis records: building them from the machine query and the whole-queue answer,
// searching them, and the per-fabric message buffers of a step.
#include <stdarg.h>
#include <strings.h>

#include <algorithm>

#include "commands/Vtq_cmd_analysis.h"
#include "commands/Vtq_cmd_status.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/VtMachine.h"
#include "model/VtSwitchAdapter.h"
#include "sync/SemaphoreConfig.h"

// Holds the state the analysis shares: machine records, active steps, host list and fabric table.
// vtq_analysis_set_machines resets all of it and builds the records, so it has to run before the
// active steps and the host list are set. The active steps are then counted onto the machine
// records by name, and the initiator counts are rebuilt. Lookups hand out plain pointers into
// these lists, which become stale once the lists are rebuilt.
VtqAnalysis vtqa;

std::string vtq_catalog_line(int id, const char* dflt, ...) {
  // Falls back to dflt when the catalog has no text. Both texts are formatted with the same
  // arguments, so a default must agree with its catalog entry in argument positions and types.
  const char* fmt = Printer::catalog_text(14, id);
  va_list ap;
  va_start(ap, dflt);
  std::string s = vformat_text(fmt ? fmt : dflt, ap);
  va_end(ap);
  return s;
}

VTQ_MACH_INFO* find_vtq_mach_info(const std::string& name, const std::vector<VTQ_MACH_INFO*>& list) {
  for (VTQ_MACH_INFO* r : list)
    if (r && r->machine && r->machine->name() == name.c_str()) return r;
  return nullptr;
}

// The result points into the caller's vector and is valid only until that vector grows or is
// cleared.
VTQ_MACH_CLASS* find_vtq_mach_class(const std::string& name, std::vector<VTQ_MACH_CLASS>& list) {
  for (VTQ_MACH_CLASS& c : list)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// The empty name is the unnamed class, which every startd serves (a step that names no class).
const VTQ_MACH_CLASS* class_of(const std::string& cls, const VTQ_MACH_INFO* rec) {
  if (!rec) return nullptr;
  for (const VTQ_MACH_CLASS& c : rec->classes)
    if (c.name == cls) return &c;
  return nullptr;
}

// Adds to an existing entry or starts one at 1: "a", "b", "a" gives a=2 and b=1. An empty name is
// dropped unless unnamed is set.
void count_record(std::vector<VTQ_MACH_ACTIVE_RECORD>& list, const std::string& name, bool unnamed = false) {
  if (name.empty() && !unnamed) return;
  for (VTQ_MACH_ACTIVE_RECORD& r : list)
    if (r.name == name) {
      ++r.count;
      return;
    }
  list.push_back({name, 1});
}

std::vector<VTQ_MACH_INFO*> cluster_list() {
  std::vector<VTQ_MACH_INFO*> out;
  for (auto& r : vtqa.cluster_all_machines) out.push_back(r.get());
  return out;
}

}  // namespace

// A null record, a class the machine doesn't list and a negative count all come back as 0, so
// callers can compare without checking first.
int AvailableInitiatorsCount(const std::string& cls, const VTQ_MACH_INFO* rec) {
  const VTQ_MACH_CLASS* c = class_of(cls, rec);
  return c ? std::max(c->available, 0) : 0;
}

int ConfiguredInitiatorsCount(const std::string& cls, const VTQ_MACH_INFO* rec) {
  const VTQ_MACH_CLASS* c = class_of(cls, rec);
  return c ? std::max(c->configured, 0) : 0;
}

// Called once per task instance, so the counts are of instances, not steps. A step with three
// instances on one machine leaves one active_jobsteps entry with count 3 and adds 3 to its class,
// group and user.
void UpdateClusterMachines(const std::string& machine, VTQ_STEP* step, const std::string& key,
                           const std::string& cls, const std::string& group, const std::string& user) {
  VTQ_MACH_INFO* rec = find_vtq_mach_info(machine, cluster_list());
  // A name that matches no record is dropped silently, which is also where instances without a
  // machine name normally end.
  if (!rec || key.empty() || !step) return;
  bool found = false;
  for (VTQ_MACH_ACTIVE_JOBSTEP& a : rec->active_jobsteps)
    if (a.step_key == key) {
      ++a.count;
      found = true;
      break;
    }
  if (!found) rec->active_jobsteps.push_back({key, 1, step});
  count_record(rec->active_classes, cls, true);   // the unnamed class counts too
  count_record(rec->active_groups, group);
  count_record(rec->active_users, user);
}

int AddActiveJobStepsInfoToMachines() {
  for (const VTQ_ACTIVE_JOBSTEP& a : vtqa.global_active_jobsteps) {
    VTQ_STEP* step = a.step_rec;
    if (!step) continue;
    for (VTQ_NODE* node : step->nodes) {
      if (!node) continue;
      for (VTQ_TASK* task : node->tasks) {
        // Tasks of type 1 are left out when the job type is 1, so they add nothing to a machine's
        // counts.
        if (!task || (step->job_type == 1 && task->task_type == 1)) continue;
        for (VTQ_TASK_INST* inst : task->instances) {
          if (!inst) continue;
          std::string name = inst->machine && !inst->machine->name.empty() ? inst->machine->name : "unknown";
          UpdateClusterMachines(name, step, a.step_key, step->class_name, step->group, a.owner);
        }
      }
    }
  }
  return 0;
}

void Set_VTQDS_MessageBuffers(VTQ_STEP* step) {
  if (!step) return;
  // At least one slot is made even when no switch network is known, so messages for fabric 0 have
  // somewhere to go.
  const size_t n = vtqa.cluster_swf_count > 0 ? vtqa.cluster_swf_count : 1;
  auto fresh = [n](std::vector<std::vector<std::string>>& v) { v.assign(n, {}); };
  fresh(step->spare_messages);
  fresh(step->fabric_messages);
  fresh(step->summary_messages);
  // Only the buffers of the step's own kind are reset. The non-blocking assignment refuses a step
  // whose basic and spare buffers were not sized here.
  if (vtq_step_is_blocking(step)) {
    fresh(step->block_messages);
    fresh(step->task_messages);
    fresh(step->reject_messages);
  } else {
    fresh(step->basic_messages);
    fresh(step->spare_nonblocking_messages);
  }
  for (VTQ_NODE* node : step->nodes) {
    if (!node) continue;
    fresh(node->node_reject_messages);
    fresh(node->node_assigned_messages);
  }
}

// Sums, over the nodes, the maximum instances times the non-master task instances: a node with
// maximum 4 and tasks of 2 and 3 instances adds 20. A null step gives -1.
int ComputeMaxTasks(Step* step) {
  if (!step) return -1;
  int64_t total = 0;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* node = step->nodes().list().next(cur)) {
    int64_t per = 0;
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = node->tasks().list().next(tc))
      if (t->taskType() != Task::MASTER) per += t->instances();
    total += static_cast<int64_t>(node->maxInstances()) * per;
  }
  // The sum is kept in 64 bits and capped before narrowing, so a large product doesn't wrap into a
  // small or negative int.
  return total > VTQ_NO_LIMIT ? VTQ_NO_LIMIT : static_cast<int>(total);
}

void PrintBlankSpaces(int n) {
  // The guard matters because a negative n would convert to a huge string length.
  if (n > 0) dprintfx(3, "%s", std::string(n, ' ').c_str());
}

int count_available_machine(const VTQ_NODE* node) {
  return node ? static_cast<int>(std::count(node->candidates.begin(), node->candidates.end(), true)) : 0;
}

// Clears in "to" the first n machines set in "from", leaving "from" untouched. A machine counts
// towards n even if "to" never had it: with from {0,1,2}, to {1,2,3} and n 2, "to" keeps {2,3}.
void remove_assigned_machines(const VTQ_NODE* from, VTQ_NODE* to, int n) {
  if (!from || !to) return;
  int removed = 0;
  for (size_t i = 0; i < from->candidates.size(); ++i) {
    if (!from->candidates[i]) continue;
    if (i < to->candidates.size()) to->candidates[i] = false;
    if (++removed >= n) break;
  }
}

// New ids are appended in first-seen order and repeats are ignored, so an id keeps its position
// once entered.
void Add_To_Cluster_Virt_To_Real_Network_ID(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids)
    if (std::find(vtqa.cluster_virt_to_real_network_id.begin(), vtqa.cluster_virt_to_real_network_id.end(),
                  id) == vtqa.cluster_virt_to_real_network_id.end())
      vtqa.cluster_virt_to_real_network_id.push_back(id);
}

// ---- The driver's set-up

namespace {

// The local cluster's settings the analysis reads (under the configuration lock).
void read_cluster_settings() {
  ConfigReadGuard guard(__PRETTY_FUNCTION__);
  // Without a local cluster the settings keep the values they had, which are the defaults just
  // after a reset.
  if (VtCluster* c = VtConfig::this_cluster) {
    vtqa.scheduler_is_backfill = c->scheduler_type() == VtCluster::BACKFILL;
    vtqa.preemption_value = c->preemption_support();
    vtqa.enforce_consumables = c->zorm();
    vtqa.vm_paging_plus_real = c->vm_image_paging_plus_real();
    vtqa.schedule_by_resources_list = c->get_list("SCHEDULE_BY_RESOURCES");
    vtqa.cluster_floating_resources.clear();
    // Only floating resources also named in SCHEDULE_BY_RESOURCES are kept, so that list must be
    // read first.
    for (const auto& [name, total] : c->floating_resources()) {
      if (std::find(vtqa.schedule_by_resources_list.begin(), vtqa.schedule_by_resources_list.end(), name) ==
          vtqa.schedule_by_resources_list.end())
        continue;
      // The cluster's floating resources in use are the central manager's: counted free.
      vtqa.cluster_floating_resources.push_back({name, total, total});
    }
  }
}

// Whether the machine stanza of the name runs a startd (true without a stanza).
int startd_runs_here(const string& name) {
  ConfigReadGuard guard(__PRETTY_FUNCTION__);
  int runs = 1;
  if (VtConfig* m = VtConfig::find_stanza(name, VT_MACHINE_STANZA)) {
    runs = m->get_bool("startd_runs_here", true) ? 1 : 0;
    // The stanza's reference is released after its last use; m must not be touched below this
    // line.
    m->rel_ref();
  }
  return runs;
}

}  // namespace

void vtq_analysis_set_machines(const std::vector<VtMachine*>& machines) {
  // Drops all earlier records, active steps and the host list. Pointers to old machine records are
  // invalid from here on.
  vtqa = VtqAnalysis{};
  read_cluster_settings();
  // The fabric table: every switch network the machines' adapters name.
  for (VtMachine* m : machines) {
    if (!m) continue;
    for (int i = 0; i < m->adapterCount(); ++i) {
      VtAdapter* a = m->adapter(i);
      if (a && a->sub_type() == VT_TYPE_SWITCH_ADAPTER)
        Add_To_Cluster_Virt_To_Real_Network_ID({static_cast<VtSwitchAdapter*>(a)->networkId()});
    }
  }
  // Counts distinct networks, not adapters: adapters on networks 5, 5 and 9 give 2.
  // Set_VTQDS_MessageBuffers sizes its buffers by this number.
  vtqa.cluster_swf_count = static_cast<int>(vtqa.cluster_virt_to_real_network_id.size());
  int index = 0;
  for (VtMachine* m : machines) {
    if (!m) continue;
    auto rec = std::make_unique<VTQ_MACH_INFO>();
    // Null machines use up no number, so indexes run from 0 without gaps and match positions in
    // cluster_all_machines. Candidate bits rely on them.
    rec->index = index++;
    rec->machine = m;
    rec->consum_res = GetMachineConsumableResources(m);
    rec->startd_runs_here = startd_runs_here(m->name());
    rec->running_steps = m->startd_running();
    vtq_fill_adapter_records(rec.get());
    vtqa.cluster_all_machines.push_back(std::move(rec));
  }
  vtq_collect_req_names();
  ComputeConfigAvailableInitiators();
  // Until a host list is set, the whole cluster stands in for it. The two calls below are repeated
  // whenever vtq_analysis_set_host_list changes the selection.
  for (auto& r : vtqa.cluster_all_machines) vtqa.hostlist_machines.push_back(r.get());
  GetHostListConnectivityInfo();
  TotalHostListConsumableResources();
}

void vtq_analysis_set_active_steps(const std::vector<VTQ_JOB*>& jobs) {
  vtqa.global_active_jobsteps.clear();
  for (VTQ_JOB* job : jobs) {
    if (!job) continue;
    for (VTQ_STEP* step : job->steps) {
      if (!step) continue;
      // Only steps in these states count as active; the rest are skipped and add nothing to any
      // machine.
      switch (step->state) {
        case VTQ_RUNNING: case VTQ_STARTING: case VTQ_PENDING: case VTQ_PREEMPT_PENDING:
        case VTQ_RESUME_PENDING: case VTQ_PREEMPTED:
          break;
        default:
          continue;
      }
      // The key joins host, job number and step number, so step 0 of job 12 from host h becomes
      // "h.12.0". Counts for a step are merged under it.
      std::string key = step->id_host + "." + std::to_string(step->job_number) + "." +
                        std::to_string(step->step_number);
      vtqa.global_active_jobsteps.push_back({key, job->owner, step});
    }
  }
  // Emptied before counting, since the counters only go up and a second call would otherwise add
  // to the old figures.
  for (auto& r : vtqa.cluster_all_machines) {
    r->active_jobsteps.clear();
    r->active_classes.clear();
    r->active_users.clear();
    r->active_groups.clear();
  }
  AddActiveJobStepsInfoToMachines();
  // The class records are discarded and computed again once the new active lists are in place.
  for (auto& r : vtqa.cluster_all_machines) r->classes.clear();
  ComputeConfigAvailableInitiators();
}

// Selects the named machines and returns the names that match no record. An empty list selects the
// whole cluster. If every name is unknown, the selection is empty but host_list is not, so the
// assignment words its message for a host list.
std::vector<std::string> vtq_analysis_set_host_list(const std::vector<std::string>& hosts) {
  std::vector<std::string> unknown;
  vtqa.host_list = hosts;
  vtqa.hostlist_machines.clear();
  if (hosts.empty()) {
    for (auto& r : vtqa.cluster_all_machines) vtqa.hostlist_machines.push_back(r.get());
  } else {
    const std::vector<VTQ_MACH_INFO*> all = cluster_list();
    for (const std::string& h : hosts)
      if (VTQ_MACH_INFO* r = find_vtq_mach_info(h, all)) vtqa.hostlist_machines.push_back(r);
      else unknown.push_back(h);
  }
  GetHostListConnectivityInfo();
  TotalHostListConsumableResources();
  return unknown;
}
