// The adapter usage checks: tasks a machine's adapters can serve, and what the adapter
// allocations record.
#include <climits>

#include "cm/dispatch/SchedulerTestSupport.h"
#include "model/VtAdapter_Allocation.h"

namespace {

using sched_test::SchedulerFixture;

class AdapterUsage : public SchedulerFixture {
 protected:
  // Two switch adapters of 3 and 5 free windows and an ethernet adapter.
  cmMachine* wired() {
    cmMachine* m = machine("m1");
    sn0 = switch_adapter(m, "sn0", "sn_single", 3);
    sn1 = switch_adapter(m, "sn1", "sn_single", 6);
    sn1->windowIds().useWindows(1);
    plain_adapter(m, "en0", "ethernet");
    return m;
  }
  VtSwitchAdapter* sn0 = nullptr;
  VtSwitchAdapter* sn1 = nullptr;
};

// Both forms answer the same walk; the least count of the adapters that serve wins.
TEST_F(AdapterUsage, TasksTheAdaptersCanServe) {
  struct Case {
    const char* what;
    std::vector<const char*> reqs;   // user-space requirements by adapter name
    VtAdapter::_can_service_when when;
    int tasks;
  } cases[] = {
      {"no requirement", {}, VtAdapter::NOW, INT_MAX},
      {"one adapter", {"sn1"}, VtAdapter::NOW, 5},
      {"an idle machine counts every window", {"sn1"}, VtAdapter::IDLE, 6},
      {"two requirements on two adapters", {"sn0", "sn1"}, VtAdapter::NOW, 3},
      {"two requirements one adapter serves share its windows", {"sn_single", "sn_single"}, VtAdapter::NOW, 1},
      {"a requirement nobody serves", {"sn1", "sn9"}, VtAdapter::NOW, 0},
  };
  for (const Case& k : cases) {
    for (int form = 0; form < 2; ++form) {
      start();
      cmMachine* m = wired();
      for (const char* r : k.reqs) adapter_req(r, 0, 1);
      BackfillKindOnly scheduler;
      VtAdapter_AllocationTable table;
      int got = form == 0 ? scheduler.check_adapter_usage(s, node, m, table, k.when, 2)
                          : cmDispatch::check_adapter_usage(s, node, m, table, k.when, 2);
      EXPECT_EQ(got, k.tasks) << k.what << (form ? " (cycle)" : " (backfill)");
      EXPECT_EQ(reason("Machine m1 cannot be used: cannot meet the adapter requirement.\n"), k.tasks == 0) << k.what;
      if (k.reqs.empty()) {
        // Every allocation drops what it took on.
        EXPECT_EQ(table.count(), 3);
        for (int i = 0; i < m->adapterCount(); ++i) EXPECT_EQ(table.find(m->adapter(i))->taken().size(), 0);
      }
      TearDown();
    }
  }
}

// With a fabric chosen, a switch adapter on another network serves no requirement bound to
// one network (unnamed of the switch type, "sn_single"), over IP or in user space, now or
// idle; requirements not bound to one network ("sn_all", an adapter's own name, ethernet)
// are served as before, and fabric 0 means any network. The refusal says which networks.
TEST_F(AdapterUsage, ChosenFabric) {
  struct Case {
    const char* what;
    uint64_t fabric;
    const char* req;
    int network_type;
    int mode;   // 0 over IP, 1 user space
    VtAdapter::_can_service_when when;
    int tasks;
    const char* refusal;   // the cycle's explanation, or null
  } cases[] = {
      {"no fabric: the first adapter", 0, "sn_single", 0, 1, VtAdapter::NOW, 3, nullptr},
      {"fabric 20: sn1, not sn0", 20, "sn_single", 0, 1, VtAdapter::NOW, 5, nullptr},
      {"fabric 10: sn0", 10, "sn_single", 0, 1, VtAdapter::NOW, 3, nullptr},
      {"fabric 20, idle: every window of sn1", 20, "sn_single", 0, 1, VtAdapter::IDLE, 6, nullptr},
      {"fabric 20, unnamed switch requirement", 20, "", 0, 1, VtAdapter::NOW, 5, nullptr},
      {"fabric 30: no adapter on it", 30, "sn_single", 0, 1, VtAdapter::NOW, 0,
       "Adapter sn1 is on network 20, not on network 30 chosen for the step.\n"},
      {"fabric 30, over IP", 30, "sn_single", 0, 0, VtAdapter::NOW, 0,
       "Adapter sn0 is on network 10, not on network 30 chosen for the step.\n"},
      {"fabric 30, idle", 30, "", 0, 1, VtAdapter::IDLE, 0,
       "Adapter sn0 is on network 10, not on network 30 chosen for the step.\n"},
      {"fabric 30, the adapter's own name", 30, "sn1", 0, 1, VtAdapter::NOW, 5, nullptr},
      {"fabric 30, ethernet", 30, "", 1, 0, VtAdapter::NOW, INT_MAX, nullptr},
  };
  for (const Case& k : cases) {
    for (int form = 0; form < 2; ++form) {
      start();
      cmMachine* m = wired();
      sn0->setNetworkId(10);
      sn1->setNetworkId(20);
      adapter_req(k.req, k.network_type, k.mode);
      BackfillKindOnly scheduler;
      VtAdapter_AllocationTable table;
      cap.clear();
      int got;
      {
        VtSwitchAdapter::FabricSelection selection(k.fabric);
        got = form == 0 ? scheduler.check_adapter_usage(s, node, m, table, k.when, 2)
                        : cmDispatch::check_adapter_usage(s, node, m, table, k.when, 2);
      }
      EXPECT_EQ(VtSwitchAdapter::_use_fabric_global, 0u);
      const char* how = form ? " (cycle)" : " (backfill)";
      EXPECT_EQ(got, k.tasks) << k.what << how;
      EXPECT_EQ(reason("Machine m1 cannot be used: cannot meet the adapter requirement.\n"), k.tasks == 0)
          << k.what << how;
      if (k.refusal && form == 1) {
        EXPECT_EQ(cap.count_containing(k.refusal), 1) << k.what;
      }
      if (k.tasks > 0 && k.fabric == 20 && k.network_type == 0) {
        EXPECT_EQ(table.find(sn0)->taken().size(), 0) << k.what << how;
        EXPECT_EQ(table.find(sn1)->taken().size(), 1) << k.what << how;
      }
      TearDown();
    }
  }
}

// The allocations say which adapter serves which requirement, and a second check of the
// same machine starts afresh.
TEST_F(AdapterUsage, AllocationsRecordTheServingAdapter) {
  start();
  cmMachine* m = wired();
  AdapterReq* a = adapter_req("sn1", 0, 1);
  AdapterReq* e = adapter_req("", 1, 0);   // any ethernet adapter, over IP
  VtAdapter_AllocationTable table;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(cmDispatch::check_adapter_usage(s, node, m, table, VtAdapter::NOW, 2), 5) << round;
    EXPECT_EQ(table.find(sn0)->taken().size(), 0);
    ASSERT_EQ(table.find(sn1)->taken().size(), 1);
    EXPECT_EQ(table.find(sn1)->taken()[0], a);
    EXPECT_EQ(table.find(m->adapter(2))->taken()[0], e);
    EXPECT_TRUE(a->isSatisfied() && e->isSatisfied());
  }
}

// A refusal is recorded once however many nodes are tried; a not ready adapter serves
// nothing.
TEST_F(AdapterUsage, RefusalRecordedOnce) {
  start();
  cmMachine* m = wired();
  sn1->setReady(false);
  adapter_req("sn1", 0, 1);
  Node* second = new Node();
  s->addNode(second);
  BackfillKindOnly scheduler;
  VtAdapter_AllocationTable table;
  EXPECT_EQ(scheduler.check_adapter_usage(s, node, m, table, VtAdapter::NOW, 2), 0);
  EXPECT_EQ(scheduler.check_adapter_usage(s, second, m, table, VtAdapter::NOW, 2), 0);
  EXPECT_EQ(SchedulingReasons::reasons.size(), 1) << reasons();
}

// The backfill form: a preempted step that holds its windows passes without asking any
// adapter; a step past Idle asked about now gets 0.
TEST_F(AdapterUsage, PreemptedAndStartedSteps) {
  start();
  cmMachine* m = wired();
  adapter_req("sn9", 0, 1);
  BackfillKindOnly scheduler;
  VtAdapter_AllocationTable table;
  s->_preempted_windows = 1;
  EXPECT_EQ(scheduler.check_adapter_usage(s, node, m, table, VtAdapter::NOW, 2), INT_MAX);
  EXPECT_EQ(table.count(), 0);
}

TEST_F(AdapterUsage, StartedStepAskedAboutNow) {
  start();
  cmMachine* m = wired();
  adapter_req("sn1", 0, 1);
  BackfillKindOnly scheduler;
  VtAdapter_AllocationTable table;
  s->set_state(Step::RUNNING);
  EXPECT_EQ(scheduler.check_adapter_usage(s, node, m, table, VtAdapter::NOW, 2), 0);
  EXPECT_EQ(scheduler.check_adapter_usage(s, node, m, table, VtAdapter::IDLE, 2), 6);
}

}  // namespace
