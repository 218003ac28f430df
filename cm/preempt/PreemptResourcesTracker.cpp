// The resource tracker of the backfill scheduler: requirement and application phases over a
// step's machines, records and CPU managers.
#include "cm/preempt/PreemptResourcesTracker.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptContainers.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/VtClusterResources.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"

namespace {

// The scheduling machine for a Ketra step that holds a partition, with Ketra enabled; its
// lock for writing is held while the step's footprint moves on its counters.
struct KtFootprint {
  // Each early return leaves machine null, so the object tests false and the destructor has
  // nothing to release. The lock is taken only when the Ketra machine has been published, so
  // machine being non-null and its lock being held are the same fact.
  explicit KtFootprint(cmStep* step) {
    const VtCluster* c = VtConfig::this_cluster;
    if (!step || step->jobType() != 4 || !step->ktPartition() || !c || !c->ketra_enabled()) return;
    machine = kt_objects().machine.load();
    partition = step->ktPartition();
    if (machine) machine->lock().p();
  }
  // Callers declare the object in an if condition, so the lock spans the whole if statement, body
  // included, and is released at its end. The object must not be copied: a copy's destructor would
  // release the same lock a second time.
  ~KtFootprint() {
    if (machine) machine->lock().v();
  }
  explicit operator bool() const { return machine != nullptr; }
  cmKtMachine* machine = nullptr;
  cmKtPartition* partition = nullptr;
};

// An alias for the affinity trace bit, so it is switched on and off together with D_AFFINITY.
constexpr uint64_t D_DETAIL = D_AFFINITY;   // 0x20000: detail of the backfill model

typedef PreemptResourcesTracker PRT;

// One table for the process, installed by setTopDogCounters and not owned here. Null means no
// top-dog counting, and the code below then leaves that part out.
PRT::TopDogCounters* top_dogs = nullptr;

// Null both when no table is installed and when the table has no counter for the step, so each
// caller tests the result before it uses it.
ResourceAmount<int>* top_dog_counter(cmStep* step) { return top_dogs ? top_dogs->counterOf(step) : nullptr; }

// While this is true the per-machine counters are left out of requirements and application, and
// the task total comes from mainClusterTasks() instead of the machine entries. It is read again in
// each phase, so it must not change between filling and applying.
bool scale_across_main() { return cmModel::themodel && cmModel::themodel->isScaleAcrossMain(); }

// An exclusive step takes up one exclusive_use on a machine, however many of its entries lie
// there.
bool exclusive(cmStep* step) { return step->usesMachineExclusively(); }

// The class decides which machine counter gets the tasks: dstg_tasks_run when this is true,
// tasks_running otherwise. Whether the step itself is a data-staging step is a separate question,
// which matters only for the run-class count.
bool dstg_class(cmStep* step) { return step->_class_rec && step->_class_rec->is_data_stage == 1; }

// One machine entry of a node: the machine, the node's usage there and its tasks.
typedef PRT::MoveEntry Entry;

// The prepared entries of the step whose move is in hand on this thread (none outside one).
thread_local cmStep* prepared_step = nullptr;
// Set by with_prepared() around the general path alone. each_entry() uses it only when the step it
// is asked for is prepared_step, so a walk over another step on the same thread still reads that
// step's own lists.
thread_local PRT::PreparedMove* prepared_move = nullptr;

// Calls f once for each pair of node and machine, so a machine that serves two nodes comes twice,
// each time with that node's tasks. The entry is a local: what f writes into it is lost unless f
// copies it.
template <class F>
void walk_nodes(cmStep* step, F f) {
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      // The list may hold objects that are not cmMachine; they have no counters to move and are
      // passed over.
      if (!m) continue;
      Entry e{node, m, a->attribute, cmStep::tasksOnMachine(node, a->attribute), nullptr, false, {}};
      f(e);
    }
  }
}

// Walks the prepared entries when a move is in hand for this very step, else the step's lists.
// Only in the first case does a run class that f stores in an entry last until the next walk.
template <class F>
void each_entry(cmStep* step, F f) {
  if (prepared_move && step == prepared_step) {
    for (Entry& e : prepared_move->entries) f(e);
    return;
  }
  walk_nodes(step, f);
}

// The distinct machines of the step, in node and machine-list order.
std::vector<cmMachine*> machines_of(cmStep* step) {
  // The search is linear, as a step's machines are expected to be few. Each machine appears once
  // because the lock functions take one lock per element, and the return below leaves only the
  // lambda, not the walk.
  std::vector<cmMachine*> out;
  each_entry(step, [&](Entry& e) {
    for (cmMachine* m : out)
      if (m == e.machine) return;
    out.push_back(e.machine);
  });
  return out;
}

// Saturates at the top only, and b must not be negative, or INT_MAX - b would itself overflow.
// With a = INT_MAX - 2 and b = 5 the test holds and the sum stays at INT_MAX; with a = 3 and b = 5
// it is 8.
int32_t add_sat(int32_t a, int32_t b) { return a > INT_MAX - b ? INT_MAX : a + b; }

// The methods that count everything a step holds: its consumable resources, and its
// adapter windows whatever the step's flags.
bool all_resources(PRT::_backfill_preempt_method method) {
  // For the two other methods consumable resources are left alone, and the windows depend on the
  // step's _preempted_windows flag (see decreaseRealResourcesByRequirements).
  return method == PRT::TERMINATE || method == PRT::ASSIGN_STEP;
}

// The step counts of the user, group, class and schedd records that a method adds; the
// user-in-class record gains one running step in every method.
int32_t step_count(PRT::_backfill_preempt_method method) {
  // The same number decides whether the schedd machine's scheduled steps change. MoveBatch keeps
  // it with a part and compares it later, so SUSPEND and TERMINATE can share a kept part, and so
  // can the two ASSIGN methods, but not one of each pair.
  return method == PRT::TERMINATE || method == PRT::SUSPEND ? 1 : 0;
}

// The range test relies on the four methods having consecutive values, with SUSPEND the lowest and
// ASSIGN_SUSPENDED_STEP the highest. A method added outside that range would be refused here and
// in the range tests of one_space_move() and batchable().
bool known_method(cmStep* step, int method, const char* who) {
  if (method >= PRT::SUSPEND && method <= PRT::ASSIGN_SUSPENDED_STEP) return true;
  dprintfx(D_ALWAYS, "BF PR: %s: method %d is %s; the resources of %s are left unchanged.\n", who, method,
           PRT::toString(method), step ? step->id().c_str() : "(null)");
  return false;
}

// The records' counters of a step, each with the record's name for the de-duplication.
template <class F>
void each_record_counter(cmStep* step, bool sa_main, F f) {
  // Any of the four records may be missing, and its counters are then passed over. numInitAvail is
  // handed on only when asked for; numMachAvail never is, so the reset phase handles it by itself.
  if (UserRec* u = step->_user_rec) {
    f(u->steps_running);
    f(u->cur_total_tasks);
  }
  if (GroupRec* g = step->_group_rec) {
    f(g->steps_running);
    f(g->cur_total_tasks);
  }
  if (AuxClassRec* uc = step->_user_class_rec) {
    f(uc->steps_running);
    f(uc->cur_total_tasks);
  }
  if (ClassRec* c = step->_class_rec) {
    f(c->steps_running);
    f(c->cur_total_tasks);
    if (sa_main) f(c->numInitAvail);
  }
}

const char* lock_state(Semaphore& s) { return s.state(); }

// p() takes the machine's lock exclusively and may wait. The state is read for the trace only when
// lock tracing is on, once before the wait and once after, so the two lines show what was waited
// for.
void lock_machine(cmMachine* m, const char* who) {
  Semaphore& l = m->machineLock();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", who,
             "cm_machine", lock_state(l), l.shared_count());
  l.p();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", who, "cm_machine", lock_state(l),
             l.shared_count());
}

// The trace comes before the release, so the state it shows is the one still held by this thread.
void unlock_machine(cmMachine* m, const char* who) {
  Semaphore& l = m->machineLock();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", who, "cm_machine",
             lock_state(l), l.shared_count());
  l.v();
}

// Applies the records' requirements to their virtual amounts, each record once per
// operation (the records of several coscheduled steps may be the same).
struct Seen {
  // The first few in place: a running step's move names a machine or two and five records.
  static constexpr size_t kInPlace = 16;
  // Only the first min(count, kInPlace) places are set; the array is not initialised, so no search
  // may read beyond them.
  const void* in_place[kInPlace];
  size_t count = 0;
  std::vector<const void*> more;
  // Returns true the first time a pointer is seen and remembers it. count goes on past 16: the
  // 17th distinct pointer finds count = 16 and goes to the vector, and the loop's second bound
  // keeps the search inside the array.
  bool first(const void* p) {
    for (size_t i = 0; i < count && i < kInPlace; ++i)
      if (in_place[i] == p) return false;
    for (const void* q : more)
      if (q == p) return false;
    if (count < kInPlace) in_place[count] = p;
    else more.push_back(p);
    ++count;
    return true;
  }
};

// The caller shares one Seen over the steps of an operation. The requirements must already be
// filled for all of them, because a shared machine or record is applied at its first sight with
// the sum of everyone's needs.
void apply_virtual(cmStep* step, int preemptDelta, bool decrease, bool sa_main, Seen& seen) {
  if (!sa_main) {
    each_entry(step, [&](const Entry& e) {
      cmMachine* m = e.machine;
      // A second entry on the same machine must not apply again. Two entries of 2 and 3 tasks have
      // already made the requirement 5; applying it at each entry would move the counter by 10.
      if (!seen.first(m)) return;
      if (decrease) {
        m->decreaseVirtualResourcesByRequirements(cmMachine::EXECUTION);
        // A take lowers the preempted-step count and a give-back raises it by the same delta. The
        // delta is 0 for extra resources and for ranges that do not start at space 0, which leaves
        // the count as it is.
        m->virtuallyPreemptedStepCount -= preemptDelta;
        m->affinity.decreaseVirtualResourcesByRequirements();
      } else {
        m->increaseVirtualResourcesByRequirements(cmMachine::EXECUTION);
        m->virtuallyPreemptedStepCount += preemptDelta;
        m->affinity.increaseVirtualResourcesByRequirements();
      }
    });
  }
  // The record's own address is the key, so both of its counters are applied together and once.
  // The third counter is null except for the class record on a scale-across main cluster.
  auto record = [&](const void* rec, ResourceAmount<int>& a, ResourceAmount<int>& b, ResourceAmount<int>* c) {
    if (!rec || !seen.first(rec)) return;
    for (ResourceAmount<int>* r : {&a, &b, c}) {
      if (!r) continue;
      if (decrease) r->decreaseVirtualResourcesByRequirements();
      else r->increaseVirtualResourcesByRequirements();
    }
  };
  if (UserRec* u = step->_user_rec) record(u, u->steps_running, u->cur_total_tasks, nullptr);
  if (GroupRec* g = step->_group_rec) record(g, g->steps_running, g->cur_total_tasks, nullptr);
  if (AuxClassRec* uc = step->_user_class_rec) record(uc, uc->steps_running, uc->cur_total_tasks, nullptr);
  if (ClassRec* c = step->_class_rec)
    record(c, c->steps_running, c->cur_total_tasks, sa_main ? &c->numInitAvail : nullptr);
  if (cmMachine* schedd = step->_schedd_machine) {
    // Its own key: a schedd machine may also run the step.
    if (seen.first(&schedd->steps_scheduled)) {
      if (decrease) schedd->decreaseVirtualResourcesByRequirements(cmMachine::SCHEDD_MACHINE);
      else schedd->increaseVirtualResourcesByRequirements(cmMachine::SCHEDD_MACHINE);
    }
  }
  if (ResourceAmount<int>* td = top_dog_counter(step)) {
    if (decrease) td->decreaseVirtualResourcesByRequirements();
    else td->increaseVirtualResourcesByRequirements();
  }
  if (KtFootprint kt{step}) {
    if (decrease) kt.machine->decreaseVirtualResourcesByRequirements(kt.partition);
    else kt.machine->increaseVirtualResourcesByRequirements(kt.partition);
  }
}

// Gives the steps that one operation covers. Filling and applying must both use this same walk: a
// step filled but not walked again would leave its needs unapplied, and one applied without a fill
// would move stale requirements.
void walk_steps(cmStep* step, bool coscheduled, SimpleVector<cmStep*>& out) {
  if (coscheduled && step->coscheduled()) {
    step->coscheduleGroup(out);
  } else {
    out.clear();
    out.insert(step);
  }
}

// Every coscheduled step of the step's job whatever its state (the step alone when it is
// not coscheduled): a walk that a member's end between two calls does not change.
void every_member(cmStep* step, SimpleVector<cmStep*>& out) {
  // The list is emptied first, so a caller can reuse it. A step that has no job is returned alone
  // even when it is marked as coscheduled, since there is no step list to walk.
  out.clear();
  if (!step->coscheduled() || !step->_job) {
    out.insert(step);
    return;
  }
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = step->_job->getFirstStep(cur); s; s = step->_job->getNextStep(cur)) {
    // The cast is unchecked: the step lists of jobs handled here must hold cmStep objects.
    cmStep* m = static_cast<cmStep*>(s);
    if (m->coscheduled()) out.insert(m);
  }
}

// f is a plain function pointer, so a lambda given here can capture nothing; that is why k travels
// as an argument.
void each_user(void (*f)(UserRec*, const int&), const int& k) {
  BT_Path::path_t path(0, 5);
  for (void* r = cmModel::userpath.locate_first(path); r; r = cmModel::userpath.locate_next(path))
    f(static_cast<UserRec*>(r), k);
}

// These six counters are also the ones in follow_machine_counters and settle_machine_counters. A
// counter added to one of the three belongs in the others, or it would be copied in the first
// space of a deferred pass and miss the later ones.
void reset_machine_counters(cmMachine* m, const int& k) {
  m->steps_running.resetVirtual(k);
  m->tasks_running.resetVirtual(k);
  m->dstg_tasks_run.resetVirtual(k);
  m->exclusive_use.resetVirtual(k);
  m->steps_scheduled.resetVirtual(k);
  m->reservation_use.resetVirtual(k);
}

// The counters a server-path machine's new space copies, but the scheduled steps, which
// every machine's copy takes.
void follow_machine_counters(cmMachine* m) {
  // Called after the counters have been reset for the first space of a pass, so each joins the
  // deferred copies with that space's amounts already in place.
  m->steps_running.followCopies();
  m->tasks_running.followCopies();
  m->dstg_tasks_run.followCopies();
  m->exclusive_use.followCopies();
  m->steps_scheduled.followCopies();
  m->reservation_use.followCopies();
}

// The counterpart of following: run for the server-path machines as deferred copies end, before
// the generation closes.
void settle_machine_counters(cmMachine* m) {
  m->steps_running.settle();
  m->tasks_running.settle();
  m->dstg_tasks_run.settle();
  m->exclusive_use.settle();
  m->steps_scheduled.settle();
  m->reservation_use.settle();
}

// What a new space copies of a machine: kServer its counters, run classes and CPU managers
// (the server path), kCloud its counters (the cloud server path), kOther its scheduled
// steps (a machine on neither: a schedd that runs no startd is still tested for them).
enum { kServer, kCloud, kOther };

template <class F>
void for_cloud_machines(cmModel* c, F f) {
  BT_Path::path_t cl(0, 5);
  for (void* r = c->Cloudserverpath.bt_path().locate_first(cl); r; r = c->Cloudserverpath.bt_path().locate_next(cl))
    f(static_cast<cmMachine*>(r));
}

// Every machine a new space copies, each with what of it, in the order the copy is made: the
// server path, the cloud server path, then every other machine under "MachineSync".
template <class F>
void each_machine_copied(cmModel* c, const char* who, F f) {
  // Remembers the machines handed out by the first two walks, so that the last walk can leave them
  // out.
  std::vector<const Machine*> copied;
  // A count that is not positive is taken as 0, since a negative one cast to size_t would ask for
  // an enormous reservation.
  copied.reserve(static_cast<size_t>(c->serverpath.count() > 0 ? c->serverpath.count() : 0));
  BT_Path::path_t sp(0, 5);
  for (void* r = c->serverpath.bt_path().locate_first(sp); r; r = c->serverpath.bt_path().locate_next(sp)) {
    cmMachine* m = static_cast<cmMachine*>(r);
    f(m, kServer);
    copied.push_back(m);
  }
  // No test is made against the first walk: a machine found on both paths is passed twice, once as
  // kServer and once as kCloud.
  for_cloud_machines(c, [&](cmMachine* m) {
    f(m, kCloud);
    copied.push_back(m);
  });
  // binary_search below needs the pointers in order. Duplicates do no harm to it.
  std::sort(copied.begin(), copied.end());
  // The lock is held for reading while f runs on the remaining machines, and the callbacks used
  // here take each machine's write lock inside it. The order is therefore MachineSync first, then
  // the machine.
  vt_lock_read(who, Machine::MachineSync, "MachineSync");
  MachineNamePath::cursor_t mc(0, 5);
  for (Machine* mm = Machine::machineNamePath.first(mc); mm; mm = Machine::machineNamePath.next(mc)) {
    if (std::binary_search(copied.begin(), copied.end(), static_cast<const Machine*>(mm))) continue;
    cmMachine* m = dynamic_cast<cmMachine*>(mm);
    if (m) f(m, kOther);
  }
  vt_unlock(who, Machine::MachineSync, "MachineSync");
}

// The deferred copies of a pass (PreemptResourcesTracker::DeferredCopies).
struct Deferred {
  // Set while a DeferredCopies object is active. The first new space after that is still copied in
  // full, and its counters then join as followers.
  bool allowed = false;
  // Set once that first space has been copied and the followers have joined. From then on a new
  // space is mostly one logged copy. This state belongs to the process, not to a thread.
  bool open = false;
  // The server-path machines with a CPU manager, whose amounts are copied at once.
  std::vector<cmMachine*> affinity;
} deferred;

}  // namespace

// Takes an int rather than the enum, because known_method() also prints the values it has just
// refused; those fall to the default.
const char* PreemptResourcesTracker::toString(int method) {
  switch (method) {
    case SUSPEND: return "SUSPEND";
    case TERMINATE: return "TERMINATE";
    case ASSIGN_STEP: return "ASSIGN_STEP";
    case ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    default: return "UNDEFINED";
  }
}

// The pointer is stored as it is, so the table must stay alive until another one or null is set.
void PreemptResourcesTracker::setTopDogCounters(TopDogCounters* counters) { top_dogs = counters; }
PreemptResourcesTracker::TopDogCounters* PreemptResourcesTracker::topDogCounters() { return top_dogs; }

// ---- machine locks and marks ----

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineTable* table, bool coscheduled) {
  static const char* const who =
      "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable<string, cmMachine*>*, bool)";
  // A coscheduled walk needs the table: two members may run on one machine, and without a record
  // of what is locked the second would try to lock it again.
  if (!step || (coscheduled && !table)) return;
  SimpleVector<cmStep*> steps(0, 5);
  // Every member whatever its state: the machines of every step the starter's operations
  // walk.
  if (coscheduled)
    every_member(step, steps);
  else
    steps.insert(step);
  for (int i = 0; i < steps.size(); ++i) {
    for (cmMachine* m : machines_of(steps[i])) {
      if (table) {
        // The table does two jobs: it stops a machine shared by several members from being locked
        // twice, and it tells unlockMachinesOf(table) later exactly what to release. Machines
        // already in it on entry count as locked by the caller.
        if (table->find(m->name()) != table->end()) continue;
        lock_machine(m, who);
        table->insert(m->name(), m);
      } else {
        lock_machine(m, who);
      }
    }
  }
}

// Null entries are passed over. Each machine must be listed only once, since one lock is taken per
// entry; the matching unlock needs the same list.
void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& machines) {
  static const char* const who = "static void PreemptResourcesTracker::lockMachinesOf(std::vector<cmMachine*>&)";
  for (cmMachine* m : machines)
    if (m) lock_machine(m, who);
}

// Releases one lock for each entry and leaves the table filled, so the table must not be released
// a second time without being cleared.
void PreemptResourcesTracker::unlockMachinesOf(MachineTable& table) {
  static const char* const who =
      "static void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine*>&)";
  for (auto it = table.begin(); it != table.end(); ++it) unlock_machine(it->value, who);
}

// Works out the machines again from the step, so the step's nodes must not change between lock and
// unlock. with_locks() ensures this by holding the step's read lock around both.
void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
  static const char* const who = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
  if (!step) return;
  for (cmMachine* m : machines_of(step)) unlock_machine(m, who);
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& machines) {
  static const char* const who = "static void PreemptResourcesTracker::unlockMachinesOf(std::vector<cmMachine*>&)";
  for (cmMachine* m : machines)
    if (m) unlock_machine(m, who);
}

// A machine may be met more than once; setting the same value again changes nothing, so no check
// for duplicates is needed.
void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
  if (step) each_entry(step, [](const Entry& e) { e.machine->marked = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
  if (step) each_entry(step, [](const Entry& e) { e.machine->marked = 0; });
}

// ---- requirement phase ----

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
  // The first half of a fill. Requirements add up, and what an earlier operation left on a shared
  // counter would otherwise be applied again. The method is not needed, as every counter is set
  // back whatever will be added.
  dprintfx(D_SCHED_TRACE, "initializeRequirementsOnResources: Entered\n");
  const bool sa_main = scale_across_main();
  // Passes true rather than sa_main, so the class's numInitAvail is cleared in either mode and no
  // requirement of it survives a change of mode.
  each_record_counter(step, true, [](ResourceAmount<int>& r) { r.resetRequirement(); });
  if (ClassRec* c = step->_class_rec) c->numMachAvail.resetRequirement();
  if (step->_schedd_machine) step->_schedd_machine->steps_scheduled.resetRequirement();
  if (!sa_main) {
    each_entry(step, [step](const Entry& e) {
      cmMachine* m = e.machine;
      m->steps_running.resetRequirement();
      m->tasks_running.resetRequirement();
      m->dstg_tasks_run.resetRequirement();
      m->exclusive_use.resetRequirement();
      if (prepared_move && step == prepared_step) {
        for (RunClassRec* r : e.runclasses) r->tasks_running.resetRequirement();
      } else {
        // Every run class of the machine is reset, not just the step's own. The application runs
        // over all of a machine's run classes, as apply_machine_in() shows, and would otherwise
        // move one by what another step left there.
        for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next())
          static_cast<RunClassRec*>(p)->tasks_running.resetRequirement();
      }
      m->affinity.initializeRequirementsOnResources();
    });
  }
  if (ResourceAmount<int>* td = top_dog_counter(step)) td->resetRequirement();
  if (KtFootprint kt{step}) kt.machine->initializeRequirementsOnResources(kt.partition);
  dprintfx(D_SCHED_TRACE, "initializeRequirementsOnResources: Exiting\n");
}

// Adds to what is there and never resets, so several coscheduled steps can be filled one after
// another into shared counters. For SUSPEND with two entries of 4 tasks, each entry adds 1 step
// and 4 tasks to its machine, and the user record gets 1 step and 8 tasks. For ASSIGN_STEP the
// user gets 0 steps and the same 8 tasks.
void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
  dprintfx(D_SCHED_TRACE, "increaseRequirementsOnResourcesBy: Entered\n");
  if (known_method(step, method, "increaseRequirementsOnResourcesBy")) {
    const bool sa_main = scale_across_main();
    const bool excl = exclusive(step);
    const bool dstg = dstg_class(step);
    const int32_t S = step_count(method);
    const PCoreReq& pcore = step->rsetReq().pcoreReq();
    int32_t n = 0;
    each_entry(step, [&](Entry& e) {
      n = add_sat(n, e.tasks);
      if (sa_main) return;
      cmMachine* m = e.machine;
      m->steps_running.increaseRequirement(1);
      if (dstg) m->dstg_tasks_run.increaseRequirement(e.tasks);
      else m->tasks_running.increaseRequirement(e.tasks);
      // Unlike the step and task counts this one stops at 1, so two entries of the step on one
      // machine, or two members of a group, still ask for a single exclusive use.
      if (excl && m->exclusive_use.getAmountRequirement() < 1) m->exclusive_use.increaseRequirement(1);
      if (step->_class_rec) {
        // The lookup may make the record, so it is done once per entry. With a prepared move the
        // answer stays in the entry for later moves; otherwise the entry is a temporary and each
        // fill looks again.
        if (!e.runclassKnown) {
          e.runclass = m->get_runclass(step->_class_rec);
          e.runclassKnown = true;
        }
        if (RunClassRec* rc = e.runclass)
          rc->tasks_running.increaseRequirement(!dstg || step->isDataStaging() ? e.tasks : 0);
      }
      if (e.usage) {
        const SimpleVector<CpuUsage*>& us = e.usage->cpuUsages();
        for (int i = 0; i < us.size(); ++i) m->affinity.increaseRequirementsOnResources(us[i], pcore);
      }
    });
    // On a scale-across main cluster the total gathered from the entries is replaced, since the
    // machine part was left out as well.
    if (sa_main) n = mainClusterTasks(step);
    if (UserRec* u = step->_user_rec) {
      u->steps_running.increaseRequirement(S);
      u->cur_total_tasks.increaseRequirement(n);
    }
    if (GroupRec* g = step->_group_rec) {
      g->steps_running.increaseRequirement(S);
      g->cur_total_tasks.increaseRequirement(n);
    }
    if (AuxClassRec* uc = step->_user_class_rec) {
      // The user-in-class record counts one running step in every method, where the user, group
      // and class records count S.
      uc->steps_running.increaseRequirement(1);
      uc->cur_total_tasks.increaseRequirement(n);
    }
    if (ClassRec* c = step->_class_rec) {
      c->steps_running.increaseRequirement(S);
      c->cur_total_tasks.increaseRequirement(n);
      if (sa_main) c->numInitAvail.increaseRequirement(n);
    }
    // The schedd machine is touched only by the methods that count a step, SUSPEND and TERMINATE.
    // For the others its requirement stays at the 0 of the reset.
    if (S == 1 && step->_schedd_machine) step->_schedd_machine->steps_scheduled.increaseRequirement(1);
    if (ResourceAmount<int>* td = top_dog_counter(step)) td->increaseRequirement(1);
    if (KtFootprint kt{step}) kt.machine->increaseRequirementsOnResourcesBy(kt.partition);
  }
  dprintfx(D_SCHED_TRACE, "increaseRequirementsOnResourcesBy: Exiting\n");
}

// Takes a step's share off requirements already filled for other steps, as apply_extra() does for
// the victims of a starter. It resets nothing, so it has to run after the fill. The method is only
// checked: one step and n tasks come off each record whatever it is.
void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
  dprintfx(D_SCHED_TRACE, "decreaseRequirementsOnResourcesBy: Entered\n");
  if (known_method(step, method, "decreaseRequirementsOnResourcesBy")) {
    const bool sa_main = scale_across_main();
    const bool excl = exclusive(step);
    const bool dstg = dstg_class(step);
    const PCoreReq& pcore = step->rsetReq().pcoreReq();
    int32_t n = 0;
    each_entry(step, [&](const Entry& e) {
      n = add_sat(n, e.tasks);
      if (sa_main) return;
      cmMachine* m = e.machine;
      // The tasks are passed in just one of two places: as ordinary tasks, or as data-staging
      // tasks with the ordinary count at 0.
      m->decreaseRequirementsOnResources(cmMachine::EXECUTION, step, dstg ? 0 : e.tasks, excl ? 1 : 0, step,
                                         dstg ? e.tasks : 0);
      if (e.usage) {
        const SimpleVector<CpuUsage*>& us = e.usage->cpuUsages();
        for (int i = 0; i < us.size(); ++i) m->affinity.decreaseRequirementsOnResources(us[i], pcore);
      }
    });
    if (sa_main) n = mainClusterTasks(step);
    // n is captured by value, so the lambda has to be made after the scale-across total has
    // replaced the sum of the entries.
    auto less = [n](ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
      steps.decreaseRequirement(1);
      tasks.decreaseRequirement(n);
    };
    if (UserRec* u = step->_user_rec) less(u->steps_running, u->cur_total_tasks);
    if (GroupRec* g = step->_group_rec) less(g->steps_running, g->cur_total_tasks);
    if (AuxClassRec* uc = step->_user_class_rec) less(uc->steps_running, uc->cur_total_tasks);
    if (ClassRec* c = step->_class_rec) {
      less(c->steps_running, c->cur_total_tasks);
      if (sa_main) c->numInitAvail.decreaseRequirement(n);
    }
    if (cmMachine* schedd = step->_schedd_machine)
      schedd->decreaseRequirementsOnResources(cmMachine::SCHEDD_MACHINE, step, 0, 0, step, 0);
    if (KtFootprint kt{step}) kt.machine->decreaseRequirementsOnResourcesBy(kt.partition);
  }
  dprintfx(D_SCHED_TRACE, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// ---- application phase ----

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method) {
  dprintfx(D_SCHED_TRACE, "decreaseRealResourcesByRequirements: Entered\n");
  // A resumed step whose preemption released nothing still holds what it counts: it is
  // not taken a second time.
  const bool holds = method == ASSIGN_SUSPENDED_STEP && !step->_preempt_released &&
                     (step->queue_flags & cmStep::RESOURCES_RELEASED);
  // Nothing else happens in this case: the counters, the step's flags and its _preempt_released
  // mark all stay as they were.
  if (holds)
    dprintfx(D_NEGOTIATE, "BF PR: step %s still holds its resources; they are not taken again.\n",
             step->id().c_str());
  if (!holds && known_method(step, method, "decreaseRealResourcesByRequirements")) {
    const bool sa_main = scale_across_main();
    const char* sid = step->id().c_str();
    // A machine that serves two nodes holds the requirement of both entries: its counters
    // are applied once. Consumable resources (never preemptable, so a suspended step kept
    // them), CPUs and windows are what each entry uses.
    const bool everything = all_resources(method);
    const bool resume = method == ASSIGN_SUSPENDED_STEP && step->_preempt_released;
    // Windows a suspension left counted (adapters-held) are not taken again.
    const bool windows = everything || !step->_preempted_windows;
    // Holds the machines whose counters have been applied, for the one-time test below. What
    // follows that test, such as consumable resources, CPUs and windows, still runs for each
    // entry.
    std::vector<cmMachine*> applied;
    each_entry(step, [&](const Entry& e) {
      cmMachine* m = e.machine;
      // The flag is set before the scale-across return, so the machine is marked as assigned in
      // this pass even where its counters are not touched.
      if (method == ASSIGN_STEP) m->set_flag(cmMachine::ASSIGNED_THIS_PASS);
      if (sa_main) return;
      bool fresh = true;
      for (cmMachine* a : applied) fresh = fresh && a != m;
      if (fresh) {
        applied.push_back(m);
        m->decreaseRealResourcesByRequirements(cmMachine::EXECUTION);
      }
      // The record is looked up with find, which creates nothing: a machine without a run class
      // for this class has no count to take back. The count stops at 0, so 5 less 3 tasks gives 2,
      // while 3 less 5 gives 0.
      if (resume && step->_class_rec) {
        // What the preemption noted of the run class is taken back (resume_used_resources).
        if (RunClassRec* rc = static_cast<RunClassRec*>(m->runclasspath.find(step->_class_rec->name)))
          rc->preempt_count = rc->preempt_count > e.tasks ? rc->preempt_count - e.tasks : 0;
      }
      if (everything && e.usage) VtClusterResources::useResources(e.node, e.usage->machineCount(), m, 0, step->id());
      // Until the machine's steps are recovered, marking CPUs and using windows is put off and the
      // step is queued on the machine instead. The earlier parts of this entry, counters and
      // consumable resources, have already been done.
      if (!m->flag_is_set(cmMachine::STEPS_RECOVERED)) {
        // Its CPUs and windows are settled by the machine's first startd report.
        dprintfx(D_AFFINITY, "Adding step %s to unaccounted_recovery_steps_list.\n", sid);
        // The list keeps a bare pointer, so a reference is taken for each entry queued; whoever
        // takes the step off the list has that reference to give back.
        step->get_ref("PreemptResourcesTracker::decreaseRealResourcesByRequirements");
        UiList<cmStep>::cursor_t lc = nullptr;
        m->unaccounted_recovery_steps_list.insert_last(step, lc);
        return;
      }
      m->markCpuUsages(e.usage, true);
      if (windows) step->useNetwork(m, e.tasks);
    });
    // The windows test above was made before this, so the flag affects a later resume and not this
    // call.
    if (step->networkUsages().count() > 0) step->_preempted_windows = 1;
    each_record_counter(step, sa_main, [](ResourceAmount<int>& r) { r.decreaseRealResourcesByRequirements(); });
    if (step_count(method) == 1 && step->_schedd_machine)
      step->_schedd_machine->decreaseRealResourcesByRequirements(cmMachine::SCHEDD_MACHINE);
    // A resumed step holds again what its preemption gave back.
    if (method == ASSIGN_SUSPENDED_STEP) step->_preempt_released = 0;
    if (KtFootprint kt{step}) kt.machine->decreaseRealResourcesByRequirements(step, kt.partition);
    // Despite its name, this flag is set here when the resources have been taken. The test at the
    // top reads it in that sense: a resumed step that has the flag, and whose preemption released
    // nothing, still holds what it counts.
    step->queue_flags |= cmStep::RESOURCES_RELEASED;
  }
  dprintfx(D_SCHED_TRACE, "decreaseRealResourcesByRequirements: Exiting\n");
}

// The filled requirements of the step (and its coscheduled steps) applied to the virtual
// amounts of the current range: taken (decrease) or given back.
void PreemptResourcesTracker::applyVirtualByRequirements(cmStep* step, _backfill_preempt_method method,
                                                         int preemptDelta, bool coscheduled, bool decrease) {
  // The same text serves the traces and the refusal of an unknown method, so the log names the
  // public function that was called.
  const char* name = decrease ? "decreaseVirtualResourcesByRequirements" : "increaseVirtualResourcesByRequirements";
  dprintfx(D_SCHED_TRACE, "%s: Entered\n", name);
  if (known_method(step, method, name)) {
    SimpleVector<cmStep*> steps(0, 5);
    walk_steps(step, coscheduled, steps);
    const bool sa_main = scale_across_main();
    // One Seen for the whole call: coscheduled steps that share a machine, user or class have
    // summed their needs there, and the sum is applied at the first of them.
    Seen seen;
    for (int i = 0; i < steps.size(); ++i) apply_virtual(steps[i], preemptDelta, decrease, sa_main, seen);
  }
  dprintfx(D_SCHED_TRACE, "%s: Exiting\n", name);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int preemptDelta, bool coscheduled) {
  applyVirtualByRequirements(step, method, preemptDelta, coscheduled, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int preemptDelta, bool coscheduled) {
  applyVirtualByRequirements(step, method, preemptDelta, coscheduled, false);
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method) {
  if (!step) return;
  dprintfx(D_NEGOTIATE, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces()->last(), step->id().c_str(),
           toString(method));
  // The order is fixed: reset, fill, apply. Without the reset the step would also take what the
  // last operation left on the shared records, and without the fill nothing would be taken.
  initializeRequirementsOnResources(step, method);
  increaseRequirementsOnResourcesBy(step, method);
  decreaseRealResourcesByRequirements(step, method);
}

namespace {

// The requirements of the steps to walk, filled for the method.
void fill_requirements(cmStep* step, PRT::_backfill_preempt_method method, bool coscheduled) {
  // All resets come before the first fill. In a single loop the second step's reset would wipe
  // what the first had put on a shared record: two members of one user with 4 tasks each would
  // leave 4 instead of 8.
  SimpleVector<cmStep*> steps(0, 5);
  walk_steps(step, coscheduled, steps);
  for (int i = 0; i < steps.size(); ++i) PRT::initializeRequirementsOnResources(steps[i], method);
  for (int i = 0; i < steps.size(); ++i) PRT::increaseRequirementsOnResourcesBy(steps[i], method);
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
  if (!step) return;
  VirtualSpaces* vs = virtual_spaces();
  const int32_t first = vs->first(), last = vs->last();
  dprintfx(D_NEGOTIATE, "BF PR: VR -V%d..%d(%s by %s)\n", first, last, step->id().c_str(), toString(method));
  // An empty range has no virtual space to change, so the requirements are not touched either.
  if (first > last) return;
  fill_requirements(step, method, coscheduled);
  // The preempted-step count is changed only by an operation whose range includes space 0, and
  // then by 1 whatever the length of the range. Over 0..3 it moves by 1, over 2..3 not at all.
  decreaseVirtualResourcesByRequirements(step, method, first == 0 ? 1 : 0, coscheduled);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
  if (!step) return;
  VirtualSpaces* vs = virtual_spaces();
  const int32_t first = vs->first(), last = vs->last();
  dprintfx(D_NEGOTIATE, "BF PR: VR +V%d..%d(%s by %s)\n", first, last, step->id().c_str(), toString(method));
  if (first > last) return;
  // Both directions walk the same coscheduled steps (those not ended), so that an increase
  // gives back exactly what the decrease took.
  fill_requirements(step, method, coscheduled);
  increaseVirtualResourcesByRequirements(step, method, first == 0 ? 1 : 0, coscheduled);
}

namespace {

// Takes the step's read lock, then its machines' locks, and releases them in the opposite order.
// The operation is called without coscheduling because only this step's machines are locked.
void with_locks(cmStep* step, const char* who, void (*op)(cmStep*, PRT::_backfill_preempt_method, bool),
                PRT::_backfill_preempt_method method) {
  if (!step) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", who, __LINE__);
    return;
  }
  step->readLock(who, __LINE__);
  PRT::lockMachinesOf(step, nullptr, false);
  op(step, method, false);
  PRT::unlockMachinesOf(step);
  step->unlock(who, __LINE__);
}

// The prepared and batched paths lock machines without calling lockMachinesOf(), but use its name,
// so that lock traces read the same whichever path made the move.
const char* const kLockWho =
    "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable<string, cmMachine*>*, bool)";
const char* const kUnlockWho = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";

// The entries, the machines and what the requirements are filled from, read once under
// the step's read lock.
void prepare_move(cmStep* step, PRT::PreparedMove& move) {
  // The lists are emptied first, so a move can be prepared again. The entries stay a snapshot: as
  // long as ready is set, with_prepared() does not look at the step's lists again.
  move.entries.clear();
  move.machines.clear();
  move.simple = true;
  walk_nodes(step, [&](Entry& e) {
    for (void* p = e.machine->runclasspath.first(); p; p = e.machine->runclasspath.next())
      e.runclasses.push_back(static_cast<RunClassRec*>(p));
    move.entries.push_back(e);
    // One entry with CPU usages is enough to keep the whole move off the short path and out of a
    // batch, as neither of them handles CPU requirements.
    if (e.usage && e.usage->cpuUsages().size() > 0) move.simple = false;
    for (cmMachine* m : move.machines)
      if (m == e.machine) return;
    move.machines.push_back(e.machine);
  });
  move.exclusive = exclusive(step);
  move.dstg_class = dstg_class(step);
  move.dstg_step = step->isDataStaging();
  move.user = step->_user_rec;
  move.group = step->_group_rec;
  move.user_class = step->_user_class_rec;
  move.cls = step->_class_rec;
  move.schedd = step->_schedd_machine;
  // The flat run-class list is built at the first use. By then the step's own run classes have
  // been looked up, which may have added records.
  move.runclasses_known = false;
  move.ready = true;
}

// Whether a move can be made by move_in_one_space: one virtual space, no trace of the
// general path wanted (its texts are then all it would add), no scale-across main, and no
// machine with a CPU manager.
bool one_space_move(const PRT::PreparedMove& move, PRT::_backfill_preempt_method method) {
  // The answer is worked out anew for each move, as the trace switches, the range and the CPU
  // managers may have changed since the last one. On false, with_prepared() falls back to the
  // general path, with the same locks held.
  if (!move.simple || method < PRT::SUSPEND || method > PRT::ASSIGN_SUSPENDED_STEP) return false;
  if (Printer::enabled(D_NEGOTIATE | D_SCHED_TRACE)) return false;
  VirtualSpaces* vs = virtual_spaces();
  // An empty range also fails this test, and the general path then returns without changing
  // anything.
  if (vs->first() != vs->last() || scale_across_main()) return false;
  for (cmMachine* m : move.machines)
    if (m->affinity.cpuMgr() || m->affinity.mcmMgr() || m->affinity.pcoreMgr()) return false;
  return true;
}

// Lays the run classes of all the machines end to end; runclass_end[i] is where machine i stops
// and the next one starts. Two machines with 2 and 3 run classes give ends of 2 and 5, so the
// second owns places 2 to 4.
void cache_runclasses(PRT::PreparedMove& move) {
  // Read before the trees are walked: if the generation moves on during the walk, the older number
  // is stored, and the next call builds the list again.
  const uint64_t generation = cmMachine::mapInputsGeneration();
  if (move.runclasses_known && move.runclass_generation == generation) return;
  move.runclasses.clear();
  move.runclass_end.clear();
  for (cmMachine* m : move.machines) {
    for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next())
      move.runclasses.push_back(static_cast<RunClassRec*>(p));
    move.runclass_end.push_back(static_cast<int32_t>(move.runclasses.size()));
  }
  move.runclass_generation = generation;
  move.runclasses_known = true;
}

// A machine's counters moved by their requirements in space k, as
// cmMachine::decrease/increaseVirtualResourcesByRequirements(EXECUTION) and
// RunClassRec's forms move them over a range of one space.
void apply_machine_in(cmMachine* m, RunClassRec* const* rc, RunClassRec* const* rc_end, int32_t k, bool decrease,
                      ResourceAmount<int>* idle) {
  // The counters hold amounts in use, so taking resources away raises them; MoveBatch::flush()
  // reckons the same way when it adds tasks on a decrease.
  auto apply = [decrease](ResourceAmount<int>& a) {
    if (decrease) a.decreaseVirtualResourcesByRequirements();
    else a.increaseVirtualResourcesByRequirements();
  };
  apply(m->steps_running);
  apply(m->exclusive_use);
  // Free starters have to be read on both sides of the change to tasks_running, since the class
  // totals and the idle count below depend on the difference.
  const int before_starters = m->max_starters - m->tasks_running.getVirtual(k);
  const int before_dstg = m->max_dstg_starters - m->dstg_tasks_run.getVirtual(k);
  apply(m->tasks_running);
  apply(m->dstg_tasks_run);
  const int after_starters = m->max_starters - m->tasks_running.getVirtual(k);
  const int after_dstg = m->max_dstg_starters - m->dstg_tasks_run.getVirtual(k);
  for (; rc != rc_end; ++rc) {
    RunClassRec* r = *rc;
    const bool dstg = r->class_rec && r->class_rec->is_data_stage == 1;
    // A run class can start no more than its machine can, so what counts is the smaller of the two
    // free amounts. Say a machine has 3 free of its starters and the class 3 of its own, and 3
    // tasks are taken: the smaller amount goes from 3 to 0, numMachAvail falls by 1 and
    // numInitAvail by 3.
    const int machine_before = dstg ? before_dstg : before_starters;
    const int machine_after = dstg ? after_dstg : after_starters;
    const int before = r->max_count - r->tasks_running.getVirtual(k);
    apply(r->tasks_running);
    const int after = r->max_count - r->tasks_running.getVirtual(k);
    const int eff_before = std::min(before, machine_before);
    const int eff_after = std::min(after, machine_after);
    if (decrease) {
      // The class loses a machine only when its free amount crosses from above 0 to 0 or less.
      // From 3 to 1 the machine still counts and only numInitAvail falls, by 2.
      if (eff_before > 0 && eff_after <= 0) r->class_rec->numMachAvail.decreaseVirtual(1, k, k);
      r->class_rec->numInitAvail.decreaseVirtual(std::max(eff_before - eff_after, 0), k, k);
    } else {
      if (eff_before <= 0 && eff_after > 0) r->class_rec->numMachAvail.increaseVirtual(1, k, k);
      r->class_rec->numInitAvail.increaseVirtual(std::max(eff_after - eff_before, 0), k, k);
    }
  }
  // The batch passes null and counts the idle changes itself, because it applies the sum of
  // several steps at once.
  if (!idle) return;
  if (decrease) {
    // A machine is idle when all its starters are free. With 8 starters, going from 8 free to 6
    // takes it off the idle count, going from 6 to 3 changes nothing, and going back from 3 to 8
    // puts it on again.
    if (before_starters == m->max_starters && before_starters > after_starters) idle->decreaseVirtual(1, k, k);
  } else {
    if (before_starters < m->max_starters && after_starters == m->max_starters) idle->increaseVirtual(1, k, k);
  }
}

// decrease/increaseVirtualResourcesBy(step, method, false) for a prepared step in the one
// space of the current range (one_space_move): the same requirements reset, filled and
// applied in the same order, over the prepared entries and run-class records instead of
// the step's lists and the machines' trees. The caller holds the step's and the machines'
// locks.
void move_in_one_space(cmStep* step, PRT::PreparedMove& move, PRT::_backfill_preempt_method method, bool decrease) {
  const int32_t k = virtual_spaces()->first();
  // The first fill looks up each entry's run-class record, which may make one: before the
  // records are listed.
  if (move.cls)
    for (Entry& e : move.entries)
      if (!e.runclassKnown) {
        e.runclass = e.machine->get_runclass(move.cls);
        e.runclassKnown = true;
      }
  cache_runclasses(move);

  // initializeRequirementsOnResources
  auto reset2 = [](ResourceAmount<int>& a, ResourceAmount<int>& b) {
    a.resetRequirement();
    b.resetRequirement();
  };
  if (UserRec* u = move.user) reset2(u->steps_running, u->cur_total_tasks);
  if (GroupRec* g = move.group) reset2(g->steps_running, g->cur_total_tasks);
  if (AuxClassRec* uc = move.user_class) reset2(uc->steps_running, uc->cur_total_tasks);
  if (ClassRec* c = move.cls) {
    reset2(c->steps_running, c->cur_total_tasks);
    // These two are cleared although nothing fills them here, so that the class is left with the
    // same requirements as after the general path.
    c->numInitAvail.resetRequirement();
    c->numMachAvail.resetRequirement();
  }
  if (move.schedd) move.schedd->steps_scheduled.resetRequirement();
  for (size_t i = 0; i < move.machines.size(); ++i) {
    cmMachine* m = move.machines[i];
    m->steps_running.resetRequirement();
    m->tasks_running.resetRequirement();
    m->dstg_tasks_run.resetRequirement();
    m->exclusive_use.resetRequirement();
    // The start of a machine's run classes is the end of the machine before it, and 0 for the
    // first.
    const int32_t from = i == 0 ? 0 : move.runclass_end[i - 1];
    for (int32_t r = from; r < move.runclass_end[i]; ++r) move.runclasses[r]->tasks_running.resetRequirement();
    m->affinity.initializeRequirementsOnResources();
  }
  ResourceAmount<int>* td = top_dog_counter(step);
  if (td) td->resetRequirement();

  // increaseRequirementsOnResourcesBy
  const int32_t S = step_count(method);
  int32_t n = 0;
  for (const Entry& e : move.entries) {
    n = add_sat(n, e.tasks);
    cmMachine* m = e.machine;
    m->steps_running.increaseRequirement(1);
    if (move.dstg_class) m->dstg_tasks_run.increaseRequirement(e.tasks);
    else m->tasks_running.increaseRequirement(e.tasks);
    if (move.exclusive && m->exclusive_use.getAmountRequirement() < 1) m->exclusive_use.increaseRequirement(1);
    if (move.cls && e.runclass)
      e.runclass->tasks_running.increaseRequirement(!move.dstg_class || move.dstg_step ? e.tasks : 0);
  }
  if (UserRec* u = move.user) {
    u->steps_running.increaseRequirement(S);
    u->cur_total_tasks.increaseRequirement(n);
  }
  if (GroupRec* g = move.group) {
    g->steps_running.increaseRequirement(S);
    g->cur_total_tasks.increaseRequirement(n);
  }
  if (AuxClassRec* uc = move.user_class) {
    uc->steps_running.increaseRequirement(1);
    uc->cur_total_tasks.increaseRequirement(n);
  }
  if (ClassRec* c = move.cls) {
    c->steps_running.increaseRequirement(S);
    c->cur_total_tasks.increaseRequirement(n);
  }
  if (S == 1 && move.schedd) move.schedd->steps_scheduled.increaseRequirement(1);
  if (td) td->increaseRequirement(1);

  // decrease/increaseVirtualResourcesByRequirements
  const int preemptDelta = k == 0 ? 1 : 0;
  cmModel* model = cmModel::themodel;
  ResourceAmount<int>* idle = model && model->scheduler ? &model->scheduler->idle_machines : nullptr;
  auto apply = [decrease](ResourceAmount<int>& a) {
    if (decrease) a.decreaseVirtualResourcesByRequirements();
    else a.increaseVirtualResourcesByRequirements();
  };
  // Goes over the distinct machines, not the entries, so each is applied once with the sum of its
  // entries, as Seen ensures on the general path.
  for (size_t i = 0; i < move.machines.size(); ++i) {
    cmMachine* m = move.machines[i];
    RunClassRec* const* rc = move.runclasses.data();
    apply_machine_in(m, rc + (i == 0 ? 0 : move.runclass_end[i - 1]), rc + move.runclass_end[i], k, decrease, idle);
    if (decrease) {
      m->virtuallyPreemptedStepCount -= preemptDelta;
      m->affinity.decreaseVirtualResourcesByRequirements();
    } else {
      m->virtuallyPreemptedStepCount += preemptDelta;
      m->affinity.increaseVirtualResourcesByRequirements();
    }
  }
  if (UserRec* u = move.user) {
    apply(u->steps_running);
    apply(u->cur_total_tasks);
  }
  if (GroupRec* g = move.group) {
    apply(g->steps_running);
    apply(g->cur_total_tasks);
  }
  if (AuxClassRec* uc = move.user_class) {
    apply(uc->steps_running);
    apply(uc->cur_total_tasks);
  }
  if (ClassRec* c = move.cls) {
    apply(c->steps_running);
    apply(c->cur_total_tasks);
  }
  if (move.schedd) apply(move.schedd->steps_scheduled);
  if (td) apply(*td);
}

// with_locks over the prepared entries: the same locks in the same order, the entries read
// under the step's read lock at the first move.
void with_prepared(cmStep* step, PRT::PreparedMove& move, const char* who,
                   void (*op)(cmStep*, PRT::_backfill_preempt_method, bool), PRT::_backfill_preempt_method method,
                   bool decrease) {
  if (!step) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", who, __LINE__);
    return;
  }
  step->readLock(who, __LINE__);
  // The first move pays for the walk, under the step's read lock; the later ones start from the
  // entries and run classes it left.
  if (!move.ready) prepare_move(step, move);
  for (cmMachine* m : move.machines) lock_machine(m, kLockWho);
  if (one_space_move(move, method)) {
    move_in_one_space(step, move, method, decrease);
  } else {
    // The outer values are kept and put back, so a prepared move made while another is in hand on
    // this thread does not end the outer one's use of its entries.
    cmStep* const outer_step = prepared_step;
    PRT::PreparedMove* const outer_move = prepared_move;
    prepared_step = step;
    prepared_move = &move;
    op(step, method, false);
    prepared_step = outer_step;
    prepared_move = outer_move;
  }
  for (cmMachine* m : move.machines) unlock_machine(m, kUnlockWho);
  step->unlock(who, __LINE__);
}

}  // namespace

size_t PreemptResourcesTracker::PreparedMoves::home(cmStep* step) const {
  // Fibonacci hashing of the address; its low bits are the allocator's alignment.
  const uint64_t h = (reinterpret_cast<uintptr_t>(step) >> 4) * 0x9E3779B97F4A7C15ull;
  // The mask stands in for a remainder and works only when the number of slots is a power of two
  // and not zero. grow() keeps it so by starting at 1024 and doubling.
  return static_cast<size_t>(h >> 32) & (_slots.size() - 1);
}

// Doubles the table and puts each step at its place for the new size, as the mask has changed. The
// moves themselves stay where they are; only the pointers to them travel, so a move handed out
// earlier remains good.
void PreemptResourcesTracker::PreparedMoves::grow() {
  std::vector<Slot> old;
  old.swap(_slots);
  _slots.resize(old.empty() ? 1024 : old.size() * 2);
  for (Slot& o : old) {
    if (!o.step) continue;
    size_t i = home(o.step);
    while (_slots[i].step) i = (i + 1) & (_slots.size() - 1);
    _slots[i] = std::move(o);
  }
}

std::shared_ptr<PRT::PreparedMove> PreemptResourcesTracker::PreparedMoves::of(cmStep* step) {
  // At least half of the slots stay empty, which is what ends the probing loops. With 1024 slots
  // the table grows when 512 steps are in it, and an empty table grows at the first call.
  if (2 * (_count + 1) > _slots.size()) grow();
  size_t i = home(step);
  for (; _slots[i].step; i = (i + 1) & (_slots.size() - 1))
    if (_slots[i].step == step) return _slots[i].move;
  // The step's address is the key, so the step must not be freed while it is here: a new step at
  // the same address would be given the old one's entries. clear() returns the reference.
  step->get_ref("PreemptResourcesTracker::PreparedMoves");
  _slots[i].step = step;
  _slots[i].move = std::make_shared<PreparedMove>();
  // A plain pointer into this table, so a move that someone still holds must not be used for
  // keeping parts after the table is gone.
  _slots[i].move->kept = &_kept;
  ++_count;
  return _slots[i].move;
}

// Meant to be called in two rounds, first with fetchSlot to bring in the slot, later without it to
// bring in the move the slot points at. Only the step's home slot is looked at; a step displaced
// by a collision just gets no hint.
void PreemptResourcesTracker::PreparedMoves::prefetch(cmStep* step, bool fetchSlot) const {
  if (_slots.empty()) return;
  const Slot& slot = _slots[home(step)];
  if (fetchSlot) {
    __builtin_prefetch(&slot);
    return;
  }
  // of() copies the pointer: the reference count, beside the move in one allocation.
  if (slot.step == step)
    if (const PreparedMove* mv = slot.move.get()) {
      __builtin_prefetch(reinterpret_cast<const char*>(mv) - 8, 1);
      __builtin_prefetch(mv, 1);
    }
}

// Gives back the references and empties the slots, but keeps their number for the next use. A move
// still held elsewhere survives, though the new id of the kept parts stops addKept() from using
// its old part.
void PreemptResourcesTracker::PreparedMoves::clear() {
  for (Slot& s : _slots)
    if (s.step) {
      s.step->rel_ref("PreemptResourcesTracker::PreparedMoves");
      s = Slot();
    }
  _count = 0;
  _kept.clear();
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method,
                                                                    PreparedMove& move) {
  with_prepared(step, move, "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, "
                "PreemptResourcesTracker::_backfill_preempt_method)",
                &PRT::decreaseVirtualResourcesBy, method, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method,
                                                                    PreparedMove& move) {
  with_prepared(step, move, "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
                "PreemptResourcesTracker::_backfill_preempt_method)",
                &PRT::increaseVirtualResourcesBy, method, false);
}

// ---- moves in a batch ----

bool PreemptResourcesTracker::MoveBatch::known(const void* p) const {
  // An empty table has no slot to probe, and the mask below would be taken from a size of 0. The
  // hash has to stay the same as in valueOf(), or keys stored there would not be found here.
  if (_slots.empty()) return false;
  const uint64_t h = (reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B97F4A7C15ull;
  for (size_t i = static_cast<size_t>(h >> 32) & (_slots.size() - 1); _slots[i].key; i = (i + 1) & (_slots.size() - 1))
    if (_slots[i].key == p) return true;
  return false;
}

// Finds or adds a key. A fresh key has the value -1, and the caller must store the real index
// before the key is looked up again. The pointer returned is good only until the next call, which
// may grow the table and move the slots.
int32_t* PreemptResourcesTracker::MoveBatch::valueOf(const void* p, bool* fresh) {
  // Keeps half of the slots empty so that probing ends. With 256 slots it is the call made with
  // 128 keys present that grows the table to 512.
  if (2 * (_keys + 1) > static_cast<int32_t>(_slots.size())) {
    std::vector<Slot> old;
    old.swap(_slots);
    _slots.assign(old.empty() ? 256 : old.size() * 2, Slot());
    // The places change with the size, so the list of used slots is built again; flush() empties
    // just those places and would otherwise leave old keys behind.
    _used.clear();
    for (const Slot& o : old) {
      if (!o.key) continue;
      const uint64_t h = (reinterpret_cast<uintptr_t>(o.key) >> 3) * 0x9E3779B97F4A7C15ull;
      size_t i = static_cast<size_t>(h >> 32) & (_slots.size() - 1);
      while (_slots[i].key) i = (i + 1) & (_slots.size() - 1);
      _slots[i] = o;
      _used.push_back(i);
    }
  }
  const uint64_t h = (reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B97F4A7C15ull;
  size_t i = static_cast<size_t>(h >> 32) & (_slots.size() - 1);
  for (; _slots[i].key; i = (i + 1) & (_slots.size() - 1))
    if (_slots[i].key == p) {
      *fresh = false;
      return &_slots[i].value;
    }
  *fresh = true;
  _slots[i].key = p;
  _slots[i].value = -1;
  _used.push_back(i);
  ++_keys;
  return &_slots[i].value;
}

namespace {
// Shared by every KeptParts of the process, and atomic so that two made on different threads
// cannot get the same number.
std::atomic<uint64_t> kept_parts_ids{0};
}

// The increment comes first, so the first id given is 1.
PreemptResourcesTracker::KeptParts::KeptParts() : _id(++kept_parts_ids) {}

void PreemptResourcesTracker::KeptParts::clear() {
  // A new id makes every index handed out before invalid at once: the moves still carry the old
  // id, and addKept() compares it before it uses the index.
  _id = ++kept_parts_ids;
  _parts.clear();
  _machines.clear();
  _runclasses.clear();
  _entries.clear();
  _records.clear();
}

// Estimates for n steps, not limits: the vectors grow beyond them if need be. Few records are
// reserved because neighbouring parts that name the same ones share them.
void PreemptResourcesTracker::KeptParts::reserve(size_t n) {
  _parts.reserve(n);
  _machines.reserve(2 * n);
  _runclasses.reserve(4 * n);
  _entries.reserve(2 * n);
  _records.reserve(64);
}

// Only a hint to the processor, but i must be the index of an existing part, because the part and
// its first machine are really read to find the next addresses.
void PreemptResourcesTracker::KeptParts::prefetch(int32_t i) const {
  const Part& p = _parts[static_cast<size_t>(i)];
  __builtin_prefetch(&p);
  __builtin_prefetch(&_machines[static_cast<size_t>(p.machines_from)]);
  __builtin_prefetch(&_entries[static_cast<size_t>(p.entries_from)]);
  if (p.records_to > p.records_from) __builtin_prefetch(&_records[static_cast<size_t>(p.records_from)]);
  if (p.machines_to > p.machines_from) {
    const Machine& m = _machines[static_cast<size_t>(p.machines_from)];
    if (m.rc_to > m.rc_from) __builtin_prefetch(&_runclasses[static_cast<size_t>(m.rc_from)]);
  }
}

bool PreemptResourcesTracker::MoveBatch::batchable(_backfill_preempt_method method, int32_t* k) const {
  // A batch locks each machine once for many steps, so with lock tracing on it would not write the
  // lines that single moves write.
  if (Printer::enabled(D_LOCKING)) return false;
  VirtualSpaces* vs = virtual_spaces();
  *k = vs->first();
  // A batch holds moves of one virtual space; _k is -1 while it is empty. A move for another space
  // is refused until flush() has applied what is there.
  if (_k >= 0 && *k != _k) return false;
  if (method < SUSPEND || method > ASSIGN_SUSPENDED_STEP || Printer::enabled(D_NEGOTIATE | D_SCHED_TRACE)) return false;
  return vs->first() == vs->last() && !scale_across_main();
}

// Adds the step's move to the sums without changing any counter; that happens in flush(). On false
// nothing has been added to the batch, and the caller has to make the move in another way.
bool PreemptResourcesTracker::MoveBatch::add(cmStep* step, _backfill_preempt_method method, PreparedMove& move,
                                             KeptParts* own) {
  static const char* const who = "bool PreemptResourcesTracker::MoveBatch::add(cmStep*, "
                                 "PreemptResourcesTracker::_backfill_preempt_method, PreparedMove&)";
  int32_t k = -1;
  if (!step || !batchable(method, &k)) return false;
  step->readLock(who, __LINE__);
  // one_space_move's test, each machine's CPU managers looked at when the batch first
  // meets it (they change only under "serverpath").
  bool ok = move.ready && move.simple;
  // An entry whose run class has not been looked up yet is refused, since the lookup may make a
  // record. The step's first move through with_prepared() fills it in, and later ones can be
  // batched.
  if (ok && move.cls)
    for (const Entry& e : move.entries)
      if (!e.runclassKnown) {
        ok = false;
        break;
      }
  // A machine already in the batch passed this test when it came in and is not looked at again.
  if (ok)
    for (cmMachine* m : move.machines)
      if (!known(m) && (m->affinity.cpuMgr() || m->affinity.mcmMgr() || m->affinity.pcoreMgr())) {
        ok = false;
        break;
      }
  if (!ok) {
    step->unlock(who, __LINE__);
    return false;
  }
  cache_runclasses(move);

  // What the batch sums of the step, kept: its distinct machines (few) in the order of
  // first sight, each with its run-class records as the step's move lists them, its
  // entries, and the records' counters.
  KeptParts* kept = move.kept ? move.kept : own;
  KeptParts& to = kept ? *kept : _scratch;
  if (!kept) {
    // Its records at the same places as the last one's need not be the same.
    _scratch.clear();
    // The scratch parts were just emptied and will be filled at the same places with other
    // records, so sums remembered for them must not be taken up by addPart().
    if (_last_kept == &_scratch) _last_kept = nullptr;
  }
  KeptParts::Part pt;
  pt.machines_from = static_cast<int32_t>(to._machines.size());
  pt.entries_from = static_cast<int32_t>(to._entries.size());
  pt.records_from = static_cast<int32_t>(to._records.size());
  pt.runclass_generation = move.runclass_generation;
  pt.exclusive = move.exclusive;
  pt.dstg_class = move.dstg_class;
  pt.dstg_step = move.dstg_step;
  pt.cls = move.cls != nullptr;
  pt.steps = step_count(method);
  // Copies each machine with the range of its run classes, now counted in the shared array of the
  // kept parts instead of the move's own.
  for (size_t i = 0; i < move.machines.size(); ++i) {
    const int32_t from = i == 0 ? 0 : move.runclass_end[i - 1];
    const int32_t rc_from = static_cast<int32_t>(to._runclasses.size());
    for (int32_t r = from; r < move.runclass_end[i]; ++r) to._runclasses.push_back(move.runclasses[r]);
    to._machines.push_back({move.machines[i], rc_from, static_cast<int32_t>(to._runclasses.size())});
  }
  int32_t n = 0;
  // Entries name their machine by its place within this part. The search has no bound because
  // prepare_move() put the machine of every entry in the list.
  for (const Entry& e : move.entries) {
    n = add_sat(n, e.tasks);
    int32_t i = 0;
    while (move.machines[i] != e.machine) ++i;
    to._entries.push_back({i, e.tasks, e.runclass});
  }
  const int32_t S = step_count(method);
  auto record = [&](const void* key, ResourceAmount<int>* a, ResourceAmount<int>* b, int32_t x, int32_t y,
                    ClassRec* cls = nullptr) { to._records.push_back({key, a, b, x, y, cls}); };
  if (UserRec* u = move.user) record(u, &u->steps_running, &u->cur_total_tasks, S, n);
  if (GroupRec* g = move.group) record(g, &g->steps_running, &g->cur_total_tasks, S, n);
  if (AuxClassRec* uc = move.user_class) record(uc, &uc->steps_running, &uc->cur_total_tasks, 1, n);
  if (ClassRec* c = move.cls) record(c, &c->steps_running, &c->cur_total_tasks, S, n, c);
  // Keyed by the counter and not by the machine, which may be in the same table as a machine that
  // runs steps. The record is added even when its amount is 0, so that the flush resets the
  // requirement as a single move would.
  if (cmMachine* schedd = move.schedd)
    record(&schedd->steps_scheduled, &schedd->steps_scheduled, nullptr, S == 1 ? 1 : 0, 0);
  // The top-dog counter is not stored in the part, as a step may have another one, or none, at its
  // next move; addKept() is given it each time.
  ResourceAmount<int>* td = top_dog_counter(step);
  step->unlock(who, __LINE__);
  pt.machines_to = static_cast<int32_t>(to._machines.size());
  pt.entries_to = static_cast<int32_t>(to._entries.size());
  pt.records_to = static_cast<int32_t>(to._records.size());
  // Steps of one owner, class and schedd name the same records: the part before's, when
  // they are the same, serve (parts only read them).
  if (!to._parts.empty()) {
    // Only the part directly before is compared, field by field, amounts included. If its records
    // are 0 to 4 and the new ones 5 to 9 are equal, the array is cut back to 5 and the new part
    // points at 0 to 4.
    const KeptParts::Part& last = to._parts.back();
    const int32_t n_last = last.records_to - last.records_from, n_own = pt.records_to - pt.records_from;
    bool same = n_last == n_own;
    for (int32_t r = 0; same && r < n_own; ++r) {
      const KeptParts::Record& x = to._records[static_cast<size_t>(last.records_from + r)];
      const KeptParts::Record& y = to._records[static_cast<size_t>(pt.records_from + r)];
      same = x.key == y.key && x.a == y.a && x.b == y.b && x.x == y.x && x.y == y.y && x.cls == y.cls;
    }
    if (same) {
      to._records.resize(static_cast<size_t>(pt.records_from));
      pt.records_from = last.records_from;
      pt.records_to = last.records_to;
    }
  }
  const int32_t i = static_cast<int32_t>(to._parts.size());
  to._parts.push_back(pt);
  if (kept) {
    // The index is valid only together with the id: after a clear() the same index may belong to
    // another step's part.
    move.kept_part = i;
    move.kept_id = kept->id();
  }
  addPart(to, i, k, td);
  return true;
}

// The quick way for a step that add() has taken before: no step lock and no walk over its entries.
// False means that the part is missing or out of date, and nothing has been added.
bool PreemptResourcesTracker::MoveBatch::addKept(PreparedMove& move, KeptParts* own, _backfill_preempt_method method,
                                                 ResourceAmount<int>* topDog) {
  const KeptParts* kept = move.kept ? move.kept : own;
  if (!kept || move.kept_part < 0 || move.kept_id != kept->id()) return false;
  const KeptParts::Part& pt = kept->_parts[static_cast<size_t>(move.kept_part)];
  // The CPU managers were looked at as add() took the part (they change only under
  // "serverpath", which the pass holds).
  int32_t k = -1;
  if (!batchable(method, &k)) return false;
  // The stored amounts hold only for methods with the same step count, and the stored run-class
  // pointers only while the machines' run classes are those listed at the time.
  if (pt.steps != step_count(method) || pt.runclass_generation != cmMachine::mapInputsGeneration()) return false;
  addPart(*kept, move.kept_part, k, topDog);
  return true;
}

void PreemptResourcesTracker::MoveBatch::addPart(const KeptParts& kept, int32_t i, int32_t k,
                                                 ResourceAmount<int>* topDog) {
  const KeptParts::Part& pt = kept._parts[static_cast<size_t>(i)];
  _k = k;
  ++_steps;

  // The step's machines: their sums, in the order of first sight.
  constexpr int32_t kFew = 8;
  // Translates a machine's place in the part to its place in the batch, for the entries below. Up
  // to 8 machines need no allocation.
  int32_t local[kFew];
  std::vector<int32_t> more;
  int32_t* at = local;
  const int32_t machines = pt.machines_to - pt.machines_from;
  if (machines > kFew) {
    more.resize(static_cast<size_t>(machines));
    at = more.data();
  }
  for (int32_t j = 0; j < machines; ++j) {
    const KeptParts::Machine& km = kept._machines[static_cast<size_t>(pt.machines_from + j)];
    cmMachine* m = km.machine;
    bool fresh = false;
    int32_t* slot = valueOf(m, &fresh);
    // The first step to meet a machine brings its list of run classes; _rc_tasks grows along with
    // it, so both arrays share their indexes.
    if (fresh) {
      *slot = static_cast<int32_t>(_machines.size());
      MachineSum sum;
      sum.machine = m;
      sum.rc_from = static_cast<int32_t>(_runclasses.size());
      for (int32_t r = km.rc_from; r < km.rc_to; ++r) {
        _runclasses.push_back(kept._runclasses[static_cast<size_t>(r)]);
        _rc_tasks.push_back(0);
      }
      sum.rc_to = static_cast<int32_t>(_runclasses.size());
      _machines.push_back(sum);
    }
    MachineSum& sum = _machines[*slot];
    at[j] = *slot;
    // Counts steps and not entries, because each single move would have changed the machine's
    // preempted-step count once.
    ++sum.moves;
    // A step's exclusive use counts 1 on each of its machines however many entries.
    if (pt.exclusive) sum.exclusive = add_sat(sum.exclusive, 1);
    const int32_t node = static_cast<int32_t>(_tasks.size());
    // One node for each step on each machine, chained by index in the order the steps came.
    // flush() walks the chain to repeat the steps one by one for the idle count.
    _tasks.push_back({0, -1});
    if (sum.tasks_tail >= 0) _tasks[sum.tasks_tail].next = node;
    else sum.tasks_head = node;
    sum.tasks_tail = node;
  }
  // The machine's last node is this step's own, as the loop above added one for each of its
  // distinct machines.
  for (int32_t x = pt.entries_from; x < pt.entries_to; ++x) {
    const KeptParts::EntryPart& e = kept._entries[static_cast<size_t>(x)];
    MachineSum& sum = _machines[at[e.machine]];
    sum.steps = add_sat(sum.steps, 1);
    // Data-staging tasks stay out of the node, since only tasks_running decides whether a machine
    // is idle.
    if (pt.dstg_class) {
      sum.dstg = add_sat(sum.dstg, e.tasks);
    } else {
      sum.tasks = add_sat(sum.tasks, e.tasks);
      StepTasks& t = _tasks[sum.tasks_tail];
      t.tasks = add_sat(t.tasks, e.tasks);
    }
    if (pt.cls && e.runclass)
      for (int32_t r = sum.rc_from; r < sum.rc_to; ++r)
        if (_runclasses[r] == e.runclass) {
          _rc_tasks[r] = add_sat(_rc_tasks[r], !pt.dstg_class || pt.dstg_step ? e.tasks : 0);
          break;
        }
  }

  // The records' counters, summed apart and applied once at the flush. The parts of
  // steps naming the same records share them (Kept): the sums found for the last part's
  // serve the next one that shares its records.
  const bool same = &kept == _last_kept && pt.records_from == _last_from && pt.records_to == _last_to;
  // With other records, the places found for the last part are dropped and gathered anew below.
  // With the same ones they are used directly, without a lookup for each record.
  if (!same) {
    _last_kept = &kept;
    _last_from = pt.records_from;
    _last_to = pt.records_to;
    _last_sums.clear();
  }
  for (int32_t x = pt.records_from; x < pt.records_to; ++x) {
    const KeptParts::Record& kr = kept._records[static_cast<size_t>(x)];
    int32_t at_sum;
    if (same) {
      at_sum = _last_sums[static_cast<size_t>(x - pt.records_from)];
    } else {
      bool fresh = false;
      int32_t* slot = valueOf(kr.key, &fresh);
      if (fresh) {
        *slot = static_cast<int32_t>(_records.size());
        _records.push_back({kr.a, kr.b, 0, 0});
        // Noted once per class, at its first sight; flush() clears the class's two availability
        // requirements, as a single move does.
        if (kr.cls) _classes_reset.push_back(kr.cls);
      }
      at_sum = *slot;
      _last_sums.push_back(at_sum);
    }
    RecordSum& r = _records[static_cast<size_t>(at_sum)];
    r.x = add_sat(r.x, kr.x);
    r.y = add_sat(r.y, kr.y);
  }
  if (topDog) {
    bool fresh = false;
    int32_t* slot = valueOf(topDog, &fresh);
    if (fresh) {
      *slot = static_cast<int32_t>(_records.size());
      _records.push_back({topDog, nullptr, 0, 0});
    }
    RecordSum& r = _records[static_cast<size_t>(*slot)];
    r.x = add_sat(r.x, 1);
  }
}

// Hints only, with no change to anything: the lock, the counters and the run classes that flush()
// is about to write.
void PreemptResourcesTracker::MoveBatch::prefetchMachine(const MachineSum& sum) const {
  cmMachine* m = sum.machine;
  __builtin_prefetch(&m->machineLock(), 1);
  __builtin_prefetch(&m->steps_running, 1);
  __builtin_prefetch(&m->tasks_running, 1);
  __builtin_prefetch(&m->dstg_tasks_run, 1);
  __builtin_prefetch(&m->exclusive_use, 1);
  // The preempted-step count and the starter limits lie on lines of their own.
  __builtin_prefetch(&m->virtuallyPreemptedStepCount, 1);
  __builtin_prefetch(&m->max_starters);
  for (int32_t r = sum.rc_from; r < sum.rc_to; ++r) __builtin_prefetch(_runclasses[r], 1);
}

// Applies the sums, one lock per machine however many steps met there, and leaves the batch empty
// for another space. Moves added but not flushed have changed no counter.
void PreemptResourcesTracker::MoveBatch::flush() {
  if (_steps == 0) return;
  VirtualSpaces* vs = virtual_spaces();
  // The caller's range is kept and put back at the end. In between it is narrowed to the batch's
  // space, because the calls that apply requirements work on the current range.
  const int32_t f = vs->first(), l = vs->last();
  const int32_t k = _k;
  vs->setRange(k, k);
  const int preemptDelta = k == 0 ? 1 : 0;
  cmModel* model = cmModel::themodel;
  ResourceAmount<int>* idle = model && model->scheduler ? &model->scheduler->idle_machines : nullptr;
  // Resets before it sets, so the counter's requirement is exactly the batch's sum and nothing an
  // earlier operation left.
  auto require = [](ResourceAmount<int>& a, int32_t x) {
    a.resetRequirement();
    a.increaseRequirement(x);
  };
  // The machines lie scattered: each one's lock, counters and run-class records on their
  // way while the ones before are applied.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < _machines.size() && i < kAhead; ++i) prefetchMachine(_machines[i]);
  for (size_t i = 0; i < _machines.size(); ++i) {
    if (i + kAhead < _machines.size()) prefetchMachine(_machines[i + kAhead]);
    const MachineSum& sum = _machines[i];
    cmMachine* m = sum.machine;
    // Machines are locked one at a time, each just for its own change, unlike a single move, which
    // holds all of its machines at once.
    lock_machine(m, kLockWho);
    require(m->steps_running, sum.steps);
    require(m->tasks_running, sum.tasks);
    require(m->dstg_tasks_run, sum.dstg);
    require(m->exclusive_use, sum.exclusive);
    for (int32_t r = sum.rc_from; r < sum.rc_to; ++r) require(_runclasses[r]->tasks_running, _rc_tasks[r]);
    // No machine of a batch has a CPU manager (add() looks at each one, a kept part's were
    // looked at when it was kept): there is no CPU-manager requirement to reset or apply.
    // The idle count as the steps, one after the other, would have changed it.
    int32_t crossings = 0;
    if (idle) {
      // Must be read before apply_machine_in() moves the counter, since the replay starts from the
      // amount before the batch.
      int32_t used = m->tasks_running.getVirtual(k);
      // The sum alone can miss a crossing. With 8 starters and 5 tasks in use, giving back 5 and
      // then 2 passes through 8 free and counts one idle machine; giving back 7 at once would go
      // from 3 free to 10 and never equal 8.
      for (int32_t t = sum.tasks_head; t >= 0; t = _tasks[t].next) {
        // A negative amount counts as 0, so a step can move the count in the batch's direction
        // only.
        const int32_t r = _tasks[t].tasks < 0 ? 0 : _tasks[t].tasks;
        const int before = m->max_starters - used;
        int32_t next;
        if (_decrease) {
          // The running amount stops at the ends of the int range, as overflow of a signed int is
          // undefined.
          if (__builtin_add_overflow(used, r, &next)) next = INT_MAX;
        } else {
          if (__builtin_sub_overflow(used, r, &next)) next = INT_MIN;
        }
        used = next;
        const int after = m->max_starters - used;
        if (_decrease ? (before == m->max_starters && before > after) : (before < m->max_starters && after == m->max_starters))
          ++crossings;
      }
    }
    RunClassRec* const* rc = _runclasses.data();
    // Null for the idle counter, because the crossings counted above are applied below; passing it
    // would count them twice.
    apply_machine_in(m, rc + sum.rc_from, rc + sum.rc_to, k, _decrease, nullptr);
    if (_decrease) {
      // One for each step that met the machine, and only when the batch is for space 0: three
      // steps there change the count by 3.
      m->virtuallyPreemptedStepCount -= preemptDelta * sum.moves;
      for (int32_t i = 0; i < crossings; ++i) idle->decreaseVirtual(1, k, k);
    } else {
      m->virtuallyPreemptedStepCount += preemptDelta * sum.moves;
      for (int32_t i = 0; i < crossings; ++i) idle->increaseVirtual(1, k, k);
    }
    unlock_machine(m, kUnlockWho);
  }
  for (ClassRec* c : _classes_reset) {
    c->numInitAvail.resetRequirement();
    c->numMachAvail.resetRequirement();
  }
  // Each record is applied once with the sum over all steps that named it. The schedd and top-dog
  // entries have a single counter, so b is null for them.
  for (const RecordSum& r : _records) {
    require(*r.a, r.x);
    if (r.b) require(*r.b, r.y);
    if (_decrease) {
      r.a->decreaseVirtualResourcesByRequirements();
      if (r.b) r.b->decreaseVirtualResourcesByRequirements();
    } else {
      r.a->increaseVirtualResourcesByRequirements();
      if (r.b) r.b->increaseVirtualResourcesByRequirements();
    }
  }
  vs->setRange(f, l);
  // Empties only the slots that were used, so the cost follows the number of keys and not the size
  // of the table, which stays for the next batch.
  for (size_t i : _used) _slots[i] = Slot();
  _used.clear();
  _keys = 0;
  _machines.clear();
  _runclasses.clear();
  _rc_tasks.clear();
  _tasks.clear();
  _records.clear();
  _classes_reset.clear();
  // The remembered places point into _records, which has just been emptied.
  _last_kept = nullptr;
  _last_sums.clear();
  _steps = 0;
  _k = -1;
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  with_locks(step, "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, "
             "PreemptResourcesTracker::_backfill_preempt_method)",
             &PRT::decreaseVirtualResourcesBy, method);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  with_locks(step, "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
             "PreemptResourcesTracker::_backfill_preempt_method)",
             &PRT::increaseVirtualResourcesBy, method);
}

// ---- a starter's extra resources ----

namespace {

// The starter's requirements less what its direct victims give back, applied over the
// current range; the machines' preempted counts stay. The requirements are filled and
// applied over one walk of the starter's coscheduled steps, every member whatever its
// state: a starter waits across passes, and a member that ends between the decrease and
// the increase must still be given back what the decrease took of it.
void apply_extra(cmStep* starter, PRT::_backfill_preempt_method method, const std::vector<PRT::Victim>& victims,
                 bool decrease) {
  // The range is the one current at the call. An increase that undoes a decrease needs the same
  // range and the same victims, since both are read again here.
  VirtualSpaces* vs = virtual_spaces();
  const int32_t first = vs->first(), last = vs->last();
  dprintfx(D_NEGOTIATE, decrease ? "BF PR: VR -eV%d..%d(%s by %s)\n" : "BF PR: VR +eV%d..%d(%s by %s)\n", first, last,
           starter->id().c_str(), PRT::toString(method));
  if (first > last || !known_method(starter, method, decrease ? "decreaseVirtualResourcesByExtra"
                                                               : "increaseVirtualResourcesByExtra"))
    return;
  SimpleVector<cmStep*> steps(0, 5);
  every_member(starter, steps);
  // Members are reset first, then filled, so that shared records hold the sum of them all. With no
  // reset here for the victims, only counters the starter's steps use are certain to start from 0.
  for (int i = 0; i < steps.size(); ++i) PRT::initializeRequirementsOnResources(steps[i], method);
  for (int i = 0; i < steps.size(); ++i) PRT::increaseRequirementsOnResourcesBy(steps[i], method);
  // Comes after the fill, because it takes the victims' shares off the starter's. If the starter
  // needs 8 tasks on a machine and a victim there gives back 5, 3 are applied.
  for (const PRT::Victim& v : victims)
    if (v.step) PRT::decreaseRequirementsOnResourcesBy(v.step, v.method);
  const bool sa_main = scale_across_main();
  Seen seen;
  // Walks the starter's steps alone: a machine that only a victim runs on is not applied here.
  for (int i = 0; i < steps.size(); ++i) apply_virtual(steps[i], 0, decrease, sa_main, seen);
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(cmStep* starter, _backfill_preempt_method method,
                                                              const std::vector<Victim>& victims) {
  if (starter) apply_extra(starter, method, victims, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(cmStep* starter, _backfill_preempt_method method,
                                                              const std::vector<Victim>& victims) {
  if (starter) apply_extra(starter, method, victims, false);
}

namespace {

// An unchecked cast of a stored number. A value outside the enum is caught later by
// known_method(), which logs it and changes nothing.
PRT::_backfill_preempt_method as_method(int32_t m) { return static_cast<PRT::_backfill_preempt_method>(m); }

// The container's direct victims with the method each gives back in.
std::vector<PRT::Victim> direct_victims(StartingCMStepContainer* c) {
  // Positions that lead to no container, and containers without a step, are left out, as there is
  // nothing for them to give back.
  std::vector<PRT::Victim> out;
  for (PreemptPendingPosition p : c->directDependencies)
    if (PreemptPendingCMStepContainer* v = *p; v && v->step) out.push_back({v->step, as_method(v->getPreemptMethod())});
  return out;
}

void extra_with_locks(StartingCMStepContainer* c, PRT::_backfill_preempt_method method, cmStep* held, bool decrease,
                      const char* who) {
  if (!c || !c->step) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", who, __LINE__);
    return;
  }
  // The order is the starter's step, then the steps of its victims, then the machines; the release
  // goes the other way. held is passed unchanged to each of the four step calls, so that locking
  // and unlocking treat it alike.
  c->lock_step(held);
  c->lock_p_steps(held);
  // The machines of every coscheduled member, each once: the operation changes them all.
  PRT::MachineTable machines;
  PRT::lockMachinesOf(c->step, &machines, true);
  if (decrease)
    PRT::decreaseVirtualResourcesByExtra(c, method);
  else
    PRT::increaseVirtualResourcesByExtra(c, method);
  PRT::unlockMachinesOf(machines);
  c->unlock_p_steps(held);
  c->unlock_step(held);
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              _backfill_preempt_method method) {
  // Takes no locks itself; extra_with_locks() is the form that does. A container without a step is
  // passed over silently.
  if (c && c->step) apply_extra(c->step, method, direct_victims(c), true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
  // Without a method given, the one stored in the container is used. It has to be the same for the
  // decrease and the increase, or the two would not cancel out.
  if (c) decreaseVirtualResourcesByExtra(c, as_method(c->accountingMethod));
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              _backfill_preempt_method method) {
  if (c && c->step) apply_extra(c->step, method, direct_victims(c), false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
  if (c) increaseVirtualResourcesByExtra(c, as_method(c->accountingMethod));
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
  extra_with_locks(c, method, held, true,
                   "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra("
                   "StartingCMStepContainer*, PreemptResourcesTracker::_backfill_preempt_method, cmStep*)");
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held) {
  // A null container has no stored method to read. The call goes on only so that the refusal is
  // logged under this function's name; TERMINATE is never put to use.
  if (!c) {
    extra_with_locks(c, TERMINATE, held, true,
                     "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra("
                     "StartingCMStepContainer*, cmStep*)");
    return;
  }
  decreaseVirtualResourcesWithLockingByExtra(c, as_method(c->accountingMethod), held);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
  extra_with_locks(c, method, held, false,
                   "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra("
                   "StartingCMStepContainer*, PreemptResourcesTracker::_backfill_preempt_method, cmStep*)");
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held) {
  // As in the decreasing form, this only reaches the log line for a null container, and the method
  // given does not matter.
  if (!c) {
    extra_with_locks(c, TERMINATE, held, false,
                     "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra("
                     "StartingCMStepContainer*, cmStep*)");
    return;
  }
  increaseVirtualResourcesWithLockingByExtra(c, as_method(c->accountingMethod), held);
}

// ---- reservations ----

namespace {

// The machine held once by a reservation: its counter's requirement 1.
void hold(cmMachine* m) {
  // Reset and then raised, so the requirement is exactly 1 however often the machine has been held
  // before.
  m->reservation_use.resetRequirement();
  m->reservation_use.increaseRequirement(1);
}

// Makes one list without nulls, which the locking, the change and the unlocking then all share, so
// they cover the same machines.
std::vector<cmMachine*> reserved_machines(cmReservation* r) {
  std::vector<cmMachine*> v;
  SimpleVector<cmMachine*> reserved = r->machineList();
  for (int i = 0; i < reserved.size(); ++i)
    if (reserved[i]) v.push_back(reserved[i]);
  return v;
}

void real_change(cmReservation* r, bool take) {
  if (!r) return;
  const int32_t last = virtual_spaces()->last();
  // With no virtual space at all even the real amounts are left unchanged.
  if (last < 0) return;
  dprintfx(D_NEGOTIATE, take ? "BF PR: VR -R..V%d(%s)\n" : "BF PR: VR +R..V%d(%s)\n", last, r->id.c_str());
  // A reservation of a partition holds no single machines here, so it is traced but moves no
  // counter.
  if (r->kt_partition) return;
  const std::vector<cmMachine*> machines = reserved_machines(r);
  // All the machines are locked before the first is changed, and released only after the last.
  PRT::lockMachinesOf(machines);
  for (cmMachine* m : machines) {
    hold(m);
    if (take)
      m->reservation_use.decreaseRealResourcesByRequirements();
    else
      m->reservation_use.increaseRealResourcesByRequirements();
  }
  PRT::unlockMachinesOf(machines);
}

// The list may contain nulls, which the lock, change and unlock functions each pass over. With a
// partition only the trace is written.
void virtual_change(const std::vector<cmMachine*>& machines, cmKtPartition* partition, const char* id, bool take) {
  VirtualSpaces* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, take ? "BF PR: VR -V%d..%d(%s)\n" : "BF PR: VR +V%d..%d(%s)\n", vs->first(), vs->last(),
           id ? id : "");
  if (partition) return;
  PRT::lockMachinesOf(machines);
  if (take)
    PRT::decreaseVirtualResourcesBy(machines);
  else
    PRT::increaseVirtualResourcesBy(machines);
  PRT::unlockMachinesOf(machines);
}

// Takes no locks, so a caller that uses it through the public forms without "WithLocking" must
// hold the machines' locks. An empty range changes nothing.
void held_virtual(const std::vector<cmMachine*>& machines, bool take) {
  VirtualSpaces* vs = virtual_spaces();
  if (vs->first() > vs->last()) return;
  for (cmMachine* m : machines) {
    if (!m) continue;
    hold(m);
    if (take)
      m->decreaseVirtualResourcesByRequirements(cmMachine::RESERVED_MACHINE);
    else
      m->increaseVirtualResourcesByRequirements(cmMachine::RESERVED_MACHINE);
  }
}

}  // namespace

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation* r) { real_change(r, true); }
void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation* r) { real_change(r, false); }

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation* r) {
  // The form for a reservation differs from the one below only in where the machines, the
  // partition and the name come from.
  if (r) virtual_change(reserved_machines(r), r->kt_partition, r->id.c_str(), true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(const std::vector<cmMachine*>& machines,
                                                                    cmKtPartition* partition, const char* id) {
  virtual_change(machines, partition, id, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(const std::vector<cmMachine*>& machines,
                                                                    cmKtPartition* partition, const char* id) {
  virtual_change(machines, partition, id, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
  held_virtual(machines, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
  held_virtual(machines, false);
}

// ---- a new virtual space ----

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& k) {
  static const char* const who = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
  dprintfx(D_SCHED_TRACE, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
  // Users and, inside each, the records of that user in a class. The lambda's own k is the
  // argument passed through each_user.
  each_user(
      [](UserRec* u, const int& k) {
        u->steps_running.resetVirtual(k);
        u->cur_total_tasks.resetVirtual(k);
        for (void* p = u->uclass_index.first(); p; p = u->uclass_index.next()) {
          AuxClassRec* uc = static_cast<AuxClassRec*>(p);
          uc->steps_running.resetVirtual(k);
          uc->cur_total_tasks.resetVirtual(k);
        }
      },
      k);
  BT_Path::path_t path(0, 5);
  for (void* r = cmModel::grouppath.locate_first(path); r; r = cmModel::grouppath.locate_next(path)) {
    GroupRec* g = static_cast<GroupRec*>(r);
    g->steps_running.resetVirtual(k);
    g->cur_total_tasks.resetVirtual(k);
  }
  cmModel* c = cmModel::themodel;
  if (c) {
    {
      // The guard lives only in this block, so "classpath" is released before any machine lock is
      // taken below.
      SemaphoreGuard classes(who, c->classpath, "classpath", SemaphoreGuard::Read);
      BT_Path::path_t cp(0, 5);
      for (void* r = c->classpath.bt_path().locate_first(cp); r; r = c->classpath.bt_path().locate_next(cp)) {
        ClassRec* cls = static_cast<ClassRec*>(r);
        cls->steps_running.resetVirtual(k);
        cls->numInitAvail.resetVirtual(k);
        cls->numMachAvail.resetVirtual(k);
        cls->cur_total_tasks.resetVirtual(k);
      }
    }
    // The pass holds "serverpath" and "Update Queues"; the cloud server path changes only
    // under "Update Queues", so neither index lock is taken here.
    if (deferred.allowed && deferred.open) {
      // Every machine's counters follow the open generation: the copy is logged, and the
      // CPU managers, which keep their own amounts, are copied at once.
      VirtualSpaces* vs = virtual_spaces();
      // Space k copies the one before it, by slot and not by number. Space 0 has no virtual space
      // before it, which the -1 says.
      vs->logCopy(vs->slot(k), k == 0 ? -1 : vs->slot(k - 1));
      // These machines were noted while the first space of the pass was copied; each one's
      // affinity amounts are copied for every new space.
      for (cmMachine* m : deferred.affinity) {
        m->writeLock(who);
        m->affinity.initializeVirtualResources(k);
        m->unlock(who);
      }
      // Cloud machines do not take part in the deferred copies, so their counters are copied
      // directly each time.
      for_cloud_machines(c, [&](cmMachine* m) {
        m->writeLock(who);
        reset_machine_counters(m, k);
        m->unlock(who);
      });
    } else {
      // True only for the first space made while a DeferredCopies is active. That space is copied
      // in full, and the counters then join, so later spaces take the short branch above.
      const bool follow = deferred.allowed;
      if (follow) {
        // The generation is opened before any counter joins it, and the list of machines with CPU
        // managers starts empty for the pass.
        virtual_spaces()->openCopies();
        deferred.open = true;
        deferred.affinity.clear();
      }
      each_machine_copied(c, who, [&](cmMachine* m, int what) {
        m->writeLock(who);
        if (what == kServer) {
          reset_machine_counters(m, k);
          for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next()) {
            RunClassRec* rc = static_cast<RunClassRec*>(p);
            rc->tasks_running.resetVirtual(k);
            // The counter joins only after it has its amount for space k, so the deferred copies
            // start from a complete space.
            if (follow) rc->tasks_running.followCopies();
          }
          m->affinity.initializeVirtualResources(k);
          if (follow) {
            follow_machine_counters(m);
            // Only machines with managers are noted; for the rest the later spaces need no
            // affinity work.
            if (m->affinity.hasManagers()) deferred.affinity.push_back(m);
          }
        } else if (what == kCloud) {
          reset_machine_counters(m, k);
        } else {
          // The scheduled steps are the one counter copied for a machine on neither path, so it is
          // also the only one to join, and the only one close() settles.
          m->steps_scheduled.resetVirtual(k);
          if (follow) m->steps_scheduled.followCopies();
        }
        m->unlock(who);
      });
    }
    if (c->scheduler) c->scheduler->idle_machines.resetVirtual(k);
  }
  // The callback takes no captures, so k goes through the void pointer. The const is cast away
  // only for the passage; the callback reads it as const again.
  if (top_dogs)
    top_dogs->eachAllocated([](ResourceAmount<int>& counter, void* arg) { counter.resetVirtual(*static_cast<const int*>(arg)); },
                            const_cast<int*>(&k));
  dprintfx(D_SCHED_TRACE, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// Only the outermost object becomes active. One made while another is active does nothing, neither
// here nor when it closes, so the copies stay open until the outer one ends.
PreemptResourcesTracker::DeferredCopies::DeferredCopies() : _active(!deferred.allowed) {
  if (_active) deferred.allowed = true;
}

PreemptResourcesTracker::DeferredCopies::~DeferredCopies() { close(); }

// May be called before the destructor, which then finds _active false and returns, so the settling
// happens once.
void PreemptResourcesTracker::DeferredCopies::close() {
  static const char* const who = "void PreemptResourcesTracker::DeferredCopies::close()";
  if (!_active) return;
  _active = false;
  // Put back before the test of open: a pass that made no new space still has to withdraw the
  // permission, but has nothing to settle.
  deferred.allowed = false;
  if (!deferred.open) return;
  // Every follower takes what it has not yet, while the machines are those that joined.
  if (cmModel* c = cmModel::themodel) {
    // Uses the same walk that joined the counters, so each kind of machine settles the ones it
    // joined. Cloud machines never joined and are passed over.
    each_machine_copied(c, who, [&](cmMachine* m, int what) {
      if (what == kCloud) return;
      m->writeLock(who);
      if (what == kServer) {
        settle_machine_counters(m);
        for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next())
          static_cast<RunClassRec*>(p)->tasks_running.settle();
      } else {
        m->steps_scheduled.settle();
      }
      m->unlock(who);
    });
  }
  // Comes last, when the counters have taken the copies they still lacked from the open
  // generation. It is also done when there is no model, so that the generation does not stay open.
  virtual_spaces()->closeCopies();
  deferred.open = false;
  deferred.affinity.clear();
}
