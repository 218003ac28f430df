// The preempt availability space: P_s for one preemption attempt, from the interfering top
// dogs, the coordinator's starting steps and the running steps of the global step index.
#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "util/Hashtable.h"

namespace {

constexpr uint64_t D_PREEMPT_SKIP = D_AFFINITY;   // 0x20000
constexpr uint64_t D_BOUND_SKIP = D_AFFINITY | D_RESERVATION;

const char* const kBoundSkip = "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n";
const char* const kScaleAcrossSkip = "BF PR: retrieveResourceContainers() skip scale-across step %s\n";

bool scaleAcross(cmStep* s) { return (s->stepVars().flags() & StepVars::SCALE_ACROSS) != 0; }

bool toBePreempted(JobStartPreemptCollection& coordinator, cmStep* s) {
  return coordinator.findToBePreemptedStep(s) != coordinator.toBePreemptedList().end();
}

// The steps of a coscheduled set in job order, whatever their state; X alone otherwise.
void membersOf(cmStep* x, SimpleVector<cmStep*>& out) {
  out.clear();
  if (!x->coscheduled() || !x->_job) {
    out.insert(x);
    return;
  }
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = x->_job->getFirstStep(cur); s; s = x->_job->getNextStep(cur))
    if (s->stepVars().flags() & StepVars::COSCHEDULE) out.insert(static_cast<cmStep*>(s));
}

// The steps of the coordinator's preempt-pending set, found by address in one look at a
// table (linear probing, at most half full) in place of a walk down the set. Taken while
// "JobStartPreemptCollection" is held, for the walk under the same hold.
class PendingSteps {
 public:
  explicit PendingSteps(JobStartPreemptCollection& coordinator) {
    const PreemptPendingSet& set = coordinator.preemptPendingSet();
    if (set.empty()) return;
    size_t n = 16;
    while (n < 2 * set.size()) n *= 2;
    _slots.assign(n, nullptr);
    for (const PreemptPendingCMStepContainer* v : set) {
      size_t i = home(v->step);
      while (_slots[i] && _slots[i] != v->step) i = (i + 1) & (n - 1);
      _slots[i] = v->step;
    }
  }
  bool holds(const cmStep* s) const {
    if (_slots.empty()) return false;
    for (size_t i = home(s);; i = (i + 1) & (_slots.size() - 1)) {
      if (_slots[i] == s) return true;
      if (!_slots[i]) return false;
    }
  }

 private:
  size_t home(const cmStep* s) const {
    const uint64_t h = (reinterpret_cast<uintptr_t>(s) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & (_slots.size() - 1);
  }
  std::vector<const cmStep*> _slots;
};

struct RunningWalk {
  ClusterAvailabilityPreemptSpace* space;
  cmStep* starter;
  long t0;
  JobStartPreemptCollection* coordinator;
  Hashtable<string, cmStep*>* visited;
  std::vector<ResourceUpdatingContainer*>* ps;
  CMStepContainerBlock* block;   // where the consumers not coscheduled are made
  const PendingSteps* pending;
  // The starter's rule for a step that is not coscheduled depends on the step's class
  // record alone: the answers by class record, found once per retrieval.
  struct Rule {
    ClassRec* cls;
    int found, kind, method;
  };
  std::vector<Rule> rules;

  int ruleFor(cmStep* m, int& kind, int& method) {
    if (m->coscheduled()) return starter->getPreemptRuleForStep(m, kind, method);
    for (const Rule& r : rules)
      if (r.cls == m->_class_rec) {
        kind = r.kind;
        method = r.method;
        return r.found;
      }
    const int found = starter->getPreemptRuleForStep(m, kind, method);
    rules.push_back({m->_class_rec, found, kind, method});
    return found;
  }
};

// What the screens and the consumer read of a step, on its way while the steps before it
// are taken in (the index walk gives them in key order, far apart in memory).
void prefetchStep(cmStep* s) {
  __builtin_prefetch(s, 1);   // the reference count, which a new consumer takes
  __builtin_prefetch(&s->stepVars());
  __builtin_prefetch(&s->_mpl_id);
  __builtin_prefetch(&s->_preemptable);
  __builtin_prefetch(&s->_class_rec);
  __builtin_prefetch(&s->_expected_end_time);
  __builtin_prefetch(&s->_wall_clock_adjustment);
  __builtin_prefetch(&s->_top_dog);
  __builtin_prefetch(&s->_preempt_released);
  __builtin_prefetch(&s->reservationId());
}

void collectRunning(cmStep* x, void* a, void*) {
  RunningWalk* w = static_cast<RunningWalk*>(a);
  const bool cosched = x->coscheduled();
  if (cosched && w->visited->find(x->id()) != w->visited->end()) return;
  // A step alone is its own set, without a vector of its own.
  SimpleVector<cmStep*> set(0, 4);
  cmStep* const* members = &x;
  int count = 1;
  if (cosched) {
    membersOf(x, set);
    count = set.size();
    members = count > 0 ? &set[0] : nullptr;
  }

  // Screens: the first member that fails passes the whole set over.
  for (int i = 0; i < count; ++i) {
    cmStep* m = members[i];
    if (cosched) w->visited->insert(m->id(), m);
    if (m->_mpl_id < 0 || m->_preempt_released) {
      dprintfx(D_PREEMPT_SKIP, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
               Step::stateName(m->state()), m->id().c_str(), m->_mpl_id, m->_preempt_released ? "T" : "F");
      return;
    }
    if (scaleAcross(m)) {
      dprintfx(D_PREEMPT_SKIP, kScaleAcrossSkip, m->id().c_str());
      return;
    }
    if (m->_preemptable == 0) {
      dprintfx(D_PREEMPT_SKIP, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", m->id().c_str());
      return;
    }
    if (m->reservationId().length() > 0) {
      dprintfx(D_BOUND_SKIP, kBoundSkip, m->id().c_str());
      return;
    }
  }

  ResourceUpdatingContainerList* list = nullptr;
  for (int i = 0; i < count; ++i) {
    cmStep* m = members[i];
    const bool listed = (m->state() == Step::STARTING || m->state() == Step::RESUME_PENDING)
                            ? toBePreempted(*w->coordinator, m)
                            : w->pending->holds(m);
    const ClusterAvailabilityPreemptSpace::Candidate c =
        ClusterAvailabilityPreemptSpace::classifyRunningState(m->state(), listed, listed);
    if (c == ClusterAvailabilityPreemptSpace::ON_PREEMPT_LIST) {
      dprintfx(D_PREEMPT_SKIP, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", m->id().c_str());
      continue;
    }
    if (c == ClusterAvailabilityPreemptSpace::OTHER_STATE) {
      dprintfx(D_PREEMPT_SKIP, "BF PR: retrieveResourceContainers() skip %s step %s\n", Step::stateName(m->state()),
               m->id().c_str());
      continue;
    }
    int kind = 0, method = 0;
    if (!w->ruleFor(m, kind, method)) continue;
    const PreemptResourcesTracker::_backfill_preempt_method tm =
        ClusterAvailabilityPreemptSpace::trackerMethodFor(c, method);
    const long end = ClusterAvailabilityPreemptSpace::runningExpectedEnd(m);
    ResourceUpdatingCMStepContainer* rc = cosched ? nullptr : w->block->make(m, w->t0, end, tm);
    if (!rc) rc = new ResourceUpdatingCMStepContainer(m, w->t0, end, tm);
    rc->_rule_kind = kind;
    if (PreemptResourcesTracker::TopDogCounters* td = PreemptResourcesTracker::topDogCounters())
      rc->_top_dog_counter = td->counterOf(m);
    if (w->space->sharedMoves() && w->space->scheduler()) rc->shareMove(w->space->scheduler()->preemptMoveOf(m));
    if (cosched) {
      if (!list) list = new ResourceUpdatingContainerList(w->t0, rc->getExpectedEndTime());
      list->append(rc);
    } else {
      w->ps->push_back(rc);
    }
    dprintfx(D_NEGOTIATE, "BF PR:   - %s(r,%s) in %s rule, using %s\n", m->id().c_str(), Step::stateName(m->state()),
             ClusterAvailabilityPreemptSpace::ruleKindText(kind), PreemptResourcesTracker::toString(tm));
  }
  if (list) w->ps->push_back(list);
}

}  // namespace

ClusterAvailabilityPreemptSpace::ClusterAvailabilityPreemptSpace(cmStep* step, Hard* scheduler)
    : ClusterAvailabilitySpace(scheduler) {
  _step = step;
}

ClusterAvailabilityPreemptSpace::~ClusterAvailabilityPreemptSpace() {
  if (_solution) _solution->rel_ref("virtual void ClusterAvailabilitySpace::freeAllocatedData()");
  _solution = nullptr;
  dropConsumers();
}

void ClusterAvailabilityPreemptSpace::dropConsumers() {
  // The block's consumers go in the block's order (its storage one line after the other),
  // the rest one by one.
  for (ResourceUpdatingContainer* c : _consumers)
    if (!_block.holds(c)) delete c;
  _block.clear();
  _consumers.clear();
  _consumer_count = 0;
}

void ClusterAvailabilityPreemptSpace::freeAllocatedData() {
  dropConsumers();
  resetSchedulingState();
}

namespace {

// A running step's consumer into the batch over the span its move alone would cover;
// false when it must move alone. An inactive consumer changes nothing either way.
// own: where the parts of the consumers' own moves are kept.
bool batchMove(ResourceUpdatingContainer* c, PreemptResourcesTracker::MoveBatch& batch,
               PreemptResourcesTracker::KeptParts* own) {
  if (c->type() != ResourceUpdatingContainer::CMSTEP) return false;
  auto* rc = static_cast<ResourceUpdatingCMStepContainer*>(c);
  if (!rc->active) return true;
  VirtualSpaces* vs = virtual_spaces();
  const int32_t f = vs->first(), l = vs->last();
  vs->setRange(rc->firstCoveredSpace(), ResourceUpdatingContainer::lastSpaceBefore(rc->getExpectedEndTime()));
  PreemptResourcesTracker::PreparedMove& mv = rc->move();
  bool in = batch.addKept(mv, own, rc->_method, rc->_top_dog_counter);
  if (!in) in = batch.add(rc->_step, rc->_method, mv, own);
  vs->setRange(f, l);
  return in;
}

// The parts the move's kept part is in when it is still good there, else null.
const PreemptResourcesTracker::KeptParts* keptPartsOf(const PreemptResourcesTracker::PreparedMove& mv,
                                                     const PreemptResourcesTracker::KeptParts* own) {
  const PreemptResourcesTracker::KeptParts* kept = mv.kept ? mv.kept : own;
  return kept && mv.kept_part >= 0 && mv.kept_id == kept->id() ? kept : nullptr;
}

// The base's hints ahead of consumer j, but for a running step whose move is prepared only
// what the batch reads: of the step its lock and top dog, of its machines the CPU-manager
// fields, looked at a machine's first sight (the batch applies each machine once, at its
// flush, which fetches the rest itself).
void prefetchBatchAhead(const std::vector<ResourceUpdatingContainer*>& consumers, int32_t j, int32_t to,
                        const PreemptResourcesTracker::KeptParts* own) {
  constexpr int32_t kAheadConsumer = 12, kAheadMove = 10, kAheadStep = 8, kAheadMachines = 4, kAheadNode = 2;
  if (j + kAheadConsumer <= to) {
    const char* c = reinterpret_cast<const char*>(consumers[j + kAheadConsumer]);
    __builtin_prefetch(c);
    __builtin_prefetch(c + 64);
  }
  // Whether the consumer's move has a kept part, which reads nothing of the step.
  auto keptOf = [own](ResourceUpdatingContainer* c) -> ResourceUpdatingCMStepContainer* {
    if (c->type() != ResourceUpdatingContainer::CMSTEP) return nullptr;
    auto* rc = static_cast<ResourceUpdatingCMStepContainer*>(c);
    return keptPartsOf(rc->move(), own) ? rc : nullptr;
  };
  if (j + kAheadMove <= to) {
    ResourceUpdatingContainer* c = consumers[j + kAheadMove];
    if (c->type() == ResourceUpdatingContainer::CMSTEP)
      if (const auto* mv = static_cast<ResourceUpdatingCMStepContainer*>(c)->_shared_move.get()) __builtin_prefetch(mv);
  }
  if (j + kAheadStep <= to) {
    ResourceUpdatingContainer* c = consumers[j + kAheadStep];
    // A batched move reads of its step only the lock and the top dog.
    auto* rc = c->type() == ResourceUpdatingContainer::CMSTEP ? static_cast<ResourceUpdatingCMStepContainer*>(c) : nullptr;
    if (ResourceUpdatingCMStepContainer* k = keptOf(c)) {
      const PreemptResourcesTracker::PreparedMove& mv = k->move();
      keptPartsOf(mv, own)->prefetch(mv.kept_part);
    } else if (rc && rc->_shared_move && rc->_shared_move->ready) {
      cmStep* s = rc->_step;
      __builtin_prefetch(&s->stepLock());
      __builtin_prefetch(&s->_top_dog);
      const char* mv = reinterpret_cast<const char*>(rc->_shared_move.get());
      __builtin_prefetch(mv);
      __builtin_prefetch(mv + 64);
    } else {
      c->prefetchForMove(ResourceUpdatingContainer::FETCH_STEP);
    }
  }
  if (j + kAheadMachines <= to) {
    ResourceUpdatingContainer* c = consumers[j + kAheadMachines];
    // A kept part's machines are fetched by the flush.
    if (!keptOf(c)) c->prefetchForMove(ResourceUpdatingContainer::FETCH_MACHINES);
  }
  if (j + kAheadNode <= to) {
    ResourceUpdatingContainer* c = consumers[j + kAheadNode];
    if (c->type() == ResourceUpdatingContainer::CMSTEP) {
      auto* rc = static_cast<ResourceUpdatingCMStepContainer*>(c);
      // A kept part's machines were looked at when it was kept.
      if (keptOf(c)) return;
      const PreemptResourcesTracker::PreparedMove& mv = rc->move();
      if (mv.ready) {
        for (cmMachine* m : mv.machines) __builtin_prefetch(&m->affinity);
        return;
      }
    }
    c->prefetchForMove(ResourceUpdatingContainer::FETCH_NODE);
  }
}

}  // namespace

void ClusterAvailabilityPreemptSpace::moveConsumers(int32_t from, int32_t to, bool forward) {
  if (!_batched_moves) {
    ClusterAvailabilitySpace::moveConsumers(from, to, forward);
    return;
  }
  PreemptResourcesTracker::MoveBatch batch(!forward);
  for (int32_t j = from; j <= to; ++j) {
    prefetchBatchAhead(_consumers, j, to, &_kept);
    ResourceUpdatingContainer* c = _consumers[j];
    if (batchMove(c, batch, &_kept)) continue;
    batch.flush();
    if (forward) c->increaseVirtualResources();
    else c->decreaseVirtualResources();
  }
  batch.flush();
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  for (ResourceUpdatingContainer* c : _consumers) c->dprintfMe();
}

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
  static const char* const who = "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
  Hashtable<string, cmStep*> visited(47, 0.75f);
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  VirtualSpaces* vs = virtual_spaces();
  const long t0 = vs->time(0);
  dropConsumers();
  _kept.clear();
  std::vector<ResourceUpdatingContainer*> ps;
  dprintfx(D_NEGOTIATE, "BF PR: computing P_s for %s:\n", _step->id().c_str());

  // Top dogs whose usage overlaps the current range.
  const int32_t first = vs->first(), last = vs->last();
  ResourceAllocationList& allocations = ResourceAllocationList::instance();
  for (int32_t i = 0; i < allocations.count(); ++i) {
    TopDog* td = dynamic_cast<TopDog*>(allocations[i]);
    if (!td || !td->step) continue;
    cmStep* t = td->step;
    const int interference = first == last ? td->usage.getVirtual(first) : td->usage.getVirtual(first, last);
    if (interference == 0) {
      dprintfx(D_PREEMPT_SKIP, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n", t->id().c_str());
      continue;
    }
    int kind = 0, method = 0;
    if (!_step->getPreemptRuleForStep(t, kind, method)) {
      dprintfx(D_PREEMPT_SKIP, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n", t->id().c_str());
      continue;
    }
    if (scaleAcross(t)) {
      dprintfx(D_PREEMPT_SKIP, kScaleAcrossSkip, t->id().c_str());
      continue;
    }
    ps.push_back(new ResourceUpdatingTopDogContainer(td));
    dprintfx(D_NEGOTIATE, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", t->id().c_str(),
             ruleKindText(kind));
  }

  // Starting steps held by the coordinator.
  for (StartingCMStepContainer* starter : coordinator.startingList()) {
    cmStep* t = starter->step;
    if (const char* skip = startingStepSkip(t)) {
      dprintfx(skip == kBoundSkip ? D_BOUND_SKIP : D_PREEMPT_SKIP, skip, t->id().c_str());
      continue;
    }
    int kind = 0, method = 0;
    if (!_step->getPreemptRuleForStep(t, kind, method)) {
      dprintfx(D_PREEMPT_SKIP, "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n",
               t->id().c_str());
      continue;
    }
    ps.push_back(new ResourceUpdatingStartingCMStepContainer(t, t0, startingExpectedEnd(t0, t->stepVars().wallClockHard()),
                                                             static_cast<Method>(starter->accountingMethod)));
    dprintfx(D_NEGOTIATE, "BF PR:   - %s(s) is in %s rule for current step\n", t->id().c_str(), ruleKindText(kind));
  }

  // Lock order: "global_steppath", then "JobStartPreemptCollection", then the step.
  cmModel* model = cmModel::themodel;
  _step->unlock(who, __LINE__);
  JobStartPreemptCollection::lock().v();
  model->global_steppath.pr();
  JobStartPreemptCollection::lock().p();
  _step->stepLock().pr_promote();

  const PendingSteps pending(coordinator);
  RunningWalk walk{this, _step, t0, &coordinator, &visited, &ps, &_block, &pending, {}};
  BT_Path::path_t path(0, 5);
  // The index's steps in its order first (their records untouched), then each taken in
  // with the ones ahead of it fetched.
  std::vector<cmStep*> steps;
  steps.reserve(static_cast<size_t>(model->global_steppath.count()));
  model->global_steppath.do_scan(
      path, [](cmStep* x, void* a, void*) { static_cast<std::vector<cmStep*>*>(a)->push_back(x); }, &steps, nullptr);
  _block.reset(steps.size());
  constexpr size_t kAhead = 8, kAheadMove = 4;
  Hard* moves = _shared_moves ? scheduler() : nullptr;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i + kAhead < steps.size()) {
      prefetchStep(steps[i + kAhead]);
      if (moves) moves->prefetchPreemptMove(steps[i + kAhead], true);
    }
    if (moves && i + kAheadMove < steps.size()) moves->prefetchPreemptMove(steps[i + kAheadMove], false);
    collectRunning(steps[i], &walk, nullptr);
  }
  model->global_steppath.v();

  _consumers.swap(ps);
  _consumer_count = static_cast<int32_t>(_consumers.size());
  if (!_shared_moves) _kept.reserve(_consumers.size());
  _empty = _consumer_count == 0;
  dprintfx(D_NEGOTIATE, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", _consumer_count);
}
