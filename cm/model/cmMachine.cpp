/*
 * Covers a central manager machine from numbering to teardown, and keeps its CPU bookkeeping in
 * step with what the startd reports. The constructor takes an index from the shared model, so
 * cmModel::themodel must exist first; cmInit then uses that index and derives the CPU count.
 * Reports pass through update_status_from_startd, which copies plain values but takes the CPU
 * description and adapters out of the source. A changed description makes installCpuDescription
 * replay the usages of the steps in pending_steppath and running_steppath through markCpuUsages.
 * Construction and destruction both advance the map inputs generation, which outdates shared map
 * results.
 */
#include "cm/model/cmMachine.h"

#include "model/VtMachineGroup.h"

#include "cm/queues/Orderings.h"
#include "cm/model/cmModel.h"
#include <cstdint>
#include <ctime>

#include "core/ValueElement.h"

#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/VtAdapter.h"
#include "model/NodeMachineUsage.h"
#include "cm/queues/RunClassRec.h"

std::atomic<uint64_t> cmMachine::map_inputs_generation{0};

cmMachine::cmMachine()
    : pending_steppath(step_compare),
      running_steppath(step_compare),
      runclasspath(runclass_name_compare),
      machine_steppath(step_compare),
      schedd_steppath(step_compare) {
  set_flag_word(HELD_FROM_SERVERPATH);
  static const char* who = "cmMachine constructor";
  cmModel* c = cmModel::themodel;
  dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock requested for %s\n", who);
  c->machine_number_lock.p();
  dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
  // The old count becomes the index: with machine_count at 4, this machine gets index 4 and slot
  // 4, and the count becomes 5. Reading, filling and counting stay under one lock so that two
  // machines built at once cannot get the same number.
  index = c->machine_count;
  c->machines_by_index[index] = this;
  c->machine_count += 1;
  noteMapInputsChange();
  c->machine_number_lock.v();
  dprintfx(D_LOCKING, " LOCK: MachineNumber lock was released for %s\n", who);
  set_schedd_state(SCHEDD_NOT_AVAILABLE);
  set_startd_state(string("Down"));
  affinity.setMachine(this);
}

cmMachine::~cmMachine() {
  cleanAllSummary();
  // Leaving the instance comes before giving back the reference, because the call still needs the
  // instance.
  if (machine_group_instance) {
    VtMachineGroup::leave_machine_group_instance(machine_group_instance, name());
    machine_group_instance->rel_ref("cmMachine");
  }
  if (configured_machine_group) configured_machine_group->rel_ref("cmMachine");
  // The machine owns its run-class records.
  SimpleVector<RunClassRec*> recs(0, 5);
  // The records are collected first because removing entries during the walk would change the tree
  // that first and next are stepping through.
  for (void* p = runclasspath.first(); p; p = runclasspath.next()) recs.insert(static_cast<RunClassRec*>(p));
  for (int i = 0; i < recs.size(); ++i) {
    // Removal looks the record up by its class name, which is reached through the record itself,
    // so it must come before the delete.
    runclasspath.remove(recs[i]->class_rec->name);
    delete recs[i];
  }
  noteMapInputsChange();
}

void cmMachine::cmInit(string machine_name) {
  affinity.setName(machine_name);
  dprintfx(D_CONFIG, "Machine Number index is %d, adapter list size is %d\n", index, adapterCount());
  for (int i = 0; i < adapterCount(); ++i)
    if (VtAdapter* a = adapter(i))
      dprintfx(D_CONFIG, "Machine %s adapter %s, network type %s, type code %d\n", machine_name.c_str(),
               a->adapterName().c_str(), a->networkType().c_str(), a->sub_type());
  VtResource* cpus = resources().find(string("ConsumableCpus"));
  uint64_t n = cpus ? cpus->total() : 0;
  // The 64-bit total is capped, not truncated: 3000000000 becomes 2147483647. Without a
  // ConsumableCpus resource the count is 0.
  consumable_cpus = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  cmModel::themodel->incMachineIndex(this);
}

bool cmMachine::isExclusive() {
  VtRunpolicy* p = runpolicy();
  if (!p) {
    dprintfx(D_ALWAYS, "cmMachine::isExclusive: machine %s has no run policy.\n", name().c_str());
    return false;
  }
  return p->_machine_mode == string("exclusive");
}

void cmMachine::update_status_from_startd(VtMachine& m) {
  set_disk(m.disk());
  set_load_average(m.load_average());
  set_free_real_memory(m.free_real_memory());
  set_real_memory(m.real_memory());
  set_swap_space(m.swap_space());
  set_cpus(m.cpus());
  set_keyboard_idle(m.keyboard_idle());
  set_tmp(m.tmp());
  set_startd_configtime(m.startd_configtime());
  set_startd_enteredstate(m.startd_enteredstate());
  set_startd_running(m.startd_running());
  if (m.hasCpuDescription()) installCpuDescription(m);
  // Adapters are moved, not copied, so a machine passed to itself is left out. A report without
  // adapters leaves the present ones in place.
  if (&m != this && m.adapterCount() > 0) {
    SimpleVector<VtAdapter*> reported(0, 2);
    m.takeAdapters(reported);
    mergeAdapters(reported);
  }
}

// ---- CPU, MCM and core affinity ----

int32_t cmMachine::getPCoreMgrSiblingCnt() {
  pcore_sibling_cnt = affinity.getPCoreMgrSiblingCnt();
  return pcore_sibling_cnt;
}

int cmMachine::installCpuDescription(VtMachine& source) {
  if (affinity.name() != name()) affinity.setName(name());
  CpuManager* cpus = nullptr;
  McmManager* mcms = nullptr;
  PCoreManager* cores = nullptr;
  const int32_t smt = source.smt_state(), rset = source.rset_support_type();
  source.takeCpuDescription(cpus, mcms, cores);
  // Remembered before setDescription so that the pointer comparison below can tell a replaced CPU
  // manager from one that was kept.
  const cmCpuManager* before = affinity.cpuMgr();
  string error;
  if (affinity.setDescription(cpus, mcms, cores, smt, rset, error) != 0) return -1;
  getPCoreMgrSiblingCnt();
  // Returning here keeps the usages already marked; replaying them on an unchanged manager would
  // count them twice.
  if (affinity.cpuMgr() == before) return 0;   // the description in force, sent again
  if (cpuMgr()) cpuMgr()->setMachine(this);
  if (mcmMgr()) mcmMgr()->setMachine(this);
  if (pcoreMgr()) pcoreMgr()->setMachine(this);
  // A different description starts with nothing used: the steps dispatched here and those
  // running here enter again.
  int entered = 0;
  for (RecordTree* path : {&pending_steppath, &running_steppath})
    for (void* p = path->first(); p; p = path->next()) {
      cmStep* step = static_cast<cmStep*>(p);
      ContextList<Node>::cursor_t nc = nullptr;
      while (Node* node = step->nodes().list().next(nc)) {
        // A step may span several machines, so only the usages attached to this very machine
        // object are entered.
        Node::machine_list_t::cursor_t uc = nullptr;
        while (auto* a = node->machines().list().next(uc))
          if (a->object == this) markCpuUsages(a->attribute, true);
      }
      ++entered;
    }
  dprintfx(D_AFFINITY, "Machine %s: a new CPU description is in force; %d dispatched and running steps entered again.\n",
           name().c_str(), entered);
  return 0;
}

// Taking and freeing walk the same usage list with opposite calls, so a free must be given the
// usages that were taken. A null usage changes nothing.
void cmMachine::markCpuUsages(const NodeMachineUsage* usage, bool take) {
  if (!usage) return;
  const SimpleVector<CpuUsage*>& us = usage->cpuUsages();
  for (int i = 0; i < us.size(); ++i) {
    if (take) affinity.decreaseRealResources(us[i], PCoreReq());
    else affinity.increaseRealResources(us[i], PCoreReq());
  }
}

Element* cmMachine::fetch(VT_Specification code) {
  // The ids of the reservations that hold this machine.
  if (code == VT_MACHINE_RESERVATIONS) {
    Vector<string>* ids = build_reservation_list();
    auto* a = new ElementArray(*ids);
    delete ids;
    return a;
  }
  return VtMachine::fetch(code);
}

void cmMachine::set_connected(int on) {
  if (on) set_flag(SCHEDD_CONNECTED);
  else clear_flag(SCHEDD_CONNECTED);
}

// qsort passes the addresses of array slots, and the slots hold pointers, hence the double
// indirection.
int mach_compare_qsort(const void* a, const void* b) {
  const cmMachine* x = *static_cast<cmMachine* const*>(a);
  const cmMachine* y = *static_cast<cmMachine* const*>(b);
  return Machine::nameCompare(x->name().c_str(), y->name().c_str());
}

// The result is reversed to put higher indexes first: 3 against 7 gives 1, so 7 precedes 3. Equal
// indexes give 0.
int machine_index_compare(void* a, void* b) {
  int x = static_cast<cmMachine*>(a)->index, y = static_cast<cmMachine*>(b)->index;
  return x < y ? 1 : (x > y ? -1 : 0);
}

template <>
void BTreeManager<cmMachine, cmMachine>::print_element(cmMachine* machine) {
  const char* name = machine->name().c_str();
  dprintfx(D_LOCKING, " LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n",
           name);
  // Held across the print so that the priority and the load come from the same state of the
  // machine.
  machine->machineLock().pr();
  dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n",
           name);
  dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", name,
           static_cast<double>(machine->machprio), static_cast<double>(machine->predicted_loadavg));
  machine->machineLock().v();
  dprintfx(D_LOCKING,
           " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n", name);
}
