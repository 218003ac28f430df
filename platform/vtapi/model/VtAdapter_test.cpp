/*
 * Sends machines through a VtStream and reads them back, to check what a startd report does to the
 * adapters the receiver already knows. The helpers build switch adapters and run one encode and
 * decode round; a counting functor observes how far traverse goes. The other tests cover the bound
 * on the adapter count and the answers of isType for each kind of adapter.
 */
#include "model/VtAdapter.h"

#include <gtest/gtest.h>

#include "core/VtStream.h"
#include "model/VtAdapterManager.h"
#include "model/VtMachine.h"
#include "model/VtNetworkUsage.h"

namespace {

// The caller owns the result until it hands it to a machine or a manager.
VtSwitchAdapter* sw(const char* name, uint64_t net, bool ready, int windows) {
  VtSwitchAdapter* a = new VtSwitchAdapter();
  a->setAdapterName(string(name));
  a->setNetworkType(string("switch"));
  a->setNetworkId(net);
  a->setReady(ready);
  a->windowIds().setTotalWindows(windows);
  return a;
}

// Encodes sent as one record and decodes it into known. Answers 0 when writing or finding the
// record fails, else what route_decode answers.
int readInto(VtMachine& sent, VtMachine& known) {
  VtStream out;
  if (!out.route(sent) || !out.endofrecord(1)) return 0;
  VtStream in(out.buffer().data(), out.buffer().size());
  if (!in.skiprecord()) return 0;
  // The target starts at the existing machine, so the report updates known and its earlier
  // adapters can be matched.
  Element* target = &known;
  return Element::route_decode(in, target);
}

struct Count : AdapterFunctor {
  int ready = 0, seen = 0, stop_after = 100;
  int operator()(VtSwitchAdapter* a) override {
    ++seen;
    if (a->isReady()) ++ready;
    // With stop_after 2 the first call answers 1 (1 < 2) and the second 0 (2 < 2), so a third
    // adapter is not visited.
    return seen < stop_after;
  }
};

// The adapters travel in the startd report; a later report keeps the window counts of
// the adapters it names again and drops the others.
TEST(VtAdapters, ReportedAdaptersTravelAndKeepTheirCounts) {
  VtMachine sent;
  VtAdapter* eth = new VtAdapter();
  eth->setAdapterName(string("eth0"));
  eth->setNetworkType(string("ethernet"));
  sent.addAdapter(eth);
  sent.addAdapter(sw("sn0", 7, true, 16));
  VtAdapterManager* mgr = new VtAdapterManager();
  mgr->setAdapterName(string("mgr"));
  mgr->addAdapter(sw("ib0", 9, true, 8));
  // The one adapter not ready makes the seen and ready counts differ: 3 against 2.
  mgr->addAdapter(sw("ib1", 9, false, 8));
  mgr->addAdapter(sw("ib2", 9, true, 8));
  sent.addAdapter(mgr);

  VtMachine known;
  ASSERT_EQ(readInto(sent, known), 1);
  ASSERT_EQ(known.adapterCount(), 3);
  EXPECT_EQ(known.adapter(0)->sub_type(), VT_TYPE_ADAPTER);
  EXPECT_EQ(known.adapter(0)->networkTypeCode(), 1);
  ASSERT_EQ(known.adapter(1)->sub_type(), VT_TYPE_SWITCH_ADAPTER);
  auto* sn0 = static_cast<VtSwitchAdapter*>(known.adapter(1));
  EXPECT_EQ(sn0->networkId(), 7u);
  EXPECT_TRUE(sn0->isReady());
  EXPECT_EQ(sn0->windowIds().totalWindows(), 16);
  ASSERT_EQ(known.adapter(2)->sub_type(), VT_TYPE_ADAPTER_MANAGER);
  Count all;
  EXPECT_EQ(static_cast<VtAdapterManager*>(known.adapter(2))->traverse(all), 1);
  EXPECT_EQ(all.seen, 3);
  EXPECT_EQ(all.ready, 2);
  Count first_two;
  first_two.stop_after = 2;
  EXPECT_EQ(static_cast<VtAdapterManager*>(known.adapter(2))->traverse(first_two), 0);
  EXPECT_EQ(first_two.seen, 2);

  VtNetworkUsage u;
  u._mode = 1;
  u._instances = 2;
  u._windows = 1;
  // One window times 2 instances times the 3 passed here gives the 6 used windows expected below.
  sn0->useNetwork(u, 3);
  sn0->windowIds().changeFreePreemptedWindowCount(4);
  EXPECT_EQ(sn0->windowIds().usedWindows(), 6);

  VtMachine again;
  // The second report names sn0 alone, with a new ready state and total. Those two must change,
  // while eth0 and mgr must go.
  again.addAdapter(sw("sn0", 7, false, 32));
  ASSERT_EQ(readInto(again, known), 1);
  ASSERT_EQ(known.adapterCount(), 1);
  EXPECT_EQ(known.adapter(0), sn0);   // the same object, its counts kept
  EXPECT_FALSE(sn0->isReady());
  EXPECT_EQ(sn0->windowIds().totalWindows(), 32);
  EXPECT_EQ(sn0->windowIds().usedWindows(), 6);
  EXPECT_EQ(sn0->windowIds().freePreemptedWindowCount(), 4);
}

TEST(VtAdapters, TooManyAdaptersFailTheReport) {
  VtStream out;
  // A hand-written header announces one adapter more than the limit and carries none, so the count
  // itself has to fail the read.
  int type = VT_TYPE_MACHINE, id = VT_MACHINE_ADAPTERS, n = VtMachine::MAX_ADAPTERS + 1;
  out.route(type);
  out.route(id);
  out.route(n);
  out.endofrecord(1);
  VtStream in(out.buffer().data(), out.buffer().size());
  in.skiprecord();
  VtMachine m;
  EXPECT_EQ(m.route(in), 0);
  EXPECT_EQ(m.adapterCount(), 0);
}

TEST(VtAdapterType, KindsOfTheTypeTest) {
  VtAdapter plain;
  // The spelling differs from the switch adapter's on purpose: both must count as InfiniBand,
  // whatever the case. This plain adapter shows that the network type alone does not make a switch
  // adapter.
  plain.setNetworkType(string("infiniband"));
  VtSwitchAdapter* ib = sw("ib0", 3, true, 4);
  ib->setNetworkType(string("InfiniBand"));
  VtSwitchAdapter* other = sw("sw0", 3, true, 4);
  VtAdapterManager ibm;
  ibm.setNetworkType(string("infiniband"));
  const struct {
    const char* what;
    const VtAdapter* a;
    int adapter, switch_adapter, manager, ib_switch, ib_manager;
  } rows[] = {
      {"plain, network type infiniband", &plain, 1, 0, 0, 0, 0},
      {"InfiniBand switch adapter", ib, 1, 1, 0, 1, 0},
      {"switch adapter", other, 1, 1, 0, 0, 0},
      {"InfiniBand manager", &ibm, 1, 0, 1, 0, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.a->isType(VT_TYPE_ADAPTER), r.adapter) << r.what;
    EXPECT_EQ(r.a->isType(VT_TYPE_SWITCH_ADAPTER), r.switch_adapter) << r.what;
    EXPECT_EQ(r.a->isType(VT_TYPE_ADAPTER_MANAGER), r.manager) << r.what;
    EXPECT_EQ(r.a->isType(VT_TYPE_IB_SWITCH_ADAPTER), r.ib_switch) << r.what;
    EXPECT_EQ(r.a->isType(VT_TYPE_IB_ADAPTER_MANAGER), r.ib_manager) << r.what;
    EXPECT_EQ(r.a->isType(67), 0) << r.what;
  }
  // No machine or manager took these two over, so the test deletes them.
  delete ib;
  delete other;
}

}  // namespace
