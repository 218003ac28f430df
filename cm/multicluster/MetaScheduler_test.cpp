// The placement of a scale-across step over clusters: the clusters' offers to the shares
// each chosen cluster must provide, by nodes (one or two node types), by packing and by
// blocking, the improvement by swapping clusters, the explanations of a step that does not
// fit, and the refusal of a step no method can place.
#include "cm/multicluster/MetaScheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "tests/support/VtTestSupport.h"

namespace {

// A node set: node count, tasks per node, set id.
struct Set {
  int nodes;
  int tasks;
  int id;
};
// One cluster's allocation (an offer, or a share of the placement).
struct Share {
  const char* cluster;
  std::vector<Set> sets;
};
// A node requirement: tasks per node, minimum and maximum count.
struct Req {
  int tasks;
  int min;
  int max;
};

// "east[2x4#4 1x2#4] west[]": per allocation its cluster and node sets (nodes x tasks # id).
std::string text(ContextList<MetaResourceAllocation>& list) {
  std::string out;
  ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
  while (MetaResourceAllocation* a = list.list().next(cur)) {
    if (!out.empty()) out += " ";
    out += std::string(a->_cluster_name.c_str()) + "[";
    ContextList<TaskAllocation>::cursor_t tc = nullptr;
    bool first = true;
    while (TaskAllocation* t = a->_task_allocations.list().next(tc)) {
      auto* n = static_cast<TaskNodeAllocation*>(t);
      out += (first ? "" : " ") + std::to_string(n->_node_count) + "x" + std::to_string(n->_tasks_per_node) + "#" +
             std::to_string(n->_node_set_id);
      first = false;
    }
    out += "]@" + std::to_string(a->_start_time_delta) + "/" + std::to_string(a->_index_start_time_delta);
  }
  return out;
}

std::string reasons() {
  std::string out;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out += SchedulingReasons::reasons[i].c_str();
  return out;
}

class Placement : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS);
    model = std::make_unique<cmModel>();
    SchedulingReasons::clear();
  }
  void TearDown() override {
    if (step) step->rel_ref("test");
    SchedulingReasons::clear();
    model.reset();
    cmModel::themodel = nullptr;
  }
  cmStep* makeStep(int32_t blocking, const std::vector<Req>& reqs) {
    if (step) step->rel_ref("test");
    step = new cmStep();
    step->get_ref("test");
    step->set_id("main.1.0");
    step->stepVars().set_blocking(blocking);
    for (const Req& r : reqs) {
      Node* node = new Node();
      node->set_initiatorCount(r.tasks);
      node->set_instances(r.min, r.max);
      step->addNode(node);
    }
    return step;
  }
  // The offers, each at start delta 7 and index 3 (a result copies both).
  static void fill(ContextList<MetaResourceAllocation>& list, const std::vector<Share>& offers) {
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (const Share& s : offers) {
      MetaResourceAllocation* a = MetaResourceAllocation::createNew();
      a->_cluster_name = s.cluster;
      a->_start_time_delta = 7;
      a->_index_start_time_delta = 3;
      for (const Set& set : s.sets) {
        TaskNodeAllocation* t = TaskNodeAllocation::createNew();
        t->_node_count = set.nodes;
        t->_tasks_per_node = set.tasks;
        t->_node_set_id = set.id;
        ContextList<TaskAllocation>::cursor_t tc = nullptr;
        a->_task_allocations.insert_last(t, tc);
      }
      list.insert_last(a, cur);
    }
  }

  std::unique_ptr<cmModel> model;
  cmStep* step = nullptr;
};

// Offers to shares, for every method: the chosen clusters in chosen order, each with what it
// must provide; the offers themselves stay as they were.
TEST_F(Placement, OffersBecomeShares) {
  struct Case {
    const char* what;
    int32_t blocking;
    std::vector<Req> reqs;
    std::vector<Share> offers;
    bool placed;
    const char* shares;    // the placement's text, when placed
    const char* reason;    // a text among the reasons ("": no reason at all; null: not looked at)
  } cases[] = {
      {"by nodes: larger offer first, the first type capped at its maximum", 0, {{2, 4, 4}},
       {{"east", {{3, 2, 2}}}, {"west", {{2, 4, 4}}}}, true, "west[2x2#4]@7/3 east[2x2#2]@7/3", nullptr},
      {"by nodes: type-2-only nodes serve the second type, wider ones the first", 0, {{4, 2, 2}, {2, 2, 2}},
       {{"east", {{2, 4, 4}, {2, 2, 2}, {1, 1, 1}}}}, true, "east[2x2#2 2x4#4]@7/3", nullptr},
      {"by nodes: wider nodes beyond the first type's minimum cover the second type", 0, {{4, 1, 3}, {2, 2, 2}},
       {{"east", {{3, 4, 4}}}}, true, "east[1x4#4 2x2#4]@7/3", nullptr},
      {"by nodes: an equal replacement replaces, one that leaves more over does not", 0, {{1, 3, 3}},
       {{"a", {{1, 8, 8}}}, {"b", {{2, 2, 2}}}, {"c", {{3, 1, 1}}}, {"d", {{2, 1, 1}}}}, true,
       "a[1x1#8]@7/3 d[2x1#1]@7/3", nullptr},
      {"by nodes: a replacement that assigns fewer is not made", 0, {{1, 2, 4}},
       {{"a", {{1, 8, 8}}}, {"b", {{3, 2, 2}}}, {"c", {{2, 1, 1}}}}, true, "a[1x1#8]@7/3 b[3x1#2]@7/3", nullptr},
      {"by nodes: too few nodes explain each cluster and type, placeholders left out", 0, {{4, 3, 3}, {2, 1, 1}},
       {{"east", {{1, 4, 4}}}, {"", {}}, {"west", {{1, 2, 2}}}}, false, "",
       "\nCluster east: can provide 1 nodes with 4 tasks per node, can provide 0 nodes with 2 tasks per node"
       "\nCluster west: can provide 0 nodes with 4 tasks per node, can provide 1 nodes with 2 tasks per node"
       "\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 3\n   Number of Initiator(s)/Task(s)  : 4\n"
       "   Number of machine(s) meeting requirements of Node Type 0: 1\n"
       "\nRequirements of Node Type 1 :\n   Minimum Instance(s) : 1\n   Number of Initiator(s)/Task(s)  : 2\n"
       "   Number of machine(s) meeting requirements of Node Type 1: 1\n"},
      {"by nodes: three node types are not placed", 0, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
       {{"east", {{9, 1, 1}}}}, false, "", ""},
      {"packing: 10 tasks from 3 nodes of 4", 1, {{1, 1, 10}}, {{"east", {{3, 4, 4}}}}, true,
       "east[2x4#4 1x2#4]@7/3", "Cluster east: can run 12 tasks\n"},
      {"packing: the wider node sets of each cluster first, clusters by their totals", 1, {{1, 1, 14}},
       {{"east", {{1, 2, 2}, {1, 4, 4}}}, {"west", {{2, 5, 5}}}}, true, "west[2x5#5]@7/3 east[1x4#4]@7/3", nullptr},
      {"packing: too few tasks", 1, {{1, 1, 13}}, {{"east", {{3, 4, 4}}}}, false, "",
       "tasks_requested = 13, tasks_available = 12\n"},
      {"blocking: remainder 0 fits anywhere", 4, {{1, 8, 8}}, {{"east", {{2, 4, 4}}}}, true, "east[2x4#4]@7/3",
       nullptr},
      {"blocking: a remainder needs room beside the blocks", 4, {{1, 9, 9}}, {{"east", {{2, 4, 4}}}}, false, "",
       "\nCluster east: can run 2 full blocks with 4 tasks per block"
       "\nblocks_requested = 2, blocks_available = 2, remainder = 1, remainder_available = FALSE\n"},
      {"blocking: 3 blocks on 4 free nodes land on 3 nodes", 2, {{1, 6, 6}}, {{"east", {{4, 4, 4}}}}, true,
       "east[3x2#4]@7/3", nullptr},
      {"blocking: the remainder goes to a node without a block once the blocks are placed", 4, {{1, 10, 10}},
       {{"east", {{3, 4, 4}}}}, true, "east[1x2#4 2x4#4]@7/3", nullptr},
      {"blocking: a swap of equal weight is not kept", 2, {{1, 4, 4}},
       {{"a", {{2, 2, 2}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}}, true, "a[2x2#2]@7/3", nullptr},
      {"blocking: a swap of lower weight is kept", 2, {{1, 4, 4}},
       {{"a", {{1, 4, 4}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}}, true, "b[2x2#2]@7/3", nullptr},
      {"blocking: the blocks spread over two clusters, one per node and sweep", 3, {{1, 15, 15}},
       {{"a", {{2, 6, 6}}}, {"b", {{1, 3, 3}}}}, true, "a[2x6#6]@7/3 b[1x3#3]@7/3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    SchedulingReasons::clear();
    makeStep(c.blocking, c.reqs);
    ContextList<MetaResourceAllocation> offers(0, 0, true), output(0, 0, true);
    fill(offers, c.offers);
    const std::string before = text(offers);
    EXPECT_EQ(MetaScheduler::schedule_step(step, offers, output), c.placed);
    EXPECT_EQ(text(output), c.shares);
    EXPECT_EQ(text(offers), before);
    if (c.reason && *c.reason) {
      EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
    }
    if (c.reason && !*c.reason) {
      EXPECT_EQ(reasons(), "");
    }
    if (!c.placed && !c.reason) ADD_FAILURE() << "a failure names its reason";
    // A placeholder offer (no cluster name) is never explained.
    EXPECT_EQ(reasons().find("Cluster :"), std::string::npos) << reasons();
    EXPECT_EQ(count_containing("SA: MetaScheduler::schedule_step()\n"), 1);
  }
}

// Each improvement scan says what it tried: the equal swap is tried and dropped, the better
// one kept; a by-nodes replacement is logged with its new totals.
TEST_F(Placement, ImprovementsAreLogged) {
  struct Case {
    int32_t blocking;
    std::vector<Req> reqs;
    std::vector<Share> offers;
    std::vector<std::string> logged;
    std::vector<std::string> absent;
  } cases[] = {
      {2, {{1, 4, 4}}, {{"a", {{2, 2, 2}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}},
       {"SA: solution gives   weight 2.00\n", "SA: swap(0, 1) gives weight 2.00\n"}, {"SA: replace cluster"}},
      {2, {{1, 4, 4}}, {{"a", {{1, 4, 4}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}},
       {"SA: solution gives   weight 16.00\n", "SA: swap(0, 1) gives weight 2.00\n", "SA: replace cluster 0 with 1\n"},
       {}},
      {2, {{1, 6, 6}}, {{"a", {{3, 2, 2}}}, {"b", {{1, 2, 2}}}},
       {"SA: swap(0, 1) gives weight INFT (NO SOLUTION)\n"}, {"SA: replace cluster"}},
      {0, {{1, 3, 3}}, {{"a", {{1, 8, 8}}}, {"b", {{2, 2, 2}}}, {"c", {{3, 1, 1}}}, {"d", {{2, 1, 1}}}},
       {"SA: solution found w/ 2 clusters; n1_total = 3, n2_total = 0, assigned = 3, leftover = 0\n",
        "SA: replace cluster 1 with 3;     n1_total = 3, n2_total = 0, assigned = 3, leftover = 0\n",
        "SA: solution TNA  1 node,  1 task/node, node_set_id 8 [a]\n"},
       {"SA: replace cluster 1 with 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged.front());
    clear();
    makeStep(c.blocking, c.reqs);
    ContextList<MetaResourceAllocation> offers(0, 0, true), output(0, 0, true);
    fill(offers, c.offers);
    EXPECT_TRUE(MetaScheduler::schedule_step(step, offers, output));
    for (const std::string& l : c.logged) EXPECT_EQ(count_containing(l), 1) << l;
    for (const std::string& l : c.absent) EXPECT_EQ(count_containing(l), 0) << l;
  }
}

// The check behind the by-nodes choice: (type-1 nodes, type-2 nodes, min1, max1, need2) to
// assigned and leftover.
TEST_F(Placement, NodeCheck) {
  struct Case {
    int a, b, c, d, e;
    bool ok;
    int assigned, leftover;
  } cases[] = {
      {1, 5, 2, 2, 1, false, 0, 0},   // too few type-1 nodes
      {3, 0, 2, 4, 2, false, 0, 0},   // one spare type-1 node for two type-2 needs
      {4, 0, 2, 4, 2, true, 4, 0},    // two type-1 nodes stand in for type 2
      {6, 3, 2, 3, 1, true, 4, 5},    // type-2 nodes and type-1 nodes beyond the maximum left over
      {2, 0, 2, 2, 0, true, 2, 0},
  };
  for (const Case& c : cases) {
    int assigned = -1, leftover = -1;
    EXPECT_EQ(MetaScheduler::check_schedule_by_nodes(c.a, c.b, c.c, c.d, c.e, assigned, leftover), c.ok)
        << c.a << " " << c.b;
    if (!c.ok) continue;
    EXPECT_EQ(assigned, c.assigned) << c.a << " " << c.b;
    EXPECT_EQ(leftover, c.leftover) << c.a << " " << c.b;
  }
}

// A host list or a task geometry without blocking has no method: refused with a reason
// that names why, nothing placed; with blocking the step is placed by its blocking.
TEST_F(Placement, MachineByMachineStepsAreRefused) {
  struct Case {
    const char* what;
    bool host_list;
    bool geometry;
    int32_t blocking;
    bool placed;
    const char* reason;
  } cases[] = {
      {"host list", true, false, 0, false,
       "Scale-across step main.1.0 has a host list and no blocking: it cannot be placed over clusters.\n"},
      {"task geometry", false, true, 0, false,
       "Scale-across step main.1.0 has a task geometry and no blocking: it cannot be placed over clusters.\n"},
      {"host list with blocking", true, false, 2, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    makeStep(c.blocking, {{c.geometry ? 2 : 1, 2, 2}});
    if (c.host_list) {
      step->addHostList("h1");
      step->addHostList("h2");
    }
    if (c.geometry) step->set_taskGeometry("{(0,1) (2,3)}");
    ContextList<MetaResourceAllocation> offers(0, 0, true), output(0, 0, true);
    fill(offers, {{"east", {{2, 2, 2}}}});
    EXPECT_EQ(MetaScheduler::can_place(step), c.reason == nullptr);
    SchedulingReasons::clear();
    EXPECT_EQ(MetaScheduler::schedule_step(step, offers, output), c.placed);
    EXPECT_EQ(output.count(), c.placed ? 1 : 0);
    if (c.reason) {
      EXPECT_EQ(reasons(), c.reason);
    }
  }
}

}  // namespace
