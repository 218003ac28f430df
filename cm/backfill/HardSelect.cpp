// The skeleton the backfill scheduler's machine-selection routines share (the walk, the
// group samples, the reservation tests, the check marks, the fabric test, the preferences)
// and the node-by-node selection.
#include "cm/backfill/HardSelect.h"

#include <cstdio>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/CachedExpression.h"
#include "cm/model/RequirementsExpression.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/reservation/cmReservation.h"
#include "config/Expression.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/McmReq.h"
#include "model/Node.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"
#include "model/VtClusterResources.h"

namespace {

// A refused machine's allocation that its check left as it was made (one reference, no
// slots, tasks, level, reason, adapters or CPUs): it is taken for the next machine of the
// walk instead of a new one, as a new one would be.
bool untouched(Machine_Allocation* a) {
  // The reference count matters most here: an allocation saved as a group sample has a second
  // reference, and pointing it at another machine would change the sample.
  return a->display_ref() == 1 && a->free_slots == 0 && a->num_tasks == 1 && a->pref_level == 0 &&
         a->rc_reason == 0 && a->adapter_allocations.count() == 0 && a->usageCount() == 0;
}

// Longest PREFERENCES text, with its terminating NUL, that is evaluated (as for the
// hold-and-defer cycle).
constexpr size_t PREFERENCES_LIMIT = 24832;

// The position in this vector is the node number n that indexes step_vector, the run lists and the
// reusable marks.
std::vector<Node*> nodes_of(cmStep* step) {
  std::vector<Node*> out;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) out.push_back(n);
  return out;
}

// step_vector may be shorter than the node list or have empty entries. A machine counts as outside
// in both cases.
bool in_vector(cmStep* step, int n, const cmMachine* m) {
  return n < step->step_vector.size() && step->step_vector[n] && step->step_vector[n]->test(m->index);
}

bool scale_across(cmStep* step) { return (step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0; }

// Declared apart from its definition to carry the printf attribute, which lets the compiler check
// the arguments against the format.
string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
string format(const char* fmt, ...) {
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  StepScheduleResult::vformatText(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  return string(buffer);
}

}  // namespace

// ---- SelectionWalk ----

SelectionWalk::SelectionWalk(const char* who, int, const BitVector& filter)
    // The reservations' own machine index is not kept yet: reservation mode walks the server
    // path too.
    : _who(who), _filter(filter), _index(&cmDispatch::thedispatch->serverpath) {}

// Unlocks the machine still held when a caller leaves its loop early.
SelectionWalk::~SelectionWalk() { release(); }

// Clearing _held makes a second call harmless, so next(), restart() and the destructor can all
// call it.
void SelectionWalk::release() {
  if (!_held) return;
  _held->unlock(_who);
  _held = nullptr;
}

// _path needs no reset, because a cleared _started makes next() begin with locate_first.
void SelectionWalk::restart() {
  release();
  _pass = 0;
  _started = false;
  _listed.clear();
  _next_listed = 0;
}

// The first sweep walks the index and lists the filter's machines; the second takes them
// from the list, in the same order, each tested again when it is reached.
cmMachine* SelectionWalk::next() {
  // The machine handed out last is unlocked here, so a caller may use it under the lock only until
  // its next call.
  release();
  BTreePath<cmMachine, cmMachine>& walk = _index->bt_path();
  while (_pass == 0) {
    void* o = _started ? walk.locate_next(_path) : walk.locate_first(_path);
    _started = true;
    if (!o) {
      _pass = 1;
      break;
    }
    cmMachine* m = static_cast<cmMachine*>(o);
    if (!_filter.test(m->index)) continue;
    _listed.push_back(m);
    // Machines with virtually preempted steps come first. With counts A 0, B 2 and C 0 the walk
    // gives B, then A and C, and B is passed over in the second sweep as long as its count stays
    // above 0.
    if (m->virtuallyPreemptedStepCount == 0) continue;
    return hold(m);
  }
  while (_pass == 1 && _next_listed < _listed.size()) {
    cmMachine* m = _listed[_next_listed++];
    if (m->virtuallyPreemptedStepCount != 0) continue;
    return hold(m);
  }
  // Further calls return null until restart().
  _pass = 2;
  return nullptr;
}

cmMachine* SelectionWalk::hold(cmMachine* m) {
  m->readLock(_who);
  _held = m;
  if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
  return m;
}

// ---- GroupSamples ----

GroupSamples::GroupSamples(const char* save_label, const char* release_label, const char* select_label)
    : _save_label(save_label), _release_label(release_label), _select_label(select_label) {}

// Balances save(): one reference for each stored allocation and one for each group entry.
GroupSamples::~GroupSamples() {
  for (Entry& e : _entries) {
    for (Sample& s : e.byNode)
      if (s.alloc) s.alloc->rel_ref(_release_label);
    e.group->rel_ref(_select_label);
  }
}

// Decides whether the outcome on this machine may stand for other members of its group. Group
// stays null on refusal, but id may have been written, so callers must go by the return value.
bool GroupSamples::usable(cmStep* step, cmMachine* m, cmMachineGroup*& group, int32_t& id) {
  group = nullptr;
  if (!m->steps_running.testVirtual(1, 1) || !m->exclusive_use.testVirtual(1, 1)) return false;
  // What a check leaves in its allocation beside the outcome, the CPUs of an affinity
  // request and the adapter windows, belongs to the member checked: such steps check
  // every machine.
  if (step->adapterReqs().count() > 0 || step->rsetReq().requested()) return false;
  // A step that shares machines is sampled only where the machine itself is exclusive, since
  // otherwise the outcome depends on what else runs on that one machine.
  if (!(step->_sharing == Step::NOT_SHARED || step->_sharing == Step::SLICE_NOT_SHARED || m->isExclusive())) return false;
  cmMachineGroup* g = m->getMachineGroup();
  // The id filled in here is half of the sample key, so a sample taken under one id is not used
  // under another.
  if (!g || g->pendingUnderLock(m, id)) return false;
  group = g;
  return true;
}

GroupSamples::Entry* GroupSamples::find(cmMachineGroup* group, int32_t id) {
  for (Entry& e : _entries)
    if (e.group == group && e.id == id) return &e;
  return nullptr;
}

const GroupSamples::Entry* GroupSamples::find(cmMachineGroup* group, int32_t id) const {
  for (const Entry& e : _entries)
    if (e.group == group && e.id == id) return &e;
  return nullptr;
}

// An rc of -255 marks a node that has no sample yet. Saving node 2 first grows the list to three
// entries and leaves 0 and 1 so marked, and this returns null for them.
const GroupSamples::Sample* GroupSamples::pick(cmMachineGroup* group, int32_t id, int n) const {
  const Entry* e = find(group, id);
  if (!e || n >= static_cast<int>(e->byNode.size()) || e->byNode[n].rc == -255) return nullptr;
  return &e->byNode[n];
}

void GroupSamples::save(cmMachineGroup* group, int32_t id, int n, int32_t rc, Machine_Allocation* alloc,
                        int32_t slots) {
  Entry* e = find(group, id);
  if (!e) {
    // Taken once, when the entry is made, and not for each sample.
    group->get_ref(_select_label);
    _entries.push_back(Entry{group, id, {}});
    e = &_entries.back();
  }
  if (n >= static_cast<int>(e->byNode.size())) e->byNode.resize(n + 1);
  Sample& s = e->byNode[n];
  // The first outcome stands. A second save returns before taking a reference, which keeps the
  // count in step with the single release in the destructor.
  if (s.rc != -255) return;
  s.rc = rc;
  s.slots = slots;
  s.alloc = alloc;
  if (alloc) alloc->get_ref(_save_label);
}

// ---- SlotMeasure ----

SlotMeasure::SlotMeasure(const char* routine)
    : _routine(routine),
      _save_label(std::string(routine) + ", save to mach group"),
      _release_label(std::string(routine) + ", release sampleMachAlloc, cleanup."),
      _select_label(std::string("selected ") + routine),
      _samples(_save_label.c_str(), _release_label.c_str(), _select_label.c_str()) {}

// Gets rc and slots for one machine from a group sample, from the reservation's slot map or from a
// full check, in that order, and marks the outcome under node 0. Sampling is off in reservation
// mode.
void SlotMeasure::measure(Hard& hard, cmStep* step, Accumulator* acc, Node* first, cmMachine* m,
                          Machine_Allocation* a, int mode, bool adaptersOnly) {
  _machine = m;
  _alloc = a;
  _group = nullptr;
  _gid = 0;
  rc = 0;
  slots = 0;
  const bool sampling = mode != Hard::SELECT_FOR_RESERVATION && _samples.usable(step, m, _group, _gid);
  const GroupSamples::Sample* s = sampling ? _samples.pick(_group, _gid, 0) : nullptr;
  // Only noted here. The caller decides through keep() whether a fresh result may serve the rest
  // of the group, and must do so before the next measure() overwrites it.
  _save = sampling && !s;
  if (s) {
    // The values are copied because the allocation stays bound to its own machine.
    a->num_tasks = s->alloc->num_tasks;
    a->pref_level = s->alloc->pref_level;
    rc = s->rc;
    slots = s->slots;
    dprintfx(D_NEGOTIATE, "%s: pick from mg %s, sampleMachAllocs[-] ==> %s, rc = %d, free_machine_slots = %d\n",
             _routine, _group->getName().c_str(), m->name().c_str(), rc, slots);
  } else if (mode == Hard::SELECT_FOR_RESERVATION) {
    // A negative map value counts as 0 slots, and rc stays 0, so in this mode the slots alone tell
    // whether the machine is of use.
    const int32_t v = step->_vector_map_index.get(m->index);
    slots = v < 0 ? 0 : v;
  } else {
    rc = hard.get_free_machine_slots(step, first, a, slots, adaptersOnly);
  }
  Hard::markCheck(step, acc, 0, m, rc);
}

// Saves at most once for each measure() and does nothing when the result came from a sample or
// could not be sampled.
void SlotMeasure::keep() {
  if (!_save) return;
  _save = false;
  _samples.save(_group, _gid, 0, rc, _alloc, slots);
  dprintfx(D_NEGOTIATE, "%s: save to   mg %s, sampleMachAllocs[-] <== %s, rc = %d, free_machine_slots = %d\n",
           _routine, _group->getName().c_str(), _machine->name().c_str(), rc, slots);
}

// ---- the shared tests ----

void Hard::resetResourceReqStates(cmStep* step, bool firstNodeOnly) {
  for (Node* n : nodes_of(step)) {
    VtClusterResources::initializeResourceReqState(n, 0);
    if (firstNodeOnly) break;
  }
}

// Does not apply in reservation mode. The trace format must take two strings, the step id and the
// reason.
bool Hard::overlapsReservation(cmStep* step, cmMachine* m, int mode, const char* trace) {
  if (mode == SELECT_FOR_RESERVATION) return false;
  // Receives the place where the test failed, by which the reservation in the way is named.
  int32_t failing = -1;
  if (m->reservation_use.testVirtual(1, 1, failing)) return false;
  string why = format("This step cannot run on machine %s because it would overlap with reservation %s\n",
                      m->name().c_str(), m->getOverlapReservationID(failing).c_str());
  SchedulingReasons::recordText(nullptr, why.c_str());
  dprintfx(D_RESERVATION, trace, step->id().c_str(), why.c_str());
  return true;
}

// Binds only a step that is firmly bound to a named reservation. When that reservation is not
// found the answer is false, so the machine is not ruled out here. The trace format takes one
// string.
bool Hard::outsideFirmReservation(cmStep* step, cmMachine* m, const char* trace, bool record) {
  if (step->reservationBindingMethod() != Step::BIND_FIRM || step->reservationId().length() == 0) return false;
  cmReservation* r = step->getCurrentReservation();
  if (!r) return false;
  const bool outside = !r->reservation_bitmap.test(m->index);
  if (outside) {
    string why = format("Machine %s is not in reservation %s.\n", m->name().c_str(), r->id.c_str());
    if (record) SchedulingReasons::recordText(nullptr, why.c_str());
    dprintfx(D_RESERVATION, trace, why.c_str());
  }
  // Balances the reference that comes with getCurrentReservation(), on both outcomes.
  r->rel_ref("outsideFirmReservation");
  return outside;
}

// Records what reuse_check can use on a later attempt. Codes 0 and 1 mark the machine reusable for
// node n alone, -2 marks it unusable for the whole step, and other codes leave no mark. A missing
// bitmap is passed over.
void Hard::markCheck(cmStep* step, Accumulator* acc, int n, cmMachine* m, int rc) {
  if (rc == 0 || rc == 1) {
    dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", m->name().c_str(), step->id().c_str());
    if (BitVector* r = acc->reusable(n)) r->set(m->index);
  } else if (rc == -2) {
    if (BitVector* u = acc->unusable()) u->set(m->index);
  }
}

// Judges whether another fabric could help. With 3 reusable machines where 4 are required it
// cannot, so the answer is SELECT_NO_FABRIC; with enough for each node the shortage may lie in the
// fabric, so it is SELECT_NOT_NOW. The loop does not stop at the first shortage, so each node is
// traced.
int Hard::fabricTest(cmStep*, Accumulator* acc, int nodes, const int* required, const char* fmt) {
  bool short_of = false;
  for (int n = 0; n < nodes; ++n) {
    const int have = acc->reusable(n) ? acc->reusable(n)->count() : 0;
    dprintfx(D_NEGOTIATE, fmt, n, have, required[n]);
    if (have < required[n]) short_of = true;
  }
  if (!short_of) return SELECT_NOT_NOW;
  dprintfx(D_NEGOTIATE, "\tNo need to try next fabric.\n");
  return SELECT_NO_FABRIC;
}

// The same judgement as fabricTest() for routines that need just one reusable machine under node
// 0.
int Hard::noSolutionEnding(Accumulator* acc, const char* selection) {
  const bool none = !acc->reusable(0) || acc->reusable(0)->count() == 0;
  dprintfx(D_NEGOTIATE, "by_%s: Node %d has %s reusable machines, requires 1 as minimal.\n", selection, 0,
           none ? "NO" : "  ");
  if (none) {
    dprintfx(D_NEGOTIATE, "\tNo need to try next fabric.\n");
    dprintfx(D_SCHED_TRACE, "schedule_by_%s: Exiting(%d)\n", selection, 3);
    return SELECT_NO_FABRIC;
  }
  dprintfx(D_SCHED_TRACE, "schedule_by_%s: Exiting(%d)\n", selection, 4);
  return SELECT_NOT_NOW;
}

// Looks at the first node alone, as preferredMachine() does; the two must agree, because this one
// decides whether the other is called.
bool Hard::hasPreferences(cmStep* step) {
  ContextList<Node>::cursor_t cur = nullptr;
  Node* first = step->nodes().list().next(cur);
  return first && !first->preferences().empty();
}

bool Hard::affinityPreference(cmStep* step) {
  const McmReq& r = step->rsetReq().mcmReq();
  return r._mem_option == McmReq::MEM_PREF || r._adapter_option == McmReq::ADP_PREF;
}

// Answers true when nothing is preferred. A false answer does not refuse the machine:
// schedule_by_nodes parks it for preference_nodes.
bool Hard::preferredMachine(cmStep* step, cmMachine* m, Machine_Allocation* a) {
  // One parse per text, shared by every machine of the walk (negotiation thread only).
  static CachedExpression parsed;
  bool preferred = true;
  ContextList<Node>::cursor_t cur = nullptr;
  Node* first = step->nodes().list().next(cur);
  const char* sid = step->id().c_str();
  if (first && !first->preferences().empty()) {
    const string& text = first->preferences();
    CachedExpression::EntryPtr e = parsed.find(text);
    if (!e) {
      // The user's text goes inside the parentheses only when it closes there: a text that
      // would close them and add terms of its own is refused, not evaluated.
      string expr;
      const bool composed = RequirementsExpression::compose("PREFERENCES", text, expr, PREFERENCES_LIMIT);
      // A refused text is stored too, with a null expression, so it is not composed again for each
      // machine.
      e = parsed.store(text, composed ? expr.c_str() : nullptr);
    }
    int value = 0;
    // The refused test comes before the evaluation, which therefore never sees such an entry. A
    // text that cannot be evaluated for this machine counts as not preferred and does not end the
    // search.
    if (!e || e->refused || evaluate_bool(e->expr.get(), &value, m, step, step->job()) < 0) {
      dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid);
      preferred = false;
    } else {
      preferred = value != 0;
    }
    dprintfx(D_NEGOTIATE, "Step %s has preferences %s, i = %d \n", sid, text.c_str(), preferred ? 1 : 0);
  }
  // Levels down to -1 still count as preferred and -2 does not. Without an allocation there is no
  // level to judge.
  if (preferred && affinityPreference(step) && a && a->pref_level < -1) {
    dprintfx(D_AFFINITY, "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n", sid,
             a->pref_level);
    preferred = false;
  }
  return preferred;
}

// ---- node by node ----

int Hard::schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long, int mode) {
  static const char* const fn = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, long long unsigned int, int)";
  dprintfx(D_SCHED_TRACE, "schedule_by_nodes: Entered\n");
  const char* sid = step->id().c_str();
  const std::vector<Node*> nodes = nodes_of(step);
  const int count = static_cast<int>(nodes.size());
  const bool needs_master = step->_class_rec && (step->_class_rec->class_flags & ClassRec::NEEDS_MASTER);
  const bool sa = scale_across(step);

  acc->workers = 0;
  int needed = 0;
  for (Node* n : nodes) {
    acc->workers += n->maxInstances();
    needed += n->minInstances();
  }
  // The master comes out of the total: maxima of 3 and 2 give 5 workers, or 1 master and 4 workers
  // when the class needs a master.
  acc->masters = needs_master ? 1 : 0;
  if (needs_master) acc->workers -= 1;

  // The union counts a machine once even if several nodes list it. Vectors with machines 1, 2, 3
  // and 3, 4 give 4 available, too few for a step that needs 5.
  BitVector filter(NumberOfBits);
  for (int n = 0; n < count; ++n)
    if (n < step->step_vector.size() && step->step_vector[n]) filter |= *step->step_vector[n];
  resetResourceReqStates(step, false);

  const int available = filter.count();
  if (available < needed) {
    StepScheduleResult::storeGlobalScheduleResult(
        714, "Not enough %s to start step %s completely, available = %d, needed = %d\n", "machines", sid, available,
        needed);
    string why =
        format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid, available, needed);
    SchedulingReasons::recordText(nullptr, why.c_str());
    dprintfx(D_NEGOTIATE, "schedule_by_nodes: %s", why.c_str());
    // A scale-across step goes on with fewer machines, since do_schedule_step can accept what it
    // places.
    if (!sa) {
      dprintfx(D_SCHED_TRACE, "schedule_by_nodes: Exiting(%d)\n", 1);
      return SELECT_NO_FABRIC;
    }
  }

  const bool prefs = hasPreferences(step) || affinityPreference(step);
  // Counts the nodes still below their maximum. At 0, with no master outstanding, the walk can end
  // early.
  int to_fill = count;
  bool done = false;
  bool over_limit = false;   // a fixed node cannot fit the task limit: no fabric helps
  {
    GroupSamples samples("by_node, save to mach group", "by_node, release sampleMachAlloc, cleanup.",
                         "selected by_node");
    // Declared after the samples and thus destroyed before them, so the last machine is unlocked
    // first. The block closes before the fallbacks below, which run without a lock from this walk.
    SelectionWalk walk(fn, mode, filter);
    // The untouched allocation of the last refused machine, if any.
    Machine_Allocation* spare = nullptr;
    bool stop = false;
    while (!done && !stop) {
      cmMachine* m = walk.next();
      if (!m) break;
      const char* mname = m->name().c_str();
      dprintfx(D_NEGOTIATE, "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
               sid, mname, acc->masters, acc->workers, m->virtuallyPreemptedStepCount);
      if (overlapsReservation(step, m, mode, "RES(schedule_by_nodes): Step %s: %s")) continue;
      const bool master_only = m->master_node_exclusive() != 0;
      // A master-only machine can serve as master and nothing else, so either kind is passed over
      // once its own need is met.
      if ((master_only ? acc->masters : acc->workers) <= 0) continue;
      bool used = false;
      for (int n = 0; n < count && !used; ++n) {
        Node* node = nodes[n];
        // Node 0 keeps room for the master machine still needed.
        const int room = node->maxInstances() - (n == 0 && !master_only ? acc->masters : 0);
        if (acc->runCount(n) >= room) {
          dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n", n, node->maxInstances());
          continue;
        }
        // The master belongs to node 0, so later nodes have no use for this machine.
        if (master_only && n > 0) break;
        if (!in_vector(step, n, m)) continue;
        const int known = reuse_check(step, acc, n, m);
        // -2 rules the machine out for every node and -1 for this node alone. With 1, an earlier
        // attempt passed the other checks and the adapters alone are checked again.
        if (known == -2) break;
        if (known == -1) continue;
        const bool adapters_only = known == 1;
        if (outsideFirmReservation(step, m, "RES(schedule_by_nodes): %s")) continue;
        dprintfx(D_NEGOTIATE, "Machine %d is in [%d] bit map for step %s\n", m->index, n, sid);
        // Adds the tasks one more instance would bring: 6 placed plus 4 exceeds a limit of 8. A
        // node with a range may already have enough, so the walk stops and the minimum is tested
        // later, while a node with a fixed count has no such way out.
        if (acc->task_count + node->initiatorCount(0) > step->max_cluster_tasks_virtual) {
          if (node->minInstances() != node->maxInstances()) {
            stop = true;   // no optional machine beyond the limit
            break;
          }
          dprintfx(D_NEGOTIATE, "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                   acc->task_count + node->initiatorCount(0), step->max_cluster_tasks_virtual);
          if (sa) {
            dprintfx(D_NEGOTIATE, " Try next type of node for scale-across step.\n");
            continue;
          }
          if (mode == SELECT_FOR_RESERVATION) {
            dprintfx(D_NEGOTIATE, " Break.\n");
            break;
          }
          dprintfx(D_ALWAYS | D_ERROR, "\nNormal step will not be able to come here if not for RES.\n");
          over_limit = stop = true;
          break;
        }
        // From here this pass owns the allocation, and each way out must release it or put it back
        // as the spare.
        Machine_Allocation* a = spare;
        spare = nullptr;
        if (a)
          a->machine = m;
        else
          a = newMachineAllocation(m, fn);
        // Stays 0 in reservation mode, where membership in step_vector is enough and no resources
        // are checked.
        int rc = 0;
        if (mode != SELECT_FOR_RESERVATION) {
          cmMachineGroup* g = nullptr;
          int32_t gid = 0;
          const bool sampling = samples.usable(step, m, g, gid);
          if (const GroupSamples::Sample* s = sampling ? samples.pick(g, gid, n) : nullptr) {
            a->free_slots = s->alloc->free_slots;
            a->num_tasks = s->alloc->num_tasks;
            a->pref_level = s->alloc->pref_level;
            rc = s->rc;
            dprintfx(D_NEGOTIATE, "by_nodes: pick from mg %s, sampleMachAllocs[%d] ==> %s, rc = %d\n",
                     g->getName().c_str(), n, mname, rc);
          } else {
            rc = check_resources(step, node, a, adapters_only);
            if (sampling) {
              // Refusals are saved as well, which spares the rest of the group a check that would
              // fail alike.
              samples.save(g, gid, n, rc, a, 0);
              dprintfx(D_NEGOTIATE, "by_nodes: save to   mg %s, sampleMachAllocs[%d] <== %s, rc = %d\n",
                       g->getName().c_str(), n, mname, rc);
            }
          }
        }
        if (rc != 0) {
          markCheck(step, acc, n, m, rc);
          if (untouched(a))
            spare = a;
          else
            a->rel_ref(fn);
          StepScheduleResult::storeMachineTasksMet(0);
          // The machine is of no use to any node. After other codes the next node may still take
          // it.
          if (rc == -2) break;
          continue;
        }
        markCheck(step, acc, n, m, rc);
        dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->index, sid, n,
                 acc->masters, acc->workers);
        const bool preferred = !prefs || preferredMachine(step, m, a);
        // A master is placed regardless of preferences.
        if (!preferred && !master_only) {
          acc->addNonPreferred(n, a);   // parked; the machine may be parked for later nodes too
          a->rel_ref(fn);
          continue;
        }
        if (master_only) {
          // Put at the head of the run list. Unlike a worker, it adds nothing to the task count.
          acc->addRunFirst(n, a);
          acc->masters -= 1;
        } else {
          acc->addRun(n, a);
          acc->incrementTaskCount(node->initiatorCount(0));
          acc->workers -= 1;
        }
        a->rel_ref(fn);
        // The machine may have been parked for earlier nodes on its way here and must not be
        // picked from there as well. Later nodes have not seen it yet.
        for (int k = 0; k < n; ++k) acc->dropNonPreferred(k, m, fn);
        used = true;
        if (acc->runCount(n) == node->maxInstances()) to_fill -= 1;
        if (to_fill == 0 && acc->masters == 0) done = true;
      }
    }
    if (spare) spare->rel_ref(fn);
  }
  // Returns before the minimum is tried, because a fixed node has run into the task limit.
  if (over_limit) {
    dprintfx(D_SCHED_TRACE, "schedule_by_nodes: Exiting(%d)\n", 2);
    return SELECT_NO_FABRIC;
  }

  // The maximum was not reached, but the minimum may do, provided no master is missing. Both
  // fallbacks return 0 for success, and with preferences the parked machines come into play.
  if (!done && acc->masters == 0) {
    if (!prefs) {
      done = minimum_nodes(step, acc) == 0;
    } else {
      dprintfx(D_RESERVATION, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", sid,
               mode);
      done = preference_nodes(step, acc, mode) == 0;
    }
  }
  if (done && step->jobType() == 4) {
    // The front-end machine is placed; the partition comes from the Ketra search.
    step->stepLock().promote();
    // Runs under the step's write lock, promoted from the lock the caller holds. The partition is
    // named only after a successful search, and the lock is demoted before either outcome is acted
    // on.
    const int kt = schedule_ketra(step, acc, mode);
    if (kt == 0) hard_name_ketra_partition(step, acc);
    step->stepLock().demote();
    if (kt != 0) {
      dprintfx(D_NEGOTIATE, "KT: not enough ketra resources for step %s\n", sid);
      dprintfx(D_SCHED_TRACE, "schedule_by_nodes: Exiting(%d)\n", 6);
      return SELECT_NO_FABRIC;
    }
  }
  if (done) {
    dprintfx(D_SCHED_TRACE, "schedule_by_nodes: Exiting(%d)\n", 3);
    return SELECT_DONE;
  }

  int assigned = 0;
  std::vector<int> required;
  for (int n = 0; n < count; ++n) {
    // Counts the run lists alone, so parked machines do not show in the reported number.
    assigned += acc->runCount(n);
    required.push_back(nodes[n]->minInstances());
  }
  string why = format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid, assigned, needed);
  StepScheduleResult::storeGlobalScheduleText(714, why.c_str());
  SchedulingReasons::recordText(nullptr, why.c_str());
  dprintfx(D_NEGOTIATE, "Hard::schedule_by_nodes: %s", why.c_str());
  // Goes by the check marks and not by the machines assigned: a step whose nodes each have enough
  // reusable machines gets SELECT_NOT_NOW, and the next attempt inherits those marks.
  const int rc = fabricTest(step, acc, count, required.data(),
                            "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n");
  dprintfx(D_SCHED_TRACE, "schedule_by_nodes: Exiting(%d)\n", rc == SELECT_NO_FABRIC ? 4 : 5);
  return rc;
}
