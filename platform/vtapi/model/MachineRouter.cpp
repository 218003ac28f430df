#include "model/MachineRouter.h"

#include "core/Element.h"
#include "log/Printer.h"
#include "sync/Semaphore.h"

namespace {
const char* const kWho = "MachineRouter";
}  // namespace

MachineRouter::~MachineRouter() {
  for (int i = 0; i < _machines.size(); ++i) _machines[i]->rel_ref(kWho);
}

void MachineRouter::addAllMachines() {
  SemaphoreGuard g("void MachineRouter::addAllMachines()", Machine::MachineSync, "MachineSync",
                   SemaphoreGuard::Read);
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur))
    if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) addHost(vm);
}

void MachineRouter::addHost(VtMachine* machine) {
  if (!machine) return;
  for (int i = 0; i < _machines.size(); ++i)
    if (_machines[i] == machine) return;
  machine->get_ref(kWho);
  _machines.insert(machine);
}

int MachineRouter::route_machines(VtStream& out, const EnableFcn& enabled, const FactsFcn& facts) {
  static const char* const who = "int MachineRouter::route_machines(VtStream&, const EnableFcn&, const FactsFcn&)";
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
