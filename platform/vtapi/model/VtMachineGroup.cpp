/*
 * Keeps a process-wide table of machine groups and, inside a group, the list of instances filed
 * there. The table and the list own a reference to what they hold, and the lookups take a further
 * one under the lock before the pointer leaves, so callers finish with rel_ref. machine_group_of
 * goes from a machine through the configuration to a record in the table;
 * leave_machine_group_instance goes from an instance back to its owner by group name.
 */
#include "model/VtMachineGroup.h"

#include <algorithm>

#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "sync/SemaphoreConfig.h"
#include "util/Hashtable.h"

namespace {

const char* const kSync = "VtMachineGroupSync";
const char* const kInstances = "machineGroupInstancesLock";

// The records of the process by name; each holds the table's reference. Lives until exit.
struct Table {
  Semaphore lock{1, 0, 0};
  Hashtable<string, VtMachineGroup*> by_name;
};
// The table is allocated once and not deleted, so code that runs during static destruction can
// still use it.
Table& table() {
  static Table* t = new Table();
  return *t;
}

}  // namespace

VtMachineGroup::VtMachineGroup(const string& name) : _name(name) {}

// Gives back the references taken at filing. No lock is taken, so nothing else may be using the
// group by now.
VtMachineGroup::~VtMachineGroup() {
  for (VtMachineGroupInstance* i : _instances) i->rel_ref("VtMachineGroup");
}

VtMachineGroupInstance* VtMachineGroup::find_similar_machine_group_instance(const VtMachineGroupInstance& inst) {
  VT_READ_GUARD(g, _instances_lock, kInstances);
  for (VtMachineGroupInstance* i : _instances) {
    // A filed instance would otherwise match itself; it is skipped before its own lock is touched.
    if (i == &inst) continue;
    VT_READ_GUARD(il, i->lock(), "VtMachineGroupInstance");
    if (i->similar_machine_group_instance(inst)) {
      // Taken while the list is still locked: a removal needs the write lock, so the list's
      // reference cannot go between the match and this call.
      i->get_ref("VtMachineGroup::find_similar_machine_group_instance");
      return i;
    }
  }
  return nullptr;
}

void VtMachineGroup::generate_machine_group_instance_name(VtMachineGroupInstance& inst) {
  VT_WRITE_GUARD(g, _instances_lock, kInstances);
  string n(_name);
  n += ".";
  // The counter is raised first and does not go down on removal, so the first name in "racks" is
  // "racks.1" and a number is not given out twice by one record.
  n += static_cast<int>(++_named);
  inst.set_name(n);
}

void VtMachineGroup::add_machine_group_instance(VtMachineGroupInstance* inst) {
  VT_WRITE_GUARD(g, _instances_lock, kInstances);
  // Removal erases one entry and releases one reference, so a second entry for the same pointer
  // would stay behind.
  for (VtMachineGroupInstance* i : _instances)
    if (i == inst) return;
  inst->get_ref("VtMachineGroup");
  _instances.push_back(inst);
}

void VtMachineGroup::remove_machine_group_instance(VtMachineGroupInstance* inst) {
  VtMachineGroupInstance* out = nullptr;
  {
    VT_WRITE_GUARD(g, _instances_lock, kInstances);
    for (auto it = _instances.begin(); it != _instances.end(); ++it) {
      if (*it != inst) continue;
      out = inst;
      _instances.erase(it);
      break;
    }
  }
  // Released after the block, so whatever the last release sets off runs without the list lock.
  if (out) out->rel_ref("VtMachineGroup");
}

int VtMachineGroup::instance_count() {
  VT_READ_GUARD(g, _instances_lock, kInstances);
  return static_cast<int>(_instances.size());
}

// With members n1 and n3, the departure of n1 leaves size 1 and returns early; that of n3 leaves 0
// and unfiles the instance. The group's reference may then be gone, so a caller that goes on using
// inst needs its own.
void VtMachineGroup::leave_machine_group_instance(VtMachineGroupInstance* inst, const string& machine) {
  inst->remove_machine(machine);
  if (inst->size() > 0) return;
  if (VtMachineGroup* owner = find_machine_group(inst->machine_group_name())) {
    owner->remove_machine_group_instance(inst);
    owner->rel_ref("static void VtMachineGroup::leave_machine_group_instance(VtMachineGroupInstance*, const string&)");
  }
}

std::vector<VtMachineGroupInstance*> VtMachineGroup::instances() {
  VT_READ_GUARD(g, _instances_lock, kInstances);
  for (VtMachineGroupInstance* i : _instances) i->get_ref("std::vector<VtMachineGroupInstance*> VtMachineGroup::instances()");
  return _instances;
}

Semaphore& VtMachineGroup::machineGroupSync() { return table().lock; }

void VtMachineGroup::walk_machine_groups(const std::function<void(VtMachineGroup*)>& fcn) {
  Table& t = table();
  std::vector<VtMachineGroup*> all;
  // Takes neither lock nor references: the pointers stay valid because initialize() needs the
  // write lock, which the caller's read lock keeps out. The copy exists to be sorted by name.
  for (auto it = t.by_name.begin(); it != t.by_name.end(); ++it) all.push_back(it->value);
  std::sort(all.begin(), all.end(), [](VtMachineGroup* a, VtMachineGroup* b) { return a->name() < b->name(); });
  for (VtMachineGroup* g : all) fcn(g);
}

VtMachineGroup* VtMachineGroup::add_machine_group(const string& name) {
  Table& t = table();
  // Search and insertion share one write lock, so two callers with the same new name get the same
  // record.
  VT_WRITE_GUARD(g, t.lock, kSync);
  auto it = t.by_name.find(name);
  VtMachineGroup* group = nullptr;
  if (it != t.by_name.end()) {
    group = it->value;
  } else {
    group = new VtMachineGroup(name);
    // The table's own reference, given back by initialize(); the caller's is added below for new
    // and known records alike.
    group->get_ref("VtMachineGroupSync");
    t.by_name.insert(name, group);
  }
  group->get_ref("static VtMachineGroup* VtMachineGroup::add_machine_group(const string&)");
  return group;
}

VtMachineGroup* VtMachineGroup::find_machine_group(const string& name) {
  Table& t = table();
  VT_READ_GUARD(g, t.lock, kSync);
  auto it = t.by_name.find(name);
  if (it == t.by_name.end()) return nullptr;
  it->value->get_ref("static VtMachineGroup* VtMachineGroup::find_machine_group(const string&)");
  return it->value;
}

VtMachineGroup* VtMachineGroup::machine_group_of(const string& machine) {
  static const char* const who = "static VtMachineGroup* VtMachineGroup::machine_group_of(const string&)";
  std::string group = "default";
  {
    ConfigReadGuard cg(who);
    if (VtConfig* stanza = VtConfig::find_stanza(machine, VT_MACHINE_STANZA)) {
      group = stanza->get_string("machine_group", "default");
      stanza->rel_ref(who);
    }
    // "default" needs no stanza, and without a current configuration the name is accepted
    // unchecked. Otherwise the stanza is looked up just to see that it exists.
    if (group != "default" && VtConfig::current()) {
      VtConfig* g = VtConfig::find_stanza(string(group.c_str()), VT_MACHINE_GROUP_STANZA);
      if (!g) return nullptr;
      g->rel_ref(who);
    }
  }
  // Called after the inner block, when the configuration lock is already released.
  return add_machine_group(string(group.c_str()));
}

void VtMachineGroup::initialize() {
  Table& t = table();
  std::vector<VtMachineGroup*> all;
  {
    // The table is emptied under the lock and its references are released afterwards. A record
    // somebody still references lives on, but the next add_machine_group of that name makes a new
    // one.
    VT_WRITE_GUARD(g, t.lock, kSync);
    for (auto it = t.by_name.begin(); it != t.by_name.end(); ++it) all.push_back(it->value);
    t.by_name.clear();
  }
  for (VtMachineGroup* group : all) group->rel_ref("VtMachineGroupSync");
}
