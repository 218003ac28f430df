// Machine groups from real startd reports: machines that list the same resources, adapters,
// MCMs and run classes in different orders have equal summaries and share a group, whatever
// the order in which they report; a machine that differs founds its own.
#include "model/VtMachineGroupInstance.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/model/cmMachineGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "model/VtAdapterManager.h"
#include "model/VtMachineGroup.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/ClassRec.h"
#include "sync/SemaphoreConfig.h"

namespace {

// What one startd reports; the lists are sent in the order given.
struct Shape {
  std::vector<std::pair<const char*, uint64_t>> resources;
  std::vector<std::string> adapters;   // "eth0", "<name>:<net>:<ready>:<mcm>", "mgr"
  std::vector<int> mcms;               // first CPU of each 4-CPU MCM, ids in list order
  std::vector<std::pair<const char*, int>> classes;
  const char* start = "LoadAvg < 4.0";
  int32_t windows = 64;   // of every switch adapter
  int32_t smt = 1;
  std::vector<std::string> features = {};
  const char* group = "default";   // the machine group of the instance sent
  int64_t instance_swap = -1;
  const char* state = "Idle";
};

int32_t g_windows = 64;   // windows of the switch adapters makeAdapter builds

VtSwitchAdapter* switchAdapter(const std::string& name, uint64_t net, bool ready, int mcm) {
  auto* a = new VtSwitchAdapter();
  a->setAdapterName(string(name.c_str()));
  a->setNetworkType(string("switch"));
  a->setNetworkId(net);
  a->setReady(ready);
  a->setMcmId(mcm);
  a->windowIds().setTotalWindows(g_windows);
  return a;
}

VtAdapter* makeAdapter(const std::string& desc) {
  if (desc == "mgr") {
    // Two ready and one not-ready switch adapter on network 9.
    auto* m = new VtAdapterManager();
    m->setAdapterName(string("mgr"));
    m->addAdapter(switchAdapter("m0", 9, true, -1));
    m->addAdapter(switchAdapter("m1", 9, false, -1));
    m->addAdapter(switchAdapter("m2", 9, true, -1));
    return m;
  }
  int net = 0, ready = 0, mcm = 0;
  if (sscanf(desc.c_str(), "%*[^:]:%d:%d:%d", &net, &ready, &mcm) == 3)
    return switchAdapter(desc.substr(0, desc.find(':')), static_cast<uint64_t>(net), ready != 0, mcm);
  auto* a = new VtAdapter();
  a->setAdapterName(string(desc.c_str()));
  a->setNetworkType(string("ethernet"));
  return a;
}

class MachineGroups : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 0\nclass batch {\n}\nclass small {\n}\n");
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    delete c->scheduler;
    c->scheduler = new vt_test::ModelScheduler(SchedulerBase::BACKFILL);
  }
  void TearDown() override {
    c->machine_groups.clear();
    for (cmMachine* m : filed) {
      settle(m);
      c->serverpath.dequeue(m);
      Machine::MachineSync.p();
      Machine::machineNamePath.remove(m);
      Machine::MachineSync.v();
      m->rel_ref("test");
    }
    // The class index holds the records the run policies made without references.
    vt_test::free_class_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
  }

  // Waits (bounded) until no server path update of the machine is due and every server
  // path thread has ended: a thread still running after its update touches the central
  // manager and may release the last reference of its machine.
  static void settle(cmMachine* m) {
    for (int i = 0; i < 4000; ++i) {
      m->machineLock().p();
      bool busy = m->flag_is_set(cmMachine::SERVERPATH_CHANGE) || m->machprio != m->new_machprio;
      m->machineLock().v();
      if (!busy && cmMachine::serverpath_threads.load() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "server path update of " << m->name().c_str() << " still in flight";
  }

  // The machine of that name, made (with the test's one reference) on first use.
  cmMachine* machine(const std::string& name) {
    for (cmMachine* m : filed)
      if (name == m->name().c_str()) return m;
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    m->setConfigCount(VtConfig::global_config_count.load());
    filed.push_back(m);
    return m;
  }

  static int report(cmMachine* m, const Shape& s) {
    VtMachine sent;
    sent.set_startd_state(string(s.state));
    sent.set_opsys(string("Linux"));
    sent.set_architecture(string("x86_64"));
    sent.set_startd_configtime(100);
    VtRunpolicy* p = new VtRunpolicy();
    p->_max_starters = 2;
    p->_start_expr = s.start;
    for (auto& [name, n] : s.classes) p->addRunclass(new VtRunclass(string(name), n));
    sent.set_runpolicy(p);
    for (auto& [name, n] : s.resources) sent.resources().add(new VtResource(string(name), n));
    SimpleVector<string> features(0, 5);
    for (const std::string& f : s.features) features.insert(string(f.c_str()));
    sent.set_features(features);
    g_windows = s.windows;
    for (const std::string& a : s.adapters) sent.addAdapter(makeAdapter(a));
    if (!s.mcms.empty()) {
      CpuManager* cpus = CpuManager::allocate();
      BitArray all(8);
      for (int i = 0; i < 8; ++i) all.set(i);
      cpus->setAvailCpus(all);
      McmManager* mcms = McmManager::allocate();
      int id = 0;
      for (int first : s.mcms) {
        VtMcm* x = VtMcm::allocate();
        x->setMcmId(id++);
        BitArray b(8);
        for (int i = first; i < first + 4; ++i) b.set(i);
        x->setCpus(b);
        mcms->addMcm(x);
      }
      sent.setCpuDescription(cpus, mcms, nullptr, s.smt, 2);
    }
    VtStream out;
    VtMachineGroupInstance instance;
    instance.set_machine_group_name(string(s.group));
    instance.set_swap_space(s.instance_swap);
    EXPECT_TRUE(out.route(instance));
    EXPECT_TRUE(out.route(sent));
    EXPECT_TRUE(out.endofrecord(1));
    sent.set_runpolicy(nullptr);
    VtStream in(out.buffer().data(), out.buffer().size());
    EXPECT_TRUE(in.skiprecord());
    return m->startdInfo(in);
  }

  // The groups as sets of machine names.
  std::set<std::set<std::string>> partition() {
    std::set<std::set<std::string>> out;
    for (auto it = c->machine_groups.groups.begin(); it != c->machine_groups.groups.end(); ++it) {
      std::set<std::string> names;
      cmMachineGroup::iterator mi;
      for (cmMachine* m = it->value->getFirstMachine(mi); m; m = it->value->getNextMachine(mi))
        names.insert(m->name().c_str());
      out.insert(names);
    }
    return out;
  }

  std::unique_ptr<cmModel> c;
  std::vector<cmMachine*> filed;
};

const Shape kA{{{"ConsumableCpus", 8}, {"ConsumableMemory", 1024}, {"RDMA", 4}},
               {"eth0", "swa:7:1:0", "swb:7:1:0", "swc:7:0:1", "mgr", "ib1"},
               {0, 4},
               {{"batch", 2}, {"small", 1}},
               "LoadAvg < 4.0",
               64,
               1,
               {"sim", "gpu"}};
// The same machine, every list reported the other way round (so the MCM of CPUs 4 to 7 is
// MCM 0 here) and another RDMA amount, which the summary leaves out.
const Shape kB{{{"RDMA", 9}, {"ConsumableMemory", 1024}, {"ConsumableCpus", 8}},
               {"ib1", "mgr", "swc:7:0:0", "swb:7:1:1", "eth0", "swa:7:1:1"},
               {4, 0},
               {{"small", 1}, {"batch", 2}},
               "LoadAvg < 4.0",
               64,
               1,
               {"gpu", "sim"}};

TEST_F(MachineGroups, SummariesDoNotDependOnTheOrderOfTheReport) {
  cmMachine* a = machine("grp-a");
  cmMachine* b = machine("grp-b");
  ASSERT_EQ(report(a, kA), 1);
  ASSERT_EQ(report(b, kB), 1);
  // Both were grouped together and gave up their summaries: build them again and compare.
  ASSERT_EQ(a->getMachineGroup(), b->getMachineGroup());
  EXPECT_EQ(a->p_rlSummary, nullptr);
  a->doAllSummary();
  b->doAllSummary();
  EXPECT_EQ(a->getResourceListSummary(), b->getResourceListSummary());
  EXPECT_EQ(a->getAdapterSummary(), b->getAdapterSummary());
  EXPECT_EQ(a->getMcmMgrSummary(), b->getMcmMgrSummary());
  EXPECT_EQ(a->getRunclassSummary(), b->getRunclassSummary());
  EXPECT_EQ(a->getFeatureListSummary(), b->getFeatureListSummary());
  EXPECT_EQ(a->getFeatureListSummary().size(), 2u);
  const ResourceListSummary_t& rl = a->getResourceListSummary();
  EXPECT_EQ(rl.size(), 2u);
  EXPECT_EQ(rl.count(string("RDMA")), 0u);
  const AdapterSummary_t& adp = a->getAdapterSummary();
  ASSERT_EQ(adp.nonSwitchAdapters.size(), 2u);
  EXPECT_EQ(adp.nonSwitchAdapters[0], string("eth0"));
  EXPECT_EQ(adp.fabrics.at(9).readyCount, 2);
  EXPECT_EQ(adp.fabrics.at(9).notReadyCount, 1);
  EXPECT_EQ(adp.fabrics.at(7).readyCount, 2);
  EXPECT_EQ(adp.fabrics.at(7).notReadyCount, 1);
  // One MCM with two ports on network 7, the other with one.
  const McmMgrSummary_t& mcm = a->getMcmMgrSummary();
  ASSERT_EQ(mcm.size(), 2u);
  EXPECT_EQ(mcm[0].numCpus, 4);
  EXPECT_EQ(mcm[0].ports.at(7), 1);
  EXPECT_EQ(mcm[1].ports.at(7), 2);
  a->cleanAllSummary();
  b->cleanAllSummary();
}

TEST_F(MachineGroups, SameReportsInAnyOrderGiveTheSameGroups) {
  Shape lower = kA;   // a resource whose name differs from "RDMA" only in case counts
  lower.resources.push_back({"rdma", 4});
  Shape other_start = kA;
  other_start.start = "LoadAvg < 5.0";
  Shape fewer_ports = kA;
  fewer_ports.adapters.erase(fewer_ports.adapters.begin() + 1);
  Shape other_features = kA;
  other_features.features = {"sim"};
  const std::map<std::string, Shape> shapes{{"a", kA},           {"b", kB},          {"c", lower},
                                            {"d", other_start}, {"e", fewer_ports}, {"f", kB},
                                            {"g", other_features}};
  const std::set<std::set<std::string>> expected{{"grp-a", "grp-b", "grp-f"}, {"grp-c"}, {"grp-d"},
                                                 {"grp-e"}, {"grp-g"}};
  const char* orders[] = {"abcdefg", "gfedcba", "dbgfaec", "cadbfeg"};
  for (const char* order : orders) {
    c->machine_groups.clear();
    for (const char* k = order; *k; ++k) {
      cmMachine* m = machine(std::string("grp-") + *k);
      ASSERT_EQ(report(m, shapes.at(std::string(1, *k))), 1) << order;
    }
    EXPECT_EQ(partition(), expected) << order;
    // A second report of every machine keeps the groups and clears the pending marks.
    for (const char* k = order; *k; ++k) {
      cmMachine* m = machine(std::string("grp-") + *k);
      cmMachineGroup* g = m->getMachineGroup();
      ASSERT_EQ(report(m, shapes.at(std::string(1, *k))), 1) << order;
      EXPECT_EQ(m->getMachineGroup(), g) << order << " " << *k;
      EXPECT_FALSE(g->isPending(m));
    }
    EXPECT_EQ(partition(), expected) << order;
  }
}

TEST_F(MachineGroups, AChangedMachineMovesAndAnEmptiedGroupIsFoundedAgain) {
  cmMachine* a = machine("grp-a");
  cmMachine* d = machine("grp-d");
  Shape other_start = kA;
  other_start.start = "LoadAvg < 5.0";
  ASSERT_EQ(report(a, kA), 1);
  ASSERT_EQ(report(d, other_start), 1);
  ASSERT_EQ(c->machine_groups.count(), 2);
  int32_t d_id = d->getMachineGroup()->getId();
  EXPECT_EQ(std::string(a->getMachineGroup()->getName().c_str()).rfind("machGroup_", 0), 0u);
  // d now matches a: it joins a's group and its own group goes.
  ASSERT_EQ(report(d, kA), 1);
  EXPECT_EQ(d->getMachineGroup(), a->getMachineGroup());
  // The pending mark with the group's id, as the backfill selection reads them: a member
  // that matched when it joined is not pending; one marked by a later report is, and so is
  // a machine that is not a member.
  int32_t id = -1;
  EXPECT_FALSE(d->getMachineGroup()->pendingUnderLock(d, id));
  EXPECT_EQ(id, a->getMachineGroup()->getId());
  d->getMachineGroup()->setPending(d);
  EXPECT_TRUE(d->getMachineGroup()->pendingUnderLock(d, id));
  d->getMachineGroup()->unsetPending(d);
  EXPECT_TRUE(a->getMachineGroup()->pendingUnderLock(machine("grp-x"), id));
  EXPECT_EQ(c->machine_groups.count(), 1);
  EXPECT_EQ(a->getMachineGroup()->countAll, 2);
  // a changes and leaves; its group still has d.
  ASSERT_EQ(report(a, other_start), 1);
  EXPECT_NE(a->getMachineGroup(), d->getMachineGroup());
  EXPECT_EQ(c->machine_groups.count(), 2);
  // d changes too: its group empties and is founded again from d with the next id.
  cmMachineGroup* left = d->getMachineGroup();
  Shape third = kA;
  third.classes.push_back({"large", 4});
  ASSERT_EQ(report(d, third), 1);
  EXPECT_EQ(d->getMachineGroup(), left);
  EXPECT_GT(left->getId(), d_id + 1);
  EXPECT_EQ(left->countAll, 1);
  EXPECT_EQ(c->machine_groups.count(), 2);
}

// Each machine is filed in the instance of the machine group its stanza names, one instance
// per group whatever the order of the reports. A report whose instance names another group,
// or cannot be read, is refused with a message: the machine keeps its last state, instance
// and group.
TEST_F(MachineGroups, ReportsFileMachinesInTheInstancesOfTheirConfiguredGroups) {
  const char* orders[] = {"abrs", "srba", "rasb"};
  auto name = [](int o, char k) { return "mgi" + std::to_string(o) + k; };
  std::string text = "MAX_CM_CYCLE_DELAY = 0\nclass batch {\n}\nclass small {\n}\nmachine_group racks {\n}\n";
  for (int o = 0; o < 3; ++o)
    for (char k : {'r', 's'}) text += "machine " + name(o, k) + " {\n  machine_group = racks\n}\n";
  vt_test::install_config(text);
  VtMachineGroup::initialize();
  Shape rack = kA;
  rack.group = "racks";
  for (int o = 0; o < 3; ++o) {
    for (const char* k = orders[o]; *k; ++k) {
      const bool in_racks = *k == 'r' || *k == 's';
      ASSERT_EQ(report(machine(name(o, *k)), in_racks ? rack : kA), 1) << orders[o];
    }
    auto inst = [&](char k) { return machine(name(o, k))->getMachineGroupInstance(); };
    ASSERT_NE(inst('a'), nullptr);
    ASSERT_NE(inst('r'), nullptr);
    EXPECT_EQ(inst('a'), inst('b')) << orders[o];
    EXPECT_EQ(inst('r'), inst('s')) << orders[o];
    EXPECT_EQ(inst('a')->name(), string("default.1"));
    EXPECT_EQ(inst('r')->name(), string("racks.1"));
    EXPECT_EQ(inst('r')->size(), 2 * (o + 1));
    EXPECT_TRUE(inst('r')->has_machine(string(name(o, 'r').c_str())));
  }
  VtMachineGroup* racks = VtMachineGroup::find_machine_group(string("racks"));
  ASSERT_NE(racks, nullptr);
  EXPECT_EQ(racks->instance_count(), 1);
  racks->rel_ref("test");

  cmMachine* r = machine(name(0, 'r'));
  VtMachineGroupInstance* before = r->getMachineGroupInstance();
  cmMachineGroup* group = r->getMachineGroup();
  Shape other_group = kA;   // names "default"
  other_group.state = "Busy";
  Shape unreadable = rack;
  unreadable.instance_swap = -5;
  unreadable.state = "Busy";
  struct Row {
    const Shape* shape;
    const char* message;
  } rows[] = {{&other_group,
               "the startd at mgi0r reports machine group \"default\", but the machine belongs to machine group "
               "\"racks\"; its report is refused."},
              {&unreadable, "Cannot receive VtMachineGroupInstance update info from startd at mgi0r"}};
  for (const Row& row : rows) {
    EXPECT_EQ(report(r, *row.shape), 0) << row.message;
    EXPECT_EQ(count_containing(row.message), 1) << row.message;
    EXPECT_EQ(r->startd_state(), string("Idle"));
    EXPECT_EQ(r->getMachineGroupInstance(), before);
    EXPECT_EQ(r->getMachineGroup(), group);
    EXPECT_FALSE(group->isPending(r));
  }
  VtMachineGroup::initialize();
}

// A report whose switch adapter windows or SMT state changed tells the scheduler once, with
// a line naming what changed; the same report again says nothing.
TEST_F(MachineGroups, ChangedWindowsAndSmtStateAreNoticed) {
  cmMachine* m = machine("grp-w");
  Shape more = kA;
  more.windows = 128;
  Shape smt = more;
  smt.smt = 3;
  struct Row {
    const Shape* shape;
    int window_lines, smt_lines;
  } rows[] = {{&kA, 0, 1},   // the first description sets the SMT state
              {&kA, 0, 1}, {&more, 1, 1}, {&more, 1, 1}, {&smt, 1, 2}};
  int n = 0;
  for (const Row& r : rows) {
    ASSERT_EQ(report(m, *r.shape), 1) << n;
    EXPECT_EQ(count_containing("Adapter window count of swa on grp-w has changed from 64 to 128"), r.window_lines) << n;
    EXPECT_EQ(count_containing("smt status was changed on grp-w"), r.smt_lines) << n;
    ++n;
  }
}

// Pools come from the machine stanzas' pool_list: the summary is sorted with duplicates
// kept, machines of the same pools in any order share a group, other pools do not, and a
// machine without a stanza has no pools. A reconfiguration gives a machine its new pools
// and its next report regroups it.
TEST_F(MachineGroups, PoolsOfTheMachineStanzasSplitGroups) {
  const std::string classes = "MAX_CM_CYCLE_DELAY = 0\nclass batch {\n}\nclass small {\n}\n";
  auto configure = [&](const char* p3_pools) {
    vt_test::install_config(classes + "machine pool-1 {\n  pool_list = 1 2\n}\n"
                            "machine pool-2 {\n  pool_list = 2, 1\n}\n"
                            "machine pool-3 {\n  pool_list = " + p3_pools + "\n}\n"
                            "machine pool-4 {\n}\n"
                            "machine pool-5 {\n  pool_list = 3\n}\n");
    VtMachineGroup::initialize();
    VtMachine::loadMachineStanzas(*VtConfig::current(), 0, "test");
    for (cmMachine* m : filed) m->setConfigCount(VtConfig::global_config_count.load());
  };
  const char* names[] = {"pool-1", "pool-2", "pool-3", "pool-4", "pool-5", "pool-none"};
  for (const char* n : names) machine(n);
  configure("2 1 2");
  EXPECT_EQ(machine("pool-3")->getPoolListSummary(), (PoolListSummary_t{1, 2, 2}));
  EXPECT_EQ(machine("pool-1")->getPoolListSummary(), machine("pool-2")->getPoolListSummary());
  EXPECT_TRUE(machine("pool-none")->getPoolListSummary().empty());
  for (const char* n : names) machine(n)->cleanAllSummary();
  for (const char* n : names) ASSERT_EQ(report(machine(n), kA), 1) << n;
  EXPECT_EQ(partition(), (std::set<std::set<std::string>>{
                             {"pool-1", "pool-2"}, {"pool-3"}, {"pool-4", "pool-none"}, {"pool-5"}}));
  // The summary a machine builds after it was grouped is its own again: not the group's.
  machine("pool-5")->cleanAllSummary();
  EXPECT_EQ(machine("pool-5")->getPoolListSummary(), (PoolListSummary_t{3}));
  machine("pool-5")->cleanAllSummary();

  configure("1 2");
  ASSERT_EQ(report(machine("pool-3"), kA), 1);
  EXPECT_EQ(partition(), (std::set<std::set<std::string>>{
                             {"pool-1", "pool-2", "pool-3"}, {"pool-4", "pool-none"}, {"pool-5"}}));
  VtMachineGroup::initialize();
}

// Membership by machine index: an empty group iterates to null at once, a second add and
// the removal of a non-member change nothing, exclusive members are counted.
TEST_F(MachineGroups, MembershipChangesOnlyOnce) {
  cmMachine* a = machine("grp-ma");
  cmMachine* b = machine("grp-mb");
  ASSERT_EQ(report(a, kA), 1);
  ASSERT_EQ(report(b, kA), 1);
  b->runpolicy()->_machine_mode = string("exclusive");
  cmMachineGroup* g = new cmMachineGroup();
  g->get_ref("test");
  cmMachineGroup::iterator it;
  EXPECT_EQ(g->getFirstMachine(it), nullptr);
  cmMachineGroup* a_group = a->getMachineGroup();
  a_group->get_ref("test");
  {
    VT_WRITE_GUARD(l, a_group->lock, "machine group");
    a_group->delMachine(a);
    a_group->delMachine(a);   // no longer a member: nothing
  }
  EXPECT_EQ(a->getMachineGroup(), nullptr);
  cmMachineGroup* b_group = b->getMachineGroup();
  {
    VT_WRITE_GUARD(l, b_group->lock, "machine group");
    b_group->delMachine(b);
  }
  a_group->rel_ref("test");
  struct Step {
    cmMachine* m;
    bool add;
    int all, exclusive;
  } steps[] = {{a, true, 1, 0}, {a, true, 1, 0}, {b, true, 2, 1}, {b, false, 1, 0}, {b, false, 1, 0}};
  for (const Step& k : steps) {
    if (k.add) g->addMachine(k.m);
    else g->delMachine(k.m);
    EXPECT_EQ(g->countAll, k.all);
    EXPECT_EQ(g->countExclusive, k.exclusive);
    EXPECT_EQ(g->isGrouped(k.m), k.add);
  }
  g->setPending(a);
  EXPECT_TRUE(g->isPending(a));
  g->delMachine(a);
  EXPECT_FALSE(g->isPending(a));
  EXPECT_EQ(g->getFirstMachine(it), nullptr);
  g->rel_ref("test");
}

}  // namespace
