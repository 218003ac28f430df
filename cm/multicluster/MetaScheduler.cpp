/*
 * Chooses which clusters share a scale-across step and orders the start there. schedule_step picks
 * one of three placement methods by the step's blocking value; each ranks the offers by total
 * tasks through SortedOffers, takes clusters until the request is covered, and delivers one result
 * object per share into the output list. The node and blocking methods also try to swap chosen
 * clusters for better ones. assign_and_start_step_main then turns a placement into orders queued
 * per cluster and, for a start now, gives the step its main node in the backfill model. Result
 * objects are reference counted under a holder name, so each get_ref here needs its rel_ref.
 */
#include "cm/multicluster/MetaScheduler.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaTransaction.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "process/VtNetProcess.h"
#include "sync/Semaphore.h"

namespace {

// Checks the type tag before the static cast, so an entry of another kind yields null just like
// the end of a list. Loops that stop on null therefore end at either one.
TaskNodeAllocation* asNodeSet(TaskAllocation* t) {
  if (t == nullptr || t->sub_type() != VT_TYPE_TASK_NODE_ALLOCATION) return nullptr;
  return static_cast<TaskNodeAllocation*>(t);
}

// Calls f for each node set of an allocation, in list order (the walk stops at the first
// entry that is no node set).
template <class F>
void forEachSet(MetaResourceAllocation* a, F f) {
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  while (TaskNodeAllocation* t = asNodeSet(a->_task_allocations.list().next(cur))) f(t);
}

// Offers with their node sets, each list walked once: by descending total tasks (built
// from the list), or in the order given (built from offers already sorted). The buffers
// are the thread's, kept from one placement to the next (a placement frees hundreds of
// small records; a large buffer asked for anew each time makes the allocator sort them all).
class SortedOffers {
 public:
  // A begin/end pair over one offer's slice of the shared set array, made for range-for loops. It
  // points into _sets, so it is valid only while its SortedOffers lives.
  struct Sets {
    TaskNodeAllocation* const* b;
    TaskNodeAllocation* const* e;
    TaskNodeAllocation* const* begin() const { return b; }
    TaskNodeAllocation* const* end() const { return e; }
  };
  // take() must come first: add() appends to the borrowed buffers and records positions in them.
  // After this constructor an index k means rank by size, not the position in the offers list.
  explicit SortedOffers(ContextList<MetaResourceAllocation>& offers) {
    take();
    _entries.reserve(static_cast<size_t>(offers.count()));
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    while (MetaResourceAllocation* a = offers.list().next(cur)) add(a);
    // std::sort is not stable, so offers with equal totals may come out in either order. Moving
    // entries leaves _sets alone, because each entry carries its own index range.
    std::sort(_entries.begin(), _entries.end(), [](const Entry& x, const Entry& y) { return x.total > y.total; });
  }
  // Keeps the caller's order, so indices the caller already holds into its vector still name the
  // same offers here.
  explicit SortedOffers(const std::vector<MetaResourceAllocation*>& sorted) {
    take();
    _entries.reserve(sorted.size());
    for (MetaResourceAllocation* a : sorted) add(a);
  }
  // Hands the buffers back when they are larger than what the thread keeps; otherwise they are
  // freed with the object. They are cleared before the swap because the next user counts positions
  // from the size it finds and would otherwise see stale entries.
  ~SortedOffers() {
    Spare& spare = spareBuffers();
    if (spare.sets.capacity() < _sets.capacity()) {
      _sets.clear();
      _entries.clear();
      spare.sets.swap(_sets);
      spare.entries.swap(_entries);
    }
  }
  SortedOffers(const SortedOffers&) = delete;
  SortedOffers& operator=(const SortedOffers&) = delete;
  int count() const { return static_cast<int>(_entries.size()); }
  MetaResourceAllocation* offer(int k) const { return _entries[static_cast<size_t>(k)].offer; }
  Sets sets(int k) const {
    const Entry& e = _entries[static_cast<size_t>(k)];
    return {_sets.data() + e.first, _sets.data() + e.last};
  }
  std::vector<MetaResourceAllocation*> offers() const {
    std::vector<MetaResourceAllocation*> out;
    for (const Entry& e : _entries) out.push_back(e.offer);
    return out;
  }

 private:
  struct Entry {
    MetaResourceAllocation* offer;
    int total;
    // Half-open range of indices into _sets. Indices are stored rather than pointers because _sets
    // may reallocate while later offers are still being added.
    size_t first, last;
  };
  struct Spare {
    std::vector<Entry> entries;
    std::vector<TaskNodeAllocation*> sets;
  };
  // One spare per thread, so no lock is needed. While an instance is alive the spare holds what
  // that instance swapped out, so a nested instance starts with empty vectors and grows its own.
  static Spare& spareBuffers() {
    static thread_local Spare spare;
    return spare;
  }
  // The thread's spare buffers (empty, or none when another instance holds them).
  void take() {
    Spare& spare = spareBuffers();
    _sets.swap(spare.sets);
    _entries.swap(spare.entries);
  }
  void add(MetaResourceAllocation* a) {
    // The first index is the array size before this offer's sets are appended and the last is the
    // size after. With 5 sets stored and 3 added, the entry covers 5 to 8, the end excluded. An
    // offer without node sets gets an empty range and a total of 0.
    Entry e{a, 0, _sets.size(), 0};
    forEachSet(a, [&](TaskNodeAllocation* t) {
      e.total += t->_node_count * t->_tasks_per_node;
      _sets.push_back(t);
    });
    e.last = _sets.size();
    _entries.push_back(e);
  }
  std::vector<Entry> _entries;
  std::vector<TaskNodeAllocation*> _sets;
};

// The format attribute lets the compiler check the arguments against the format string, as it does
// for printf.
void appendf(string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a stack buffer first and falls back to the heap when the text does not fit.
// vsnprintf returns the length it needed without the terminator, so 255 characters still fit and
// 256 take the second path. A negative return leaves the output unchanged.
void appendf(string& out, const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out += small;
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up the argument list, so it has to be started again before the second
  // pass.
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  out += big.data();
}

// The step's node requirements, in order.
std::vector<Node*> requirements(cmStep* step) {
  std::vector<Node*> out;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) out.push_back(n);
  return out;
}

// A new result for the offer: its cluster name and both deltas, no node sets; one reference.
MetaResourceAllocation* newResult(MetaResourceAllocation* from) {
  MetaResourceAllocation* r = MetaResourceAllocation::createNew();
  // This reference belongs to whoever collects the result; releaseAll gives it back, either
  // through deliver or on a failed placement.
  r->get_ref("MetaScheduler");
  r->_cluster_name = from->_cluster_name;
  r->_start_time_delta = from->_start_time_delta;
  r->_index_start_time_delta = from->_index_start_time_delta;
  return r;
}

// Appends a set at the end of the result. Callers may add several sets with the same id, for
// example when part of a source set gets t1 tasks per node and part gets t2.
void addNodeSet(MetaResourceAllocation* r, int32_t nodes, int32_t tasks_per_node, int32_t set_id) {
  TaskNodeAllocation* t = TaskNodeAllocation::createNew();
  t->_node_count = nodes;
  t->_tasks_per_node = tasks_per_node;
  t->_node_set_id = set_id;
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  r->_task_allocations.insert_last(t, cur);
}

// Clears the vector after releasing, so that no released pointer stays behind and a second call
// does nothing.
void releaseAll(std::vector<MetaResourceAllocation*>& results) {
  for (MetaResourceAllocation* r : results) r->rel_ref("MetaScheduler");
  results.clear();
}

// Each result logged with "solution ", then into output (which takes its own reference).
void deliver(std::vector<MetaResourceAllocation*>& results, ContextList<MetaResourceAllocation>& output) {
  ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
  for (MetaResourceAllocation* r : results) {
    MetaScheduler::dprintf_MetaResourceAllocation(D_SCALE_ACROSS, r, "solution ");
    output.insert_last(r, cur);
  }
  // The working references are dropped only after all the inserts; from then on the output list's
  // references keep the results alive.
  releaseAll(results);
}

}  // namespace

// Tells whether the step's form can be placed over clusters at all, without looking at any offer.
// A host list or task geometry is refused only when blocking is BLOCKING_NONE. The reason goes
// both to the log and to SchedulingReasons.
bool MetaScheduler::can_place(cmStep* step) {
  if (step->stepVars().blocking() != StepVars::BLOCKING_NONE) return true;
  if (step->hostListCount() == 0 && step->taskGeometryCount() == 0) return true;
  string why;
  appendf(why, "Scale-across step %s has a %s and no blocking: it cannot be placed over clusters.\n",
          step->id().c_str(), step->hostListCount() != 0 ? "host list" : "task geometry");
  dprintfx(D_SCALE_ACROSS, "SA: %s", why.c_str());
  SchedulingReasons::add(why);
  return false;
}

bool MetaScheduler::schedule_step(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                  ContextList<MetaResourceAllocation>& output) {
  dprintfx(D_SCALE_ACROSS, "SA: MetaScheduler::schedule_step()\n");
  // No method places the tasks of a host list or a task geometry machine by machine: such
  // a step is refused with its reason rather than reported placed with nothing.
  if (!can_place(step)) return false;
  // The two special values are handled first; any other value is passed on as a block size, and
  // schedule_by_blocking refuses it if it is not positive.
  const int32_t blocking = step->stepVars().blocking();
  if (blocking == StepVars::BLOCKING_NONE) return schedule_by_nodes(step, offers, output);
  if (blocking == StepVars::BLOCKING_UNLIMITED) return schedule_by_packing(step, offers, output);
  return schedule_by_blocking(step, offers, output);
}

// Tests node totals against the requirements: a nodes can hold the first type, b only the second,
// c and d are the first type's minimum and maximum, e is the second type's need. First-type nodes
// beyond c may fill a second-type shortfall. With a=10, b=3, c=4, d=6, e=5 the shortfall y is 2, z
// is 10-6-2=2, so assigned is 11 (6+5) and leftover is 2. On false both outputs are left
// untouched.
bool MetaScheduler::check_schedule_by_nodes(int a, int b, int c, int d, int e, int& assigned, int& leftover) {
  if (a < c || b + (a - c) < e) return false;
  const int x = std::max(0, b - e);
  const int y = std::max(0, e - b);
  const int z = std::max(0, a - d - y);
  assigned = a + b - x - z;
  leftover = x + z;
  return true;
}

// Places whole nodes for one or two node requirements. It sums node capacity per cluster, takes
// the shortest prefix of the sorted offers that passes check_schedule_by_nodes, improves it by
// swaps, then hands out the nodes. Output is written only on success.
bool MetaScheduler::schedule_by_nodes(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                      ContextList<MetaResourceAllocation>& output) {
  const std::vector<Node*> reqs = requirements(step);
  if (reqs.size() != 1 && reqs.size() != 2) return false;
  const bool two = reqs.size() == 2;
  const int t1 = reqs[0]->initiatorCount();
  const int min1 = reqs[0]->minInstances();
  const int max1 = reqs[0]->maxInstances();
  // With a single requirement t2 and need2 are 0, so smaller nodes still land in cap2 but are
  // never handed out. They count as leftover, which makes clusters with fewer of them preferred in
  // the swaps.
  const int t2 = two ? reqs[1]->initiatorCount() : 0;
  const int need2 = two ? reqs[1]->maxInstances() : 0;
  dprintfx(D_SCALE_ACROSS, "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n", t1,
           min1, max1, t2, need2);

  const SortedOffers sorted(offers);
  const int count = sorted.count();
  std::vector<int> cap1(static_cast<size_t>(count), 0), cap2(static_cast<size_t>(count), 0);
  const bool trace = dprintf_flag_is_set(D_SCALE_ACROSS);
  for (int k = 0; k < count; ++k) {
    for (TaskNodeAllocation* t : sorted.sets(k)) {
      // A node is counted once, under the first type if it can hold t1 tasks. Its possible use for
      // the second type is worked out later from the totals, so counting it in cap2 as well would
      // count it twice.
      if (t->_tasks_per_node >= t1)
        cap1[k] += t->_node_count;
      else if (t->_tasks_per_node >= t2)
        cap2[k] += t->_node_count;
    }
    if (trace && sorted.offer(k)->_cluster_name.length() != 0)
      dprintfx(D_SCALE_ACROSS, "SA: cluster[%d] = %2d node for %2d task/node, %2d node for %2d task/node [%s]\n", k,
               cap1[k], t1, cap2[k], t2, sorted.offer(k)->_cluster_name.c_str());
  }

  // As few clusters as the requirements allow, in sorted order.
  int tot1 = 0, tot2 = 0, assigned = 0, leftover = 0, last = -1;
  for (int k = 0; k < count; ++k) {
    tot1 += cap1[k];
    tot2 += cap2[k];
    if (check_schedule_by_nodes(tot1, tot2, min1, max1, need2, assigned, leftover)) {
      last = k;
      break;
    }
  }
  // No prefix passed, not even all offers together, so tot1 and tot2 now hold the totals over all
  // clusters, which is what the explanation reports.
  if (last < 0) {
    string explanation;
    for (int k = 0; k < count; ++k) {
      const string& name = sorted.offer(k)->_cluster_name;
      if (name.length() == 0) continue;
      appendf(explanation, "\nCluster %s: can provide %d nodes with %d tasks per node", name.c_str(), cap1[k], t1);
      if (two) appendf(explanation, ", can provide %d nodes with %d tasks per node", cap2[k], t2);
    }
    for (int i = 0; i < (two ? 2 : 1); ++i) {
      appendf(explanation, "\nRequirements of Node Type %d :\n", i);
      appendf(explanation, "   Minimum Instance(s) : %d\n", i == 0 ? min1 : need2);
      appendf(explanation, "   Number of Initiator(s)/Task(s)  : %d\n", i == 0 ? t1 : t2);
      appendf(explanation, "   Number of machine(s) meeting requirements of Node Type %d: %d\n", i,
              i == 0 ? tot1 : tot2);
    }
    SchedulingReasons::add(explanation);
    dprintfx(D_SCALE_ACROSS, "SA: no solution found; n1_total = %d, n2_total = %d\n", tot1, tot2);
    return false;
  }
  dprintfx(D_SCALE_ACROSS,
           "SA: solution found w/ %d clusters; n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n",
           last + 1, tot1, tot2, assigned, leftover);

  // Better clusters of the rest: a replacement that assigns no less and leaves no more.
  std::vector<int> chosen;
  // Marks the clusters in use, so that a swap cannot put the same cluster into two positions.
  std::vector<char> taken(static_cast<size_t>(count), 0);
  for (int k = 0; k <= last; ++k) {
    chosen.push_back(k);
    taken[k] = 1;
  }
  // Starts from the last position, which holds the smallest of the chosen clusters by total tasks.
  // The number of clusters stays the same. With a need of exactly 4 nodes and clusters of 6 and 4,
  // the prefix takes the 6 and leaves 2 over; the swap to the 4 assigns the same and leaves 0.
  for (int p = last; p >= 0; --p) {
    for (int j = last + 1; j < count; ++j) {
      if (taken[j]) continue;
      const int n1 = tot1 - cap1[chosen[p]] + cap1[j];
      const int n2 = tot2 - cap2[chosen[p]] + cap2[j];
      int a2 = 0, l2 = 0;
      // Equal values are accepted too, so among equally good clusters the later one in the order
      // wins. The search goes on from the new choice, and the totals and scores below must be
      // updated together for the next comparison.
      if (!check_schedule_by_nodes(n1, n2, min1, max1, need2, a2, l2) || a2 < assigned || l2 > leftover) continue;
      if (trace)
        dprintfx(D_SCALE_ACROSS,
                 "SA: replace cluster %d with %d;     n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n",
                 chosen[p], j, n1, n2, a2, l2);
      taken[chosen[p]] = 0;
      taken[j] = 1;
      chosen[p] = j;
      tot1 = n1;
      tot2 = n2;
      assigned = a2;
      leftover = l2;
    }
  }

  // The nodes taken: type-2-only nodes first, then nodes that can hold t1 tasks. Of these
  // the first requirement takes no more than leaves the second one covered (the shortfall
  // of type-2-only nodes is made up from them), and at most its maximum.
  std::vector<MetaResourceAllocation*> results;
  // Nodes handed out so far per requirement, over all chosen clusters and both passes.
  int used1 = 0, used2 = 0;
  for (int p : chosen) {
    MetaResourceAllocation* r = newResult(sorted.offer(p));
    // A result is pushed for each position in chosen, even if this pass adds no set to it, because
    // the second pass relies on results[i] belonging to chosen[i].
    results.push_back(r);
    for (TaskNodeAllocation* t : sorted.sets(p)) {
      if (t->_tasks_per_node >= t1 || t->_tasks_per_node < t2) continue;
      const int k2 = std::min(t->_node_count, need2 - used2);
      if (k2 <= 0) continue;
      addNodeSet(r, k2, t2, t->_node_set_id);
      used2 += k2;
    }
  }
  // With tot1=7, max1=6, need2=5 and 3 second-type nodes used, 2 are still missing, so the first
  // type may take min(6, 7-2)=5. The check passed before guarantees that this does not fall below
  // the first type's minimum, as long as the maximum is no smaller than the minimum.
  const int limit1 = std::min(max1, tot1 - std::max(0, need2 - used2));
  for (size_t i = 0; i < chosen.size(); ++i) {
    for (TaskNodeAllocation* t : sorted.sets(chosen[i])) {
      if (t->_tasks_per_node < t1) continue;
      // The first type takes its part of the set and the second gets what remains of it. The
      // clamps to 0 matter once a limit is reached, since later sets are still walked.
      const int k1 = std::max(0, std::min(t->_node_count, limit1 - used1));
      const int k2 = std::max(0, std::min(t->_node_count - k1, need2 - used2));
      if (k1 > 0) addNodeSet(results[i], k1, t1, t->_node_set_id);
      if (k2 > 0) addNodeSet(results[i], k2, t2, t->_node_set_id);
      used1 += k1;
      used2 += k2;
    }
  }
  deliver(results, output);
  return true;
}

// Places single tasks with no block size: clusters in descending order of total tasks, and within
// each the nodes with the most tasks first, filled completely before the next. It needs exactly
// one node requirement, and the request is its maximum instance count. If the offers run out
// first, nothing reaches output.
bool MetaScheduler::schedule_by_packing(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                        ContextList<MetaResourceAllocation>& output) {
  const std::vector<Node*> reqs = requirements(step);
  if (reqs.size() != 1) return false;
  const int requested = reqs[0]->maxInstances();
  dprintfx(D_SCALE_ACROSS, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %d)\n", requested);
  const SortedOffers sorted(offers);
  const bool trace = dprintf_flag_is_set(D_SCALE_ACROSS);
  std::vector<MetaResourceAllocation*> results;
  std::vector<TaskNodeAllocation*> sets;
  int assigned = 0;
  for (int i = 0; i < sorted.count() && assigned < requested; ++i) {
    MetaResourceAllocation* offer = sorted.offer(i);
    // Sorted in a copy, because the slice handed out by SortedOffers is read-only.
    sets.assign(sorted.sets(i).begin(), sorted.sets(i).end());
    std::sort(sets.begin(), sets.end(),
              [](TaskNodeAllocation* x, TaskNodeAllocation* y) { return x->_tasks_per_node > y->_tasks_per_node; });
    MetaResourceAllocation* r = newResult(offer);
    results.push_back(r);
    int capacity = 0;
    for (TaskNodeAllocation* t : sets) {
      const int n = t->_node_count, tpn = t->_tasks_per_node;
      capacity += n * tpn;
      const int want = std::min(n * tpn, requested - assigned);
      // Besides stopping once the request is met, this keeps a set with 0 tasks per node away from
      // the division below.
      if (want <= 0) continue;
      // Full nodes first, then one more node for what is left. With 3 nodes of 8 and 20 tasks
      // still wanted, full is 2 and rest is 4, giving a set of 2 nodes with 8 tasks and one of 1
      // node with 4.
      const int full = want / tpn, rest = want % tpn;
      if (full > 0) {
        addNodeSet(r, full, tpn, t->_node_set_id);
        if (trace)
          dprintfx(D_SCALE_ACROSS, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                   i, full, tpn, t->_node_set_id, offer->_cluster_name.c_str());
      }
      if (rest > 0) {
        addNodeSet(r, 1, rest, t->_node_set_id);
        if (trace)
          dprintfx(D_SCALE_ACROSS, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                   i, 1, rest, t->_node_set_id, offer->_cluster_name.c_str());
      }
      assigned += want;
    }
    string text;
    appendf(text, "Cluster %s: can run %d tasks\n", offer->_cluster_name.c_str(), capacity);
    // Recorded for each cluster visited, on success as well. The capacity is that of the whole
    // cluster, not only the part taken.
    SchedulingReasons::add(text);
  }
  if (assigned == requested) {
    dprintfx(D_SCALE_ACROSS, "SA: solution found w/ %d clusters\n", static_cast<int>(results.size()));
    deliver(results, output);
    return true;
  }
  // The partial shares must be released here, since they were never handed to output.
  releaseAll(results);
  string text;
  appendf(text, "tasks_requested = %d, tasks_available = %d\n", requested, assigned);
  dprintfx(D_SCALE_ACROSS, "SA: no solution found: %s", text.c_str());
  SchedulingReasons::add(text);
  return false;
}

namespace {

// A node set being filled: its nodes, the tasks given to each so far, and its source.
struct WorkSet {
  int32_t nodes;
  // Tasks on each of the nodes, not in total: a set always holds nodes with the same load, which
  // is why giving more to some of them means splitting the set.
  int32_t tasks;
  TaskNodeAllocation* source;
};
// Per chosen offer its node sets being filled.
using Work = std::vector<std::vector<WorkSet>>;

// The block sweeps over the chosen offers (see assign_schedule_by_blocking); work is
// refilled (its buffers kept). False when blocks or the remainder are left.
bool sweepBlocks(int tasks_requested, int blocking_factor, const SortedOffers& sorted, const std::vector<int>& chosen,
                 Work& work) {
  dprintfx(D_SCALE_ACROSS,
           "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n",
           tasks_requested, blocking_factor);
  work.resize(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    // Only the inner lists are cleared, so repeated trials reuse their memory and no tasks from an
    // earlier trial remain.
    work[i].clear();
    for (TaskNodeAllocation* t : sorted.sets(chosen[i])) work[i].push_back({t->_node_count, 0, t});
  }
  // The factor must not be zero; schedule_by_blocking checks this before calling. 20 tasks in
  // blocks of 6 give 3 blocks and a remainder of 2.
  int blocks = tasks_requested / blocking_factor;
  int remainder = tasks_requested % blocking_factor;
  dprintfx(D_SCALE_ACROSS, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
  const bool trace = dprintf_flag_is_set(D_SCALE_ACROSS);
  bool changed = true;
  // Each sweep gives a set at most one more block per node, which spreads the load before stacking
  // it. A sweep that places nothing ends the loop, because the next would find the same free
  // space.
  while (changed && (blocks > 0 || remainder > 0)) {
    changed = false;
    for (size_t i = 0; i < work.size() && (blocks > 0 || remainder > 0); ++i) {
      const char* name = sorted.offer(chosen[i])->_cluster_name.c_str();
      std::vector<WorkSet>& sets = work[i];
      // The sets split off during the walk are walked too.
      for (size_t k = 0; k < sets.size() && (blocks > 0 || remainder > 0); ++k) {
        // Free task slots on each node of this set, measured against the source's tasks per node.
        const int32_t free = sets[k].source->_tasks_per_node - sets[k].tasks;
        int32_t nodes = 0, add = 0;
        if (blocks > 0 && free >= blocking_factor) {
          nodes = std::min(blocks, sets[k].nodes);
          add = blocking_factor;
          blocks -= nodes;
        } else if (remainder > 0 && remainder <= free) {
          // The remainder is never divided: it goes whole to one node, either where a block no
          // longer fits or after the blocks have run out.
          nodes = 1;
          add = remainder;
          remainder = 0;
        } else {
          continue;
        }
        changed = true;
        size_t got = k;
        // Fewer nodes than the set has are loaded, so they are split off. With blocks 3, remainder
        // 2 and one set of 2 nodes with 16 slots: sweep one puts 6 on both, sweep two splits off
        // one node and raises it to 12, and the walk then reaches that new set and adds 2. The
        // nodes end with 6 and 14 tasks.
        if (nodes < sets[k].nodes) {
          sets[k].nodes -= nodes;
          if (trace)
            dprintfx(D_SCALE_ACROSS, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s] split\n",
                     sets[k].nodes, sets[k].tasks, sets[k].source->_node_set_id, name);
          // Sets are addressed by index throughout because this push_back may move the storage.
          sets.push_back({nodes, sets[k].tasks, sets[k].source});
          got = sets.size() - 1;
        }
        sets[got].tasks += add;
        if (trace)
          dprintfx(D_SCALE_ACROSS, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s]\n",
                   sets[got].nodes, sets[got].tasks, sets[got].source->_node_set_id, name);
      }
    }
    dprintfx(D_SCALE_ACROSS, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
  }
  if (blocks > 0 || remainder > 0) {
    dprintfx(D_SCALE_ACROSS, "SA: no solution found.\n");
    return false;
  }
  dprintfx(D_SCALE_ACROSS, "SA: solution found.\n");
  return true;
}

// The weight the results of the work would have (compute_schedule_by_blocking_weight).
double workWeight(const Work& work) {
  // Each loaded set adds its tasks per node squared, divided by its node count, so lower is better
  // spread: 4 nodes with 8 tasks give 16, while 8 nodes with 4 tasks give 2. Sets without nodes
  // are skipped to avoid dividing by zero.
  double weight = 0.0;
  for (const std::vector<WorkSet>& sets : work)
    for (const WorkSet& w : sets)
      if (w.tasks > 0 && w.nodes > 0) weight += static_cast<double>(w.tasks) * w.tasks / w.nodes;
  return weight;
}

// One result per chosen offer whose sets got tasks: those sets, in order.
void buildResults(const SortedOffers& sorted, const std::vector<int>& chosen, const Work& work,
                  std::vector<MetaResourceAllocation*>& results) {
  for (size_t i = 0; i < work.size(); ++i) {
    MetaResourceAllocation* r = nullptr;
    for (const WorkSet& w : work[i]) {
      if (w.tasks <= 0) continue;
      // Created on the first loaded set, so a cluster that received no tasks yields no result.
      if (r == nullptr) r = newResult(sorted.offer(chosen[i]));
      addNodeSet(r, w.nodes, w.tasks, w.source->_node_set_id);
    }
    if (r != nullptr) results.push_back(r);
  }
}

}  // namespace

// Places the tasks in blocks that must each fit on one node. A count of free blocks finds the
// shortest prefix of clusters that could do it, sweepBlocks makes the real shares, and swaps then
// look for a lower weight. It takes exactly one node requirement and uses its minimum instance
// count.
bool MetaScheduler::schedule_by_blocking(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                         ContextList<MetaResourceAllocation>& output) {
  const std::vector<Node*> reqs = requirements(step);
  if (reqs.size() != 1) return false;
  const int factor = step->stepVars().blocking();
  if (factor <= 0) return false;
  const int requested = reqs[0]->minInstances();
  const int blocks = requested / factor, remainder = requested % factor;
  dprintfx(D_SCALE_ACROSS, "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n",
           requested, factor);
  const SortedOffers sorted(offers);
  const int count = sorted.count();

  int found = 0, last = -1;
  bool remainder_ok = false;
  for (int k = 0; k < count && last < 0; ++k) {
    for (TaskNodeAllocation* t : sorted.sets(k)) {
      // The division is done per node, since a block cannot span nodes: 2 nodes with 10 slots and
      // a factor of 4 hold 4 blocks, not 5.
      found += (t->_tasks_per_node / factor) * t->_node_count;
      // The remainder fits if there is one block space more than needed, as it is smaller than a
      // block, or if some node has enough slots beyond its full blocks. A remainder of 0 passes at
      // the first node set.
      if (found > blocks || t->_tasks_per_node % factor >= remainder) remainder_ok = true;
    }
    if (found >= blocks && remainder_ok) last = k;
  }
  if (last < 0) {
    string text;
    for (int k = 0; k < count; ++k) {
      int own = 0;
      bool rest = false;
      for (TaskNodeAllocation* t : sorted.sets(k)) {
        own += (t->_tasks_per_node / factor) * t->_node_count;
        if (t->_tasks_per_node % factor >= remainder) rest = true;
      }
      appendf(text, "\nCluster %s: can run %d full blocks with %d tasks per block",
              sorted.offer(k)->_cluster_name.c_str(), own, factor);
      if (rest) text += ", and the remainder block";
    }
    appendf(text, "\nblocks_requested = %d, blocks_available = %d, remainder = %d, remainder_available = %s\n", blocks,
            found, remainder, remainder_ok ? "TRUE" : "FALSE");
    dprintfx(D_SCALE_ACROSS, "SA: no solution found; %s", text.c_str());
    SchedulingReasons::add(text);
    return false;
  }
  dprintfx(D_SCALE_ACROSS, "SA: solution found w/ %d clusters\n", last + 1);

  std::vector<int> chosen;
  std::vector<char> taken(static_cast<size_t>(count), 0);
  for (int k = 0; k <= last; ++k) {
    chosen.push_back(k);
    taken[k] = 1;
  }
  // The shares are made once, for the choice kept: each trial is weighed on its work.
  Work best, trial;
  // The count above promised a fit, so a failure here means that the count and the sweep disagree.
  // That is why it is logged under D_ALWAYS.
  if (!sweepBlocks(requested, factor, sorted, chosen, best)) {
    dprintfx(D_ALWAYS,
             "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters found, but "
             "assign_schedule_by_blocking couldn't find the assignment\n",
             last + 1);
    return false;
  }
  double best_weight = workWeight(best);
  dprintfx(D_SCALE_ACROSS, "SA: solution gives   weight %.2f\n", best_weight);

  // Swaps with the clusters not chosen: kept only when the blocks lie strictly better.
  for (size_t p = 0; p < chosen.size(); ++p) {
    for (int j = last + 1; j < count; ++j) {
      if (taken[j]) continue;
      // The old index is kept so that the position can be restored whenever the trial fails or is
      // not better.
      const int replaced = chosen[p];
      chosen[p] = j;
      // The whole distribution is redone for each trial, because changing one cluster can shift
      // blocks in all the others.
      if (!sweepBlocks(requested, factor, sorted, chosen, trial)) {
        dprintfx(D_SCALE_ACROSS, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", replaced, j);
        chosen[p] = replaced;
        continue;
      }
      const double w = workWeight(trial);
      dprintfx(D_SCALE_ACROSS, "SA: swap(%d, %d) gives weight %.2f\n", replaced, j, w);
      if (w < best_weight) {
        // Keeps the trial by exchanging buffers instead of copying; the old best becomes scratch
        // space for the next sweep. The position keeps cluster j, and later candidates are
        // compared with it.
        best.swap(trial);
        best_weight = w;
        taken[replaced] = 0;
        taken[j] = 1;
        dprintfx(D_SCALE_ACROSS, "SA: replace cluster %d with %d\n", replaced, j);
      } else {
        chosen[p] = replaced;
      }
    }
  }
  std::vector<MetaResourceAllocation*> results;
  buildResults(sorted, chosen, best, results);
  deliver(results, output);
  return true;
}

// Runs one block distribution for a choice the caller has already made. The chosen values are
// indices into sorted_offers in the order given. New results are appended, each with one reference
// the caller must release; on false the results vector is unchanged.
bool MetaScheduler::assign_schedule_by_blocking(int tasks_requested, int blocking_factor,
                                                std::vector<MetaResourceAllocation*>& sorted_offers,
                                                std::vector<int>& chosen,
                                                std::vector<MetaResourceAllocation*>& results) {
  const SortedOffers sorted(sorted_offers);
  Work work;
  if (!sweepBlocks(tasks_requested, blocking_factor, sorted, chosen, work)) return false;
  buildResults(sorted, chosen, work, results);
  return true;
}

// The same formula as workWeight, but read from finished results. The two must be changed together
// to stay comparable.
double MetaScheduler::compute_schedule_by_blocking_weight(std::vector<MetaResourceAllocation*>& results) {
  double weight = 0.0;
  for (MetaResourceAllocation* r : results)
    forEachSet(r, [&](TaskNodeAllocation* t) {
      if (t->_node_count > 0) weight += static_cast<double>(t->_tasks_per_node) * t->_tasks_per_node / t->_node_count;
    });
  return weight;
}

// Writes one log line per node set. The flag is tested first, so the list is not walked when the
// output is off.
void MetaScheduler::dprintf_MetaResourceAllocation(uint64_t flags, MetaResourceAllocation* a, const char* prefix) {
  if (a == nullptr || !dprintf_flag_is_set(flags)) return;
  forEachSet(a, [&](TaskNodeAllocation* t) {
    dprintfx(flags, "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n", prefix ? prefix : "", t->_node_count,
             t->_tasks_per_node, t->_node_set_id, a->_cluster_name.c_str());
  });
}

// ---- the orders of a placement, and the step's main node ----

namespace {

const char* const kHolder = "MetaScheduler";

// The central manager's own machine record (the process keeps its reference), or null.
cmMachine* ownMachine() {
  // The dynamic cast also gives null when the process has a machine record of another type, so
  // callers have one null case to check.
  VtNetProcess* process = VtNetProcess::theVtNetProcess;
  return process ? dynamic_cast<cmMachine*>(process->ownMachine()) : nullptr;
}

// The backfill scheduler's model the step is assigned in; null outside backfill.
BackfillStartModel* startModel() { return JobStartPreemptCollection::theInstance().startModel(); }

// The size the backfill scheduler's matching gives a solution of the step: the sum of its
// nodes' bounds, kept on the step.
int solutionSize(cmStep* step) {
  // The stored total is used only if it is positive and not below the node count; otherwise it is
  // summed afresh. Each node counts at least 1, so maxima of 0 and 4 give 5. The sum runs in 64
  // bits and is then limited to 1 through INT_MAX, so it cannot overflow.
  if (step->_node_total >= step->nodeCount() && step->_node_total > 0) return step->_node_total;
  int64_t total = 0;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) total += n->maxInstances() > 1 ? n->maxInstances() : 1;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(total, 1), INT_MAX));
}

// The step's machine list made the machines of its nodes, in node order (the caller holds
// the step's write lock).
void refreshMachineList(cmStep* step) {
  // Emptied from the head and rebuilt rather than patched, so machines no longer used by any node
  // disappear.
  Step::machine_list_t& list = step->machineList();
  while (list.count() > 0) list.remove(list.list().head->element->object);
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      Step::machine_list_t::cursor_t sc = nullptr;
      // Two nodes of the step may use the same machine; the search keeps it in the list once, at
      // its first position.
      if (!list.find(*a->object, sc)) step->addMachine(a->object);
    }
  }
}

// The arrival-state entry of the cluster of that name, or null (the caller holds the lock).
StepCluster* entryNamed(ScaleAcrossClusterStates& states, const string& name) {
  // An empty name matches nothing, so an allocation without a cluster name cannot be tied to an
  // entry by accident.
  if (name.length() == 0) return nullptr;
  for (int i = 0; i < states.count(); ++i) {
    StepCluster* e = states.entry(i);
    if (e->cluster() && e->cluster()->name() == name) return e;
  }
  return nullptr;
}

}  // namespace

// Sends each cluster of the placement its share. A delta of 0 means a start now: the start order
// goes along, the clusters' states are reset and updated, and the main node is assigned. With any
// other delta only the resource orders are queued. A step without scale-across data is ignored.
void MetaScheduler::assign_and_start_step_main(cmStep* step, ContextList<MetaResourceAllocation>& placement,
                                               int32_t start_time_delta) {
  static const char* const who = __PRETTY_FUNCTION__;
  if (step == nullptr || !step->hasScaleAcrossData()) return;
  const bool start_now = start_time_delta == 0;
  // A start now occupies the central manager's own machine in the backfill model: without
  // either nothing is ordered, so no cluster starts a share of a step the main cluster
  // cannot start.
  if (start_now && (ownMachine() == nullptr || startModel() == nullptr)) {
    dprintfx(D_ALWAYS, "SA: %s: step %s cannot be started: %s. Nothing is ordered.\n", who, step->id().c_str(),
             ownMachine() == nullptr ? "the central manager's own machine is not known"
                                     : "the backfill scheduler is not available");
    return;
  }
  ScaleAcrossStepData& data = step->getScaleAcross();
  ScaleAcrossClusterStates& states = data.arrivalStates();
  const std::string lock_name = std::string("_scale_across_lock, step=") + step->id().c_str();
  if (start_now) {
    // The step lock is promoted and demoted rather than taken, so the caller must already hold it.
    step->stepLock().promote();
    step->dispatched(virtual_spaces()->time(0));
    step->stepLock().demote();
    vt_lock_write(who, step->_scale_across_lock, lock_name.c_str());
    // All clusters go back to NOT_SENT first; the loop below then sets RECEIVED for those that get
    // a share, so no state from an earlier start survives.
    for (int i = 0; i < states.count(); ++i) states.state(states.entry(i)->cluster(), NOT_SENT);
    // The clusters that get a share of this start.
    data.assigned_clusters.clear();
    vt_unlock(who, step->_scale_across_lock, lock_name.c_str());
  }

  MetaOrderStartStep* start = MetaOrderStartStep::createNew();
  start->get_ref(kHolder);
  start->_step_id = step->id();
  // Read after step->dispatched() above, so that on a start now the order carries the time of this
  // start.
  start->_dispatch_time = step->dispatchTime();
  MetaOrderForScheduling* start_order = MetaOrderForScheduling::createNew();
  // One start order object is shared by all the transactions. It is held here until the loop has
  // appended it everywhere and released after that.
  start_order->get_ref(kHolder);
  start_order->_step_id = step->id();
  start_order->setMetaData(start);
  start->rel_ref(kHolder);

  int32_t nodes = 0, tasks = 0;
  vt_lock_write(who, step->_scale_across_lock, lock_name.c_str());
  ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
  while (MetaResourceAllocation* a = placement.list().next(cur)) {
    StepCluster* entry = entryNamed(states, a->_cluster_name);
    if (entry == nullptr) {
      dprintfx(D_ALWAYS, "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s in step_clusters\n",
               a->_cluster_name.c_str());
      // The other shares are still ordered, and this one is left out of the node and task totals.
      continue;
    }
    VtMCluster* cluster = entry->cluster();
    const int32_t share_nodes = a->getNodeCount(), share_tasks = a->computeTotalTasks();
    nodes += share_nodes;
    tasks += share_tasks;
    // Replaces the delta copied from the offer, before the allocation is attached to its order.
    a->_start_time_delta = start_time_delta;

    MetaOrderAssignResources* assign = MetaOrderAssignResources::createNew();
    assign->get_ref(kHolder);
    assign->_step_id = step->id();
    assign->setMetaResourceAllocation(a);
    MetaOrderForScheduling* order = MetaOrderForScheduling::createNew();
    order->get_ref(kHolder);
    order->_step_id = step->id();
    order->setMetaData(assign);
    assign->rel_ref(kHolder);
    MetaOutboundTransaction* tx = new MetaOutboundTransaction();
    tx->get_ref(kHolder);
    // The resource order is appended before the start order in the same transaction, so the
    // cluster finds its share ahead of the request to start.
    tx->append(order);
    order->rel_ref(kHolder);
    if (start_now) {
      tx->append(start_order);
      data.assigned_clusters.push_back(cluster->name());
      states.state(cluster, RECEIVED);
    }
    tx->queueCM(cluster);
    tx->rel_ref(kHolder);
    dprintfx(D_SCALE_ACROSS,
             "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster %s, tasks/nodes [%d/%d], "
             "start_time_delta %d\n",
             a->_cluster_name.c_str(), share_tasks, share_nodes, start_time_delta);
    if (dprintf_flag_is_set(D_SCALE_ACROSS)) {
      string out, prefix("\t>>");
      a->format(out, prefix);
      dprintfx(D_SCALE_ACROSS, "%s:\nResource Allocation is\n%s\n", who, out.c_str());
    }
  }
  vt_unlock(who, step->_scale_across_lock, lock_name.c_str());
  start_order->rel_ref(kHolder);
  // Sums over the shares actually queued, not over the whole placement.
  data.total_nodes = nodes;
  data.total_tasks = tasks;
  if (!start_now) return;
  // Runs after the scale-across lock is released, and before start_ordered is set and the step is
  // handed on as starting, so both happen with the main node already in place.
  assign_step_main_node(step);
  // The main cluster's start now is the step's start order here: the coordinator holds a
  // scale-across starter until its start is ordered.
  vt_lock_write(who, step->_scale_across_lock, lock_name.c_str());
  data.start_ordered = true;
  vt_unlock(who, step->_scale_across_lock, lock_name.c_str());
  JobStartPreemptCollection::theInstance().addStartingCMStep(step);
}

// Builds a solution holding just the central manager's own machine, assigns the step to it in the
// backfill model, and keeps that solution on the step as its start solution. It promotes the step
// lock itself, so the caller must hold it on entry.
void MetaScheduler::assign_step_main_node(cmStep* step) {
  static const char* const who = __PRETTY_FUNCTION__;
  cmMachine* own = ownMachine();
  BackfillStartModel* model = startModel();
  if (step == nullptr || own == nullptr || model == nullptr) {
    dprintfx(D_ALWAYS, "SA: %s: step %s gets no main node: %s.\n", who, step ? step->id().c_str() : "",
             own == nullptr ? "the central manager's own machine is not known"
                            : "the backfill scheduler is not available");
    return;
  }
  Accumulator* solution = new Accumulator(solutionSize(step));
  solution->get_ref(who);
  Machine_Allocation* a = newMachineAllocation(own, who);
  solution->addRun(0, a);
  a->rel_ref(who);
  model->virtual_assign_step(step, solution);
  step->stepLock().promote();
  // If the step already points to this solution, its reference must not be counted again.
  // Otherwise the new reference is taken before the old solution is released.
  if (step->_start_solution != solution) {
    solution->get_ref("accForJobStart");
    if (step->_start_solution) step->_start_solution->rel_ref("adjust accForJobStart");
    step->_start_solution = solution;
  }
  // Done after virtual_assign_step and under the promoted lock, so the list reflects the nodes'
  // machines as they stand after the assignment.
  refreshMachineList(step);
  step->stepLock().demote();
  solution->rel_ref(who);
}

// Puts the central manager's own machine back on the step's first node and rebuilds the machine
// list. It takes no lock itself, so the caller must hold the step's write lock that
// refreshMachineList requires.
void MetaScheduler::reassign_step_main_node(cmStep* step) {
  static const char* const who = __PRETTY_FUNCTION__;
  cmMachine* own = ownMachine();
  ContextList<Node>::cursor_t cur = nullptr;
  Node* first = step ? step->nodes().list().next(cur) : nullptr;
  if (own == nullptr || first == nullptr) {
    dprintfx(D_ALWAYS, "SA: %s: the main node of step %s is not reassigned: %s.\n", who, step ? step->id().c_str() : "",
             own == nullptr ? "the central manager's own machine is not known" : "the step has no node");
    return;
  }
  // Added only if the node has no usage on this machine yet, so calling this repeatedly does not
  // add it twice.
  if (first->usageOn(own) == nullptr) first->addMachine(own, 1);
  refreshMachineList(step);
}
