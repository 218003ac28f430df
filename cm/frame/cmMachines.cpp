// Machine monitoring, the status broadcast, step rescans and pending status updates.
#include "config/VtConfig.h"
#include "cm/frame/MonitorPass.h"
#include "cm/frame/cm.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/VtMachine.h"
#include "cm/queues/ClassRec.h"
#include "model/VtMCluster.h"
#include "cm/orders/OutboundStepTransAction.h"
#include "cm/orders/RefetchJobsOutboundTx.h"
#include "cm/status/StepReportCommands.h"
#include "cm/orders/VerifyJobsOutboundTransaction.h"

namespace {

// The daemon's machines and steps for a monitor pass.
class cmMonitorEnv {
 public:
  using Machine = cmMachine;
  using Step = cmStep;

  // The environment keeps a reference, not a copy, so it must not outlive the cm it was built
  // from. monitor_machines() meets this by making it on its own stack for one pass.
  explicit cmMonitorEnv(cm& c) : cm_(c) {}

  time_t now() { return cm_.now(); }

  // Walks the machine directory with MachineSync held shared and calls f while the visited
  // machine's own lock is also held shared. Work that needs lockMachine() on that machine
  // therefore belongs after the walk, with hold() keeping the record alive until then.
  template <class F>
  void forEachCurrentMachine(F f) {
    static const char* const who = "void cm::monitor_machines(int)";
    vt_lock_read(who, ::Machine::MachineSync, "MachineSync");
    MachineNamePath::cursor_t cur(0, 5);
    for (::Machine* m = ::Machine::machineNamePath.first(cur); m;
         m = ::Machine::machineNamePath.next(cur)) {
      // Tested before the machine's lock is requested, so a record that is not current costs no
      // lock traffic and is not shown to f.
      if (!cm::machineIsCurrent(m)) continue;
      cmMachine* cm_m = static_cast<cmMachine*>(m);
      dprintfx(D_LOCKING,
               " LOCK: Requested shared lock for cm_machine for machine %s in "
               "cm::monitor_machines\n",
               cm_m->name().c_str());
      cm_m->machineLock().pr();
      dprintfx(D_LOCKING,
               " LOCK: Acquired shared lock for cm_machine for machine %s in "
               "cm::monitor_machines\n",
               cm_m->name().c_str());
      f(cm_m);
      cm_m->machineLock().v();
      dprintfx(D_LOCKING,
               " LOCK: Released shared lock for cm_machine for machine %s in "
               "cm::monitor_machines\n\n",
               cm_m->name().c_str());
    }
    vt_unlock(who, ::Machine::MachineSync, "MachineSync");
  }

  uint32_t flags(cmMachine* m) { return m->flag_word(); }
  void setFlags(cmMachine* m, uint32_t b) { m->set_flag(b); }
  void clearFlags(cmMachine* m, uint32_t b) { m->clear_flag(b); }
  time_t lastReport(cmMachine* m) { return m->lastUpdate(); }
  int runningSteps(cmMachine* m) { return m->running_steppath.count(); }
  int& downCount(cmMachine* m) { return m->down_count; }
  const char* name(cmMachine* m) { return m->name().c_str(); }

  template <class F>
  void forEachRunningStep(cmMachine* m, F f) {
    for (void* s = m->running_steppath.first(); s; s = m->running_steppath.next())
      f(static_cast<cmStep*>(s));
  }

  bool queueVerifyJobs(cmMachine* m) { return m->queueStartd(new VerifyJobsOutboundTransaction()) == 1; }
  void machineDown(cmMachine* m) { m->machine_down(); }
  // Pairs with release(), which gives the reference back under the same name. A pass that keeps a
  // machine pointer beyond forEachCurrentMachine() needs this, because MachineSync no longer
  // protects the record then.
  void hold(cmMachine* m) { m->get_ref("void cm::monitor_machines(int)"); }
  // Called with no lock held: a server path update no thread could run for runs here.
  void release(cmMachine* m) {
    m->run_due_serverpath_update();
    m->rel_ref("void cm::monitor_machines(int)");
  }
  // The lock comes back as a guard object, so the caller has to keep the result in a variable for
  // as long as it works on the queues.
  SemaphoreGuard lockQueues(const char* who) { return cm_.lockUpdateQueues(who); }
  void lockMachine(cmMachine* m) { m->machineLock().p(); }
  void unlockMachine(cmMachine* m) { m->machineLock().v(); }

  bool downListEmpty() { return cm_.machine_down_list.count == 0; }
  bool downListContains(cmMachine* m) {
    UiList<cmMachine>::cursor_t cur = nullptr;
    while (cmMachine* x = cm_.machine_down_list.next(cur))
      if (x == m) return true;
    return false;
  }
  // The list holds a reference of its own, taken before the machine is linked in. Nothing here
  // looks for duplicates; downListContains() answers that question beforehand.
  void downListAppend(cmMachine* m) {
    m->get_ref("machine_down_list");
    UiList<cmMachine>::cursor_t cur = nullptr;
    cm_.machine_down_list.insert_last(m, cur);
  }
  // Shows the listed machines to f in order and takes out those for which f returns true. The
  // reference from downListAppend() is dropped after the unlinking, since it may be the last one;
  // f must not keep the pointer past that without its own reference.
  template <class F>
  void downListWalk(F f) {
    UiList<cmMachine>::cursor_t cur = nullptr;
    while (cmMachine* m = cm_.machine_down_list.next(cur)) {
      if (f(m)) {
        cm_.machine_down_list.delete_next(cur);
        m->rel_ref("machine_down_list");
      }
    }
  }

  void addDownName(cmStep* s, cmMachine* m) { s->down_machine_names.insert(m->name()); }
  int downNames(cmStep* s) { return s->down_machine_names.size(); }
  bool scheddUp(cmStep* s) {
    return s->_schedd_machine && s->_schedd_machine->flag_is_set(cmMachine::SCHEDD_UP);
  }
  const char* scheddName(cmStep* s) {
    return s->_schedd_machine ? s->_schedd_machine->name().c_str() : "";
  }
  // The null test comes first, so for a step without a schedd machine no command is created and
  // the result is false, the same as for a failed queueing.
  bool queueMachineDown(cmStep* s) {
    return s->_schedd_machine &&
           s->_schedd_machine->queueSchedd(new MachineDownCommand(s, s->down_machine_names)) == 1;
  }
  void clearDownNames(cmStep* s) { s->down_machine_names.clear(); }
  int jobType(cmStep* s) { return s->jobType(); }
  const char* name(cmStep* s) { return s->id().c_str(); }
  void holdStep(cmStep* s) { s->get_ref("void cm::monitor_machines(int)"); }
  void releaseStep(cmStep* s) { s->rel_ref("void cm::monitor_machines(int)"); }

  // The format is argument 3 and the values start at 4 because the implicit this counts as
  // argument 1.
  void log(uint64_t category, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(category, fmt, ap);
    va_end(ap);
  }

 private:
  cm& cm_;
};

}  // namespace

// The rules of the pass are in MonitorPass, which reaches machines and steps through the
// environment. With interval 60 at time 10000, a machine last heard from at 9940 stays up and one
// from 9939 is marked down.
void cm::monitor_machines(int interval) {
  cmMonitorEnv env(*this);
  MonitorPass<cmMonitorEnv>(env).run(interval);
}

// Collects the current machines first and calls fn after MachineSync is released, so a slow fn
// does not block the directory. Returns the result of the last fn call, where 0 ends the broadcast
// early.
int cm::send_status(int (*fn)(cmMachine*, void*), void* arg) {
  static const char* const who = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
  SimpleVector<cmMachine*> machines(0, 5);
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t cur(0, 5);
  for (Machine* m = Machine::machineNamePath.first(cur); m; m = Machine::machineNamePath.next(cur)) {
    if (!cm::machineIsCurrent(m)) continue;
    // Held until the broadcast has used it.
    m->get_ref(who);
    machines.insert(static_cast<cmMachine*>(m));
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");

  // Starting at 1 makes an empty directory, or one without a REPORTED machine, count as success.
  int result = 1;
  int i = 0;
  for (; i < machines.size(); ++i) {
    cmMachine* m = machines[i];
    dprintfx(D_LOCKING,
             " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n",
             m->name().c_str());
    m->machineLock().pr();
    dprintfx(D_LOCKING,
             " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n",
             m->name().c_str());
    // The flag is read under the machine's lock. A machine that has not reported is passed over
    // and leaves the previous result as it was.
    if (m->flag_is_set(cmMachine::REPORTED)) result = fn(m, arg);
    m->machineLock().v();
    dprintfx(D_LOCKING,
             " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n",
             m->name().c_str());
    if (result == 0) break;
  }
  // Runs over the whole list, not just up to i, so machines left unvisited after an early stop
  // give back their references too.
  for (int j = 0; j < machines.size(); ++j) machines[j]->rel_ref(who);
  return result;
}

