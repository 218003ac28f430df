// Adapter and network requirements: the step's requirements classified and summed, the
// tasks a machine's switch adapters can take on a fabric by windows and by adapter memory,
// which machines are connected to which fabric, and the three host-list adapter checks.
#include <algorithm>

#include "client/CmFile.h"
#include "commands/Vtq_cmd_analysis.h"
#include "log/Printer.h"
#include "model/VtAdapter.h"
#include "model/VtAdapterManager.h"
#include "model/VtMachine.h"
#include "model/VtSwitchAdapter.h"

namespace {

// Only picks between the host-list and the cluster wording of a message; the checks read
// hostlist_machines and the per-fabric lists either way.
bool with_host_list() { return !vtqa.host_list.empty(); }

bool in(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }
// An empty name is never stored, so a machine without a network type adds nothing that a
// requirement could match.
void add_once(std::vector<std::string>& v, const std::string& s) {
  if (!s.empty() && !in(v, s)) v.push_back(s);
}

// Both operands are at most VTQ_NO_LIMIT here, so the 64-bit sum cannot overflow before it is cut:
// 2147483647 + 5 stays 2147483647, and "no limit" survives the summing.
int64_t sat_add(int64_t a, int64_t b) { return a + b > VTQ_NO_LIMIT ? VTQ_NO_LIMIT : a + b; }

// The switch adapters of a machine: its own and those its adapter managers group.
std::vector<VtSwitchAdapter*> switch_adapters(VtMachine* m) {
  std::vector<VtSwitchAdapter*> out;
  if (!m) return out;
  for (int i = 0; i < m->adapterCount(); ++i) {
    VtAdapter* a = m->adapter(i);
    if (!a) continue;
    if (a->sub_type() == VT_TYPE_SWITCH_ADAPTER) {
      out.push_back(static_cast<VtSwitchAdapter*>(a));
    } else if (a->sub_type() == VT_TYPE_ADAPTER_MANAGER) {
      // A manager is replaced by the adapters it groups and is not returned itself. An adapter may
      // thus come up twice; vtq_fill_adapter_records drops the repeat by name.
      auto* mgr = static_cast<VtAdapterManager*>(a);
      for (int k = 0; k < mgr->count(); ++k)
        if (mgr->adapter(k)) out.push_back(mgr->adapter(k));
    }
  }
  return out;
}

bool is_multilink(const VtAdapter* a) { return a->networkType() == "multilink"; }

// Slots 0 to 2 hold shared instances and 3 to 5 not-shared ones, in both groups ordered by
// communication level 0, 1, 2. The result is the number of windows one task needs.
int user_space_instances(const int* req) {
  int n = 0;
  for (int i = 0; i < 6; ++i) n += req[i];
  return n;
}
bool not_shared_instances(const int* req) { return req[3] + req[4] + req[5] > 0; }

// A record excluded by its use: busy, or partly used while the step wants it alone.
bool excluded(const MACH_SW_ADAPTER& a, const int* req) {
  // With 15 of 16 windows available the adapter still serves a step that shares, but not a step
  // with a not-shared instance, which needs it untouched.
  return a.usage != 0 || (a.total_windows - a.available_windows >= 1 && not_shared_instances(req));
}

const std::vector<MACH_SW_ADAPTER>* records_on(const VTQ_MACH_INFO* rec, int fabric) {
  // The record's own list is checked besides the cluster's count, because it was sized when the
  // adapter records were filled and is empty before that. The pointer returned is into the record
  // and lasts until sw_adapters changes.
  if (!rec || fabric < 0 || fabric >= vtqa.cluster_swf_count || fabric >= static_cast<int>(rec->sw_adapters.size()))
    return nullptr;
  return &rec->sw_adapters[fabric];
}

}  // namespace

// These three lookups depend on vtq_collect_req_names having filled the name lists.
int IsASwitchRequirement(const std::string& n) { return !n.empty() && in(vtqa.switch_req_names, n); }
int IsANonSwitchRequirement(const std::string& n) { return !n.empty() && in(vtqa.non_switch_req_names, n); }
int IsAMultilinkRequirement(const std::string& n) { return !n.empty() && in(vtqa.multilink_req_names, n); }

namespace {
int IsAStripedRequirement(const std::string& n) { return n == "csss" || n == "sn_all"; }
}  // namespace

int StepHasSwitchRequirement(const VTQ_STEP* step) {
  if (!step) return 0;
  for (const VTQ_ADAPTER_REQ* r : step->adapter_reqs)
    if (r && IsASwitchRequirement(r->name)) return 1;
  return 0;
}

int StepHasMultilinkRequirement(const VTQ_STEP* step) {
  if (!step) return 0;
  for (const VTQ_ADAPTER_REQ* r : step->adapter_reqs)
    if (r && IsAMultilinkRequirement(r->name)) return 1;
  return 0;
}

// Slots 6 to 11 count striped user-space instances; slot 14 flags a striped requirement outside
// user space.
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO info) {
  int n = 0;
  for (int i = 6; i < 12; ++i) n += info[i];
  return n > 0 || info[14] > 0;
}

// Fills info so: 0 to 5 user-space instances not striped, 6 to 11 striped ones, 12 and 13 flags
// for other non-striped or multilink use and for its not-shared form, 14 and 15 the same for
// striped use, 16 the rCxt blocks. Requirements that are neither switch nor multilink are ignored.
int ComputeSwitchRequirements(const VTQ_STEP* step, REQ_SW_ADAPTER_INFO info) {
  if (!step || !info) return -1;
  std::fill(info, info + 17, 0);
  for (const VTQ_ADAPTER_REQ* r : step->adapter_reqs) {
    if (!r) continue;
    const bool not_shared = r->sharing == 2;
    // Multilink is tested first, so a name found in both lists sets flags here and its instances
    // are not counted.
    if (IsAMultilinkRequirement(r->name)) {
      info[12] = 1;
      if (not_shared) info[13] = 1;
      continue;
    }
    if (!IsASwitchRequirement(r->name)) continue;
    const bool striped = IsAStripedRequirement(r->name);
    if (r->subsystem == 1) {
      // A level other than 1 or 2 falls into slot 0, which the memory computation charges at the
      // low amount; 1 is charged at the average and 2 at the high amount.
      const int level = r->comm_level == 1 ? 1 : r->comm_level == 2 ? 2 : 0;
      // A striped, not-shared requirement of level 2 with 2 instances adds 2 to slot 6 + 3 + 2 =
      // 11.
      info[(striped ? 6 : 0) + (not_shared ? 3 : 0) + level] += r->instances;
      // Blocks are given per instance: 3 blocks with 2 instances add 6 to what one task needs.
      info[16] += r->rcxt_blocks * r->instances;
    } else if (striped) {
      info[14] = 1;
      if (not_shared) info[15] = 1;
    } else {
      info[12] = 1;
      if (not_shared) info[13] = 1;
    }
  }
  return 0;
}

// Despite the name, striped instances are counted in as well: info[0] = 1 and info[6] = 2 give
// req[0] = 3. req[6] is the sum of the six slots, req[7] tells of use outside user space, req[8]
// that such use is not shared, and req[9] carries the rCxt blocks.
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO info, REQ_SW_ADAPTER req) {
  if (!info || !req) return -1;
  std::fill(req, req + 10, 0);
  for (int i = 0; i < 6; ++i) req[i] = info[i] + info[i + 6];
  for (int i = 0; i < 6; ++i) req[6] += req[i];
  if (info[12] || info[14]) {
    req[7] = 1;
    req[8] = (info[13] || info[15]) ? 1 : 0;
  }
  req[9] = info[16];
  return 0;
}

// Same layout as the non-striped sums, but taken from the striped slots alone, so that striped
// needs can be tested on every fabric by themselves.
int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO info, REQ_SW_ADAPTER req) {
  if (!info || !req) return -1;
  std::fill(req, req + 10, 0);
  for (int i = 0; i < 6; ++i) req[i] = info[i + 6];
  for (int i = 0; i < 6; ++i) req[6] += req[i];
  req[7] = info[14];
  if (req[7]) req[8] = info[15];
  req[9] = info[16];
  return 0;
}

// The position in the table is the fabric number used to index sw_adapters, connectivity and the
// per-fabric lists; -1 means the network is not in the table.
int Virtual_NID(uint64_t id) {
  for (size_t i = 0; i < vtqa.cluster_virt_to_real_network_id.size(); ++i)
    if (vtqa.cluster_virt_to_real_network_id[i] == id) return static_cast<int>(i);
  return -1;
}

long long Real_NID(int index) {
  if (index < 0 || index >= static_cast<int>(vtqa.cluster_virt_to_real_network_id.size())) return -1;
  return static_cast<long long>(vtqa.cluster_virt_to_real_network_id[index]);
}

int TaskCountUserSpaceWindows(const VTQ_MACH_INFO* rec, const int* req, int fabric) {
  const std::vector<MACH_SW_ADAPTER>* list = records_on(rec, fabric);
  // Tested before the requirement: a machine without an adapter on the fabric takes no task, even
  // when the step needs no windows.
  if (!list || list->empty()) return 0;
  if (!req) return VTQ_NO_LIMIT;
  const int per_task = user_space_instances(req);
  if (per_task < 1) return VTQ_NO_LIMIT;
  int64_t pooled = 0, tasks = 0;
  for (const MACH_SW_ADAPTER& a : *list) {
    const int usable = excluded(a, req) ? 0 : a.available_windows;
    pooled += usable;
    tasks += usable / per_task;
  }
  // Pooling lets a task take windows from several adapters. Two adapters with 3 usable windows
  // each and 2 windows per task give 6 / 2 = 3 tasks pooled, but 1 + 1 = 2 counted adapter by
  // adapter.
  const int64_t n = vtqa.is_cs2a_sorvane ? pooled / per_task : tasks;
  return n > VTQ_NO_LIMIT ? VTQ_NO_LIMIT : static_cast<int>(n);
}

int TaskCountUserSpaceMemory(const VTQ_MACH_INFO* rec, const int* req, const VTQ_STEP*, int fabric) {
  // Without a block requirement memory sets no limit, and leaving here also keeps the division
  // below from a zero divisor.
  if (!vtqa.is_cs2a_sorvane || !req || req[9] < 1) return VTQ_NO_LIMIT;
  const std::vector<MACH_SW_ADAPTER>* list = records_on(rec, fabric);
  if (!list) return 0;
  uint64_t tasks = 0;
  for (const MACH_SW_ADAPTER& a : *list) {
    if (excluded(a, req)) continue;
    // One unlimited adapter is enough to lift the limit for the machine, provided it was not
    // excluded just above.
    if (a.rcxt_unlimited) return VTQ_NO_LIMIT;
    // A negative amount must become 0 before the cast, or it would turn into a huge unsigned
    // value. Blocks are not pooled: two adapters with 5 blocks each at 3 per task give 1 + 1 = 2
    // tasks.
    tasks += static_cast<uint64_t>(std::max<int64_t>(a.available_memory, 0)) / static_cast<uint64_t>(req[9]);
  }
  return tasks > static_cast<uint64_t>(VTQ_NO_LIMIT) ? VTQ_NO_LIMIT : static_cast<int>(tasks);
}

// Works out the memory charged per instance at each level. With 4 tasks, 100 per task, minimum
// 256, maximum 1024, total 8192 and 16 windows, X is 400 and an even share is 512; low becomes
// 256, average 400 (the share cut to X) and high 400. Returns -1, with the outputs untouched, when
// there are no tasks or no windows to divide by.
int ComputeAdapterMemoryRequirements(const VTQ_STEP* step, const MACH_SW_ADAPTER& a, int64_t& low, int64_t& average,
                                     int64_t& high) {
  if (!step || !step->step) return -1;
  const int64_t T = ComputeMaxTasks(step->step);
  if (T <= 0 || a.total_windows <= 0) return -1;
  const int64_t X = std::max(T * a.memory_per_task, a.min_memory);
  low = a.min_memory;
  average = std::min(a.total_memory / a.total_windows, a.max_memory);
  average = std::max(average, a.min_memory);
  average = std::min(average, X);
  high = std::min(X, a.max_memory);
  return 0;
}

// Unlike the rCxt count, this pools the memory of the usable adapters and divides once. With 4000
// pooled and one average instance of 400 plus two low ones of 256, a task needs 912 and 4 tasks
// fit.
int TaskCountUserSpaceMemoryPreSorvane(const VTQ_MACH_INFO* rec, const int* req, const VTQ_STEP* step, int fabric) {
  if (!vtqa.is_cs2a_sorvane || !req || user_space_instances(req) < 1) return VTQ_NO_LIMIT;
  const std::vector<MACH_SW_ADAPTER>* list = records_on(rec, fabric);
  if (!list) return 0;
  int64_t memory = 0;
  const MACH_SW_ADAPTER* ready = nullptr;
  for (const MACH_SW_ADAPTER& a : *list) {
    if (excluded(a, req)) continue;
    memory += std::max<int64_t>(a.available_memory, 0);
    // The last ready adapter in the list supplies the sizes for the whole pool; without one the
    // machine takes no task.
    if (a.ready) ready = &a;
  }
  int64_t low = 0, average = 0, high = 0;
  if (!ready || ComputeAdapterMemoryRequirements(step, *ready, low, average, high) != 0) return 0;
  const int64_t per_task = (req[1] + req[4]) * average + (req[0] + req[3]) * low + (req[2] + req[5]) * high;
  // An adapter that asks no memory per task sets no limit.
  if (per_task <= 0) return VTQ_NO_LIMIT;
  const int64_t n = memory / per_task;
  return n > VTQ_NO_LIMIT ? VTQ_NO_LIMIT : static_cast<int>(n);
}

// A single adapter is enough, since nothing is counted per task here. When req[8] is set, that
// adapter must have all its windows available.
int MachineCanMeetNonUserSpaceSwitchRequirement(const VTQ_MACH_INFO* rec, const int* req, int fabric) {
  if (!rec || fabric < 0 || fabric >= vtqa.cluster_swf_count) return -1;
  if (!req) return 1;
  const std::vector<MACH_SW_ADAPTER>* list = records_on(rec, fabric);
  if (!list || list->empty()) return 0;
  for (const MACH_SW_ADAPTER& a : *list)
    if (a.usage == 0 && (!req[8] || a.available_windows == a.total_windows)) return 1;
  return 0;
}

int MachineIsConnectedToFabric(const VTQ_MACH_INFO* rec, int fabric) {
  if (!rec || fabric < 0) return -1;
  return fabric < static_cast<int>(rec->connectivity.size()) && rec->connectivity[fabric] == 1 ? 1 : 0;
}

// Needs cluster_swf_count and the network id table set beforehand, as they size the lists and map
// adapters to fabrics. Earlier records are dropped, so it can be called again; a record without a
// machine keeps empty lists, one per fabric.
void vtq_fill_adapter_records(VTQ_MACH_INFO* rec) {
  if (!rec) return;
  rec->sw_adapters.assign(vtqa.cluster_swf_count, {});
  rec->connectivity.assign(vtqa.cluster_swf_count, 0);
  rec->non_sw_adapters.clear();
  rec->multilink_adapters.clear();
  if (!rec->machine) return;
  for (VtSwitchAdapter* a : switch_adapters(rec->machine)) {
    const int f = Virtual_NID(a->networkId());
    if (f < 0) continue;
    // Set ahead of the duplicate test, so one ready adapter connects the machine even if its name
    // is already recorded.
    if (a->isReady()) rec->connectivity[f] = 1;
    std::vector<MACH_SW_ADAPTER>& list = rec->sw_adapters[f];
    const std::string name = a->adapterName().c_str();
    if (std::any_of(list.begin(), list.end(), [&](const MACH_SW_ADAPTER& x) { return x.name == name; })) continue;
    MACH_SW_ADAPTER r;
    r.name = name;
    r.network_type = a->networkType().c_str();
    r.ready = a->isReady();
    r.total_windows = a->windowIds().totalWindows();
    // An adapter that is not ready offers no windows, and a used count above the total gives 0: 16
    // windows with 3 used leave 13.
    r.available_windows = r.ready ? std::max(0, r.total_windows - a->windowIds().usedWindows()) : 0;
    r.adapter = a;
    list.push_back(r);
  }
  for (int i = 0; i < rec->machine->adapterCount(); ++i) {
    VtAdapter* a = rec->machine->adapter(i);
    if (!a || a->sub_type() != VT_TYPE_ADAPTER) continue;
    MACH_NON_SW_ADAPTER r{a->adapterName().c_str(), a->networkType().c_str(), a};
    (is_multilink(a) ? rec->multilink_adapters : rec->non_sw_adapters).push_back(r);
  }
}

// Reads the adapter records, so these must be filled first. The four fixed names count as switch
// requirements even if no machine has such an adapter.
void vtq_collect_req_names() {
  vtqa.switch_req_names = {"css0", "csss", "sn_single", "sn_all"};
  vtqa.non_switch_req_names.clear();
  vtqa.multilink_req_names.clear();
  for (auto& rec : vtqa.cluster_all_machines) {
    for (const auto& list : rec->sw_adapters)
      for (const MACH_SW_ADAPTER& a : list) {
        add_once(vtqa.switch_req_names, a.network_type);
        // Adapter names are accepted as switch requirements only when is_cs2a_sorvane is 0;
        // otherwise a step must use a network type.
        if (!vtqa.is_cs2a_sorvane) add_once(vtqa.switch_req_names, a.name);
      }
    for (const MACH_NON_SW_ADAPTER& a : rec->non_sw_adapters) {
      add_once(vtqa.non_switch_req_names, a.network_type);
      add_once(vtqa.non_switch_req_names, a.name);
    }
    if (vtqa.cluster_swf_count > 0)
      for (const MACH_NON_SW_ADAPTER& a : rec->multilink_adapters) {
        add_once(vtqa.multilink_req_names, a.network_type);
        add_once(vtqa.multilink_req_names, a.name);
      }
  }
}

// Must run after hostlist_machines and connectivity are set, and again when they change, since it
// stores copies. A machine on two fabrics appears in both lists. If machines 2 and 5 are the
// connected ones, their copies get index 0 and 1.
void GetHostListConnectivityInfo() {
  vtqa.fabricn_hostlist_machines.clear();
  if (vtqa.cluster_swf_count <= 0) return;
  vtqa.fabricn_hostlist_machines.assign(vtqa.cluster_swf_count, {});
  for (int f = 0; f < vtqa.cluster_swf_count; ++f) {
    int index = 0;
    for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
      if (MachineIsConnectedToFabric(rec, f) != 1) continue;
      VTQ_MACH_INFO copy = *rec;
      copy.index = index++;
      vtqa.fabricn_hostlist_machines[f].push_back(copy);
    }
  }
}

int NetworkTypeNamesOK(const VTQ_MACH_INFO* rec, const VTQ_STEP* step) {
  if (!rec || !step) return -1;
  for (const VTQ_ADAPTER_REQ* r : step->adapter_reqs) {
    // Switch requirements are passed over because they are judged per fabric, by windows and
    // memory.
    if (!r || IsASwitchRequirement(r->name)) continue;
    bool found = false;
    for (const auto* list : {&rec->multilink_adapters, &rec->non_sw_adapters})
      for (const MACH_NON_SW_ADAPTER& a : *list) found |= r->name == a.name || r->name == a.network_type;
    if (!found) return 0;
  }
  return 1;
}

int AdapterRequirementCheck1(VTQ_STEP* step) {
  if (!step) return -1;
  for (const VTQ_ADAPTER_REQ* r : step->adapter_reqs) {
    if (!r) continue;
    // An empty name is in none of the lists, so it is reported like an unknown one. The check
    // stops at the first such name.
    if (IsASwitchRequirement(r->name) || IsAMultilinkRequirement(r->name) || IsANonSwitchRequirement(r->name)) continue;
    vtq_fail_banner(step);
    dprintfx(0x83, 14, 608, "The network_type name \"%1$s\" is not configured for this Vantrel cluster.\n", log_escaped(r->name).c_str());
    return 1;
  }
  return 0;
}

int AdapterRequirementCheck2(VTQ_STEP* step) {
  if (!step) return -1;
  for (const VTQ_ADAPTER_REQ* r : step->adapter_reqs) {
    // Subsystem 1 is the user-space mode, shown as "US" below; it is accepted with switch names
    // alone, so a multilink or ordinary adapter name fails here.
    if (!r || r->subsystem != 1 || IsASwitchRequirement(r->name)) continue;
    vtq_fail_banner(step);
    dprintfx(0x83, 14, 275, "This job step has requested a network type = %1$s and an adapter mode = %2$s.\n", log_escaped(r->name).c_str(), "US");
    dprintfx(0x83, 14, 276, "This combination of network type and adapter mode is not supported by any machine in the cluster.\n");
    return 1;
  }
  return 0;
}

namespace {

// Sum of a count over a fabric's machines, saturating.
template <class Count>
int64_t fabric_sum(int f, Count count) {
  int64_t sum = 0;
  // A count of -1 (cannot judge) adds nothing instead of lowering the sum.
  for (const VTQ_MACH_INFO& rec : vtqa.fabricn_hostlist_machines[f]) sum = sat_add(sum, std::max(count(rec), 0));
  return sum;
}

int memory_count(const VTQ_MACH_INFO& rec, const int* req, const VTQ_STEP* step, int f) {
  return vtqa.use_rcxt_blocks_for_adapter_memory ? TaskCountUserSpaceMemory(&rec, req, step, f)
                                                 : TaskCountUserSpaceMemoryPreSorvane(&rec, req, step, f);
}

// Prints the banner itself. Without with_count, m and best are not used; best fits an int because
// fabric_sum saturates at VTQ_NO_LIMIT.
void memory_short(VTQ_STEP* step, bool with_count, int m, int64_t best) {
  vtq_fail_banner(step);
  const bool rcxt = vtqa.use_rcxt_blocks_for_adapter_memory;
  if (with_count) {
    dprintfx(0x83, 14, 614, "This job step has a minimum of %1$d tasks.\n", m);
    if (rcxt)
      dprintfx(0x83, 14, 693, "The available adapter rCxt blocks can support %1$d tasks of this job step.\n", static_cast<int>(best));
    else
      dprintfx(0x83, 14, 618, "The available adapter memory can support %1$d tasks of this job step.\n", static_cast<int>(best));
  }
  if (with_host_list()) {
    if (rcxt) dprintfx(0x83, 14, 694, "The available adapter rCxt blocks of machines in the specified host list is insufficient to meet the requirement of this job step.\n");
    else dprintfx(0x83, 14, 619, "The available adapter memory of machines in the specified host list is insufficient to meet the requirement of this job step.\n");
  } else {
    if (rcxt) dprintfx(0x83, 14, 695, "The available adapter rCxt blocks of machines in the cluster is insufficient to meet the requirement of this job step.\n");
    else dprintfx(0x83, 14, 620, "The available adapter memory of machines in the cluster is insufficient to meet the requirement of this job step.\n");
  }
}

// Prints no banner, unlike memory_short: the caller must call vtq_fail_banner first.
void windows_short(VTQ_STEP* step) {
  if (with_host_list())
    dprintfx(0x83, 14, 616, "The available adapter windows of machines in the specified host list are insufficient to meet the requirement(s) of this job step.\n");
  else
    dprintfx(0x83, 14, 617, "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of this job step.\n");
  (void)step;
}

}  // namespace

// Compares the step's minimum task count with what the fabrics can take, in up to four rounds:
// windows, then memory, for all switch needs, then both again for the striped needs. Stops at the
// first shortage and prints it.
int AdapterRequirementCheck3(VTQ_STEP* step) {
  if (!step) return -1;
  if (vtqa.cluster_swf_count <= 0 || !StepHasSwitchRequirement(step)) return 0;
  if (vtqa.fabricn_hostlist_machines.empty()) return -1;
  const int m = MinRequiredInitiators(step);
  REQ_SW_ADAPTER_INFO info;
  REQ_SW_ADAPTER req;
  ComputeSwitchRequirements(step, info);
  ComputeNonStripedAdapterRequirements(info, req);
  int64_t best = 0;
  bool passed = false;
  // One fabric has to carry the whole minimum; fabrics are not added up. With a minimum of 8 and
  // fabrics good for 5 and 6 tasks the step fails and best reports 6.
  for (int f = 0; f < vtqa.cluster_swf_count && !passed; ++f) {
    const int64_t s = fabric_sum(f, [&](const VTQ_MACH_INFO& r) { return TaskCountUserSpaceWindows(&r, req, f); });
    best = std::max(best, s);
    passed = s >= m;
  }
  if (!passed) {
    vtq_fail_banner(step);
    dprintfx(0x83, 14, 614, "This job step has a minimum of %1$d tasks.\n", m);
    dprintfx(0x83, 14, 615, "The available adapter windows can support %1$d tasks of this job step.\n", static_cast<int>(best));
    windows_short(step);
    return 1;
  }
  if (!vtqa.is_cs2a_sorvane) return 0;
  best = 0;
  passed = false;
  for (int f = 0; f < vtqa.cluster_swf_count && !passed; ++f) {
    const int64_t s = fabric_sum(f, [&](const VTQ_MACH_INFO& r) { return memory_count(r, req, step, f); });
    best = std::max(best, s);
    passed = s >= m;
  }
  if (!passed) {
    memory_short(step, true, m, best);
    return 1;
  }
  if (!StepHasStripedAdapterReq(info)) return 0;
  // Overwrites req, so it has to come after the rounds that use the combined sums.
  ComputeStripedAdapterRequirements(info, req);
  // Here every fabric with a connected host-list machine must carry the minimum, where one was
  // enough above: with a minimum of 8, fabrics good for 8 and 6 tasks fail. Fabrics without
  // machines are skipped, or their sum of 0 would fail the step.
  for (int f = 0; f < vtqa.cluster_swf_count; ++f) {
    if (vtqa.fabricn_hostlist_machines[f].empty()) continue;
    if (fabric_sum(f, [&](const VTQ_MACH_INFO& r) { return TaskCountUserSpaceWindows(&r, req, f); }) < m) {
      vtq_fail_banner(step);
      windows_short(step);
      return 1;
    }
  }
  for (int f = 0; f < vtqa.cluster_swf_count; ++f) {
    if (vtqa.fabricn_hostlist_machines[f].empty()) continue;
    if (fabric_sum(f, [&](const VTQ_MACH_INFO& r) { return memory_count(r, req, step, f); }) < m) {
      memory_short(step, false, m, 0);
      return 1;
    }
  }
  return 0;
}
