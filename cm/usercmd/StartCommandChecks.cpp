// The external start's usage checks: verifyUsage (the request's machine list against the
// step's node shape, its adapter usage entries against the machines and one another) and
// verifyNetworkUsage (the network usages against the step's adapter requirements and the
// cluster's networks, or the choice of a network every machine of the step can serve).
// Both run inside the start command's locks ("Update Queues" and the step's, written).
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtAdapter.h"
#include "model/VtAdapterManager.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "model/Machine.h"
#include "sync/Semaphore.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/usercmd/StartCommand.h"

namespace {

constexpr uint64_t D_FULLDEBUG = 1ULL << 17;
constexpr uint64_t D_ADAPTER = 1ULL << 25;   // adapter-window records

const char* const who_usage =
    "int StartCommand::verifyUsage(cmStep*, Vector<cmMachine*>*, Vector<string>&, Vector<string>&, "
    "Vector<string>&)";
const char* const who_network =
    "int StartCommand::verifyNetworkUsage(cmStep*, Vector<cmMachine*>*, Vector<VtNetworkUsage*>&, uint64_t&)";

// The protocol table: one subsystem text per protocol.
const char* const protocol_names[] = {"MPI", "TIRP", "MPI_TIRP", "PVM"};
enum { MPI = 0, TIRP = 1, MPI_TIRP = 2, PVM = 3, PROTOCOLS = 4 };

int protocol_index(const string& protocol) {
  for (int i = 0; i < PROTOCOLS; ++i)
    if (strcasecmp(protocol.c_str(), protocol_names[i]) == 0) return i;
  return -1;
}

// The machine's adapter of that name, the switch adapters of its adapter managers
// included; null when it has none.
const VtAdapter* adapter_named(cmMachine* m, const string& name) {
  for (int i = 0; i < m->adapterCount(); ++i) {
    const VtAdapter* a = m->adapter(i);
    if (!a) continue;
    if (a->adapterName() == name) return a;
    if (const auto* mgr = dynamic_cast<const VtAdapterManager*>(a))
      for (int k = 0; k < mgr->count(); ++k)
        if (mgr->adapter(k) && mgr->adapter(k)->adapterName() == name) return mgr->adapter(k);
  }
  return nullptr;
}

// The switch adapters of the machine, those of its adapter managers included.
template <typename F>
void each_switch_adapter(cmMachine* m, F f) {
  for (int i = 0; i < m->adapterCount(); ++i) {
    VtAdapter* a = m->adapter(i);
    if (!a) continue;
    if (auto* sw = dynamic_cast<VtSwitchAdapter*>(a)) {
      f(*sw);
    } else if (auto* mgr = dynamic_cast<VtAdapterManager*>(a)) {
      for (int k = 0; k < mgr->count(); ++k)
        if (mgr->adapter(k)) f(*mgr->adapter(k));
    }
  }
}

// A requirement whose usage is bound to the one network chosen for the step ("sn_single",
// or a name of four characters or more beginning with "ib"), as cmStep::buildNetworkUsage
// binds it.
bool bound_to_one_network(const AdapterReq& req) {
  const char* n = req._name.c_str();
  return strcasecmp(n, "sn_single") == 0 || (req._name.length() > 3 && strncasecmp(n, "ib", 2) == 0);
}

// The cluster's switch networks: the network ids of the switch adapters its current
// machines report, each once, in the directory's order. Taken under "MachineSync" and each
// machine's read lock, which rank after "Update Queues" (the configuration lock does not).
void cluster_networks(std::vector<uint64_t>& out) {
  static const char* const who = "void VtCluster::get_networkid_list_copy(Vector<long long unsigned int>&)";
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur)) {
    if (!cmModel::machineIsCurrent(m)) continue;
    cmMachine* machine = static_cast<cmMachine*>(m);
    machine->readLock(who);
    each_switch_adapter(machine, [&](VtSwitchAdapter& sw) {
      const uint64_t id = sw.networkId();
      if (id != 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    });
    machine->unlock(who);
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");
}

bool has_network(const std::vector<uint64_t>& networks, uint64_t id) {
  return std::find(networks.begin(), networks.end(), id) != networks.end();
}

// Whether the machine can serve the node's adapter requirements for the step with the
// requirements bound to one network on the candidate network: the scheduler's adapter
// check, and for each such requirement a ready switch adapter of that network serving it.
// The caller holds the machine's read lock.
bool machine_serves_on(cmStep* step, Node* node, cmMachine* m, uint64_t network) {
  Scheduler* scheduler = cmModel::themodel ? dynamic_cast<Scheduler*>(cmModel::themodel->scheduler) : nullptr;
  if (!scheduler) {
    dprintfx(D_ALWAYS, "%s: no scheduler object to check the adapters of machine %s\n", who_network,
             m->name().c_str());
    return false;
  }
  Machine_Allocation* allocation = new Machine_Allocation();
  allocation->get_ref(who_network);
  allocation->machine = m;
  bool ok = scheduler->check_adapter_usage(step, node, m, allocation->adapter_allocations, VtAdapter::NOW,
                                           step->_mpl_id) != 0;
  allocation->rel_ref(who_network);
  if (!ok) return false;
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  while (AdapterReq* req = step->adapterReqs().list().next(cur)) {
    if (!req || !bound_to_one_network(*req)) continue;
    bool served = false;
    each_switch_adapter(m, [&](VtSwitchAdapter& sw) {
      if (!served && sw.networkId() == network && sw.isReady() && sw.servesRequirement(*req)) served = true;
    });
    if (!served) return false;
  }
  return true;
}

}  // namespace

int StartCommand::verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                              Vector<string>& protocols, Vector<string>& subsystems) {
  const int T = machines ? machines->size() : 0;
  const int devs = devices.size();
  const int protos = protocols.size();

  // The three lists describe one adapter usage per entry: they go together.
  if (devs != protos || subsystems.size() != protos) {
    dprintfx(D_ALWAYS, "%s: Devices = %d, Protocols = %d, Subsystems = %d: the adapter usage lists differ in length\n",
             who_usage, devs, protos, static_cast<int>(subsystems.size()));
    return BAD_PROTOCOL_COUNT;
  }
  const int P = T > 0 ? protos / T : 0;
  const int D = T > 0 ? devs / T : 0;

  // 1, 2: the task count within the nodes' bounds.
  int64_t min_tasks = 0, max_tasks = 0, min_machines = 0, max_machines = 0;
  {
    ContextList<Node>::cursor_t cur = nullptr;
    while (Node* node = step->nodes().list().next(cur)) {
      if (!node) continue;
      min_tasks += int64_t(node->initiatorCount(0)) * node->minInstances();
      max_tasks += int64_t(node->initiatorCount(0)) * node->maxInstances();
      min_machines += node->minInstances();
      max_machines += node->maxInstances();
    }
  }
  if (T < min_tasks || T > max_tasks) {
    dprintfx(D_FULLDEBUG, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", who_usage,
             static_cast<int>(min_tasks), T, static_cast<int>(max_tasks));
    return BAD_TASK_COUNT;
  }

  // 3: the shape of the machine list by the step's blocking (0 none, below 0 unlimited,
  // else tasks per block).
  auto machine_at = [&](int i) { return (*machines)[i]; };
  auto device_ok = [&](int e, cmMachine* m) {
    if (e >= devs || adapter_named(m, devices[e])) return true;
    dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", devices[e].c_str(), m->name().c_str());
    return false;
  };
  // Devices d+1 .. d+P-1 of one further entry of a group.
  auto further_devices_ok = [&](int d, cmMachine* m) {
    for (int e = d + 1; e <= d + P - 1; ++e)
      if (!device_ok(e, m)) return false;
    return true;
  };
  const int advance = P > 1 ? P : 1;
  const int32_t blocking = step->stepVars().blocking();
  int d = 0;
  if (blocking == 0) {
    std::set<cmMachine*> seen;
    for (int i = 0; i < T; ++i) {
      cmMachine* m = machine_at(i);
      if (i > 0 && m != machine_at(i - 1) && seen.count(m)) {
        dprintfx(D_FULLDEBUG, "%s: Out of order node %s (follows %s)\n", who_usage, m->name().c_str(),
                 machine_at(i - 1)->name().c_str());
        return OUT_OF_ORDER;
      }
      seen.insert(m);
    }
    const int64_t distinct = static_cast<int64_t>(seen.size());
    if (distinct < min_machines || distinct > max_machines) {
      dprintfx(D_FULLDEBUG, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", who_usage,
               static_cast<int>(min_machines), static_cast<int>(distinct), static_cast<int>(max_machines));
      return BAD_TASK_COUNT;
    }
    int i = 0;
    cmMachine* previous = nullptr;
    ContextList<Node>::cursor_t cur = nullptr;
    while (Node* node = step->nodes().list().next(cur)) {
      if (!node) continue;
      const int per_machine = node->initiatorCount(0);
      for (int g = 0; g < node->maxInstances() && i < T; ++g) {
        cmMachine* m = machine_at(i);
        if (m == previous) {
          dprintfx(D_FULLDEBUG, "%s: Machine %s assigned to node after  %s\n", who_usage, m->name().c_str(),
                   previous->name().c_str());
          return BAD_TASK_COUNT;
        }
        if (!device_ok(d, m)) return NO_ADAPTER;
        for (int k = 1; k < per_machine; ++k) {
          cmMachine* other = i + k < T ? machine_at(i + k) : nullptr;
          if (other != m) {
            dprintfx(D_FULLDEBUG, "%s: Found Machine %s instead of %d occurances of %s\n", who_usage,
                     other ? other->name().c_str() : "(none)", per_machine, m->name().c_str());
            return BAD_TASK_COUNT;
          }
          if (!further_devices_ok(d, m)) return NO_ADAPTER;
          d += advance;
        }
        previous = m;
        i += per_machine > 1 ? per_machine : 1;
      }
    }
  } else if (blocking > 0) {
    const int F = blocking;
    int i = 0;
    ContextList<Node>::cursor_t cur = nullptr;
    while (Node* node = step->nodes().list().next(cur)) {
      if (!node) continue;
      for (int g = 0; g < node->maxInstances() && i < T; ++g) {
        cmMachine* m = machine_at(i++);
        if (!device_ok(d, m)) return NO_ADAPTER;
        for (int k = 1; k < F && i < T; ++k, ++i) {
          if (machine_at(i) != m) {
            dprintfx(D_FULLDEBUG, "%s: Found Machine %s instead of %d occurances of %s\n", who_usage,
                     machine_at(i)->name().c_str(), F, m->name().c_str());
            return BAD_TASK_COUNT;
          }
          if (!further_devices_ok(d, m)) return NO_ADAPTER;
          d += advance;
        }
      }
    }
  }

  // 4: nothing more to check without adapter usages.
  if (protos == 0) {
    dprintfx(D_ALWAYS, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", who_usage);
    return OK;
  }

  // 5: whole blocks of D entries per task. Fewer usages than tasks (D = 0) cannot be laid
  // out per task at all.
  dprintfx(D_FULLDEBUG, "%s: Protocols = %d, Machines = %d\n", who_usage, protos, T);
  if (D == 0) {
    dprintfx(D_ALWAYS, "%s: Devices = %d, Machines = %d: fewer adapter usages than tasks\n", who_usage, devs, T);
    return BAD_PROTOCOL_COUNT;
  }
  if (protos % D != 0) return BAD_PROTOCOL_COUNT;

  // 6: every task's windows use the protocols of the first task's, in the same order.
  for (int t = 1; t < protos / D; ++t)
    for (int k = 0; k < D; ++k) {
      const string& entry = protocols[t * D + k];
      if (!(entry == protocols[k])) {
        dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", k, t,
                 entry.c_str(), protocols[k].c_str());
        return PROTOCOL_MISMATCH;
      }
    }

  // 7: one subsystem per protocol.
  string table[PROTOCOLS];
  for (int j = 0; j < protos; ++j) {
    const int p = protocol_index(protocols[j]);
    if (p < 0) return UNKNOWN_PROTOCOL;
    if (table[p].length() == 0) {
      table[p] = subsystems[j];
    } else if (!(table[p] == subsystems[j])) {
      dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n",
               protocols[j].c_str());
      return IP_AND_US;
    }
  }

  // 8: the protocols that exclude the others.
  auto used = [&](int p) { return table[p].length() > 0; };
  if (used(MPI_TIRP) && (used(MPI) || used(TIRP) || used(PVM))) {
    dprintfx(D_ALWAYS, "MPI_TIRP cannot be specified with any other protocol\n");
    return EXCLUSIVE_PROTOCOL;
  }
  if (used(PVM) && (used(MPI) || used(TIRP))) {
    dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
    return EXCLUSIVE_PROTOCOL;
  }

  // 9: the subsystems themselves.
  for (int p = 0; p < PROTOCOLS; ++p) {
    if (!used(p) || strcasecmp(table[p].c_str(), "US") == 0 || strcasecmp(table[p].c_str(), "IP") == 0) continue;
    dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", table[p].c_str());
    return BAD_SUBSYSTEM;
  }

  dprintfx(D_ALWAYS, "%s successful\n", who_usage);
  return OK;
}

int StartCommand::verifyNetworkUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<VtNetworkUsage*>& usages,
                                     uint64_t& network_id) {
  const int n = step->adapterReqs().count();
  const int u = usages.size();
  const int T = machines ? machines->size() : 0;
  const bool parallel = step->jobType() == 1;
  std::vector<uint64_t> networks;
  cluster_networks(networks);

  if (u > 0) {
    if (n > 0) {
      if (n != u) {
        dprintfx(D_ADAPTER | D_FULLDEBUG, "rc = %d, Input network usages are not sufficient. has %d, requires %d\n",
                 USAGES_NOT_SUFFICIENT, u, n);
        return USAGES_NOT_SUFFICIENT;
      }
      for (int i = 0; i < u; ++i) {
        const VtNetworkUsage* usage = usages[i];
        if (!usage || usage->_network_type != 0 || usage->_network_id == 0) continue;
        if (!has_network(networks, usage->_network_id)) {
          dprintfx(D_ALWAYS, "rc = %d. Do not find required fabric %llu in this cluster.\n", NO_FABRIC,
                   static_cast<unsigned long long>(usage->_network_id));
          return NO_FABRIC;
        }
      }
      return OK;
    }
    // Implicit IP: a parallel step without adapter requirements runs over one IP usage.
    if (!parallel) return OK;
    if (u != 1) {
      dprintfx(D_ALWAYS,
               "rc = %d, Input network usages are not sufficient: has %d, requires 1 for implicit parallel IP.\n",
               USAGES_NOT_SUFFICIENT, u);
      return USAGES_NOT_SUFFICIENT;
    }
    if (!usages[0] || usages[0]->_mode != 0) {
      dprintfx(D_ALWAYS, "rc = %d, Input network usages for implicit parallel IP are not correct.\n", IMPLICIT_IP);
      return IMPLICIT_IP;
    }
    return OK;
  }

  if (n == 0 && !parallel) return OK;

  // No usages given: a network on which every machine of the step serves its node's
  // adapter requirements.
  ContextList<AdapterReq>::cursor_t rcur = nullptr;
  AdapterReq* first = step->adapterReqs().list().next(rcur);
  const bool sn_all = first && first->_name == string("sn_all");
  std::vector<uint64_t> candidates;
  if (sn_all) {
    // Only the first network; without one the start is refused below.
    if (!networks.empty()) candidates.push_back(networks[0]);
  } else {
    if (networks.empty()) return OK;
    candidates = networks;
  }
  int result = REQUIREMENTS;
  for (size_t c = 0; c < candidates.size() && result != OK; ++c) {
    const uint64_t candidate = candidates[c];
    bool ok = true;
    int p = 0;
    ContextList<Node>::cursor_t ncur = nullptr;
    while (ok) {
      Node* node = step->nodes().list().next(ncur);
      if (!node) break;
      const int stride = node->initiatorCount(0) > 1 ? node->initiatorCount(0) : 1;
      for (int j = 0; ok && j < node->maxInstances() && p < T; ++j, p += stride) {
        cmMachine* m = (*machines)[p];
        m->readLock(who_network);
        ok = machine_serves_on(step, node, m, candidate);
        m->unlock(who_network);
      }
    }
    if (ok) {
      dprintfx(D_ADAPTER | D_FULLDEBUG, "%s: network %llu could satisfy.\n", who_network,
               static_cast<unsigned long long>(candidate));
      network_id = candidate;
      result = OK;
    }
  }
  return result;
}
