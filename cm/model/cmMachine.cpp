#include "model/cmMachine.h"

#include "dispatch/Orderings.h"
#include "frame/cm.h"
#include "log/Printer.h"
#include "queues/RunClassRec.h"

cmMachine::cmMachine()
    : pending_steppath(step_compare),
      running_steppath(step_compare),
      runclasspath(runclass_name_compare),
      machine_steppath(step_compare),
      schedd_steppath(step_compare) {
  set_flag_word(HELD_FROM_SERVERPATH);
  static const char* who = "cmMachine constructor";
  cm* c = cm::thecm;
  dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock requested for %s\n", who);
  c->machine_number_lock.p();
  dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
  index = c->machine_count;
  c->machines_by_index[index] = this;
  c->machine_count += 1;
  c->machine_number_lock.v();
  dprintfx(D_LOCKING, " LOCK: MachineNumber lock was released for %s\n", who);
  set_schedd_state(SCHEDD_NOT_AVAILABLE);
  set_startd_state(string("Down"));
}

cmMachine::~cmMachine() {}

void cmMachine::cmInit(string) {
  // The core machine record carries no adapter list and no consumable resources: no
  // adapter is listed and the ConsumableCpus amount is 0.
  dprintfx(D_CONFIG, "Machine Number index is %d, adapter list size is %d\n", index, 0);
  consumable_cpus = 0;
  cm::thecm->incMachineIndex(this);
}

void cmMachine::set_connected(int on) {
  if (on) set_flag(SCHEDD_CONNECTED);
  else clear_flag(SCHEDD_CONNECTED);
}

int machine_index_compare(void* a, void* b) {
  int x = static_cast<cmMachine*>(a)->index, y = static_cast<cmMachine*>(b)->index;
  return x < y ? 1 : (x > y ? -1 : 0);
}

template <>
void BTreeManager<cmMachine, cmMachine>::print_element(cmMachine* machine) {
  const char* name = machine->name().c_str();
  dprintfx(D_LOCKING, " LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n",
           name);
  machine->machineLock().pr();
  dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n",
           name);
  dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", name,
           static_cast<double>(machine->machprio), static_cast<double>(machine->predicted_loadavg));
  machine->machineLock().v();
  dprintfx(D_LOCKING,
           " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n", name);
}
