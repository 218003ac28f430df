// The victim ordering of a preemption attempt: the sorters and their interleaving.
#include "cm/backfill/JobSortHeuristic.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "cm/backfill/ResourceConsumers.h"
#include "cm/model/PreemptKeysLog.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/UserRec.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/Task.h"
#include "model/VtClusterResources.h"
#include "model/VtResource.h"
#include "sync/Clock.h"

namespace {

constexpr uint64_t D_PMPT = 0x20000;      // the heuristic's own lines
constexpr uint64_t D_BF_PR = 0x100000;    // the "BF PR:" traces of backfill preemption

int32_t clamp32(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int32_t>(v); }

cmStep* stepOf(StepPosition* p) { return p ? p->step : nullptr; }

string decimal(int64_t v) {
  string s;
  dprintfToBuf(s, 0, "%lld", static_cast<long long>(v));
  return s;
}
string udecimal(uint64_t v) {
  string s;
  dprintfToBuf(s, 0, "%llu", static_cast<unsigned long long>(v));
  return s;
}

// The node whose requirements stand for the step's tasks: the first node holding a task
// that is not the master task of a parallel step (task type 1), else the first node; null
// without a task.
Node* referenceNode(cmStep* step) {
  Node* first = nullptr;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) {
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      if (!first) first = n;
      if (t->taskType() != 1) return n;
    }
  }
  return first;
}

// The per-task amount of the resource the step's reference node requires; 0 without one.
uint64_t requirementOf(cmStep* step, const string& name) {
  Node* n = step ? referenceNode(step) : nullptr;
  if (!n) return 0;
  VtResource* r = n->resourceReqs().find(name);
  return r ? r->total() : 0;
}

uint64_t mul_clamped(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

// ---- quantities and tie-break ----

int32_t stepTasks(cmStep* step) {
  int64_t tasks = 0;
  if (!step) return 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) tasks += int64_t(n->maxInstances()) * n->initiatorCount(0);
  return clamp32(tasks);
}

int32_t stepMachines(cmStep* step) {
  int64_t machines = 0;
  if (!step) return 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) machines += n->machineCount();
  return clamp32(machines);
}

bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
  if (!a || !b) return a != nullptr && b == nullptr;
  if (a->_preempt_count != b->_preempt_count) return a->_preempt_count < b->_preempt_count;
  if (a->_last_preempt_time != b->_last_preempt_time) return a->_last_preempt_time < b->_last_preempt_time;
  return strcmpx(a->id().c_str(), b->id().c_str()) < 0;
}

namespace {

// The tie-break between two positions: by their ranks when the heuristic ranked both
// (the same answers, without reading the two steps), else greater_than_heuristic_2.
bool tieBefore(StepPosition* a, StepPosition* b) {
  if (a && b && a->tie >= 0 && b->tie >= 0) return a->tie < b->tie;
  return greater_than_heuristic_2(stepOf(a), stepOf(b));
}

// The first eight bytes of ID from OFF on, in a word that orders as strcmp orders them
// (bytes after the terminator read as 0).
uint64_t idWord(const char* id, size_t off) {
  uint64_t w = 0;
  const unsigned char* c = reinterpret_cast<const unsigned char*>(id + off);
  int i = 0;
  for (; i < 8 && c[i]; ++i) w = (w << 8) | c[i];
  return w << (8 * (8 - i));
}

}  // namespace

// Each position's rank in the tie-break order, ties sharing one: the sorters then compare
// two integers where they compared two steps' counts, times and ids. The order is a strict
// weak order (counts, times, then ids in strcmpx order; a null step after every step), so
// the ranks give every comparison the answer the steps give.
void rankTieBreak(std::vector<StepPosition*>& positions) {
  struct Key {
    cmStep* step;
    int32_t count;
    int32_t time;
    uint64_t word;
    const char* id;
    StepPosition* position;
  };
  std::vector<Key> keys;
  keys.reserve(positions.size());
  // One read of each step, the steps ahead on their way (they lie far apart): its count,
  // time and id into its key, the ids' common prefix found as they come. The prefix
  // decides nothing: each key keeps the eight bytes after it as a word, and only keys
  // equal there compare the rest of their ids.
  auto stepAt = [&positions](size_t i) -> cmStep* {
    return i < positions.size() && positions[i] ? positions[i]->step : nullptr;
  };
  const char* first = nullptr;
  size_t common = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (cmStep* t = stepAt(i + 8)) {
      __builtin_prefetch(&t->id());
      __builtin_prefetch(&t->_preempt_count);
      __builtin_prefetch(&t->_last_preempt_time);
    }
    if (cmStep* t = stepAt(i + 4)) __builtin_prefetch(t->id().c_str());
    StepPosition* p = positions[i];
    if (!p) continue;
    cmStep* s = p->step;
    const char* id = s ? s->id().c_str() : nullptr;
    if (id && !first) {
      first = id;
      common = strlen(id);
    } else if (id) {
      size_t c = 0;
      while (c < common && id[c] == first[c]) ++c;
      common = c;
    }
    keys.push_back({s, s ? s->_preempt_count : 0, s ? s->_last_preempt_time : 0, 0, id, p});
  }
  for (Key& k : keys)
    if (k.id) k.word = idWord(k.id, common);
  auto before = [common](const Key& a, const Key& b) {
    if (!a.step || !b.step) return a.step != nullptr && b.step == nullptr;
    if (a.count != b.count) return a.count < b.count;
    if (a.time != b.time) return a.time < b.time;
    if (a.word != b.word) return a.word < b.word;
    return strcmp(a.id + common, b.id + common) < 0;
  };
  std::sort(keys.begin(), keys.end(), before);
  int32_t rank = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && before(keys[i - 1], keys[i])) ++rank;
    keys[i].position->tie = rank;
  }
}

namespace {

// The last ranking kept in prepared moves: its number (0: none yet), the count of the key
// changes it has taken in (preempt_keys) and the steps they changed since it was made,
// sorted. Negotiation thread only.
struct KeptRanking {
  uint64_t number = 0;
  uint64_t changes = 0;
  std::vector<cmStep*> stale;
};
KeptRanking kept_ranking;
uint64_t rankings_made = 0;

}  // namespace

// A rank of one ranking orders its steps as their keys did then, so among any subset of
// them; it still does for a step whose keys did not change since. The ids do not change
// while a step is in the model, and a move holds its step, so no other step comes to its
// address while its rank is kept.
void rankTieBreakKept(std::vector<StepPosition*>& positions) {
  KeptRanking& kept = kept_ranking;
  bool standing = kept.number != 0;
  if (standing && preempt_keys::count() != kept.changes) {
    uint64_t to = 0;
    const size_t before = kept.stale.size();
    if (preempt_keys::since(kept.changes, kept.stale, to)) {
      kept.changes = to;
      if (kept.stale.size() != before) {
        std::sort(kept.stale.begin(), kept.stale.end());
        kept.stale.erase(std::unique(kept.stale.begin(), kept.stale.end()), kept.stale.end());
      }
    } else {
      standing = false;   // more changes than the log holds
    }
  }
  const std::vector<cmStep*>& stale = kept.stale;
  size_t unranked = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i + 8 < positions.size() && positions[i + 8] && positions[i + 8]->move) __builtin_prefetch(positions[i + 8]->move);
    StepPosition* p = positions[i];
    const PreemptResourcesTracker::PreparedMove* mv = p ? p->move : nullptr;
    if (!mv || !p->step) {
      rankTieBreak(positions);
      return;
    }
    if (standing && mv->tie_ranking == kept.number &&
        (stale.empty() || !std::binary_search(stale.begin(), stale.end(), p->step))) {
      p->tie = mv->tie_rank;
    } else {
      p->tie = -1;
      ++unranked;
    }
  }
  if (unranked * 16 <= positions.size()) return;
  // Read before any key: a change made while the keys are read is taken in at the next use.
  const uint64_t at = preempt_keys::count();
  rankTieBreak(positions);
  kept.number = ++rankings_made;
  kept.changes = at;
  kept.stale.clear();
  for (StepPosition* p : positions) {
    p->move->tie_rank = p->tie;
    p->move->tie_ranking = kept.number;
  }
}

// ---- StepSorterImpl ----

StepSorterImpl::StepSorterImpl(cmStep* starter, const std::vector<StepPosition*>& list, int32_t n, bool fillTaskWeights)
    : StepSorter(starter, list), need(n), weights(list.size(), 0) {
  if (!fillTaskWeights) return;
  for (StepPosition* p : positions)
    if (p && p->position >= 0 && static_cast<size_t>(p->position) < weights.size())
      weights[p->position] = stepTasks(p->step);
}

void StepSorterImpl::sort() {
  stableMergeSort(positions, [this](StepPosition* a, StepPosition* b) { return (*this)(a, b); });
}

string StepSorterImpl::sorterName() { return string("StepSorterImpl req_inits=") + decimal(need); }

string StepSorterImpl::getWeightString(StepPosition* p) {
  if (!p || p->position < 0 || static_cast<size_t>(p->position) >= weights.size()) return string("0");
  return decimal(weights[p->position]);
}

void StepSorterImpl::analyze() {
  for (StepPosition* p : positions) {
    cmStep* s = stepOf(p);
    dprintfx(D_ALWAYS, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
             s ? s->id().c_str() : "", p->position, getWeightString(p).c_str(), s ? s->_preempt_count : 0,
             s ? s->_last_preempt_time : 0);
  }
  for (StepPosition* i : positions)
    for (StepPosition* j : positions) {
      if (!(*this)(i, j)) continue;
      for (StepPosition* k : positions)
        if ((*this)(j, k) && !(*this)(i, k))
          dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", i->position, j->position,
                   k->position, i->position, k->position);
    }
}

// ---- the weighted comparison ----

namespace {
int32_t weightAt(const std::vector<int32_t>& w, StepPosition* p) {
  return p && p->position >= 0 && static_cast<size_t>(p->position) < w.size() ? w[p->position] : 0;
}
uint64_t weightAt(const std::vector<uint64_t>& w, StepPosition* p) {
  return p && p->position >= 0 && static_cast<size_t>(p->position) < w.size() ? w[p->position] : 0;
}
}  // namespace

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) {
  const int32_t wa = weightAt(weights, a), wb = weightAt(weights, b);
  if (wa != wb) return greater_than_heuristic<int32_t>(need, wa, wb);
  return tieBefore(a, b);
}
void Global_initiators_Sorter::sort() {
  // The word: 0 above bit 63 for a weight that covers the need (ascending), 1 for one
  // that does not (descending), the weight in bits 31 to 62, then the rank: word order is
  // the order of operator() wherever both positions are ranked.
  struct Keyed {
    uint64_t word;
    StepPosition* position;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(positions.size());
  for (StepPosition* p : positions) {
    if (!p || p->tie < 0) {
      StepSorterImpl::sort();
      return;
    }
    const int32_t w = weightAt(weights, p);
    const uint32_t biased = static_cast<uint32_t>(w) ^ 0x80000000u;
    const uint64_t high = w < need ? (uint64_t(1) << 32) | ~biased : biased;
    keyed.push_back({(high << 31) | static_cast<uint32_t>(p->tie), p});
  }
  stableMergeSort(keyed, [](const Keyed& a, const Keyed& b) { return a.word < b.word; });
  for (size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].position;
}
string Global_initiators_Sorter::sorterName() { return string("Global_initiators_Sorter req_inits=") + decimal(need); }

NumberNodes_Sorter::NumberNodes_Sorter(cmStep* starter, const std::vector<StepPosition*>& list, int32_t n)
    : Global_initiators_Sorter(starter, list, n, false) {
  // A running step's machine count is kept in the pass's prepared move of the step at its
  // first count: its node lists do not change within the pass, as the move's entries
  // assume. The victims lie far apart in memory: the moves, or the node list head, first
  // link and first node of a victim counted afresh, are on their way while the ones
  // before it are counted (hints only; the links change only under "Update Queues",
  // which the pass holds).
  auto at = [this](size_t i) -> StepPosition* { return i < positions.size() ? positions[i] : nullptr; };
  auto fresh = [&at](size_t i) -> cmStep* {
    StepPosition* p = at(i);
    if (!p || !p->step) return nullptr;
    const PreemptResourcesTracker::PreparedMove* mv = p->move;
    return mv && mv->machines_counted >= 0 ? nullptr : p->step;
  };
  for (size_t i = 0; i < positions.size(); ++i) {
    if (StepPosition* p = at(i + 12)) {
      if (const PreemptResourcesTracker::PreparedMove* mv = p->move) __builtin_prefetch(mv);
      else if (p->step) __builtin_prefetch(&p->step->nodes().list().head);
    }
    if (cmStep* s = fresh(i + 9)) __builtin_prefetch(&s->nodes().list().head);
    if (cmStep* s = fresh(i + 6))
      if (UiLink<Node>* link = s->nodes().list().head) __builtin_prefetch(link);
    if (cmStep* s = fresh(i + 2))
      if (UiLink<Node>* link = s->nodes().list().head)
        if (link->element) __builtin_prefetch(&link->element->machines());
    StepPosition* p = positions[i];
    if (!p || p->position < 0 || static_cast<size_t>(p->position) >= weights.size()) continue;
    if (PreemptResourcesTracker::PreparedMove* mv = p->move) {
      if (mv->machines_counted < 0) mv->machines_counted = stepMachines(p->step);
      weights[p->position] = mv->machines_counted;
    } else {
      weights[p->position] = stepMachines(p->step);
    }
  }
}
string NumberNodes_Sorter::sorterName() { return string("NumberNodes_Sorter req_nodes=") + decimal(need); }

bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
  cmStep* s = stepOf(a);
  if (!s || !step || s->_user_rec != step->_user_rec) return false;
  return Global_initiators_Sorter::operator()(a, b);
}
string UserRec_tasksRunning_Sorter::sorterName() {
  return string("UserRec_tasksRunning_Sorter req_inits=") + decimal(need);
}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
  cmStep* s = stepOf(a);
  if (!s || !step || s->_group_rec != step->_group_rec) return false;
  return Global_initiators_Sorter::operator()(a, b);
}
string GroupRec_tasksRunning_Sorter::sorterName() {
  return string("GroupRec_tasksRunning_Sorter req_inits=") + decimal(need);
}

// ---- partitions ----

void Global_partition_Sorter::sort() {
  for (StepPosition* p : positions)
    if (p && p->position >= 0 && static_cast<size_t>(p->position) < weights.size())
      weights[p->position] = (*this)(p) ? 1 : 0;
  Global_initiators_Sorter::sort();
}
string Global_partition_Sorter::getWeightString(StepPosition* p) { return string((*this)(p) ? "1" : "0"); }
string Global_partition_Sorter::sorterName() { return string("Global_partition_Sorter req=") + decimal(need); }

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) {
  cmStep* s = stepOf(p);
  return s && step && s->_user_rec == step->_user_rec;
}
string UserRec_stepsRunning_Sorter::sorterName() { return string("UserRec_stepsRunning_Sorter req=") + decimal(need); }

bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) {
  cmStep* s = stepOf(p);
  return s && step && s->_group_rec == step->_group_rec;
}
string GroupRec_stepsRunning_Sorter::sorterName() {
  return string("GroupRec_stepsRunning_Sorter req=") + decimal(need);
}

bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p) {
  cmStep* s = stepOf(p);
  return s && step && s->_schedd_machine == step->_schedd_machine;
}
string Machine_stepsScheduled_Sorter::sorterName() {
  return string("Machine_stepsScheduled_Sorter req=") + decimal(need);
}

bool ALL_ENOUGH_Sorter::operator()(StepPosition* p) {
  cmStep* s = stepOf(p);
  if (!s || !step) return false;
  // A running step's rule kind as the retrieval found it for this starter: nothing that
  // decides it changes within the attempt.
  if (p->rule >= 0) return p->rule == 0;
  int kind = 1;   // ENOUGH when no rule covers the victim
  if (!step->getPreemptRuleForStep(s, kind)) return false;
  return kind == 0;
}
string ALL_ENOUGH_Sorter::sorterName() { return string("ALL_ENOUGH_Sorter req=") + decimal(need); }

// ---- floating resources ----

VtResource_floating_Sorter::VtResource_floating_Sorter(cmStep* starter, const std::vector<StepPosition*>& list,
                                                       int32_t n, const char* resourceName, uint64_t needAmount)
    : StepSorterImpl(starter, list, n, true),
      resource_name(resourceName),
      need_amount(needAmount),
      amount_weights(list.size(), 0) {
  const string name(resourceName ? resourceName : "");
  for (StepPosition* p : positions)
    if (p && p->position >= 0 && static_cast<size_t>(p->position) < amount_weights.size())
      amount_weights[p->position] =
          mul_clamped(requirementOf(p->step, name), static_cast<uint64_t>(stepTasks(p->step) > 0 ? stepTasks(p->step) : 0));
}

bool VtResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b) {
  const uint64_t wa = weightAt(amount_weights, a), wb = weightAt(amount_weights, b);
  if (wa != wb) return greater_than_heuristic<uint64_t>(need_amount, wa, wb);
  return tieBefore(a, b);
}
string VtResource_floating_Sorter::getWeightString(StepPosition* p) { return udecimal(weightAt(amount_weights, p)); }
string VtResource_floating_Sorter::sorterName() {
  return string("VtResource_floating_Sorter name=") + string(resource_name ? resource_name : "") + string(" req=") +
         udecimal(need_amount);
}

// ---- the heuristic ----

JobSortHeuristic::JobSortHeuristic(cmStep* starter, std::vector<ResourceUpdatingContainer*>* list)
    : step(starter), candidates(list) {
  if (!candidates || candidates->size() < 2 || !step) return;
  // One block for the positions: reserved whole first, so no pointer into it moves.
  _position_block.reserve(candidates->size());
  positions.reserve(candidates->size());
  for (size_t i = 0; i < candidates->size(); ++i) {
    _position_block.emplace_back((*candidates)[i], static_cast<int32_t>(i));
    positions.push_back(&_position_block.back());
  }
  _taken.assign(positions.size(), 0);
  dprintfx(D_PMPT, "BF PR: JSH for %s:\n", step->id().c_str());

  if (step->coscheduled()) {
    sorters.push_back(new ALL_ENOUGH_Sorter(step, positions));
    return;
  }
  const int32_t T = stepTasks(step);
  dprintfx(D_PMPT, "BF PR: JSH - Need in total %d initiators\n", T);

  UserRec* user = step->_user_rec;
  GroupRec* group = step->_group_rec;
  cmMachine* schedd = step->_schedd_machine;
  if (user && user->maxjobs >= 0 && user->steps_running.getVirtual() >= user->maxjobs) {
    dprintfx(D_PMPT, "BF PR: JSH - too many user_rec->steps_running\n");
    sorters.push_back(new UserRec_stepsRunning_Sorter(step, positions));
  }
  if (group && group->maxjobs >= 0 && group->steps_running.getVirtual() >= group->maxjobs) {
    dprintfx(D_PMPT, "BF PR: JSH - too many group_rec->steps_running\n");
    sorters.push_back(new GroupRec_stepsRunning_Sorter(step, positions));
  }
  if (schedd && schedd->max_jobs_scheduled >= 0 && schedd->steps_scheduled.getVirtual() >= schedd->max_jobs_scheduled) {
    dprintfx(D_PMPT, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
    sorters.push_back(new Machine_stepsScheduled_Sorter(step, positions));
  }
  if (user && user->max_total_tasks >= 0) {
    const int32_t M = clamp32(int64_t(T) - (int64_t(user->max_total_tasks) - user->cur_total_tasks.getVirtual()));
    if (M > 0) {
      dprintfx(D_PMPT, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", M);
      sorters.push_back(new UserRec_tasksRunning_Sorter(step, positions, M));
    }
  }
  if (group && group->max_total_tasks >= 0) {
    const int32_t M = clamp32(int64_t(T) - (int64_t(group->max_total_tasks) - group->cur_total_tasks.getVirtual()));
    if (M > 0) {
      dprintfx(D_PMPT, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", M);
      sorters.push_back(new GroupRec_tasksRunning_Sorter(step, positions, M));
    }
  }
  // Floating resources the reference node requires per task.
  if (Node* ref = referenceNode(step)) {
    VtResourceList::cursor_t rc = nullptr;
    for (VtResource* req = ref->resourceReqs().getFirstResource(rc); req; req = ref->resourceReqs().getNextResource(rc)) {
      if (!VtClusterResources::isFloating(req->name())) continue;
      VtResource* r = VtClusterResources::floatingResources().find(req->name());
      if (!r) continue;
      const uint64_t needed = mul_clamped(static_cast<uint64_t>(T > 0 ? T : 0), req->total());
      const uint64_t used = r->used();
      const uint64_t available = used > r->total() ? 0 : r->total() - used;
      if (available < needed) {
        dprintfx(D_PMPT, "BF PR: JSH - too many VtResource(%s) used (need %lld, but %lld is available)\n",
                 req->name().c_str(), static_cast<long long>(needed), static_cast<long long>(available));
        sorters.push_back(new VtResource_floating_Sorter(step, positions, T, req->name().c_str(), needed - available));
      }
    }
  }
  if (sorters.empty()) dprintfx(D_PMPT, "BF PR: JSH - no global constraints found\n");
  sorters.push_back(new ALL_ENOUGH_Sorter(step, positions));
  int64_t nodes = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) nodes += n->maxInstances();
  sorters.push_back(new NumberNodes_Sorter(step, positions, clamp32(nodes)));
}

JobSortHeuristic::~JobSortHeuristic() {
  for (StepSorter* s : sorters) delete s;
}

void JobSortHeuristic::sort() {
  if (!candidates || candidates->size() < 2 || positions.size() != candidates->size()) return;
  dprintfx(D_PMPT, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n", static_cast<int>(positions.size()),
           static_cast<int>(sorters.size()));
  rankTieBreakKept(positions);
  std::vector<std::vector<StepPosition*>::iterator> cursors;
  cursors.reserve(sorters.size());
  for (StepSorter* s : sorters) {
    dprintfx(D_BF_PR, "BF PR: JSH - StepSorter = %s\n", s->sorterName().c_str());
    s->sort();
    cursors.push_back(s->begin());
  }
  // A private generator, seeded once per ordering with the time in seconds.
  std::mt19937 draw(static_cast<uint32_t>(Clock::now()));
  std::vector<StepPosition*> result;
  result.reserve(positions.size());
  size_t active = sorters.size();
  auto taken = [this](StepPosition* p) {
    return p && p->position >= 0 && static_cast<size_t>(p->position) < _taken.size() && _taken[p->position];
  };
  while (result.size() < positions.size() && active > 0) {
    const size_t r = active <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, active - 1)(draw);
    auto& cur = cursors[r];
    while (cur != sorters[r]->end() && taken(*cur)) ++cur;
    if (cur == sorters[r]->end()) {
      --active;
      if (r != active) {
        std::swap(sorters[r], sorters[active]);
        std::swap(cursors[r], cursors[active]);
      }
      continue;
    }
    StepPosition* p = *cur;
    ++cur;
    if (!p || p->position < 0 || static_cast<size_t>(p->position) >= _taken.size()) continue;
    _taken[p->position] = 1;
    result.push_back(p);
  }
  for (StepPosition* p : positions)
    if (!_taken[p->position]) {
      _taken[p->position] = 1;
      result.push_back(p);
    }
  for (size_t i = 0; i < result.size() && i < candidates->size(); ++i) {
    (*candidates)[i] = result[i]->consumer;
    if (dprintf_flag_is_set(D_PMPT))
      dprintfx(D_PMPT, "BF PR: JSH [%d] = %s\n", static_cast<int>(i), result[i]->consumer->name());
  }
}
