// The central manager's Ketra model over the simulated bridge library, loaded by name as the
// central manager loads it: the fixture machines build and order, a partition the bridge
// holds reads back with its shape, and what vtktsim changes reaches the model's next refresh.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cm/ketra/KtBridgeReader.h"
#include "cm/ketra/cmKtMachine.h"
#include "cm/ketra/cmKtPartition.h"
#include "platform/ketra/KtTestSupport.h"

using namespace kttest;

namespace {

class KetraModelOverBridge : public ::testing::Test {
 protected:
  // The model's loader looks the operations up; which machine the bridge serves it takes
  // from the description loaded through the same library.
  void use(const FixtureMachine& m) {
    std::string error;
    ASSERT_TRUE(ops_.load(KT_BRIDGE_SO, error)) << error;
    void* h = dlopen(KT_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto load = reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(h, "kt_bridge_load"));
    ASSERT_NE(load, nullptr);
    char why[512];
    ASSERT_EQ(load(m.desc.c_str(), why, sizeof why), RM_OK) << why;
  }
  int loadMachine(cmKtMachine& m) {
    rm_KT_t* kt = nullptr;
    if (ops_.rm_get_KT_p(&kt) != RM_OK) return -1;
    int rc = kt_load_machine(ops_, kt, m, KT_MODE_FULL);
    ops_.rm_free_KT_p(kt);
    return rc;
  }
  Outcome sim(const FixtureMachine& m, std::vector<std::string> args) {
    args.insert(args.begin(), {KT_VTKTSIM, "-f", m.desc});
    return run(m.dir, args);
  }
  KtBridgeOps ops_;
};

}   // namespace

TEST_F(KetraModelOverBridge, TheFixtureMachinesLoadInCableOrder) {
  for (const char* fixture : {"kt2x2x2.desc", "kt4x4x4.desc"}) {
    FixtureMachine m(fixture);
    use(m);
    cmKtMachine machine;
    ASSERT_EQ(loadMachine(machine), 0) << fixture;
    ASSERT_TRUE(machine.initialized);
    int n = machine.machineSize.x;
    EXPECT_EQ(machine.machineSize, Size3D(n, n, n));
    EXPECT_EQ(machine.bpList.count(), n * n * n);
    EXPECT_EQ(machine.minPartitionSize, n == 2 ? 64 : 32);   // 8 and 16 I/O nodes per BP
    // The X ring 0 1 3 2 with its split wires orders the BPs back into their locations.
    for (int i = 0; i < n * n * n; ++i) {
      cmKtBP* bp = machine.BPs[i];
      ASSERT_NE(bp, nullptr);
      EXPECT_EQ(bp->vt_loc, bp->rm_loc) << fixture << " " << bp->id().c_str();
    }
    rm_KT_t* kt = nullptr;
    ASSERT_EQ(ops_.rm_get_KT_p(&kt), RM_OK);
    EXPECT_EQ(kt_read_identity(ops_, kt, machine), 0);
    ops_.rm_free_KT_p(kt);
    EXPECT_EQ(std::string(machine.machineId().c_str()), n == 2 ? "KT2" : "KT4");
    EXPECT_EQ(std::string(machine.bootImages[4].c_str()), n == 2 ? "cnk.2" : "cnk.4");
  }
}

TEST_F(KetraModelOverBridge, WhatTheBridgeHoldsReachesTheNextRefresh) {
  FixtureMachine m("kt2x2x2.desc");
  use(m);
  cmKtMachine machine;
  ASSERT_EQ(loadMachine(machine), 0);

  // A booted TORUS of two BPs along X reads back as one of shape 2x1x1.
  ASSERT_EQ(sim(m, {"partition", "VTPART", "-b", "R000,R100", "-c", "TORUS", "-s", "READY", "-u",
                    "alice"})
                .status,
            0);
  cmKtPartitionManager table(&machine);
  ASSERT_EQ(table.loadPartitions(ops_), 0);
  cmKtPartition* p = table.findPartition("VTPART");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->state, KT_PARTITION_READY);
  EXPECT_EQ(p->shape, Size3D(2, 1, 1));
  EXPECT_EQ(p->size, 1024);

  // One stored as the central manager stores a TORUS along X: each X switch takes its BP's
  // S0 out on S2 and S3 in to S1. The model finds the six wires of that wiring.
  void* h = dlopen(KT_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  auto newBP = reinterpret_cast<int (*)(rm_BP_t**)>(dlsym(h, "rm_new_BP"));
  auto freeBP = reinterpret_cast<int (*)(rm_BP_t*)>(dlsym(h, "rm_free_BP"));
  auto newSwitch = reinterpret_cast<int (*)(rm_switch_t**)>(dlsym(h, "rm_new_switch"));
  auto freeSwitch = reinterpret_cast<int (*)(rm_switch_t*)>(dlsym(h, "rm_free_switch"));
  ASSERT_TRUE(newBP && freeBP && newSwitch && freeSwitch);
  rm_partition_t* rec = nullptr;
  ASSERT_EQ(ops_.rm_new_partition_p(&rec), RM_OK);
  int torus = RM_TORUS, two = 2, conns = 2;
  ops_.rm_set_data_p(rec, RM_PARTITION_CONNECTION, &torus);
  ops_.rm_set_data_p(rec, RM_PARTITION_DESCRIPTION, "Vantrel Partition");
  ops_.rm_set_data_p(rec, RM_PARTITION_BP_NUM, &two);
  ops_.rm_set_data_p(rec, RM_PARTITION_SWITCH_NUM, &two);
  const char* bps[] = {"R010", "R110"};
  for (int i = 0; i < 2; ++i) {
    rm_BP_t* bp = nullptr;
    ASSERT_EQ(newBP(&bp), RM_OK);
    ops_.rm_set_data_p(bp, RM_BP_ID, bps[i]);
    ops_.rm_set_data_p(rec, i ? RM_PARTITION_NEXT_BP : RM_PARTITION_FIRST_BP, bp);
    freeBP(bp);
    rm_switch_t* sw = nullptr;
    ASSERT_EQ(newSwitch(&sw), RM_OK);
    ops_.rm_set_data_p(sw, RM_SWITCH_ID, (std::string("X_") + bps[i]).c_str());
    ops_.rm_set_data_p(sw, RM_SWITCH_CONN_NUM, &conns);
    rm_connection_t out{RM_PORT_S2, RM_PORT_S0, nullptr, RM_PARTITION_FREE};
    rm_connection_t in{RM_PORT_S1, RM_PORT_S3, nullptr, RM_PARTITION_FREE};
    ops_.rm_set_data_p(sw, RM_SWITCH_FIRST_CONN, &out);
    ops_.rm_set_data_p(sw, RM_SWITCH_NEXT_CONN, &in);
    ops_.rm_set_data_p(rec, i ? RM_PARTITION_NEXT_SWITCH : RM_PARTITION_FIRST_SWITCH, sw);
    freeSwitch(sw);
  }
  ops_.rm_set_data_p(rec, RM_PARTITION_ID, "VTWIRED");
  ASSERT_EQ(ops_.rm_add_partition_p(rec), RM_OK);
  ops_.rm_free_partition_p(rec);
  ASSERT_EQ(ops_.pm_create_partition_p("VTWIRED"), RM_OK);
  ASSERT_EQ(table.loadPartitions(ops_), 0);
  cmKtPartition* wired = table.findPartition("VTWIRED");
  ASSERT_NE(wired, nullptr);
  EXPECT_EQ(wired->shape, Size3D(2, 1, 1));
  std::set<std::string> wires;
  for (int i = 0; i < wired->wireIds.size(); ++i) wires.insert(wired->wireIds[i].c_str());
  EXPECT_EQ(wires, (std::set<std::string>{"R010_X_R010", "X_R010_R010", "R110_X_R110",
                                          "X_R110_R110", "X_R010_X_R110", "X_R110_X_R010"}));

  // The cables of one midplane faulty, as its failing link card makes them, reach the model's
  // wires at the next refresh, and their mending the one after; a node card down leaves its
  // BP not up.
  const char* cables[] = {"X_R011_X_R111", "X_R111_X_R011", "Y_R011_Y_R001",
                          "Y_R001_Y_R011", "Z_R011_Z_R010", "Z_R010_Z_R011"};
  ASSERT_EQ(sim(m, {"linkcard", "R011", "error"}).status, 0);
  ASSERT_EQ(loadMachine(machine), 0);
  for (const char* id : cables) EXPECT_EQ(machine.findWire(id)->state, 3) << id;
  EXPECT_EQ(machine.findWire("X_R001_X_R101")->state, KT_UP);
  ASSERT_EQ(sim(m, {"linkcard", "R011", "up"}).status, 0);
  ASSERT_EQ(sim(m, {"state", "nc", "R110-N12", "down"}).status, 0);
  ASSERT_EQ(loadMachine(machine), 0);
  for (const char* id : cables) EXPECT_EQ(machine.findWire(id)->state, KT_UP) << id;
  EXPECT_EQ(machine.findBP("R110")->state, 3);
  EXPECT_EQ(machine.findBP("R011")->state, KT_UP);

  // A failing machine read fails the load; the next one loads.
  ASSERT_EQ(sim(m, {"fail", "rm_get_KT", "1"}).status, 0);
  EXPECT_EQ(loadMachine(machine), -1);
  EXPECT_EQ(loadMachine(machine), 0);
}
