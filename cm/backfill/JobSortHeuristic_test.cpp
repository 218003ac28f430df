// The victim ordering: the weight order and tie-break of the sorters, the partition
// predicates, the sorter list the binding limits build, the interleaving draw (seeded per
// ordering with the time in seconds), and the merge sort under comparisons that are not
// strict weak orders.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cm/backfill/JobSortHeuristic.h"
#include "cm/backfill/OrderTestSupport.h"
#include "cm/backfill/ResourceConsumers.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/VtClusterResources.h"
#include "sync/Clock.h"

namespace {

// A consumer that stands for a step and does nothing else.
class Victim : public ResourceUpdatingContainer {
 public:
  explicit Victim(cmStep* s) : _step(s), _name(s ? s->id().c_str() : "none") {}
  long getStartTime() override { return 0; }
  long getExpectedEndTime() override { return 0; }
  void increaseVirtualResources(int, int) override {}
  void decreaseVirtualResources(int, int) override {}
  const char* name() override { return _name.c_str(); }
  int type() override { return CMSTEP; }
  void dprintfMe() override {}
  cmStep* occupantStep() override { return _step; }

 private:
  cmStep* _step;
  std::string _name;
};

class Order : public order_test::OrderFixture {
 protected:
  void TearDown() override {
    for (StepPosition* p : positions) delete p;
    positions.clear();
    victims.clear();
    OrderFixture::TearDown();
  }
  // Victims v<i> (of the given owners and groups) of one node each, on machines[i]
  // machines (one by default), with their positions.
  void makeVictims(int n, const std::vector<const char*>& owners = {}, const std::vector<const char*>& groups = {},
                   const std::vector<int>& machines = {}) {
    for (int i = 0; i < n; ++i) {
      const std::string id = tag + "v" + std::to_string(i);
      const int count = i < static_cast<int>(machines.size()) ? machines[i] : 1;
      std::vector<std::string> names;
      for (int k = 0; k < count; ++k) names.push_back("jsh" + tag + std::to_string(i) + "_" + std::to_string(k));
      tracker_test::NodeSpec node{1, {}};
      for (const std::string& m : names) node.machines.push_back({m.c_str(), 1});
      cmStep* s = step(id, {node}, i < static_cast<int>(owners.size()) ? owners[i] : "trialuser",
                       i < static_cast<int>(groups.size()) ? groups[i] : "trialgroup");
      ASSERT_NE(s, nullptr);
      steps.push_back(s);
      victims.push_back(std::make_unique<Victim>(s));
      candidates.push_back(victims.back().get());
      positions.push_back(new StepPosition(victims.back().get(), i));
    }
  }
  // The victims' indexes in the sorter's order.
  static std::vector<int> order(StepSorter& s) {
    std::vector<int> out;
    for (auto it = s.begin(); it != s.end(); ++it) out.push_back((*it)->position);
    return out;
  }
  std::vector<int> candidateOrder() {
    std::vector<int> out;
    for (ResourceUpdatingContainer* c : candidates)
      for (size_t i = 0; i < victims.size(); ++i)
        if (victims[i].get() == c) out.push_back(static_cast<int>(i));
    return out;
  }
  static std::vector<std::string> names(JobSortHeuristic& h) {
    std::vector<std::string> out;
    for (StepSorter* s : h.sorters) out.push_back(s->sorterName().c_str());
    return out;
  }

  std::string tag;   // each test's own: the schedd keeps the steps of earlier tests
  std::vector<cmStep*> steps;
  std::vector<std::unique_ptr<Victim>> victims;
  std::vector<ResourceUpdatingContainer*> candidates;
  std::vector<StepPosition*> positions;
};

// The weight order: the weights that cover the need first, the smallest of them first,
// then the others, largest first.
TEST_F(Order, WeightOrder) {
  struct Case {
    int need;
    std::vector<int> weights;
    std::vector<int> expected;   // positions in order
  };
  const std::vector<Case> cases = {
      {3, {5, 1, 3, 2, 4}, {2, 4, 0, 3, 1}},   // weights 3, 4, 5, 2, 1
      {0, {5, 1, 3, 2, 4}, {1, 3, 2, 4, 0}},   // every weight covers: ascending
      {9, {5, 1, 3, 2, 4}, {0, 4, 2, 3, 1}},   // none covers: descending
      {1, {0, 1, 0, 1, 0}, {1, 3, 0, 2, 4}},   // a partition: the tie-break by id within each group
  };
  tag = "w";
  makeVictims(5);
  for (const Case& k : cases) {
    Global_initiators_Sorter s(steps[0], positions, k.need, false);
    for (int i = 0; i < 5; ++i) s.weights[i] = k.weights[i];
    s.sort();
    EXPECT_EQ(order(s), k.expected) << "need " << k.need;
  }
  EXPECT_TRUE(greater_than_heuristic<uint64_t>(3, 3, 4));
  EXPECT_TRUE(greater_than_heuristic<uint64_t>(3, 5, 2));
  EXPECT_TRUE(greater_than_heuristic<uint64_t>(3, 2, 1));
  EXPECT_FALSE(greater_than_heuristic<uint64_t>(3, 1, 2));
}

// With every position ranked the weighted sort sorts words: the order is the one the
// comparison gives in the same merge, for weights and needs at the ends of their range,
// negative ones, and many equal weights whose ranks decide.
TEST_F(Order, RankedSortAsTheComparison) {
  tag = "k";
  makeVictims(24);
  for (int i = 0; i < 24; ++i) {
    steps[i]->_preempt_count = i % 4;
    steps[i]->_last_preempt_time = (i * 7) % 5;
  }
  rankTieBreak(positions);
  std::mt19937 gen(31);
  const std::vector<int32_t> ends = {INT_MIN, INT_MIN + 1, -1, 0, 1, 2, INT_MAX - 1, INT_MAX};
  for (int round = 0; round < 40; ++round) {
    const int32_t need = round < static_cast<int>(ends.size()) ? ends[round] : static_cast<int32_t>(gen() % 7) - 2;
    Global_initiators_Sorter s(steps[0], positions, need, false);
    for (int i = 0; i < 24; ++i)
      s.weights[i] = round % 2 ? ends[gen() % ends.size()] : static_cast<int32_t>(gen() % 5) - 1;
    std::vector<StepPosition*> want = s.positions;
    stableMergeSort(want, [&s](StepPosition* a, StepPosition* b) { return s(a, b); });
    s.sort();
    EXPECT_EQ(s.positions, want) << "round " << round << " need " << need;
  }
}

// Equal weights: fewer preemptions first, then the earlier last preemption, then the id.
TEST_F(Order, TieBreak) {
  tag = "t";
  makeVictims(4);
  steps[0]->_preempt_count = 2;
  steps[1]->_preempt_count = 1;
  steps[1]->_last_preempt_time = 500;
  steps[2]->_preempt_count = 1;
  steps[2]->_last_preempt_time = 400;
  steps[3]->_preempt_count = 1;
  steps[3]->_last_preempt_time = 400;
  Global_initiators_Sorter s(steps[0], positions, 1, false);
  s.sort();
  EXPECT_EQ(order(s), (std::vector<int>{2, 3, 1, 0}));
}

// The partition predicates: same user, same group (a victim of another user but the
// starter's group is among the first), same schedd; a partition whose predicate holds
// for none orders by the tie-break; the tasks sorters never put another user first.
TEST_F(Order, Partitions) {
  tag = "p";
  makeVictims(4, {"otheruser", "trialuser", "otheruser", "trialuser"}, {"trialgroup", "othergroup", "othergroup", "trialgroup"});
  cmStep* starter = step("pstart", {{1, {{"jshpstart", 1}}}});
  UserRec_stepsRunning_Sorter user(starter, positions);
  user.sort();
  EXPECT_EQ(order(user), (std::vector<int>{1, 3, 0, 2}));
  GroupRec_stepsRunning_Sorter group(starter, positions);
  group.sort();
  EXPECT_EQ(order(group), (std::vector<int>{0, 3, 1, 2}));
  Machine_stepsScheduled_Sorter schedd(starter, positions);
  schedd.sort();
  EXPECT_EQ(order(schedd), (std::vector<int>{0, 1, 2, 3})) << "all of sched1: the tie-break";
  ALL_ENOUGH_Sorter rules(starter, positions);
  rules.sort();
  EXPECT_EQ(order(rules), (std::vector<int>{0, 1, 2, 3})) << "no rule of kind 0: the tie-break";
  EXPECT_EQ(std::string(rules.getWeightString(positions[0]).c_str()), "0");

  // The tasks sorter: a victim of another user never goes before anything.
  UserRec_tasksRunning_Sorter tasks(starter, positions, 1);
  for (StepPosition* p : positions)
    for (StepPosition* q : positions)
      if (steps[p->position]->_user_rec != starter->_user_rec) {
        EXPECT_FALSE(tasks(p, q));
      }
  tasks.sort();
  std::vector<int> got = order(tasks);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3})) << "every victim once";
}

// The sorter list the limits build, in order: the binding ones, then ALL_ENOUGH_Sorter
// and NumberNodes_Sorter; a coscheduled starter has ALL_ENOUGH_Sorter alone; fewer than
// two candidates build nothing.
TEST_F(Order, SorterLists) {
  tag = "l";
  makeVictims(3);
  // The starter: one node of 5 tasks on one machine.
  cmStep* starter = step("lstart", {{5, {{"jshlstart", 1}}}});
  UserRec* u = starter->_user_rec;
  GroupRec* g = starter->_group_rec;
  const int32_t umax = u->maxjobs, gmax = g->maxjobs, utasks = u->max_total_tasks, gtasks = g->max_total_tasks;
  const ResourceAmount<int> usteps = u->steps_running, ucur = u->cur_total_tasks;
  struct Case {
    const char* name;
    std::function<void()> set;
    std::vector<std::string> sorters;
  };
  const std::vector<Case> cases = {
      {"no binding limit", [] {}, {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"user steps at the limit",
       [&] {
         u->maxjobs = 2;
         u->steps_running.setReal(2);
       },
       {"UserRec_stepsRunning_Sorter req=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"user steps below the limit",
       [&] {
         u->maxjobs = 3;
         u->steps_running.setReal(2);
       },
       {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"-1 never binds",
       [&] {
         u->maxjobs = -1;
         u->steps_running.setReal(20);
       },
       {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"group steps 0 binds", [&] { g->maxjobs = 0; },
       {"GroupRec_stepsRunning_Sorter req=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"schedd", [&] { starter->_schedd_machine->max_jobs_scheduled = 0; },
       {"Machine_stepsScheduled_Sorter req=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"user tasks 10 with 8 in use, 5 needed",
       [&] {
         u->max_total_tasks = 10;
         u->cur_total_tasks.setReal(8);
       },
       {"UserRec_tasksRunning_Sorter req_inits=3", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"user tasks 10 with 5 in use", [&] {
         u->max_total_tasks = 10;
         u->cur_total_tasks.setReal(5);
       },
       {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}},
      {"every limit at once",
       [&] {
         u->maxjobs = 0;
         g->maxjobs = 0;
         starter->_schedd_machine->max_jobs_scheduled = 0;
         u->max_total_tasks = 1;
         g->max_total_tasks = 2;
       },
       {"UserRec_stepsRunning_Sorter req=1", "GroupRec_stepsRunning_Sorter req=1", "Machine_stepsScheduled_Sorter req=1",
        "UserRec_tasksRunning_Sorter req_inits=4", "GroupRec_tasksRunning_Sorter req_inits=3", "ALL_ENOUGH_Sorter req=1",
        "NumberNodes_Sorter req_nodes=1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.set();
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(0x20000);
    JobSortHeuristic h(starter, &candidates);
    EXPECT_EQ(names(h), k.sorters);
    EXPECT_EQ(cap.count_containing("BF PR: JSH - no global constraints found"), k.sorters.size() == 2 ? 1 : 0);
    EXPECT_EQ(cap.count_containing("BF PR: JSH - Need in total 5 initiators"), 1);
    u->maxjobs = umax;
    g->maxjobs = gmax;
    u->max_total_tasks = utasks;
    g->max_total_tasks = gtasks;
    u->steps_running = usteps;
    u->cur_total_tasks = ucur;
    starter->_schedd_machine->max_jobs_scheduled = -1;
  }

  starter->stepVars().set_flags(starter->stepVars().flags() | StepVars::COSCHEDULE);
  {
    JobSortHeuristic h(starter, &candidates);
    EXPECT_EQ(names(h), (std::vector<std::string>{"ALL_ENOUGH_Sorter req=1"}));
  }
  starter->stepVars().set_flags(starter->stepVars().flags() & ~StepVars::COSCHEDULE);

  std::vector<ResourceUpdatingContainer*> one{candidates[0]};
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(0x20000 | 0x100000);
  JobSortHeuristic h(starter, &one);
  EXPECT_TRUE(h.sorters.empty());
  EXPECT_TRUE(h.positions.empty());
  h.sort();
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(cap.count_containing("BF PR: JSH"), 0);
}

// A floating resource in short supply binds: needed = tasks x amount, the sorter's need
// the amount missing; a victim without the resource weighs 0 and goes after those that
// hold some.
TEST_F(Order, FloatingResource) {
  tag = "f";
  makeVictims(3);
  VtClusterResources::configure({{"licenses", 10}});
  VtResource* lic = VtClusterResources::floatingResources().find(string("licenses"));
  ASSERT_NE(lic, nullptr);
  lic->consume(7, string("other.0"));
  auto need = [](cmStep* s, uint64_t amount) {
    ContextList<Node>::cursor_t nc = nullptr;
    Node* n = s->nodes().list().next(nc);
    Task* t = new Task();
    n->addTask(t);
    n->resourceReqs().add(new VtResource(string("licenses"), amount));
  };
  cmStep* starter = step("fstart", {{2, {{"jshfstart", 1}}}});
  need(starter, 2);     // 4 needed, 3 available
  need(steps[0], 1);    // weight 1
  need(steps[2], 3);    // weight 3
  {
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(0x20000);
    JobSortHeuristic h(starter, &candidates);
    ASSERT_EQ(names(h), (std::vector<std::string>{"VtResource_floating_Sorter name=licenses req=1",
                                                  "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}));
    EXPECT_EQ(cap.count_containing("BF PR: JSH - too many VtResource(licenses) used (need 4, but 3 is available)"), 1);
    StepSorter* f = h.sorters[0];
    f->sort();
    EXPECT_EQ(order(*f), (std::vector<int>{0, 2, 1})) << "1 covers the need of 1, then 3, then the victim without";
  }
  lic->consume(5, string("more.0"));   // used 12 over a total of 10: 0 available
  {
    JobSortHeuristic h(starter, &candidates);
    ASSERT_FALSE(h.sorters.empty());
    EXPECT_EQ(std::string(h.sorters[0]->sorterName().c_str()), "VtResource_floating_Sorter name=licenses req=4");
  }
  VtClusterResources::releaseFloating(string("other.0"));
  VtClusterResources::releaseFloating(string("more.0"));
  VtClusterResources::configure({});
}

// The interleaving: every candidate once; two orderings within one second draw alike;
// over other seconds the draw differs; with one sorter the order is that sorter's.
TEST_F(Order, MergeDrawIsSeededBySecond) {
  tag = "m";
  // ALL_ENOUGH_Sorter (no rule: the tie-break, fewest preemptions first) gives 7, 6, .., 0;
  // NumberNodes_Sorter (need 1: every victim covers it, fewest machines first) another.
  makeVictims(8, {}, {}, {3, 1, 2, 1, 3, 2, 1, 2});
  for (int i = 0; i < 8; ++i) steps[i]->_preempt_count = 8 - i;
  cmStep* starter = step("mstart", {{1, {{"jshmstart", 1}}}});
  TestClock clock;
  auto run = [&] {
    std::vector<ResourceUpdatingContainer*> list = candidates;
    JobSortHeuristic h(starter, &list);
    h.sort();
    std::vector<int> out;
    for (ResourceUpdatingContainer* c : list)
      for (size_t i = 0; i < victims.size(); ++i)
        if (victims[i].get() == c) out.push_back(static_cast<int>(i));
    return out;
  };
  const std::vector<int> first = run();
  std::vector<int> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  clock.advance(999);
  EXPECT_EQ(run(), first) << "same second, same draw";
  std::set<std::vector<int>> seen{first};
  for (int s = 0; s < 20; ++s) {
    clock.advance(1000);
    const std::vector<int> o = run();
    EXPECT_TRUE(o.front() == 7 || o.front() == 6) << "the best of one of the two sorters";
    seen.insert(o);
  }
  EXPECT_GT(seen.size(), 1u) << "reseeded per ordering";

  starter->stepVars().set_flags(starter->stepVars().flags() | StepVars::COSCHEDULE);
  EXPECT_EQ(run(), (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0})) << "one sorter: its order";
  starter->stepVars().set_flags(starter->stepVars().flags() & ~StepVars::COSCHEDULE);
}

// The merge sort ends, stays in bounds and keeps every element whatever the comparison
// answers; under a strict weak order it sorts, stably.
TEST(BoundedMergeSort, AnyComparison) {
  std::mt19937 gen(7);
  for (int n = 0; n < 70; ++n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    std::vector<int> w = v;
    stableMergeSort(w, [&](int, int) { return gen() % 2 == 0; });
    std::sort(w.begin(), w.end());
    EXPECT_EQ(w, v);
    w = v;
    stableMergeSort(w, [](int, int) { return true; });
    std::sort(w.begin(), w.end());
    EXPECT_EQ(w, v);
  }
  std::vector<std::pair<int, int>> p;
  for (int i = 0; i < 40; ++i) p.push_back({static_cast<int>(gen() % 5), i});
  stableMergeSort(p, [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; });
  for (size_t i = 1; i < p.size(); ++i) {
    EXPECT_LE(p[i - 1].first, p[i].first);
    if (p[i - 1].first == p[i].first) {
      EXPECT_LT(p[i - 1].second, p[i].second);
    }
  }
}

}  // namespace

// The ranks of the tie-break give every pair the answer greater_than_heuristic_2 gives:
// ids sharing a long prefix, equal in the eight bytes after it, one the prefix of another,
// a byte above 127, equal counts and times among different ones, and a consumer without
// a step (after every step).
TEST_F(Order, TieRanksAnswerAsTheComparison) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<int> counts, times;
  };
  const std::vector<Case> cases = {
      {{"rka.cluster.example.abcdefgh2", "rka.cluster.example.abcdefgh1", "rka.cluster.example.x",
        "rka.cluster.example.abcdefgh", "rka.cluster.example.abcdefgh10", "rka.cluster.example.\xe9"},
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0}},
      {{"rkb9", "rkb10", "rkb1", "rkb100", "rkc1", "rkb"}, {1, 0, 0, 1, 0, 1}, {5, 0, 7, 5, 7, 3}},
      {{"rkd.12345678.1", "rkd.12345678.2", "rkd.1234567", "rkd.123456789"}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    std::vector<cmStep*> made;
    std::vector<std::unique_ptr<Victim>> own;
    std::vector<StepPosition*> ranked;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      const std::string machine = "rk" + std::to_string(k) + "_" + std::to_string(i);
      cmStep* s = step(c.ids[i], {tracker_test::NodeSpec{1, {{machine.c_str(), 1}}}});
      ASSERT_NE(s, nullptr);
      s->_preempt_count = c.counts[i];
      s->_last_preempt_time = c.times[i];
      made.push_back(s);
      own.push_back(std::make_unique<Victim>(s));
      ranked.push_back(new StepPosition(own.back().get(), static_cast<int>(i)));
    }
    own.push_back(std::make_unique<Victim>(nullptr));
    made.push_back(nullptr);
    ranked.push_back(new StepPosition(own.back().get(), static_cast<int>(c.ids.size())));
    rankTieBreak(ranked);
    for (size_t i = 0; i < ranked.size(); ++i)
      for (size_t j = 0; j < ranked.size(); ++j) {
        EXPECT_EQ(ranked[i]->tie < ranked[j]->tie, greater_than_heuristic_2(made[i], made[j]))
            << "case " << k << ": " << i << " before " << j;
        EXPECT_GE(ranked[i]->tie, 0);
      }
    for (StepPosition* p : ranked) delete p;
  }
}
