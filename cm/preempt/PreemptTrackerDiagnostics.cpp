// The resource tracker's diagnostics: the inventory of the counters it keeps, the global
// step path with each step's role in preemption, and the running counts of every machine
// recomputed from the steps. They write to the log and change nothing.
#include <cstdio>

#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/VtAdapter.h"
#include "model/VtClusterResources.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Writes three reports to the log: recomputed machine counts, the steps with their roles, and the
// stored counters with one column per virtual space. printDiagnostics takes the outer locks and
// then runs printAnalysis, printGlobalStepPath and printInventory in that order. The walks over
// machines and steps go through two small templates that hand each object to a lambda. Counters
// become text through the string helpers, which put the real amount first and the virtual spaces
// after it. Only printAnalysis reaches a verdict, and its result is what printDiagnostics returns.
typedef PreemptResourcesTracker PRT;

constexpr uint64_t D_PREEMPT_TRACE = D_NEGOTIATE;   // 0x100000: the "BF PR:" traces

// Calls f with MachineSync held for reading during the whole walk, so f must not ask for that lock
// in write mode. The unlock is a plain call after the loop, so f also has to return normally.
// Entries that are not a cmMachine are skipped by the cast.
template <class F>
void each_machine(const char* who, F f) {
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t mc(0, 5);
  for (Machine* mm = Machine::machineNamePath.first(mc); mm; mm = Machine::machineNamePath.next(mc))
    if (cmMachine* m = dynamic_cast<cmMachine*>(mm)) f(m);
  vt_unlock(who, Machine::MachineSync, "MachineSync");
}

// Takes no lock of its own; printDiagnostics gets its locks before it starts the walks. The path
// hands out void pointers, so the cast relies on every entry being a cmStep.
template <class F>
void each_step(cmModel* c, F f) {
  BT_Path::path_t path(0, 5);
  for (void* r = c->global_steppath.bt_path().locate_first(path); r; r = c->global_steppath.bt_path().locate_next(path))
    f(static_cast<cmStep*>(r));
}

// Callers pad the label to 15 characters so that the equals signs line up in the log.
void counter_line(const char* label, ResourceAmount<int>& a) {
  dprintfx(D_ALWAYS, "BF PR: inventory,          ::%s (r,v0,v1) = %s\n", label,
           PRT::resourceAmountToString(a, 1).c_str());
}

void records_inventory(cmModel* c) {
  {
    // The braces end this read lock before the groups and users are walked; those two paths are
    // static members of cmModel and are read without a guard here.
    SemaphoreGuard g("static void PreemptResourcesTracker::printInventory()", c->classpath, "classpath",
                     SemaphoreGuard::Read);
    BT_Path::path_t cp(0, 5);
    for (void* r = c->classpath.bt_path().locate_first(cp); r; r = c->classpath.bt_path().locate_next(cp)) {
      ClassRec* cls = static_cast<ClassRec*>(r);
      dprintfx(D_ALWAYS, "BF PR: inventory, ClassRec ::name                      = [%s]\n", cls->name);
      counter_line("steps_running  ", cls->steps_running);
      counter_line("num_node_avail ", cls->numMachAvail);
      counter_line("num_init_avail ", cls->numInitAvail);
      counter_line("cur_total_tasks", cls->cur_total_tasks);
    }
  }
  BT_Path::path_t gp(0, 5);
  for (void* r = cmModel::grouppath.locate_first(gp); r; r = cmModel::grouppath.locate_next(gp)) {
    GroupRec* g = static_cast<GroupRec*>(r);
    dprintfx(D_ALWAYS, "BF PR: inventory, GroupRec ::name                      = [%s]\n", g->name);
    counter_line("steps_running  ", g->steps_running);
    counter_line("cur_total_tasks", g->cur_total_tasks);
  }
  BT_Path::path_t up(0, 5);
  for (void* r = cmModel::userpath.locate_first(up); r; r = cmModel::userpath.locate_next(up)) {
    UserRec* u = static_cast<UserRec*>(r);
    dprintfx(D_ALWAYS, "BF PR: inventory, UserRec  ::name                      = [%s]\n", u->name);
    counter_line("steps_running  ", u->steps_running);
    counter_line("cur_total_tasks", u->cur_total_tasks);
  }
}

void machine_inventory(cmMachine* m) {
  dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().c_str());
  counter_line("steps_scheduled", m->steps_scheduled);
  counter_line("steps_running  ", m->steps_running);
  counter_line("tasks_running  ", m->tasks_running);
  counter_line("dstg_tasks_run ", m->dstg_tasks_run);
  counter_line("exclusive_use  ", m->exclusive_use);
  for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next()) {
    RunClassRec* rc = static_cast<RunClassRec*>(p);
    // A run class with no class record is still listed, with an empty name, so its count is not
    // lost from the log.
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
             PRT::resourceAmountToString(rc->tasks_running, 1).c_str(), rc->class_rec ? rc->class_rec->name : "");
  }
  VtResourceList::cursor_t rc = nullptr;
  for (VtResource* r = m->resources().getFirstResource(rc); r; r = m->resources().getNextResource(rc))
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::VTR->used (r,v0,v1), name = %s [%s]\n",
             PRT::usedAmountToString(r->used()).c_str(), r->name().c_str());
  // The adapters keep their windows in the real state only (no amounts per space).
  for (int i = 0; i < m->adapterCount(); ++i)
    if (VtAdapter* a = m->adapter(i))
      dprintfx(D_ALWAYS, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
               a->adapterName().c_str(), a->networkType().c_str(), 1);
}

}  // namespace

// Gives the real amount followed by the amount of each virtual space. With real 3 and two spaces
// holding 2 and 0, pad 1 gives " 3,  2,  0" and any other pad gives "3,2,0". The number of columns
// follows the space count, not the "(r,v0,v1)" in the log labels.
string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int>& amount, int pad) {
  VirtualSpaces* vs = virtual_spaces();
  char buf[32];
  snprintf(buf, sizeof buf, pad == 1 ? "%2d" : "%d", amount.getReal());
  string out(buf);
  for (int32_t k = 0; k < vs->count(); ++k) {
    snprintf(buf, sizeof buf, pad == 1 ? ", %2d" : ",%d", amount.getVirtual(k));
    out += buf;
  }
  return out;
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long long>& amount) {
  VirtualSpaces* vs = virtual_spaces();
  char buf[48];
  // The cast matches the signed format, so an amount above the signed 64-bit maximum would print
  // as negative.
  snprintf(buf, sizeof buf, "%2lld", static_cast<long long>(amount.getReal()));
  string out(buf);
  for (int32_t k = 0; k < vs->count(); ++k) {
    snprintf(buf, sizeof buf, ", %2lld", static_cast<long long>(amount.getVirtual(k)));
    out += buf;
  }
  return out;
}

// A plain used count has no amounts per space, so the same number is repeated in each column to
// keep the layout of the other counters. For example, 4 used with two spaces gives " 4,  4,  4".
string PreemptResourcesTracker::usedAmountToString(uint64_t used) {
  VirtualSpaces* vs = virtual_spaces();
  char buf[48];
  snprintf(buf, sizeof buf, "%2lld", static_cast<long long>(used));
  string out(buf);
  snprintf(buf, sizeof buf, ", %2lld", static_cast<long long>(used));
  for (int32_t k = 0; k < vs->count(); ++k) out += buf;
  return out;
}

void PreemptResourcesTracker::printInventory() {
  static const char* const who = "static void PreemptResourcesTracker::printInventory()";
  dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
  cmModel* c = cmModel::themodel;
  // Without a model only the class, group and user records are left out; machines, floating
  // resources and virtual spaces are still written.
  if (c) records_inventory(c);
  each_machine(who, [](cmMachine* m) { machine_inventory(m); });
  VtResourceList& floating = VtClusterResources::floatingResources();
  VtResourceList::cursor_t fc = nullptr;
  for (VtResource* r = floating.getFirstResource(fc); r; r = floating.getNextResource(fc))
    dprintfx(D_ALWAYS, "BF PR: inventory, VtCluster::VTR->used (r,v0,v1), name = %s [%s]\n",
             usedAmountToString(r->used()).c_str(), r->name().c_str());
  VirtualSpaces* vs = virtual_spaces();
  for (int32_t i = 0; i < vs->count(); ++i)
    dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i, vs->time(i), i, vs->slot(i));
  dprintfx(D_ALWAYS, "BF PR: inventory, virtual space = V%d..%d\n", vs->first(), vs->last());
}

void PreemptResourcesTracker::printKetraInventory() {
  dprintfx(D_ALWAYS, "KT: inventory ERROR: cm::thecm->ktMachine() is NULL!\n");
}

// No Ketra model, so no partition table: nothing to write.
void PreemptResourcesTracker::printKetraPartitionInventory() {}

void PreemptResourcesTracker::printGlobalStepPath() {
  dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
  if (cmModel* c = cmModel::themodel) {
    JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
    each_step(c, [&](cmStep* s) {
      // role() yields a single character, and the added zero makes it a string that %s can print.
      const char role[2] = {coordinator.role(s), 0};
      dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().c_str(), role, Step::stateName(s->state()));
      // The step line goes out at D_ALWAYS, but its machines appear only when the D_PREEMPT_TRACE
      // flag is enabled, which printMachineList checks first.
      printMachineList(s);
    });
  }
  dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
  if (!step || !Printer::enabled(D_PREEMPT_TRACE)) return;
  dprintfx(D_PREEMPT_TRACE, "BF PR: VR Machine List for %s\n", step->id().c_str());
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      dprintfx(D_PREEMPT_TRACE, "BF PR: VR    %s has %d tasks wind={%s}\n", m->name().c_str(),
               cmStep::tasksOnMachine(node, a->attribute), "");
    }
  }
}

namespace {

// The states in which a step counts on its machines.
bool counted_state(int state) {
  // PREEMPTED is not in the list, so a step stops counting once it has reached that state, while
  // one in PREEMPT_PENDING still counts. A state added to Step falls to the default and is not
  // counted until it is listed here.
  switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Recounts every machine from the global step path and compares the result with the real part of
// its counters; the virtual amounts are not checked. Returns 1 if at least one counter differs,
// else 0, not the number of differences. Without a model all computed values stay 0, so a nonzero
// counter is reported as a mismatch.
int PreemptResourcesTracker::printAnalysis() {
  static const char* const who = "static int PreemptResourcesTracker::printAnalysis()";
  cmModel* c = cmModel::themodel;
  int mismatch = 0;
  each_machine(who, [&](cmMachine* m) {
    int steps = 0, tasks = 0, dstg = 0;
    if (c)
      each_step(c, [&](cmStep* s) {
        // A step marked _preempt_released is left out even when its state is a counted one.
        if (!counted_state(s->state()) || s->_preempt_released) return;
        const bool staging = s->isDataStaging();
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* node = s->nodes().list().next(nc)) {
          Node::machine_list_t::cursor_t uc = nullptr;
          while (auto* a = node->machines().list().next(uc)) {
            if (a->object != m) continue;
            // Counts machine entries, not distinct steps. A step with two nodes on this machine,
            // of 4 and 2 tasks, adds 2 to steps and 6 to tasks.
            ++steps;
            (staging ? dstg : tasks) += cmStep::tasksOnMachine(node, a->attribute);
          }
        }
      });
    dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().c_str());
    // Each line text is used as a format, so it must take exactly two ints, computed first and
    // real second.
    struct Row {
      const char* line;
      const char* error;
      int computed, real;
    } rows[] = {
        {"BF PR:   steps_running  (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! steps_running mismatch!\n", steps,
         m->steps_running.getReal()},
        {"BF PR:   tasks_running  (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! tasks_running mismatch!\n", tasks,
         m->tasks_running.getReal()},
        {"BF PR:   dstg_tasks_running  (computed, real) = (%d, %d)\n",
         "BF PR: ERROR!!! dstg_tasks_running mismatch!\n", dstg, m->dstg_tasks_run.getReal()},
    };
    for (const Row& r : rows) {
      dprintfx(D_ALWAYS, r.line, r.computed, r.real);
      if (r.computed != r.real) {
        dprintfx(D_ALWAYS, "%s", r.error);
        mismatch = 1;
      }
    }
    // Shown for information only; nothing is recomputed for it and it cannot cause a mismatch.
    dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtuallyPreemptedStepCount);
  });
  return mismatch;
}

// Returns the result of printAnalysis, and also 0 when there is no model and nothing was examined.
int PreemptResourcesTracker::printDiagnostics() {
  static const char* const who = "static int PreemptResourcesTracker::printDiagnostics()";
  cmModel* c = cmModel::themodel;
  if (!c) return 0;
  // The locks are taken in the order server path, update queues, coordinator, and are held until
  // return. MachineSync and the class path lock are taken later, inside the reports, so they nest
  // within these three.
  SemaphoreGuard servers = c->lockServerpath(who);
  SemaphoreGuard queues = c->lockUpdateQueues(who);
  SemaphoreGuard coordinator(who, JobStartPreemptCollection::lock(), "JobStartPreemptCollection",
                             SemaphoreGuard::Read);
  const int mismatch = printAnalysis();
  printGlobalStepPath();
  printInventory();
  return mismatch;
}
