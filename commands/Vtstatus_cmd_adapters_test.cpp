// vtstatus -a and the adapter texts of -l: the adapter blocks, the fabric connectivity
// merge and the joined adapter text.
#include "commands/Vtstatus_cmd_adapters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "commands/Vtstatus_cmd_globals.h"
#include "model/VtAdapter.h"
#include "model/VtAdapterManager.h"
#include "model/VtMachine.h"
#include "model/VtSwitchAdapter.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The window total of 4 is what the expected listings show as windows=4. No mcm value is set, and
// the listings expect it as -1.
VtSwitchAdapter* sw(const char* name, uint64_t network, bool ready) {
  VtSwitchAdapter* a = new VtSwitchAdapter();
  a->setAdapterName(string(name));
  a->setNetworkType(string("switch"));
  a->setNetworkId(network);
  a->setReady(ready);
  a->windowIds().setTotalWindows(4);
  return a;
}

VtAdapter* eth(const char* name) {
  VtAdapter* a = new VtAdapter();
  a->setAdapterName(string(name));
  a->setNetworkType(string("ethernet"));
  return a;
}

// Members go in in the order given, and the expected texts depend on that order.
VtAdapterManager* aggregate(const char* name, std::vector<VtSwitchAdapter*> members) {
  VtAdapterManager* m = new VtAdapterManager();
  m->setAdapterName(string(name));
  m->setNetworkType(string("switch"));
  for (VtSwitchAdapter* a : members) m->addAdapter(a);
  return m;
}

// The text starts out non-empty, so the rows that expect an empty result also prove that old
// content is replaced.
std::string connectivity(std::vector<VtAdapter*> adapters) {
  VtMachine m;
  for (VtAdapter* a : adapters) m.addAdapter(a);
  string text("stale");
  MachineConnectivityInfo(&m, text);
  return text.c_str();
}

// Each row builds a machine from its adapters in order and compares the whole text. In the
// two-network row, 9 comes first and is connected, 5 follows unconnected, and the later sw2, not
// ready on 9, must not clear the flag: 9:1,5:0. In the aggregate row, sw9 is ready on network 8
// yet absent from the result, because the machine has an aggregate and sw9 is not one of its
// members.
TEST(VtstatusConnectivity, OneEntryPerNetworkConnectedWhenAnyAdapterIs) {
  const struct {
    const char* what;
    std::vector<VtAdapter*> adapters;
    std::string want;
  } rows[] = {
      {"no adapters", {}, ""},
      {"no switch adapters", {eth("eth0")}, ""},
      {"one network, one adapter connected", {sw("sw0", 5, false), sw("sw1", 5, true)}, "5:1"},
      {"one network, none connected", {sw("sw0", 5, false), sw("sw1", 5, false)}, "5:0"},
      {"two networks in adapter order", {sw("sw0", 9, true), eth("eth0"), sw("sw1", 5, false), sw("sw2", 9, false)},
       "9:1,5:0"},
      {"an adapter without a name counts", {sw("", 3, true)}, "3:1"},
      {"an aggregate: its members alone",
       {sw("sw9", 8, true), aggregate("agg0", {sw("m0", 6, false), sw("m1", 7, true)})}, "6:0,7:1"},
      {"a network id past 32 bits", {sw("sw0", 1ULL << 40, true)}, "1099511627776:1"},
  };
  for (const auto& r : rows) EXPECT_EQ(connectivity(r.adapters), r.want) << r.what;
  string kept("kept");
  MachineConnectivityInfo(nullptr, kept);
  EXPECT_STREQ(kept.c_str(), "kept");
}

using VtstatusAdapters = vt_test::PrinterCaptureTest;

// Joins the pieces into one string, so the comparison does not depend on how the output was split
// between print calls.
std::string printed(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// Takes one record through two machines and compares the complete output, including the separators
// and the blank line after each machine.
TEST_F(VtstatusAdapters, BlocksOfMachines) {
  VtMachine m;
  m.set_name(string("node1"));
  m.addAdapter(eth("eth0"));
  m.addAdapter(sw("", 4, true));   // no name: not listed
  m.addAdapter(aggregate("agg0", {sw("m0", 6, false), sw("m1", 7, true)}));
  // These are separate objects, but their formatted block equals the previous one, so agg0 and its
  // members appear once in the expected text.
  m.addAdapter(aggregate("agg0", {sw("m0", 6, false), sw("m1", 7, true)}));   // the same again
  VtMachine bare;
  bare.set_name(string("node2"));
  ADAPTER_STATUS_LONG record{};
  DisplayAdapterLongFormat(nullptr);
  CreateAdapterStatusLong(&m, &record);
  DisplayAdapterLongFormat(&record);
  DisplayAdapterLongFormat(nullptr);
  // The record still holds node1's texts, which this call frees and replaces. With no adapters the
  // new adapter text is empty, which selects the "No adapter found" line.
  CreateAdapterStatusLong(&bare, &record);
  DisplayAdapterLongFormat(&record);
  FreeAdapterStatusLong(&record);
  const std::string sep(79, '=');
  EXPECT_EQ(printed(lines), sep + "\nnode1\n"
                                  "eth0(ethernet)\n"
                                  "agg0(switch,aggregate,members=2)\n"
                                  "m0(switch,network_id=6,NOT_READY,windows=4,mcm=-1)\n"
                                  "m1(switch,network_id=7,READY,windows=4,mcm=-1)\n\n" +
                                sep + "\nnode2\nNo adapter found\n\n");
  EXPECT_EQ(MachineHasAggregateAdapter(&m), 1);
  EXPECT_EQ(MachineHasAggregateAdapter(&bare), 0);
  EXPECT_EQ(MachineHasAggregateAdapter(nullptr), 0);
}

TEST_F(VtstatusAdapters, JoinedTextStopsAtTheLimit) {
  SimpleVector<string> v(0, 5);
  v.insert(string("a"));
  v.insert(string("b"));
  char* t = VectorStringToChar3(&v, 1);
  // The separator stands only between the entries: one newline and 22 blanks before b, nothing
  // before a or after b.
  EXPECT_STREQ(t, ("a\n" + std::string(22, ' ') + "b").c_str());
  free(t);
  t = VectorStringToChar3(&v, 0);
  EXPECT_STREQ(t, "ab");
  free(t);
  // A null list is told apart from an empty one, which would give an allocated empty text.
  EXPECT_EQ(VectorStringToChar3(nullptr, 1), nullptr);
  // 8190 characters fit; the entry that would pass them is left out, with a warning under -D.
  SimpleVector<string> big(0, 5);
  big.insert(string(std::string(8189, 'x').c_str()));
  big.insert(string("y"));
  big.insert(string("z"));
  // The warning depends on this global flag, which is cleared before the checks so that it does
  // not stay set for later tests.
  Cmd_Debug = 1;
  t = VectorStringToChar3(&big, 0);
  Cmd_Debug = 0;
  // The 8189 x's and the y make exactly 8190, which still fits; z would make 8191 and is dropped.
  EXPECT_EQ(strlen(t), 8190u);
  EXPECT_EQ(t[8189], 'y');
  free(t);
  // Joining stops at the first entry that does not fit, so a single warning is expected.
  EXPECT_EQ(count_containing("Warning: buffer size of 8192 bytes exceeded."), 1);
}

}  // namespace
