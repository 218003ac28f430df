#include "model/cmStep.h"

#include "frame/cm.h"
#include "log/Printer.h"
#include "model/RejectedStepMach.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"

cmStep::cmStep() {}

cmStep::~cmStep() {
  dprintfx(0x28000, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this), id().c_str());
  delete[] _run_machines;
  _run_machines = nullptr;
  static const char* label = "virtual cmStep::~cmStep()";
  if (_job) _job->rel_ref(label);
  if (_schedd_machine) _schedd_machine->rel_ref(label);
  _job = nullptr;
  _schedd_machine = nullptr;
}

double cmStep::stamp_now() {
  timeval now = Clock::time_of_day();
  int32_t base = cm::thecm ? cm::thecm->start_time : 0;
  return static_cast<double>(now.tv_sec - base) * 1000000.0 + static_cast<double>(now.tv_usec);
}

void cmStep::write_lock(const char* who, int line) {
  dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who, line, id().c_str(), 0);
  stepLock().p();
  dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", who, 0);
}

void cmStep::unlock(const char* who, int line) {
  dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", who, line, id().c_str(), 0);
  stepLock().v();
}

void cmStep::remove_rejection(RejectedStepMach* r) {
  UiList<RejectedStepMach>::cursor_t cur = nullptr;
  while (_rejected_machines.delete_elem(r, cur) != nullptr) {
  }
}

template <>
void BTreeManager<cmStep, cmStep>::print_element(cmStep* step) {
  dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", step->id().c_str());
}

template <>
void BTreeManager<cmStep, string>::print_element(cmStep* step) {
  dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", step->id().c_str());
}
