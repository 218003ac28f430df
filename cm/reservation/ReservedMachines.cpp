// A reservation's hold on one machine.
#include "cm/reservation/ReservedMachines.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

namespace {

bool exclusive_step_in(RecordTree& steps) {
  BT_Path::path_t path(0, 5);
  for (void* p = steps.first(path); p; p = steps.next(path))
    if (static_cast<cmStep*>(p)->usesMachineExclusively()) return true;
  return false;
}

// The exclusive-use level a machine keeps when no reservation holds it.
int released_level(cmMachine* m) { return machineRunsNotSharedStep(m) ? 1 : 0; }

}  // namespace

bool machineRunsNotSharedStep(cmMachine* m) {
  return exclusive_step_in(m->running_steppath) || exclusive_step_in(m->pending_steppath);
}

void markReservedMachine(cmMachine* m, const string& id, int status) {
  if (status != 0 && status != 1) return;
  if (!m->reservation_handover || status == 1) {
    if (m->exclusive_use.getReal() >= 1 && status == 1 && m->reserved_by.length() > 0 &&
        strcmpx(m->reserved_by.c_str(), id.c_str()) != 0) {
      // Held by another reservation: this one takes over when it goes. A level only a
      // not_shared step keeps is no reservation to wait for: the step keeps it, this
      // reservation holds it once the step is gone (cmStep keeps it at 1 then).
      m->reservation_handover = 1;
      m->reserved_by = id;
    } else {
      m->reserved_by = status == 1 ? id : string("");
      m->exclusive_use.setReal(status == 1 ? 1 : released_level(m));
    }
  } else {
    m->reservation_handover = 0;
  }
}

void freeReservedMachine(cmMachine* m) {
  m->exclusive_use.setReal(released_level(m));
  // No reservation holds it any more: a not_shared step that ends there lets it go.
  m->reserved_by = "";
  m->reservation_handover = 0;
}
