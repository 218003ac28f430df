// The machine texts that vtstatus's short record and its long listing share.
#include "commands/Vtstatus_cmd_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "commands/Vtstatus_cmd_globals.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/VtMcm.h"
#include "model/RSetReq.h"
#include "log/Printer.h"
#include "model/VtAdapter.h"
#include "model/VtAdapterManager.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"
#include "model/VtSwitchAdapter.h"

namespace {

// Both ends are included: cpus(0, 3) sets four bits.
BitArray cpus(int from, int to) {
  BitArray b;
  for (int i = from; i <= to; ++i) b.set(i);
  return b;
}

// The amount used is consumed under a made-up step id, so a total of 4 with 1 used is displayed as
// (3,4), available before total.
VtResource* resource(const char* name, uint64_t total, uint64_t used = 0) {
  VtResource* r = new VtResource(string(name), total);
  if (used) r->consume(used, string("s.1.0"));
  return r;
}

// CPUs 0-3 in MCMs of two CPUs each, with the support type given.
void describe_cpus(VtMachine& m, int rset_type) {
  // MCM id holds CPUs 2*id and 2*id + 1, so MCM0 gets 0-1 and MCM1 gets 2-3. The CPU and MCM
  // managers are handed to the machine and not deleted here.
  CpuManager* cpu = new CpuManager();
  cpu->setAvailCpus(cpus(0, 3));
  McmManager* mcms = new McmManager();
  for (int id = 0; id < 2; ++id) {
    VtMcm* x = new VtMcm();
    x->setMcmId(id);
    x->setCpus(cpus(2 * id, 2 * id + 1));
    mcms->addMcm(x);
  }
  m.setCpuDescription(cpu, mcms, nullptr, 0, rset_type);
}

// The network type decides whether the adapter counts as an InfiniBand one; the class is the same
// either way.
VtAdapter* switch_adapter(const char* name, const char* network_type) {
  VtSwitchAdapter* a = new VtSwitchAdapter();
  a->setAdapterName(string(name));
  a->setNetworkType(string(network_type));
  a->setNetworkId(7);
  return a;
}

// Takes over the malloc'd text and frees it, so a call can stand inside an EXPECT without leaking.
// Null becomes "(null)", which keeps it apart from an empty text.
std::string taken(char* text) {
  std::string out = text ? text : "(null)";
  free(text);
  return out;
}

// MachineConsumableResources raises these globals and never lowers them, so they are cleared
// before a test and again after it, for the tests that follow.
struct FootnoteFlags : ::testing::Test {
  void SetUp() override { schedule_by_resources_flag1 = resources_from_startd = resource_generated = 0; }
  void TearDown() override { SetUp(); }
};

using MachineResources = FootnoteFlags;

TEST_F(MachineResources, OneLineOfEntries) {
  // The lower-case entry still has to match ConsumableCpus. ConsumableMemory is left out of the
  // list on purpose and so carries the "*".
  SimpleVector<string> sbr(0, 5);
  sbr.insert(string("consumablecpus"));
  sbr.insert(string("RDMA"));
  const struct {
    const char* what;
    int rset_type;
    const char* adapter_network;   // a switch adapter of this network type, or none
    int bound;
    std::string want;
  } rows[] = {
      {"amounts, '*' outside SCHEDULE_BY_RESOURCES, a repeat dropped", RSET_NONE, nullptr, 0,
       "ConsumableCpus(3,4) ConsumableMemory*(2048,2048) RDMA(1,1)"},
      {"CPU sets: the CpuManager text", RSET_CONSUMABLE_CPUS, nullptr, 0,
       "ConsumableCpus<0-3> ConsumableMemory*(2048,2048) RDMA(1,1)"},
      {"MCM affinity: the CpuManager text", RSET_MCM_AFFINITY, nullptr, 0,
       "ConsumableCpus<0-3> ConsumableMemory*(2048,2048) RDMA(1,1)"},
      {"user-defined sets: the resource's own text", RSET_USER_DEFINED, nullptr, 0,
       "ConsumableCpus(3,4) ConsumableMemory*(2048,2048) RDMA(1,1)"},
      {"RDMA skipped beside an InfiniBand switch adapter", RSET_NONE, "InfiniBand", 0,
       "ConsumableCpus(3,4) ConsumableMemory*(2048,2048)"},
      {"RDMA kept beside another switch adapter", RSET_NONE, "switch", 0,
       "ConsumableCpus(3,4) ConsumableMemory*(2048,2048) RDMA(1,1)"},
      {"a bound of 48 keeps the 48 characters, not the entry past them", RSET_NONE, nullptr, 48,
       "ConsumableCpus(3,4) ConsumableMemory*(2048,2048)"},
  };
  // Each row gets a new machine with the same four resources, the two ConsumableMemory ones being
  // the repeat. The bound of 48 is an exact fit: 19 characters for ConsumableCpus(3,4), one blank
  // and 28 for ConsumableMemory*(2048,2048).
  for (const auto& row : rows) {
    VtMachine m;
    m.resources().add(resource("ConsumableCpus", 4, 1));
    m.resources().add(resource("ConsumableMemory", 2048));
    m.resources().add(resource("ConsumableMemory", 2048));
    m.resources().add(resource("RDMA", 1));
    if (row.rset_type != RSET_NONE) describe_cpus(m, row.rset_type);
    if (row.adapter_network) m.addAdapter(switch_adapter("ib0", row.adapter_network));
    EXPECT_EQ(taken(MachineConsumableResources(&m, &sbr, row.bound)), row.want) << row.what;
  }
  // The flags are checked once for all rows, as they add up over the calls: the "*" on
  // ConsumableMemory raised the first, and no resource here is reported by the startd or
  // generated.
  EXPECT_EQ(schedule_by_resources_flag1, 1);
  EXPECT_EQ(resources_from_startd, 0);
  EXPECT_EQ(resource_generated, 0);
}

TEST_F(MachineResources, MarksRaiseTheirFootnotesAndNoResourceGivesNull) {
  VtMachine none;
  // Null, not "", is the answer for a machine without resources, and ShowMachineResources tells
  // the two apart.
  EXPECT_EQ(MachineConsumableResources(&none, nullptr, 0), nullptr);

  VtMachine m;
  VtResource* r = resource("ConsumableCpus", 2);
  r->setTotalFromStartd(true);
  m.resources().add(r);
  EXPECT_EQ(taken(MachineConsumableResources(&m, nullptr, 0)), "ConsumableCpus+(2,2)");
  EXPECT_EQ(resources_from_startd, 1);
  EXPECT_EQ(resource_generated, 0);
  // The resource is changed after it was added, and the next text must show the change. That text
  // also gains a "*", because an empty list names no resource, while the null list before it gave
  // no mark.
  r->setGenerated(true);
  SimpleVector<string> empty(0, 5);
  EXPECT_EQ(taken(MachineConsumableResources(&m, &empty, 0)), "ConsumableCpus*+<(2,2)");
  EXPECT_EQ(resource_generated, 1);
  EXPECT_EQ(schedule_by_resources_flag1, 1);
}

// Names the adapter, sets its network type and returns the same pointer, so a new adapter can be
// prepared within one expression.
VtAdapter* adapter_of(VtAdapter* a, const char* network_type) {
  a->setAdapterName(string("a0"));
  a->setNetworkType(string(network_type));
  return a;
}

// Both the kind of adapter and its network type must fit: a plain adapter on InfiniBand gives 0,
// and so does a switch adapter on another network. The spelling of the type varies from row to
// row, since its case must not matter.
TEST(MachineIBSwitch, OnlyInfiniBandSwitchKindsCount) {
  const struct {
    const char* what;
    VtAdapter* (*make)();
    int want;
  } rows[] = {
      {"ethernet alone", [] { return static_cast<VtAdapter*>(nullptr); }, 0},
      {"switch adapter of another network", [] { return switch_adapter("sw0", "switch"); }, 0},
      {"InfiniBand switch adapter", [] { return switch_adapter("ib0", "infiniband"); }, 1},
      {"plain adapter of network type InfiniBand", [] { return adapter_of(new VtAdapter(), "InfiniBand"); }, 0},
      {"adapter manager of InfiniBand",
       [] { return adapter_of(new VtAdapterManager(), "INFINIBAND"); }, 1},
  };
  for (const auto& row : rows) {
    VtMachine m;
    // The ethernet adapter goes in first, so a result of 1 requires the search to go on past an
    // adapter that does not match.
    m.addAdapter(adapter_of(new VtAdapter(), "ethernet"));
    if (VtAdapter* a = row.make()) m.addAdapter(a);
    EXPECT_EQ(isMachineHasIBswitchAdapters(&m), row.want) << row.what;
  }
}

TEST(MachineMcms, MarginStripAndSupportType) {
  VtMachine m;
  describe_cpus(m, RSET_MCM_AFFINITY);
  // Without the strip both lines are indented by 13 blanks. With it, in the next check, the first
  // line loses its margin and the second keeps all 22.
  EXPECT_EQ(taken(MachineMcmText(&m, 13, 0)), std::string(13, ' ') + "MCM0: 0-1\n" + std::string(13, ' ') + "MCM1: 2-3");
  EXPECT_EQ(taken(MachineMcmText(&m, 22, 1)), "MCM0: 0-1\n" + std::string(22, ' ') + "MCM1: 2-3");
  // The default printer is back afterwards.
  EXPECT_NE(Printer::defPrinter(), nullptr);
  // A full CPU and MCM description is present here too, so the null can only come from the support
  // type.
  for (int type : {RSET_CONSUMABLE_CPUS, RSET_USER_DEFINED, RSET_NONE}) {
    VtMachine other;
    describe_cpus(other, type);
    EXPECT_EQ(MachineMcmText(&other, 13, 0), nullptr) << type;
  }
}

}  // namespace
