// Consumable resource checks: the machines' and the host list's resources, a step's
// requirements by kind, and the tests against one machine, the host list and the
// cluster's floating resources. Only resources of SCHEDULE_BY_RESOURCES take part.
#include <strings.h>

#include <algorithm>

#include "commands/Vtq_cmd_analysis.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"

namespace {

// Compares what a step needs per task with what machines and the cluster have available. Machine
// resources are copied into plain records by GetMachineConsumableResources and merged over the
// host list by TotalHostListConsumableResources, which must run before
// BasicMachineResRequirementCheck reads the merged lists. CreateTaskConsResRequirements splits the
// step's needs into floating and machine ones, and the checks then take one kind each. Return
// codes differ: MachineResRequirementCheck gives 1 when the needs are met, while the other checks
// give 0 for that and 1 for a shortage; -1 means that no judgement was possible.
bool with_host_list() { return !vtqa.host_list.empty(); }

// The name must match exactly, case included. With an empty list no resource counts as scheduled,
// and both machine records and requirements come out empty.
bool scheduled(const std::string& name) {
  return std::find(vtqa.schedule_by_resources_list.begin(), vtqa.schedule_by_resources_list.end(), name) !=
         vtqa.schedule_by_resources_list.end();
}

// These four kinds are tested against the best single machine but not against the host-list total
// in BasicMachineResRequirementCheck. Case is ignored here.
bool machine_local_kind(const std::string& n) {
  for (const char* k : {"ConsumableCpus", "ConsumableVirtualMemory", "ConsumableMemory", "ConsumableLargePageMemory"})
    if (strcasecmp(n.c_str(), k) == 0) return true;
  return false;
}

// Amounts come unsigned from the model but are compared as signed numbers. A value above INT64_MAX
// is held at that limit, where a plain cast would turn it negative and make a huge amount look
// like a shortage.
int64_t whole(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

std::string name_amount(const REQUIRED_RES& r) { return r.name + "(" + std::to_string(r.amount) + ")"; }

// The first node's per-task requirements: the node's resource requirements (amount per task).
std::vector<REQUIRED_RES> first_node_task_reqs(const VTQ_STEP* step) {
  std::vector<REQUIRED_RES> out;
  if (!step || step->nodes.empty() || !step->nodes[0] || !step->nodes[0]->node) return out;
  VtResourceList& reqs = step->nodes[0]->node->resourceReqs();
  VtResourceList::cursor_t cur;
  // Zero amounts are dropped, so the requirements built from this list are positive and can be
  // divided by in TaskCountMachineConsumRes.
  for (VtResource* r = reqs.getFirstResource(cur); r; r = reqs.getNextResource(cur))
    if (r->total() != 0) out.push_back({r->name().c_str(), whole(r->total())});
  return out;
}

}  // namespace

// Returns copies of the numbers, so a later change in the machine's own list does not show in
// them. A null machine gives an empty list.
std::vector<CONSUM_RES> GetMachineConsumableResources(VtMachine* machine) {
  std::vector<CONSUM_RES> out;
  if (!machine) return out;
  VtResourceList& list = machine->resources();
  VtResourceList::cursor_t cur;
  for (VtResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) {
    std::string name = r->name().c_str();
    if (scheduled(name)) out.push_back({name, whole(r->total()), whole(r->available())});
  }
  return out;
}

// Builds two lists over the host list: the largest values found on a machine and the sums. With
// one machine at total 8, available 2 and another at total 6, available 5, the maximum record
// reads 8 and 5 and the sum record 14 and 7. The two maxima may thus come from different machines.
void TotalHostListConsumableResources() {
  // Both lists start afresh, otherwise a second call would add the same machines to the sums
  // again.
  vtqa.hostlist_total_machine_resources.clear();
  vtqa.hostlist_max_machine_resources.clear();
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    for (const CONSUM_RES& r : rec->consum_res) {
      bool found = false;
      for (CONSUM_RES& m : vtqa.hostlist_max_machine_resources)
        if (m.name == r.name) {
          m.total = std::max(m.total, r.total);
          m.available = std::max(m.available, r.available);
          found = true;
        }
      // The first machine that has the resource supplies the starting record; later ones are
      // merged into it.
      if (!found) vtqa.hostlist_max_machine_resources.push_back(r);
      found = false;
      for (CONSUM_RES& t : vtqa.hostlist_total_machine_resources)
        if (t.name == r.name) {
          t.total += r.total;
          t.available += r.available;
          found = true;
        }
      if (!found) vtqa.hostlist_total_machine_resources.push_back(r);
    }
  }
}

// The pointer leads into list, so it is good as long as that list is neither changed nor
// destroyed. An empty or unknown name gives null.
const CONSUM_RES* locate_consum_res_rec(const std::string& name, const std::vector<CONSUM_RES>& list) {
  if (name.empty()) return nullptr;
  for (const CONSUM_RES& r : list)
    if (r.name == name) return &r;
  return nullptr;
}

// Our nodes carry their requirements per task; no requirement is per node.
std::vector<REQUIRED_RES> CreateNodeConsResRequirements(const VTQ_STEP*) { return {}; }

// Sorts the first node's scheduled requirements by where the resource lives: a name found among
// the cluster's floating resources goes to floating, the rest to machine. The output lists are
// cleared first, so earlier content is lost.
void CreateTaskConsResRequirements(const VTQ_STEP* step, const std::vector<REQUIRED_RES>& node_level,
                                   std::vector<REQUIRED_RES>& floating, std::vector<REQUIRED_RES>& machine) {
  floating.clear();
  machine.clear();
  for (const REQUIRED_RES& r : first_node_task_reqs(step)) {
    if (!scheduled(r.name)) continue;
    bool at_node = false;
    // A requirement already stated for the node as a whole is not counted again per task.
    for (const REQUIRED_RES& n : node_level) at_node |= n.name == r.name;
    if (at_node) continue;
    (locate_consum_res_rec(r.name, vtqa.cluster_floating_resources) ? floating : machine).push_back(r);
  }
}

// Tells how many tasks fit at once, set by the scarcest resource. Needing 2 of 7 available allows
// 3 tasks and needing 100 of 250 allows 2, so the result is 2. No requirements give INT64_MAX,
// meaning no limit; a machine without resources gives 0.
int64_t TaskCountMachineConsumRes(const std::vector<REQUIRED_RES>& reqs, const std::vector<CONSUM_RES>& res) {
  if (reqs.empty()) return INT64_MAX;
  if (res.empty()) return 0;
  int64_t best = INT64_MAX;
  for (const REQUIRED_RES& r : reqs) {
    // Keeps a zero amount out of the division below; -1 tells the caller that the requirement is
    // invalid.
    if (r.amount <= 0) return -1;
    const CONSUM_RES* c = locate_consum_res_rec(r.name, res);
    // A resource the machine does not have allows no task, and whole-number division drops a task
    // that would fit in part.
    const int64_t n = c ? c->available / r.amount : 0;
    best = std::min(best, n);
    if (best == 0) return 0;
  }
  return best;
}

// Tests whether all initiators of the node fit on this one machine. It stops at the first
// shortage, so a refusal adds a single line to lines.
int MachineResRequirementCheck(const VTQ_STEP* step, const VTQ_NODE* node, const VTQ_MACH_INFO* rec,
                               const std::vector<REQUIRED_RES>& reqs, std::vector<std::string>& lines) {
  if (!step || !node || !rec || !rec->machine) return -1;
  if (reqs.empty()) return 1;
  // Without a model node the test is made for one task.
  const int64_t n = node->node ? node->node->initiatorCount(0) : 1;
  const char* name = rec->machine->name().c_str();
  for (const REQUIRED_RES& r : reqs) {
    const CONSUM_RES* c = locate_consum_res_rec(r.name, rec->consum_res);
    if (!c) {
      lines.push_back(vtq_catalog_line(375, "%1$s : Consumable resource \"%2$s\" is not defined on this machine.", name,
                                       r.name.c_str()) + "\n");
      return 0;
    }
    // With 4 tasks needing 2 each, 8 is compared with what is available: 6 refuses the machine, 8
    // is just enough.
    if (n * r.amount > c->available) {
      lines.push_back(vtq_catalog_line(573, "%1$s : Consumable resource limits of \"%2$s\" exceeded. Total = %3$s; Available = %4$s; Required = (%5$s)*(%6$s).",
                                       name, r.name.c_str(), std::to_string(c->total).c_str(),
                                       std::to_string(c->available).c_str(), std::to_string(n).c_str(),
                                       std::to_string(r.amount).c_str()) + "\n");
      return 0;
    }
  }
  return 1;
}

// On a shortage text receives the first unmet requirement, such as "ConsumableCpus(4)"; on success
// it is left empty.
int MachineNodeResRequirementCheck(const VTQ_MACH_INFO* rec, const std::vector<REQUIRED_RES>& reqs,
                                   std::string& text) {
  if (!rec || !rec->machine) return -1;
  text.clear();
  for (const REQUIRED_RES& r : reqs) {
    if (r.name.empty() || r.amount == 0) return -1;
    // Reads the machine's own resource list and not the copied records, so SCHEDULE_BY_RESOURCES
    // does not filter what is found.
    VtResource* res = rec->machine->resources().find(string(r.name.c_str()));
    if (!res || whole(res->available()) < r.amount) {
      text = name_amount(r);
      return 1;
    }
  }
  return 0;
}

// Asks whether the host list could meet the needs at all. One task must fit within the largest
// available amount on a machine, and for kinds that are not machine-local n tasks must also fit
// within the sum. The first requirement that fails is printed and ends the check.
int BasicMachineResRequirementCheck(VTQ_STEP* step, const std::vector<REQUIRED_RES>& reqs, int n) {
  if (!step) return -1;
  for (const REQUIRED_RES& r : reqs) {
    // The first letter of this word later picks the message, so the three texts must keep
    // different initials. With 10 tasks needing 3 each and a sum of 24, 30 > 24 sets "total".
    const char* why = nullptr;
    const CONSUM_RES* max = locate_consum_res_rec(r.name, vtqa.hostlist_max_machine_resources);
    const CONSUM_RES* total = locate_consum_res_rec(r.name, vtqa.hostlist_total_machine_resources);
    if (!max) why = "not configured";
    else if (r.amount > max->available) why = "maximum";
    else if (!machine_local_kind(r.name) && !total) why = "not configured";
    else if (!machine_local_kind(r.name) && static_cast<int64_t>(n) * r.amount > total->available) why = "total";
    if (!why) continue;
    vtq_fail_banner(step);
    dprintfx(0x83, 14, 372, "This job step has the following machine consumable resource requirement:\n");
    dprintfx(0x83, 14, 512, "Resource name = %1$s; Resource requirement per task = %2$s; Minimum number of tasks = %3$s\n",
             r.name.c_str(), std::to_string(r.amount).c_str(), std::to_string(n).c_str());
    if (why[0] == 'n') {
      if (with_host_list())
        dprintfx(0x83, 14, 565, "No machine in the specified host list is configured to support this consumable resource.\n");
      else
        dprintfx(0x83, 14, 373, "No machine in this Vantrel cluster is configured to support this consumable resource.\n");
    } else {
      // Shows the figures the requirement failed against: the sums for "total", the single-machine
      // maxima for "maximum".
      const CONSUM_RES* shown = why[0] == 't' ? total : max;
      const std::string t = std::to_string(shown->total), a = std::to_string(shown->available);
      if (why[0] == 't') {
        if (with_host_list())
          dprintfx(0x83, 14, 566, "Current status of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; Available = %3$s\n", r.name.c_str(), t.c_str(), a.c_str());
        else
          dprintfx(0x83, 14, 514, "Current status of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n", r.name.c_str(), t.c_str(), a.c_str());
      } else {
        if (with_host_list())
          dprintfx(0x83, 14, 567, "The maximum values of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; Available = %3$s\n", r.name.c_str(), t.c_str(), a.c_str());
        else
          dprintfx(0x83, 14, 515, "The maximum values of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n", r.name.c_str(), t.c_str(), a.c_str());
      }
      dprintfx(0x83, 14, 380, "The amount of available resource is not adequate to satisfy the requirement of this job step.\n");
    }
    return 1;
  }
  return 0;
}

// Floating resources belong to the cluster and not to a machine, so the need of all n tasks is
// held against one amount: 6 tasks needing 2 each fail when 10 are available.
int FloatingResRequirementCheck(VTQ_STEP* step, const std::vector<REQUIRED_RES>& reqs, int n) {
  if (!step) return -1;
  if (reqs.empty()) return 0;
  if (vtqa.cluster_floating_resources.empty()) return -1;
  // A separate pass comes first so that an unknown name returns -1 before anything is printed. It
  // also guarantees that the lookup in the next loop finds a record.
  for (const REQUIRED_RES& r : reqs)
    if (!locate_consum_res_rec(r.name, vtqa.cluster_floating_resources)) return -1;
  for (const REQUIRED_RES& r : reqs) {
    const CONSUM_RES* f = locate_consum_res_rec(r.name, vtqa.cluster_floating_resources);
    if (static_cast<int64_t>(n) * r.amount <= f->available) continue;
    vtq_fail_banner(step);
    dprintfx(0x83, 14, 368, "This job step has the following floating consumable resource requirement:\n");
    dprintfx(0x83, 14, 512, "Resource name = %1$s; Resource requirement per task = %2$s; Minimum number of tasks = %3$s\n",
             r.name.c_str(), std::to_string(r.amount).c_str(), std::to_string(n).c_str());
    dprintfx(0x83, 14, 513, "Current status of floating consumable resource \"%1$s\": Total = %2$s; Available = %3$s\n",
             r.name.c_str(), std::to_string(f->total).c_str(), std::to_string(f->available).c_str());
    dprintfx(0x83, 14, 380, "The amount of available resource is not adequate to satisfy the requirement of this job step.\n");
    return 1;
  }
  return 0;
}

// Each requirement needs one machine that can meet it, but different requirements may be met by
// different machines, so 0 does not promise a machine that meets them all.
int GlobalNodeResRequirementCheck(VTQ_STEP* step, const std::vector<REQUIRED_RES>& reqs) {
  if (!step) return -1;
  if (reqs.empty()) return 0;
  if (vtqa.hostlist_machines.empty()) return -1;
  for (const REQUIRED_RES& r : reqs) {
    // Nameless or zero requirements are skipped here, whereas MachineNodeResRequirementCheck
    // answers -1 for them.
    if (r.name.empty() || r.amount == 0) continue;
    bool met = false;
    for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
      if (!rec->machine) return -1;
      VtResource* res = rec->machine->resources().find(string(r.name.c_str()));
      // The loop goes on after a match, so a record without a machine further down the list still
      // gives -1.
      met |= res && whole(res->available()) >= r.amount;
    }
    if (met) continue;
    vtq_fail_banner(step);
    dprintfx(0x83, 14, 635, "This job step has the consumable resource requirement: %1$s\n", name_amount(r).c_str());
    if (with_host_list())
      dprintfx(0x83, 14, 636, "No machine in the specified host list can meet this requirement.\n");
    else
      dprintfx(0x83, 14, 637, "No machine in the Vantrel cluster can meet this requirement.\n");
    return 1;
  }
  return 0;
}
