/*
 * Gathers machines from single hosts, groups and the whole directory into one list without
 * duplicates, then writes the selected ones to a stream. Each source ends in hold, which takes the
 * router's reference, and the destructor gives it back. Writing starts with collect, and each
 * record is built in memory under its machine's lock before it goes out.
 */
#include "model/MachineRouter.h"

#include <string>

#include "core/Element.h"
#include "log/Printer.h"
#include "model/VtMachineGroup.h"
#include "sync/Semaphore.h"

namespace {
const char* const kWho = "MachineRouter";
}  // namespace

MachineRouter::~MachineRouter() {
  for (int i = 0; i < _machines.size(); ++i) _machines[i]->rel_ref(kWho);
  for (VtMachineGroup* g : _groups) g->rel_ref(kWho);
}

void MachineRouter::addMachineGroup(VtMachineGroup* group) {
  if (!group) return;
  for (VtMachineGroup* g : _groups)
    if (g == group) return;
  group->get_ref(kWho);
  _groups.push_back(group);
}

void MachineRouter::hold(VtMachine* machine) {
  // The set decides membership, so a machine reached by two paths gets one reference and one place
  // in the list, matching the single release in the destructor.
  if (!_held.insert(machine).second) return;
  machine->get_ref(kWho);
  _machines.insert(machine);
}

void MachineRouter::addHost(VtMachine* machine) {
  if (machine) hold(machine);
}

void MachineRouter::collect() {
  static const char* const who = "void MachineRouter::collect()";
  if (_collected) return;
  _collected = true;
  // The member names first, with no machine lock or directory lock held.
  std::vector<std::string> names;
  for (VtMachineGroup* g : _groups) {
    for (VtMachineGroupInstance* inst : g->instances()) {
      for (std::string& n : inst->members()) names.push_back(std::move(n));
      inst->rel_ref(who);
    }
  }
  for (const std::string& n : names) {
    Machine* m = Machine::find_machine(n.c_str(), 1);
    if (!m) continue;   // left the directory since it was filed
    // hold takes the router's own reference before the one from find_machine is dropped, so the
    // machine cannot go away in between.
    if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) hold(vm);
    m->rel_ref(who);
  }
  if (!_route_all) return;
  // Taken only now because find_machine above locks MachineSync itself. The walk takes no
  // references, so the lock must last until hold has taken one.
  SemaphoreGuard g(who, Machine::MachineSync, "MachineSync", SemaphoreGuard::Read);
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur))
    if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) hold(vm);
}

int MachineRouter::route_machines(VtStream& out, const EnableFcn& enabled, const FactsFcn& facts) {
  static const char* const who = "int MachineRouter::route_machines(VtStream&, const EnableFcn&, const FactsFcn&)";
  collect();
  out.encode();
  // One memory stream for every machine: put_record takes what a machine wrote and leaves
  // the stream empty for the next.
  VtStream memory;
  memory.set_route_flag(VT_ROUTE_MACHINE_QUERY);
  memory.set_peer_version(out.peer_version());
  memory.encode();
  for (int i = 0; i < _machines.size(); ++i) {
    VtMachine* m = _machines[i];
    int ok = 1;
    // Tells a machine passed over from one whose routing failed: the first leaves ok at 1 and the
    // loop goes on.
    bool sent = false;
    m->readLock(who);
    if (enabled ? enabled(*m) : enableRoute(m)) {
      VtMachine::QueryFacts f;
      if (facts) facts(*m, f);
      Element* name = Element::allocate_string(m->name());
      ok = memory.route(*name) && m->routeQueryAnswer(memory, f, _short_form);
      name->deallocate();
      sent = true;
    }
    m->unlock(who);
    if (sent && ok) ok = out.put_record(memory);
    if (!ok) return 0;
  }
  return 1;
}
