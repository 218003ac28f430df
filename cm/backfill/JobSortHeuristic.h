// backfill/JobSortHeuristic.h: the order in which a preemption attempt gives up its
// candidate victims. JobSortHeuristic finds the cluster-wide limits that stop the starter,
// builds one victim sorter per binding limit plus two that are always present
// (ALL_ENOUGH_Sorter, NumberNodes_Sorter), sorts each one and interleaves their orders,
// every place of the result going to the best victim not yet placed of a sorter drawn at
// random. Negotiation thread only, inside the backfill pass, under the locks of the
// preemption attempt; no lock of its own.
//
// The sorters' comparisons are not strict weak orders (a tasks sorter never puts a victim
// of another user first), so every sorter sorts with stableMergeSort, which ends, stays
// within the list and keeps every element whatever the comparison answers.
#pragma once

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "core/string.h"

class cmStep;
class ResourceUpdatingContainer;
struct StepPosition;

// Bottom-up merge sort of v by before(a, b) ("a goes first"). Each merge step takes one
// element from one of two runs, so it ends after n log n comparisons at most, reads and
// writes only within v and a buffer of v's size, and leaves a permutation of v whatever
// before answers. Stable: equal elements keep their order.
template <class T, class Before>
void stableMergeSort(std::vector<T>& v, Before&& before) {
  const size_t n = v.size();
  if (n < 2) return;
  std::vector<T> buf(n);
  std::vector<T>* from = &v;
  std::vector<T>* to = &buf;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right element goes first only when it strictly does: ties keep the left.
        if (before((*from)[j], (*from)[i])) (*to)[k++] = (*from)[j++];
        else (*to)[k++] = (*from)[i++];
      }
      while (i < mid) (*to)[k++] = (*from)[i++];
      while (j < hi) (*to)[k++] = (*from)[j++];
    }
    std::swap(from, to);
  }
  if (from != &v) v.swap(buf);
}

// ---- weight orders of the sorters ----
// Whether weight a goes before weight b for a starter short of need: the weights that
// cover the need alone first, the smallest of them first; then the others, largest first.
template <class T>
bool greater_than_heuristic(T need, T a, T b) {
  if (a < need) return b < need && a > b;
  if (b < need) return true;
  return a < b;
}
// Between victims of equal weight: fewer preemptions first, then the earlier last
// preemption, then the step id (strcmpx order). A null step goes after every step.
bool greater_than_heuristic_2(cmStep* a, cmStep* b);
// Each position's rank in greater_than_heuristic_2's order (ties share one), put in its
// `tie`: the sorters then compare two ranks where they compared two steps.
void rankTieBreak(std::vector<StepPosition*>& positions);
// rankTieBreak with the ranks kept in the positions' prepared moves, for the attempts
// after it: when every position has a move, those whose move holds a rank of the last
// kept ranking, and whose step's keys did not change since (preempt_keys), take it
// without reading their steps; the others compare by their keys (tie -1), unless they are
// more than a sixteenth, when the positions are ranked afresh and their ranks kept in
// place of the last. Without a move on every position, rankTieBreak.
void rankTieBreakKept(std::vector<StepPosition*>& positions);

// A victim's tasks: over its node requirements the maximum instance count times the
// node's initiator count. Its machines: the machines assigned to its node requirements.
int32_t stepTasks(cmStep* step);
int32_t stepMachines(cmStep* step);

// ---- the sorters ----
// The root: the starter and the sorter's own copy of the heuristic's position pointers
// (the positions belong to the heuristic).
class StepSorter {
 public:
  StepSorter(cmStep* starter, const std::vector<StepPosition*>& list) : step(starter), positions(list) {}
  StepSorter(const StepSorter&) = delete;
  StepSorter& operator=(const StepSorter&) = delete;
  virtual ~StepSorter() = default;

  // Orders positions, a position that goes before another first.
  virtual void sort() = 0;
  virtual int32_t size() { return static_cast<int32_t>(positions.size()); }
  virtual std::vector<StepPosition*>::iterator begin() { return positions.begin(); }
  virtual std::vector<StepPosition*>::iterator end() { return positions.end(); }
  // Diagnostic check of the order; nothing here.
  virtual void analyze() {}
  virtual string sorterName() { return string("StepSorter"); }

  cmStep* step;
  std::vector<StepPosition*> positions;
};

// A sorter with a need (in the unit of its weights) and one weight per position, addressed
// by the position's index; a comparison of two positions.
class StepSorterImpl : public StepSorter {
 public:
  // fillTaskWeights: each position's weight becomes its victim's tasks.
  StepSorterImpl(cmStep* starter, const std::vector<StepPosition*>& list, int32_t need, bool fillTaskWeights);

  // Sorts positions by operator().
  void sort() override;
  // Logs each position in order with its weight, then every ordered triple that breaks
  // transitivity ("SWO broken!"); cubic, for diagnosis only.
  void analyze() override;
  string sorterName() override;
  // Whether a goes before b.
  virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
  virtual string getWeightString(StepPosition* p);

  int32_t need;
  std::vector<int32_t> weights;
};

// The weighted comparison: weights apart by greater_than_heuristic, equal ones by the
// tie-break.
class Global_initiators_Sorter : public StepSorterImpl {
 public:
  using StepSorterImpl::StepSorterImpl;
  using StepSorterImpl::operator();
  bool operator()(StepPosition* a, StepPosition* b) override;
  // With every position ranked, sorts one word per position that orders as operator()
  // does (the same merge, the same answers, so the same order); else StepSorterImpl's.
  void sort() override;
  string sorterName() override;
};

// Weight 1 for the victims that belong to the binding limit, 0 for the others, need 1:
// those that belong first, the tie-break within each group.
class Global_partition_Sorter : public Global_initiators_Sorter {
 public:
  Global_partition_Sorter(cmStep* starter, const std::vector<StepPosition*>& list)
      : Global_initiators_Sorter(starter, list, 1, false) {}
  using Global_initiators_Sorter::operator();
  // Fills the weights from the predicate, then sorts.
  void sort() override;
  string getWeightString(StepPosition* p) override;
  string sorterName() override;
  // Whether the victim belongs to the binding limit.
  virtual bool operator()(StepPosition* p) = 0;
};

// Weight: the victim's machines; need: the sum of the starter's node maximum instance
// counts (filled by the caller).
class NumberNodes_Sorter : public Global_initiators_Sorter {
 public:
  NumberNodes_Sorter(cmStep* starter, const std::vector<StepPosition*>& list, int32_t need);
  string sorterName() override;
};

// Weight: the victim's tasks; a victim of another user (group) than the starter's never
// goes first.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  UserRec_tasksRunning_Sorter(cmStep* starter, const std::vector<StepPosition*>& list, int32_t need)
      : Global_initiators_Sorter(starter, list, need, true) {}
  using Global_initiators_Sorter::operator();
  bool operator()(StepPosition* a, StepPosition* b) override;
  // Its own comparison, through StepSorterImpl's sort.
  void sort() override { StepSorterImpl::sort(); }
  string sorterName() override;
};
class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  GroupRec_tasksRunning_Sorter(cmStep* starter, const std::vector<StepPosition*>& list, int32_t need)
      : Global_initiators_Sorter(starter, list, need, true) {}
  using Global_initiators_Sorter::operator();
  bool operator()(StepPosition* a, StepPosition* b) override;
  // Its own comparison, through StepSorterImpl's sort.
  void sort() override { StepSorterImpl::sort(); }
  string sorterName() override;
};

// Partition predicates: the victim's user record, group record or schedd machine is the
// starter's; the preempt rule by which the starter may preempt the victim is of kind 0.
class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  string sorterName() override;
};
class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  string sorterName() override;
};
class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  string sorterName() override;
};
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  bool operator()(StepPosition* p) override;
  string sorterName() override;
};

// A floating consumable resource in short supply: each victim's amount weight is its
// requirement of the resource times its tasks (0 without one), the need the amount
// missing; compared as the weighted comparison in unsigned 64 bits.
class VtResource_floating_Sorter : public StepSorterImpl {
 public:
  VtResource_floating_Sorter(cmStep* starter, const std::vector<StepPosition*>& list, int32_t need,
                             const char* resourceName, uint64_t needAmount);
  using StepSorterImpl::operator();
  bool operator()(StepPosition* a, StepPosition* b) override;
  string getWeightString(StepPosition* p) override;
  string sorterName() override;

  const char* resource_name;   // points into the starter's requirement
  uint64_t need_amount;
  std::vector<uint64_t> amount_weights;
};

// ---- the heuristic ----
class JobSortHeuristic {
 public:
  // Builds the positions (one per candidate, the i-th with index i) and the sorters; with
  // a null vector or fewer than two candidates nothing. The caller keeps the vector and its
  // consumers alive until the heuristic is gone.
  JobSortHeuristic(cmStep* starter, std::vector<ResourceUpdatingContainer*>* candidates);
  JobSortHeuristic(const JobSortHeuristic&) = delete;
  JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;
  // Frees the positions and deletes the sorters; the candidates are untouched.
  ~JobSortHeuristic();

  // Sorts every sorter and writes the merged order into the candidate vector; called once.
  // The draw's generator is seeded at each call with the time in seconds (Clock::now(),
  // which a TestClock moves), so two orderings within one second draw alike.
  void sort();

  cmStep* step;
  std::vector<StepPosition*> positions;
  std::vector<StepSorter*> sorters;
  std::vector<ResourceUpdatingContainer*>* candidates;

 private:
  // Whether the position has been placed by sort(), by index.
  std::vector<uint8_t> _taken;
  // The positions themselves, in one block (positions points into it).
  std::vector<StepPosition> _position_block;
};
