// The backfill model on a hand-built cluster over the backfill library as it is: one
// machine whose starters are the pool of slots, running steps that hold some of them until
// their end, claims placed in the future. Virtual spaces, consumer spans, the availability
// space's lower-bound search and top dogs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/modeltest/ModelPool.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "model/Node.h"
#include "model/VtRunpolicy.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

constexpr long NOW = 1000;

// A claim in the future with a fixed end; it puts no consumer into the availability space.
struct Claim : ResourceAllocation {
  Claim(long start, long end_, const char* n) : end(end_), nm(n) { start_time = start; }
  long expectedEndTime() override { return end; }
  ResourceUpdatingContainer* createResourceUpdatingContainer() override { return nullptr; }
  const char* name() override { return nm.c_str(); }
  long end;
  std::string nm;
};

class ModelTest : public ::testing::Test, protected model_test::ModelPool {
 protected:
  void SetUp() override {
    setUp(NOW);
    cap.printer()->add_flags(D_NEGOTIATE | D_MODEL_DETAIL | D_SCHED_TRACE);
  }
  void TearDown() override { tearDown(); }

  static std::vector<long> times() {
    std::vector<long> t;
    for (int i = 0; i < virtual_spaces()->count(); ++i) t.push_back(virtual_spaces()->time(i));
    return t;
  }
  // Machine searches made so far (the entry's own trace line).
  int tries() const {
    int n = 0;
    for (const std::string& l : cap.snapshot())
      if (l.rfind("schedule_step: Entered", 0) == 0) ++n;
    return n;
  }
  // The steps whose lines of the given form ("...(%s)") were written, in order.
  std::vector<std::string> stepsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : cap.snapshot()) {
      size_t at = l.find(prefix);
      if (at == std::string::npos) continue;
      size_t b = at + prefix.size(), e = l.find(')', b);
      if (e != std::string::npos) out.push_back(l.substr(b, e - b));
    }
    return out;
  }
  std::vector<std::string> assigned() const { return stepsOf("BF PR: virtual_assign_single_step("); }
  std::vector<std::string> unassigned() const { return stepsOf("BF PR: virtual_unassign_step("); }

  vt_test::PrinterCapture cap;
};

// ---- virtual spaces ----

// Random adds, moves and removes among spaces where claims start: the times stay in order
// and match a plain model of the list, every claim keeps the index of its own space (the
// values stored by slot follow it), and the refusals change nothing.
TEST_F(ModelTest, VirtualSpacesKeepTheirOrderAndTheClaimsTheirSpaces) {
  pool(4);
  availability();
  ResourceAllocationList& list = ResourceAllocationList::instance();
  ResourceAmount<int> tags(USED);
  std::vector<std::unique_ptr<Claim>> claims;
  std::multiset<long> model{NOW};
  std::mt19937 rng(30);
  auto at = [&](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
  for (int i = 0; i < 4; ++i) {
    long t = NOW + 100 * (i + 1);
    int k = hard->addVirtualSpace(t);
    ASSERT_GE(k, 1);
    claims.push_back(std::make_unique<Claim>(t, t + 50, "claim"));
    claims.back()->space_index = k;
    list.append(claims.back().get());
    tags.increaseVirtual(i + 1, k, k);
    model.insert(t);
  }
  for (int op = 0; op < 400; ++op) {
    VirtualSpaces* vs = virtual_spaces();
    int count = vs->count();
    switch (op % 3) {
      case 0: {
        long t = at(NOW - 20, NOW + 600);
        int k = hard->addVirtualSpace(t);
        if (t < NOW) {
          EXPECT_EQ(k, -1);
        } else {
          ASSERT_GE(k, 1);
          EXPECT_EQ(vs->time(k), t);
          model.insert(t);
        }
        break;
      }
      case 1: {
        int k = static_cast<int>(at(0, count));
        long t = at(NOW - 20, NOW + 600);
        bool allowed = k >= 1 && k < count && !list.anyStartsAt(k) && t >= NOW;
        long old = allowed ? vs->time(k) : 0;
        int moved = hard->moveVirtualSpace(k, t);
        if (!allowed) {
          EXPECT_EQ(moved, -1);
        } else {
          ASSERT_GE(moved, 1);
          EXPECT_EQ(vs->time(moved), t);
          model.erase(model.find(old));
          model.insert(t);
        }
        break;
      }
      case 2: {
        int k = static_cast<int>(at(0, count));
        bool allowed = k >= 1 && k < count && hard->isEmptyVirtualSpace(k);
        long old = allowed ? vs->time(k) : 0;
        EXPECT_EQ(hard->removeVirtualSpace(k), 1);
        if (allowed) model.erase(model.find(old));
        EXPECT_EQ(vs->count(), allowed ? count - 1 : count);
        break;
      }
    }
    ASSERT_TRUE(vs->consistent()) << "after operation " << op;
    ASSERT_EQ(times(), std::vector<long>(model.begin(), model.end())) << "after operation " << op;
    for (size_t i = 0; i < claims.size(); ++i) {
      ASSERT_EQ(vs->time(claims[i]->space_index), claims[i]->start_time) << "claim " << i << " after " << op;
      ASSERT_EQ(tags.getVirtual(claims[i]->space_index), static_cast<int>(i) + 1) << "claim " << i << " after " << op;
    }
  }
  list.clear();
}

// Ties, shifts of a claim's index, and each refusal with its line.
TEST_F(ModelTest, VirtualSpaceTiesShiftsAndRefusals) {
  pool(4);
  availability();
  VirtualSpaces* vs = virtual_spaces();
  ResourceAllocationList& list = ResourceAllocationList::instance();
  // A space at V0's time comes right after V0; three at one time keep their order.
  EXPECT_EQ(hard->addVirtualSpace(NOW), 1);
  int a = hard->addVirtualSpace(NOW + 500), b = hard->addVirtualSpace(NOW + 500), d = hard->addVirtualSpace(NOW + 500);
  EXPECT_EQ(std::vector<int>({a, b, d}), std::vector<int>({2, 3, 4}));
  // Adding before a claim's space moves the claim up; removing below it moves it back.
  Claim claim(NOW + 500, NOW + 600, "r1");
  claim.space_index = 4;
  list.append(&claim);
  int early = hard->addVirtualSpace(NOW + 100);
  EXPECT_EQ(early, 2);
  EXPECT_EQ(claim.space_index, 5);
  EXPECT_EQ(hard->removeVirtualSpace(early), 1);
  EXPECT_EQ(claim.space_index, 4);
  // A copy of the space before it: a value only V1 holds shows in a new space after it.
  machine->tasks_running.increaseVirtual(1, 1, 1);
  int copy = hard->addVirtualSpace(NOW);
  EXPECT_EQ(copy, 2);
  EXPECT_EQ(freeIn(copy), 3);
  EXPECT_EQ(freeIn(0), 4);

  const int count = vs->count();
  // Each refusal: its move line, its remove line (none for a time before V0); nothing
  // changes and the remove still answers 1.
  struct Refusal {
    int k;
    long t;
    std::string move_line;
    std::string remove_line;
  } rows[] = {
      {0, NOW + 10, "BF PR: VR ERROR: move V0 to time 1010 failed - virtual space V0 is not allowed to be moved",
       "BF PR: VR ERROR: remove V0 failed - virtual space V0 is not allowed to be removed"},
      {claim.space_index, NOW + 10,
       "BF PR: VR ERROR: move V5 to time 1010 failed - ResourceAllocation present at this virtual space",
       "BF PR: VR ERROR: remove V5 failed - ResourceAllocation present at this virtual space"},
      {count, NOW + 10,
       "BF PR: VR ERROR: move V6 to 1010 failed - virtual space is outside currently allocated range [V0, V5]",
       "BF PR: VR ERROR: remove V6 failed - virtual space is outside currently allocated range [V0, V5]"},
      {1, NOW - 1, "BF PR: VR ERROR: move V1 to time 999 failed - requested time is before now, 1000", ""},
  };
  ASSERT_EQ(claim.space_index, 5);
  ASSERT_EQ(count, 6);
  for (const Refusal& r : rows) {
    std::vector<long> before = times();
    cap.clear();
    EXPECT_EQ(hard->moveVirtualSpace(r.k, r.t), -1) << r.move_line;
    EXPECT_EQ(cap.count_containing(r.move_line), 1) << r.move_line;
    if (!r.remove_line.empty()) {
      EXPECT_EQ(hard->removeVirtualSpace(r.k), 1);
      EXPECT_EQ(cap.count_containing(r.remove_line), 1) << r.remove_line;
    }
    EXPECT_EQ(times(), before) << r.move_line;
    EXPECT_EQ(vs->count(), count);
  }
  EXPECT_EQ(hard->addVirtualSpace(NOW - 1), -1);
  EXPECT_FALSE(hard->isEmptyVirtualSpace(0));
  EXPECT_FALSE(hard->isEmptyVirtualSpace(claim.space_index));
  EXPECT_FALSE(hard->isEmptyVirtualSpace(count));
  EXPECT_TRUE(hard->isEmptyVirtualSpace(1));
  list.clear();
}

// The last space a step started now overlaps: a space beginning exactly at its end does not
// count; a step outlasting every space reaches the last one.
TEST_F(ModelTest, LastInterferingSpace) {
  pool(4);
  availability();
  for (long t : {NOW + 100, NOW + 200, NOW + 300}) hard->addVirtualSpace(t);
  struct Row {
    int limit;   // the step takes limit + 5 seconds
    int last;
  } rows[] = {{95, 0}, {96, 1}, {195, 1}, {196, 2}, {295, 2}, {1000, 3}};
  for (const Row& r : rows) {
    cmStep* s = step("h.1.0", 1, r.limit);
    EXPECT_EQ(hard->computeLastInterferingVirtualSpace(s), r.last) << "limit " << r.limit;
  }
}

// ---- consumers ----

// Which spaces a consumer's whole span takes: a running step past its end still takes V0,
// one ending at a space's time stops before it, a top dog starts at its own space; an
// inactive consumer changes nothing. The range is restored every time.
TEST_F(ModelTest, ConsumerSpans) {
  pool(4);
  availability();
  for (long t : {NOW + 100, NOW + 200, NOW + 300}) hard->addVirtualSpace(t);
  virtual_spaces()->setRange(2, 3);
  cmStep* r = step("h.2.0", 1, 100, Step::IDLE, 0, true);
  cmStep* t = step("h.3.0", 2, 195, Step::IDLE, 0, true);   // started at V1 (1100), expected to end at 1300
  TopDog* td = new TopDog(t, 1, NOW + 100, NOW);
  top_dogs.push_back(td);
  struct Row {
    const char* what;
    std::unique_ptr<ResourceUpdatingContainer> consumer;
    std::vector<int> free;   // V0..V3 after the decrease
  };
  Row rows[4];
  rows[0] = {"running, past its end", std::make_unique<ResourceUpdatingCMStepContainer>(r, NOW, NOW - 50), {3, 4, 4, 4}};
  rows[1] = {"running, ends at V2's time", std::make_unique<ResourceUpdatingCMStepContainer>(r, NOW, NOW + 200),
             {3, 3, 4, 4}};
  rows[2] = {"top dog from V1 to V3's time", std::make_unique<ResourceUpdatingTopDogContainer>(td), {4, 2, 2, 4}};
  rows[3] = {"inactive", std::make_unique<ResourceUpdatingCMStepContainer>(r, NOW, NOW + 400), {4, 4, 4, 4}};
  rows[3].consumer->active = 0;
  for (Row& row : rows) {
    row.consumer->decreaseVirtualResources();
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(freeIn(i));
    EXPECT_EQ(got, row.free) << row.what;
    EXPECT_EQ(virtual_spaces()->first(), 2) << row.what;
    EXPECT_EQ(virtual_spaces()->last(), 3) << row.what;
    row.consumer->increaseVirtualResources();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(freeIn(i), 4) << row.what;
  }
}

// The sort entries of the preemption ordering: a list takes its first member's step and
// kind; a list of another kind is refused with its line.
TEST_F(ModelTest, StepPositionsOfConsumers) {
  pool(4);
  cmStep* r = step("h.4.0", 1, 100);
  ResourceUpdatingContainerList running(NOW, NOW + 100);
  running.append(new ResourceUpdatingCMStepContainer(r, NOW, NOW + 100));
  StepPosition p(&running, 7);
  EXPECT_EQ(p.kind, ResourceUpdatingContainer::CMSTEP);
  EXPECT_EQ(p.step, r);
  EXPECT_EQ(p.position, 7);
  Claim claim(NOW + 10, NOW + 20, "r1");
  ResourceUpdatingContainerList reservations(NOW, NOW + 20);
  reservations.append(new ResourceUpdatingCMReservationContainer(&claim, NOW + 20, false));
  StepPosition q(&reservations, 1);
  EXPECT_EQ(q.step, nullptr);
  EXPECT_EQ(cap.count_containing("BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!"), 1);
}

// ---- the availability space ----

// Eight running steps of one slot each on a full cluster of eight, ending at 1100, 1200
// twice, 1300, 1400 three times and 1500. The search finds the first consumer after which
// the need is free, releasing tied ends together, in at most ceil(log2(9)) tries; moving
// back to V0's time takes every slot again.
TEST_F(ModelTest, LowerBoundSearchWithTies) {
  pool(0);
  const long ends[] = {1100, 1200, 1200, 1300, 1400, 1400, 1400, 1500};
  for (int i = 0; i < 8; ++i) step(("r." + std::to_string(i) + ".0").c_str(), 1, 100, Step::RUNNING, ends[i]);
  ClusterAvailabilityVSpace* cas = availability();
  ASSERT_EQ(cas->consumerCount(), 8);
  struct Row {
    int need;
    int index;   // 8: none
    long time;
  } rows[] = {{1, 0, 1100}, {2, 1, 1200}, {3, 1, 1200}, {4, 3, 1300}, {5, 4, 1400},
              {7, 4, 1400}, {8, 7, 1500}, {9, 8, 0}};
  for (const Row& r : rows) {
    cmStep* s = step("w.1.0", r.need, 100);
    int k = hard->addVirtualSpace(NOW);
    virtual_spaces()->setRange(k, k);
    cas->setStep(s);
    cas->resetSchedulingState();
    const int before = tries();
    EXPECT_EQ(cas->findEarliestSolution(0, 8), r.index) << "need " << r.need;
    if (r.index < 8) {
      EXPECT_EQ(cas->solutionTime(), r.time) << "need " << r.need;
    }
    EXPECT_LE(cas->probes(), 4) << "need " << r.need;
    EXPECT_EQ(cas->probes(), tries() - before) << "need " << r.need;
    // Back to V0's time: every running step takes its slot again.
    cas->setCurrentIndex(cas->iter(-1));
    EXPECT_EQ(freeIn(virtual_spaces()->first()), 0) << "need " << r.need;
    EXPECT_EQ(virtual_spaces()->time(virtual_spaces()->first()), NOW);
    cas->setStep(nullptr);
    cas->resetSchedulingState();
    hard->removeVirtualSpace(virtual_spaces()->first());
    virtual_spaces()->setRange(0, 0);
    EXPECT_EQ(virtual_spaces()->count(), 1);
  }
}

// The search from the low end finds what the lower-bound search finds, on the same ties,
// from every low end: the same index, time and free slots there. It tries the step once
// when the low end already fits (the lower-bound search starts at the middle of the
// range), and about twice log2 of the distance to the result otherwise.
TEST_F(ModelTest, SearchFromLowEndMatchesLowerBound) {
  pool(0);
  const long ends[] = {1100, 1200, 1200, 1300, 1400, 1400, 1400, 1500};
  for (int i = 0; i < 8; ++i) step(("r." + std::to_string(i) + ".0").c_str(), 1, 100, Step::RUNNING, ends[i]);
  ClusterAvailabilityVSpace* cas = availability();
  ASSERT_EQ(cas->consumerCount(), 8);
  struct Found {
    int32_t index;
    long time;
    int free;
    int probes;
  };
  auto search = [&](int need, int32_t lo, bool from_low) {
    cmStep* s = step("w.1.0", need, 100);
    int k = hard->addVirtualSpace(NOW);
    virtual_spaces()->setRange(k, k);
    cas->setStep(s);
    cas->resetSchedulingState();
    Found f{};
    const int before = tries();
    f.index = from_low ? cas->findEarliestSolutionFromLow(lo, 8) : cas->findEarliestSolution(lo, 8);
    f.probes = cas->probes();
    EXPECT_EQ(f.probes, tries() - before) << "need " << need;
    if (f.index < 8) {
      f.time = cas->solutionTime();
      cas->setCurrentIndex(cas->iter(f.index));
      f.free = freeIn(virtual_spaces()->first());
    }
    cas->setCurrentIndex(cas->iter(-1));
    EXPECT_EQ(freeIn(virtual_spaces()->first()), 0) << "need " << need;
    cas->setStep(nullptr);
    cas->resetSchedulingState();
    hard->removeVirtualSpace(virtual_spaces()->first());
    virtual_spaces()->setRange(0, 0);
    EXPECT_EQ(virtual_spaces()->count(), 1);
    return f;
  };
  for (int32_t lo : {0, 2, 5, 7}) {
    for (int need = 1; need <= 9; ++need) {
      const Found b = search(need, lo, false), g = search(need, lo, true);
      EXPECT_EQ(g.index, b.index) << "need " << need << " from " << lo;
      if (b.index < 8 && g.index == b.index) {
        EXPECT_EQ(g.time, b.time) << "need " << need << " from " << lo;
        EXPECT_EQ(g.free, b.free) << "need " << need << " from " << lo;
        if (g.index == lo) {
          EXPECT_EQ(g.probes, 1) << "need " << need << " from " << lo;
        }
        // Probes at lo, lo + 2, lo + 6 ..., then the lower-bound search below the first
        // that fits: about 2 log2 of the distance from lo.
        int bound = 1;
        for (int d = g.index - lo + 1; d > 1; d = (d + 1) / 2) bound += 2;
        EXPECT_LE(g.probes, bound) << "need " << need << " from " << lo;
      }
    }
  }
}

// Random cursor moves over running steps with tied ends and two top dogs: the search
// space always holds what is free at its time, the slots of every running step ended by
// then back, each top dog's claim taken while it runs.
TEST_F(ModelTest, CursorMovesKeepTheSearchSpaceExact) {
  std::mt19937 rng(7);
  std::vector<std::pair<long, int>> running;   // end, need
  int total = 0;
  for (int i = 0; i < 24; ++i) {
    long end = NOW + 50 * std::uniform_int_distribution<int>(1, 8)(rng);
    int need = std::uniform_int_distribution<int>(1, 3)(rng);
    running.push_back({end, need});
    total += need;
  }
  pool(0);
  for (size_t i = 0; i < running.size(); ++i)
    step(("r." + std::to_string(i) + ".0").c_str(), running[i].second, 100, Step::RUNNING, running[i].first);
  ClusterAvailabilityVSpace* cas = availability();
  struct Dog {
    long start;
    int need;
    int limit;
  } dogs[] = {{NOW + 150, 2, 95}, {NOW + 300, 3, 145}};   // ends 1250 and 1450
  for (const Dog& d : dogs) {
    cmStep* s = step(("t." + std::to_string(d.start) + ".0").c_str(), d.need, d.limit, Step::IDLE, 0, true);
    int k = hard->addVirtualSpace(d.start);
    TopDog* td = new TopDog(s, k, d.start, NOW);
    top_dogs.push_back(td);
    td->recordUsage();
    virtual_spaces()->setRange(k, k);
    virtual_spaces()->setRange(k, hard->computeLastInterferingVirtualSpace(s));
    PreemptResourcesTracker::decreaseVirtualResourcesBy(s, PreemptResourcesTracker::TERMINATE, false);
    virtual_spaces()->setRange(0, 0);
  }
  auto expected = [&](long t) {
    int free = 0;
    for (auto [end, need] : running)
      if (end <= t) free += need;
    for (const Dog& d : dogs)
      if (d.start <= t && t < d.start + d.limit + 5) free -= d.need;
    return free;
  };
  int k = hard->addVirtualSpace(NOW);
  virtual_spaces()->setRange(k, k);
  ASSERT_EQ(cas->consumerCount(), 26);
  for (int move = 0; move < 300; ++move) {
    int target = std::uniform_int_distribution<int>(-1, cas->consumerCount() - 1)(rng);
    cas->setCurrentIndex(cas->iter(target));
    VirtualSpaces* vs = virtual_spaces();
    long t = vs->time(vs->first());
    EXPECT_EQ(t, target < 0 ? NOW : cas->consumer(target)->getExpectedEndTime()) << "move " << move;
    ASSERT_EQ(freeIn(vs->first()), expected(t)) << "move " << move << " to index " << target << " at " << t;
    ASSERT_TRUE(vs->consistent());
  }
  EXPECT_LE(expected(NOW + 1000), total);
  ResourceAllocationList::instance().clear();
}

// Tied ends are released together whichever of them the cursor names; a move to an index
// ending at the space's present time changes nothing; a solution at a higher index than
// the kept one is dropped, one at a lower index replaces it.
TEST_F(ModelTest, CursorTiesAndKeptSolution) {
  pool(0);
  const long ends[] = {1100, 1200, 1200, 1300, 1400, 1500};
  for (int i = 0; i < 6; ++i) step(("r." + std::to_string(i) + ".0").c_str(), 1, 100, Step::RUNNING, ends[i]);
  ClusterAvailabilityVSpace* cas = availability();
  int k = hard->addVirtualSpace(NOW);
  virtual_spaces()->setRange(k, k);
  for (int index : {1, 2}) {
    cas->setCurrentIndex(cas->iter(index));
    EXPECT_EQ(freeIn(virtual_spaces()->first()), 3) << "index " << index;
    EXPECT_EQ(virtual_spaces()->time(virtual_spaces()->first()), 1200);
    cas->setCurrentIndex(cas->iter(-1));
  }
  cas->setCurrentIndex(cas->iter(1));
  cas->setCurrentIndex(cas->iter(2));
  EXPECT_EQ(cas->currentIndex(), 1);
  EXPECT_EQ(freeIn(virtual_spaces()->first()), 3);

  cas->setStep(step("w.2.0", 1, 100));
  cas->resetSchedulingState();
  for (auto [index, kept] : std::vector<std::pair<int, int>>{{3, 3}, {5, 3}, {2, 2}}) {
    EXPECT_EQ(*cas->iter(index), 1);
    EXPECT_EQ(cas->solutionIndex(), kept) << "after index " << index;
  }
  const int before = tries();
  EXPECT_EQ(*cas->iter(2), 1);
  EXPECT_EQ(tries(), before);   // the kept solution at the index is reused
  cas->setStep(nullptr);
  cas->resetSchedulingState();
}

// The rebuild: a running step past its expected end ends one second after now (with its
// two lines), a step holding no machine is left out with its line, an idle or completed
// step is never looked at.
TEST_F(ModelTest, RebuildOfTheRunningSteps) {
  pool(0);
  step("r.1.0", 1, 100, Step::RUNNING, NOW - 30);
  cmStep* bare = step("r.2.0", 1, 100, Step::RUNNING, NOW + 100);
  bare->removeMachines();
  step("r.3.0", 1, 100, Step::COMPLETED, NOW + 100);
  step("r.4.0", 1, 100, Step::PENDING, NOW + 300);
  ClusterAvailabilityVSpace* cas = availability();
  ASSERT_EQ(cas->consumerCount(), 2);
  EXPECT_EQ(std::string(cas->consumer(0)->name()), "r.1.0");
  EXPECT_EQ(cas->consumer(0)->getExpectedEndTime(), NOW + 1);
  EXPECT_EQ(std::string(cas->consumer(1)->name()), "r.4.0");
  EXPECT_EQ(cap.count_containing("BF PR: expected_end_time for terminating job step r.1.0, 970, is earlier than now, 1000."), 1);
  EXPECT_EQ(cap.count_containing("BF PR: expected_end_time for job step r.1.0 is adjusted to 1001."), 1);
  EXPECT_EQ(cap.count_containing("BF PR: CAS skip step r.2.0 in state RUNNING that doesn't hold any resource."), 1);
  EXPECT_EQ(cap.count_containing("r.3.0"), 0);
}

// A step decision holds the coordinator's lock shared: the rebuild takes it for write and
// leaves it so, and the decision's release frees it.
TEST_F(ModelTest, RebuildUnderADecisionsSharedLock) {
  pool(0);
  step("r.1.0", 1, 100, Step::RUNNING, NOW + 100);
  Semaphore& lock = JobStartPreemptCollection::lock();
  lock.pr();
  EXPECT_EQ(hard->getClusterAvailabilityVSpace()->consumerCount(), 1);
  int other_read = -1;
  std::thread([&] {
    other_read = lock.try_pr();
    if (other_read) lock.v();
  }).join();
  EXPECT_EQ(other_read, 0);
  lock.v();
  ASSERT_TRUE(lock.try_p());
  lock.v();
}

// ---- top dogs ----

// Four slots, held by r1 (two, to 1100) and r2 (two, to 1300). A needs three: its top dog
// starts when r2 ends. A claim starts at 1500. C needs two for 305 s: at 1100 it would fit
// in its own space but run into A's claim at 1300, so its top dog waits for A's end. D needs
// two for 105 s: it fits at 1100 and ends before A starts. Each claim is in the model.
TEST_F(ModelTest, TopDogsStartAtTheirEarliestFitAroundEachOther) {
  pool(0);
  step("r.1.0", 2, 100, Step::RUNNING, 1100);
  step("r.2.0", 2, 100, Step::RUNNING, 1300);
  availability();
  Claim claim(1500, 1600, "r1");
  struct Row {
    const char* id;
    int need;
    int limit;
    long start;
  } rows[] = {{"a.1.0", 3, 500, 1300}, {"c.1.0", 2, 300, 1805}, {"d.1.0", 2, 100, 1100}};
  for (const Row& r : rows) {
    cmStep* s = step(r.id, r.need, r.limit);
    TopDog* td = topDogOf(s);
    ASSERT_NE(td, nullptr) << r.id;
    top_dogs.push_back(td);
    EXPECT_EQ(td->start_time, r.start) << r.id;
    EXPECT_EQ(virtual_spaces()->time(td->space_index), r.start) << r.id;
    EXPECT_EQ(s->_top_dog, td);
    EXPECT_EQ(cap.count_containing(std::string("BF PR: TopDog = ") + r.id + ", now = 1000, future = " +
                                   std::to_string(r.start) + ", VS = " + std::to_string(td->space_index)),
              1);
    if (r.start == 1300) {
      claim.space_index = hard->addVirtualSpace(1500);
      ResourceAllocationList::instance().append(&claim);
    }
  }
  EXPECT_EQ(assigned(), std::vector<std::string>({"a.1.0", "c.1.0", "d.1.0"}));
  EXPECT_EQ(cls->top_dogs, 3);
  EXPECT_EQ(ResourceAllocationList::instance().count(), 4);
  // What is free at each space once the claims are in.
  std::vector<std::pair<long, int>> got;
  for (int i = 0; i < virtual_spaces()->count(); ++i) got.push_back({virtual_spaces()->time(i), freeIn(i)});
  EXPECT_EQ(got, (std::vector<std::pair<long, int>>{{1000, 0}, {1100, 0}, {1300, 1}, {1500, 1}, {1805, 2}}));
}

// No fit anywhere: no top dog, the search space is gone, the always-written line. A
// preempted step is searched by its resumption test on the machine it holds: its top dog
// starts when the running step ends, with no assignment of its own, and its claim is taken
// and given back by suspension.
TEST_F(ModelTest, TopDogWithoutSolutionAndOfAPreemptedStep) {
  pool(0);
  step("r.1.0", 4, 100, Step::RUNNING, 1100);
  availability();
  cmStep* big = step("w.1.0", 5, 100);
  EXPECT_EQ(topDogOf(big), nullptr);
  EXPECT_EQ(virtual_spaces()->count(), 1);
  EXPECT_EQ(cap.count_containing("BF PR: TopDog = w.1.0, now = 1000, NO SOLUTION :-("), 1);
  EXPECT_EQ(big->_top_dog, nullptr);

  cmStep* preempted = step("p.1.0", 2, 100, Step::IDLE, 0, true);
  preempted->set_state(Step::PREEMPTED);
  TopDog* td = topDogOf(preempted);
  ASSERT_NE(td, nullptr);
  top_dogs.push_back(td);
  EXPECT_EQ(td->start_time, 1100);
  EXPECT_TRUE(assigned().empty());
  EXPECT_EQ(cap.count_containing("(p.1.0 by SUSPEND)"), 1);
  removeTopDog(td);   // under the step's lock, as in the pass
  EXPECT_EQ(cap.count_containing("(p.1.0 by SUSPEND)"), 2);
  EXPECT_EQ(cap.count_containing("(p.1.0 by TERMINATE)"), 0);
}

// A fast-path arrival during the search: no top dog, no space left behind, the pass is
// told to decide the step again.
TEST_F(ModelTest, TopDogSearchStopsForAFastPathArrival) {
  pool(0);
  step("r.1.0", 4, 100, Step::RUNNING, 1100);
  availability();
  c->fast_path_arrived = 1;
  hard->setInterruptible(true);
  EXPECT_EQ(topDogOf(step("w.1.0", 1, 100)), nullptr);
  EXPECT_EQ(virtual_spaces()->count(), 1);
  EXPECT_TRUE(hard->reexamine());
  EXPECT_EQ(cap.count_containing("FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)"), 1);
  EXPECT_EQ(tries(), 0);
}

// The persistent top dogs at the next pass: one still in the future keeps its start; one
// whose start has passed by 29 s moves to now + 1 when its step's wall-clock adjustment
// (100 s) pays the 30 s, which leaves 70 s; with 10 s it is released and the adjustment
// is spent.
TEST_F(ModelTest, PersistentTopDogsAndTheirFudge) {
  pool(2);
  struct Row {
    const char* id;
    long start;
    int adjustment;
    bool restored;
    long new_start;
    int new_adjustment;
    int free_at_start;   // of the two slots, once every restored claim is in
  } rows[] = {
      {"f.1.0", NOW + 50, 0, true, NOW + 50, 0, 0},
      {"f.2.0", NOW - 29, 100, true, NOW + 1, 70, 1},
      {"f.3.0", NOW - 29, 10, false, NOW - 29, 0, 0},
  };
  std::vector<TopDog*> kept;
  for (const Row& r : rows) {
    cmStep* s = step(r.id, 1, 100, Step::IDLE, 0, true);
    s->_wall_clock_adjustment = r.adjustment;
    TopDog* td = new TopDog(s, -1, r.start, NOW - 100);
    td->persistent = true;
    s->_top_dog = td;
    top_dogs.push_back(td);
    kept.push_back(td);
    SimpleVector<TopDog*>& list = persistentTopDogs();
    list[list.size()] = td;
  }
  hard->initializePersistentTopDogs();
  EXPECT_EQ(persistentTopDogs().size(), 0);
  for (size_t i = 0; i < kept.size(); ++i) {
    const Row& r = rows[i];
    TopDog* td = kept[i];
    EXPECT_EQ(td->start_time, r.new_start) << r.id;
    EXPECT_EQ(td->step->_wall_clock_adjustment, r.new_adjustment) << r.id;
    EXPECT_EQ(ResourceAllocationList::instance().find(td) >= 0, r.restored) << r.id;
    EXPECT_EQ(td->persistent, r.restored) << r.id;
    if (r.restored) {
      EXPECT_EQ(virtual_spaces()->time(td->space_index), r.new_start) << r.id;
      EXPECT_EQ(freeIn(td->space_index), r.free_at_start) << r.id;
    }
  }
  EXPECT_EQ(cap.count_containing("TD: adjust persistent top-dog fudge for step f.2.0 from 100s to 70s"), 1);
  EXPECT_EQ(cap.count_containing("TD: start_time for persistent top-dog f.2.0 is adjusted to 1001."), 1);
  EXPECT_EQ(cap.count_containing(
                "TD: remaining persistent fudge of 10s is not enough to account for 30s of increase in start time for "
                "step f.3.0"),
            1);
  EXPECT_EQ(cap.count_containing("TD: top-dog f.3.0 can not be restored. releasing its resources."), 1);
  EXPECT_EQ(unassigned(), std::vector<std::string>({"f.3.0"}));
}

// A top dog leaves its step's pointer alone when the step already has a newer top dog;
// dropping a top dog keeps its space while another claim starts there.
TEST_F(ModelTest, TopDogPointerAndSharedSpace) {
  pool(4);
  availability();
  cmStep* s = step("t.1.0", 1, 100);
  TopDog* old_td = new TopDog(s, -1, NOW + 10, NOW);
  s->_top_dog = old_td;
  TopDog* new_td = new TopDog(s, -1, NOW + 100, NOW);
  s->_top_dog = new_td;
  top_dogs.push_back(new_td);
  delete old_td;
  EXPECT_EQ(s->_top_dog, new_td);

  int k = hard->addVirtualSpace(NOW + 100);
  Claim claim(NOW + 100, NOW + 200, "r1");
  claim.space_index = k;
  ResourceAllocationList::instance().append(&claim);
  new_td->space_index = k;
  new_td->recordUsage();
  const int count = virtual_spaces()->count();
  new_td->preempt();
  EXPECT_EQ(virtual_spaces()->count(), count);
  EXPECT_EQ(s->_top_dog, nullptr);
  EXPECT_EQ(cap.count_containing("ResourceAllocation present"), 0);
  ResourceAllocationList::instance().remove(&claim);
  new_td->recordUsage();
  new_td->preempt();
  EXPECT_EQ(virtual_spaces()->count(), count - 1);
}

// The top-dog search enters the waiting reservations whose windows meet [now, horizon]
// into the model, each at a space of its own; one beyond the horizon stays out.
TEST_F(ModelTest, TopDogSearchEntersTheReservationsBeforeItsHorizon) {
  pool(0);
  step("r.1.0", 4, 100, Step::RUNNING, 1100);
  availability();
  struct Row {
    const char* id;
    long start;
    bool entered;
  } rows[] = {{"c1.1.r", 1150, true}, {"c1.2.r", 5000, false}};
  std::vector<cmReservation*> rs;
  for (const Row& row : rows) {
    cmReservation* r = new cmReservation(row.id);
    r->get_ref("test");
    r->setup_time = r->start_time = row.start;
    r->duration = 100;
    r->addMachine(machine);
    reservation_paths()->add(r, false);
    rs.push_back(r);
  }
  TopDog* td = topDogOf(step("w.1.0", 1, 100));
  if (td) top_dogs.push_back(td);
  for (size_t i = 0; i < rs.size(); ++i) {
    ReservationAllocation* a = hard->reservation_in_resource_list(rs[i]);
    ASSERT_EQ(a != nullptr, rows[i].entered) << rows[i].id;
    if (a) {
      EXPECT_GE(a->space_index, 1);
      EXPECT_EQ(virtual_spaces()->time(a->space_index), rows[i].start) << rows[i].id;
    }
  }
  hard->clearReservationVirtualSpace();
  reservation_paths()->clear();
  for (cmReservation* r : rs) r->rel_ref("test");
}

}  // namespace
