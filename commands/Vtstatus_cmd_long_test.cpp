// vtstatus -l: the class lines, the derived values and the block of one machine as the
// central manager's answer hands it over.
#include "commands/Vtstatus_cmd_long.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "client/VtQueryMachines.h"
#include "commands/Vtq_cmd_format.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "model/VtAdapter.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The machine as a full machine query answer carries it, read back as vtstatus reads one
// (the copy is the caller's, with one reference).
VtMachine* answered(VtMachine& m, const VtMachine::QueryFacts& facts) {
  // The stream is written in the order readAnswer takes it back: the machine's name, the answer
  // body, an int 0 as the ending, then the end of the record. Both streams get the same route
  // flag, so writer and reader agree on the machine query form.
  VtStream out;
  out.set_route_flag(VT_ROUTE_MACHINE_QUERY);
  Element* name = Element::allocate_string(m.name());
  EXPECT_TRUE(out.route(*name));
  name->deallocate();
  EXPECT_TRUE(m.routeQueryAnswer(out, facts, false));
  Element* ending = Element::allocate_int(0);
  EXPECT_TRUE(out.route(*ending));
  ending->deallocate();
  EXPECT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  in.set_route_flag(VT_ROUTE_MACHINE_QUERY);
  EXPECT_TRUE(in.skiprecord());
  SimpleVector<VtMachine*> read(0, 5);
  int32_t end = -1;
  EXPECT_EQ(VtQueryMachines::readAnswer(in, read, end), 1);
  EXPECT_EQ(read.size(), 1);
  // The EXPECTs above do not stop the function, so a failed read can get here with an empty
  // vector. Null then lets the caller's ASSERT_NE end the test instead of indexing past the end.
  return read.size() == 1 ? read[0] : nullptr;
}

// One class of a test policy: its initiators, how many of them are taken, and the drain value, 0
// for a class that is not draining.
struct Klass {
  const char* name;
  int initiators, in_use, drain;
};

// Builds a heap policy that the tests hand to set_runpolicy and do not delete themselves. The
// constructor takes a class's name and initiators; the starters in use and the drain value are set
// afterwards as fields.
VtRunpolicy* policy(int max_starters, std::vector<Klass> classes) {
  VtRunpolicy* p = new VtRunpolicy();
  p->_max_starters = max_starters;
  for (const Klass& k : classes) {
    VtRunclass* rc = new VtRunclass(string(k.name), k.initiators);
    rc->_starters_in_use = k.in_use;
    rc->_drain = k.drain;
    p->addRunclass(rc);
  }
  return p;
}

constexpr int D = VtRunclass::DRAIN_CLASS;
// The unnamed class, a class with a step, a drained class without steps and a drained
// class with one.
const std::vector<Klass> kClasses = {{"", 4, 0, 0}, {"batch", 4, 1, 0}, {"long", 2, 0, D}, {"short", 2, 1, D}};

// With kClasses two starters are in use, one in batch and one in short. A maximum of 4 leaves 2,
// so batch's 4 - 1 = 3 free initiators are shown as 2; a maximum of -1 lifts the cap and 3 is
// expected. With a maximum of 1 nothing is left and the available line is empty. Draining classes
// stay out of the available line, and a drained one moves from "draining" to "drained" once no
// step runs in it.
TEST(VtstatusLongClasses, ClassLinesAndStarters) {
  const struct {
    const char* what;
    int max_starters;   // -2: no run policy
    const char* state;
    int runs_startd;
    const char *configured, *available, *draining, *drained;
    int starters;
  } rows[] = {
      {"idle machine", 4, "Idle", 1, "(4) batch(4) long(2) short(2) ", "(2) batch(2) ", "short ", "long ", 4},
      {"starters cap every class", 1, "Busy", 1, "(1) batch(1) long(1) short(1) ", "", "short ", "long ", 1},
      {"negative starters: no cap", -1, "Idle", 1, "(4) batch(4) long(2) short(2) ", "(4) batch(3) ", "short ",
       "long ", -1},
      {"startd down: no free starters nor drained lists", 4, "Down", 1, "(4) batch(4) long(2) short(2) ", "", "", "",
       4},
      {"draining machine", 4, "Drain", 1, "(4) batch(4) long(2) short(2) ", "", "short ", "long ", 4},
      {"suspended machine", 4, "Suspend", 1, "(4) batch(4) long(2) short(2) ", "", "short ", "long ", 4},
      {"no startd runs there", 4, "Idle", 0, "", "", "short ", "long ", 4},
      {"no run policy", -2, "Idle", 1, "", "", "", "", 0},
  };
  for (const auto& r : rows) {
    VtMachine m;
    m.set_name(string("node1"));
    m.set_startd_state(string(r.state));
    // -2 marks the row without a policy because -1 is itself a tested starter count.
    if (r.max_starters != -2) m.set_runpolicy(policy(r.max_starters, kClasses));
    VtMachine::QueryFacts facts;
    facts.startd_runs_here = r.runs_startd;
    // The record is made from the copy that went through the stream, not from m, so a field lost
    // on the way would show up in the class lines too.
    VtMachine* got = answered(m, facts);
    ASSERT_NE(got, nullptr);
    // The record must start zeroed: CreateMachStatusLong frees the old texts before it stores new
    // ones, and an uninitialised pointer would be freed as well.
    MACH_STATUS_LONG record{};
    CreateMachStatusLong(got, &record, string(""), nullptr);
    // EXPECT_STREQ tells null from "", so the rows that expect "" require a real empty string in
    // the record.
    EXPECT_STREQ(record.configured_classes, r.configured) << r.what;
    EXPECT_STREQ(record.available_classes, r.available) << r.what;
    EXPECT_STREQ(record.draining_classes, r.draining) << r.what;
    EXPECT_STREQ(record.drained_classes, r.drained) << r.what;
    EXPECT_EQ(record.max_starters, r.starters) << r.what;
    EXPECT_EQ(record.prestarted_starters, 0) << r.what;
    FreeMachStatusLong(&record);
    // Gives back the one reference the answer's reader left with the caller; the record's texts
    // are copies of their own.
    got->rel_ref("VtQueryMachines");
  }
}

// The machine is used directly here, without the stream. Drain becomes "Draining" with 2 running
// tasks and "Drained" with 0. Schedd code 7 is the one row that makes the schedd unavailable; the
// unknown code 9 still counts as available. Of the SMT codes, 3 is "Enabled", 0 is "Disabled", and
// both 2 and 5 give "Not Supported".
TEST(VtstatusLongValues, DerivedValues) {
  const struct {
    const char* what;
    const char* state;
    int running, schedd, smt;
    const char *shown_state, *schedd_state, *smt_text;
    int startd_avail, schedd_avail;
  } rows[] = {
      {"drain with tasks", "Drain", 2, 0, 3, "Draining", "Avail", "Enabled", 1, 1},
      {"drain without tasks", "Drain", 0, 3, 0, "Drained", "Flushed", "Disabled", 1, 1},
      {"down", "Down", 0, 7, 5, "Down", "Down", "Not Supported", 0, 0},
      {"unknown schedd code", "Idle", 0, 9, 2, "Idle", "Unknown", "Not Supported", 1, 1},
  };
  for (const auto& r : rows) {
    VtMachine m;
    m.set_name(string("node1"));
    m.set_startd_state(string(r.state));
    m.set_startd_running(r.running);
    m.set_schedd_state(r.schedd);
    m.set_startd_configtime(1700000000);
    // The fourth argument is the SMT code under test and the fifth the rset support type. The
    // fields checked here need no CPU or MCM description, hence the nulls.
    m.setCpuDescription(nullptr, nullptr, nullptr, r.smt, 3);
    MACH_STATUS_LONG record{};
    CreateMachStatusLong(&m, &record, string("c1"), nullptr);
    EXPECT_STREQ(record.state, r.shown_state) << r.what;
    EXPECT_STREQ(record.schedd_state, r.schedd_state) << r.what;
    EXPECT_STREQ(record.smt, r.smt_text) << r.what;
    EXPECT_EQ(record.startd_avail, r.startd_avail) << r.what;
    EXPECT_EQ(record.schedd_avail, r.schedd_avail) << r.what;
    // The same configuration time is set in each row, so the 0 expected for the down machine has
    // to come from its state.
    EXPECT_EQ(record.config_time_stamp, r.startd_avail ? 1700000000 : 0) << r.what;
    FreeMachStatusLong(&record);
  }
}

using VtstatusLongBlock = vt_test::PrinterCaptureTest;

// One machine's block, from the answer: the key lines.
TEST_F(VtstatusLongBlock, OneMachine) {
  VtMachine m;
  m.set_name(string("node1.example"));
  m.set_architecture(string("x86_64"));
  m.set_opsys(string("Linux"));
  m.set_startd_state(string("Idle"));
  // Two values outside their printed range: 12000 has to come out as 9999, and the load of -1.0 as
  // 0.000000.
  m.set_keyboard_idle(12000);
  m.set_load_average(-1.0);
  m.set_swap_space(1024);
  m.set_disk(2048);
  m.set_cpus(4);
  m.set_real_memory(3900);
  SimpleVector<string> features(0, 5);
  features.insert(string("gpu"));
  features.insert(string("fast"));
  m.set_features(features);
  // Two starters with one in use leave one, which gives "(2) batch(2)" as configured and "(1)
  // batch(1)" as available.
  VtRunpolicy* p = policy(2, {{"", 2, 0, 0}, {"batch", 2, 1, 0}});
  p->_start_expr = string("1 == 1");
  p->_max_dstg_starters = -1;
  m.set_runpolicy(p);
  m.resources().add(new VtResource(string("ConsumableCpus"), 4));
  // RDMA is added so that it can be missed: beside the InfiniBand adapters below, the
  // ConsumableResources line must show ConsumableCpus alone.
  m.resources().add(new VtResource(string("RDMA"), 1));
  // The first two adapters are identical, ib0 and not ready; the third is ib1 and ready. The
  // Adapter line must list ib0 once, and network 11 must read "11:1" although two of its three
  // adapters are not ready.
  for (int i = 0; i < 3; ++i) {
    VtSwitchAdapter* a = new VtSwitchAdapter();
    a->setAdapterName(string(i < 2 ? "ib0" : "ib1"));
    a->setNetworkType(string("infiniband"));
    a->setNetworkId(11);
    a->setReady(i == 2);
    m.addAdapter(a);
  }
  VtMachine::QueryFacts facts;
  facts.startd_runs_here = 1;
  facts.schedd_total_steps = 3;
  facts.reservations.insert(string("node1.example.r1"));
  facts.reservations.insert(string("node1.example.r2"));
  VtMachine* got = answered(m, facts);
  ASSERT_NE(got, nullptr);
  SimpleVector<string> sbr(0, 5);
  sbr.insert(string("ConsumableCpus"));
  // The global list points at a local vector until it is restored below, which has to happen
  // before sbr goes out of scope. With ConsumableCpus in the list, the name is printed without a
  // "*".
  SimpleVector<string>* saved = schedule_by_resources_list;
  schedule_by_resources_list = &sbr;
  MACH_STATUS_LONG record{};
  // The separator comes from this null call. The expected count of exactly one "=" line therefore
  // also shows that the call with the record adds none.
  DisplayLongFormat(nullptr);
  CreateMachStatusLong(got, &record, string(""), nullptr);
  DisplayLongFormat(&record);
  FreeMachStatusLong(&record);
  schedule_by_resources_list = saved;
  got->rel_ref("VtQueryMachines");

  // A selection of the block's lines, each expected exactly once. The Adapter entry holds a
  // newline because both adapters are printed as one text; its 22 blanks equal the width of
  // "Adapter             = ". The time goes through NLS_Time_r so that the test does not depend on
  // the time zone.
  std::vector<std::string> want = {
      std::string(79, '=') + "\n",
      "Name                = node1.example\n",
      "Machine             = node1.example\n",
      "Arch                = x86_64\n",
      "SYSPRIO             = \n",
      "VirtualMemory       = 1024 kb\n",
      "Disk                = 2048 kb\n",
      "KeyboardIdle        = 9999\n",
      "LoadAvg             = 0.000000\n",
      "ConfiguredClasses   = (2) batch(2) \n",
      "AvailableClasses    = (1) batch(1) \n",
      "FabricConnectivity  = 11:1\n",
      "Adapter             = ib0(infiniband,network_id=11,NOT_READY,windows=0,mcm=-1)\n" + std::string(22, ' ') +
          "ib1(infiniband,network_id=11,READY,windows=0,mcm=-1)\n",
      "Feature             = gpu fast \n",
      "Max_Starters        = 2\n",
      "Max_Dstg_Starters   = 2147483647\n",
      "Total Memory        = 3900 mb\n",
      "LargePageSize       = undefined\n",
      "LargePageMemory     = 0 b\n",
      "ConsumableResources = ConsumableCpus(4,4)\n",
      "ConfigTimeStamp     = " + NLS_Time_r(0) + "\n",
      "RSetSupportType     = RSET_NONE\n",
      "StartdAvail         = 1\n",
      "State               = Idle\n",
      "START               = 1 == 1\n",
      "SUSPEND             = \n",
      "TotalJobs           = 3\n",
      "ReservationPermitted= F\n",
      "Reservations        = node1.example.r1 node1.example.r2\n",
      "ProvisionNode       = NONE\n",
  };
  std::vector<std::string> got_lines = snapshot();
  for (const std::string& w : want)
    EXPECT_EQ(std::count(got_lines.begin(), got_lines.end(), w), 1) << w;
  EXPECT_EQ(got_lines.front(), want.front());
  // rfind from position 0 is a prefix test: the time printed after the label is not compared.
  EXPECT_EQ(got_lines.back().rfind("TimeStamp           = ", 0), 0u) << got_lines.back();
  EXPECT_EQ(got_lines.size(), 69u);   // the separator and 68 label lines
  // No "Mcms" line without MCM affinity.
  EXPECT_EQ(count_containing("Mcms"), 0);
}

}  // namespace
