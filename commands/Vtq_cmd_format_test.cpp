/*
 * Checks the listing texts against exact strings, with the weight on the edges: null and empty
 * input, the cut lengths, unit changes, the carry of microseconds and escaped text. Steps, nodes
 * and machines are made inside the tests. Printed lines are caught from stderr, so dprintfx has to
 * write there for the usage tests to pass. The tests share no data of their own; the one that
 * swaps Machine::_allocFcn puts it back itself.
 */
#include "commands/Vtq_cmd_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "model/VtNetworkUsage.h"
#include "model/VtResource.h"

namespace {

// Allocates with new; the test below passes the result to a step's list and does not delete it
// itself.
VtNetworkUsage* usage(uint64_t id, int instances, const char* protocol, int mode, int windows,
                      int exclusive) {
  auto* u = new VtNetworkUsage();
  u->_network_id = id;
  u->_instances = instances;
  u->_protocol = protocol;
  u->_mode = mode;
  u->_windows = windows;
  u->_exclusive = exclusive;
  return u;
}

TEST(VtqFormat, NetworkUsagesLineUpUnderTheFirstValue) {
  Step step;
  // Starts non-empty so that the first call shows the old text is dropped even when there is no
  // usage to write.
  std::string out = "stale";
  EXPECT_EQ("", FormatNetworkUsage(&step, out));
  EXPECT_EQ("", FormatNetworkUsage(nullptr, out));
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  step.networkUsages().insert_last(usage(VtNetworkUsage::ANY_NETWORK, 2, "MPI", 1, 4, 1), c);
  step.networkUsages().insert_last(usage(0, 1, "LAPI", 0, 0, 0), c);
  EXPECT_EQ("-1(2,MPI,US,4,1),\n" + std::string(21, ' ') + "0(1,LAPI,IP,0,0),\n",
            FormatNetworkUsage(&step, out));
  // Appends nothing to what it is given: the text is replaced.
  EXPECT_EQ(out, FormatNetworkUsage(&step, out));
}

TEST(VtqFormat, AdapterRequirementsAreCutAfter1018Characters) {
  VTQ_ADAPTER_REQ a, b;
  a.name = "sn_single";
  a.comm = "MPI";
  a.subsystem = 1;
  a.sharing = 2;
  a.instances = 2;
  b.name = "ethernet";
  b.comm = "LAPI";
  b.rcxt_blocks = 3;
  EXPECT_EQ("", FormatAdapterReqList({}));
  EXPECT_EQ("(sn_single,MPI,US,not_shared,instances=2,rcxt_blocks=0),"
            "(ethernet,LAPI,IP,shared,instances=0,rcxt_blocks=3)",
            FormatAdapterReqList({&a, &b}));
  // One requirement whose own text is of the length asked for.
  const std::string tail = ",x,IP,shared,instances=0,rcxt_blocks=0)";
  // tail has 39 characters and "(" is one, so n - 40 name characters make a text of exactly n; for
  // 1018 that is 978. It also rests on the defaults of VTQ_ADAPTER_REQ, which have to show as IP,
  // shared and two zeros.
  auto whole = [&](size_t n) { return "(" + std::string(n - 1 - tail.size(), 'n') + tail; };
  auto of_length = [&](size_t n) {
    VTQ_ADAPTER_REQ r;
    r.comm = "x";
    r.name = std::string(n - 1 - tail.size(), 'n');
    return FormatAdapterReqList({&r});
  };
  EXPECT_EQ(whole(1018), of_length(1018));
  // 1019 is the first length that gets "...)", though its own characters all stay; 1020 is the
  // first to lose one, the closing bracket.
  for (size_t n : {1019u, 1020u, 5000u})
    EXPECT_EQ(whole(n).substr(0, 1019) + "...)", of_length(n)) << n;
}

TEST(VtqFormat, TaskInstancesAndCpuLists) {
  VTQ_MACH m;
  VTQ_TASK_CPU cpu{"0-3"}, more{"8"};
  VTQ_TASK_INST inst;
  inst.instance_id = 3;
  inst.cpus = {&cpu};
  struct Case {
    const char* host;   // null: no machine
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"node01.example.com", "node01:3:,0-3"},
      {nullptr, "null:3:,0-3"},
      {"", "null:3:,0-3"},
  };
  for (const Case& c : cases) {
    inst.machine = c.host ? &m : nullptr;
    if (c.host) m.name = c.host;
    EXPECT_EQ(c.shown, FormatTaskInstance(&inst)) << (c.host ? c.host : "(none)");
  }
  // Without CPUs the text ends in the colon, because each comma comes with an entry.
  inst.cpus.clear();
  inst.machine = nullptr;
  EXPECT_EQ("null:3:", FormatTaskInstance(&inst));
  EXPECT_EQ("", FormatTaskInstance(nullptr));
  // A short name of 60 characters keeps 47 and a hyphen; one of 48 stays whole.
  inst.machine = &m;
  m.name = std::string(60, 'h');
  EXPECT_EQ(std::string(47, 'h') + "-:3:", FormatTaskInstance(&inst));
  // 55 characters in all, but the domain goes before the length is measured, so the 48 that remain
  // are not cut.
  m.name = std::string(48, 'h') + ".domain";
  EXPECT_EQ(std::string(48, 'h') + ":3:", FormatTaskInstance(&inst));

  std::string list = "head";
  EXPECT_EQ("head,0-3,8", FormatCpuList({&cpu, &more}, list));
  EXPECT_EQ("head,0-3,8", FormatCpuList({}, list));
}

TEST(VtqFormat, ResourceRequirements) {
  std::string out;
  VtResourceReq("ConsumableCpus", 4).format(out);
  EXPECT_EQ(" ConsumableCpus(4)", out);
  std::string bytes;
  // out still holds the first requirement, so this shows that format appends; the lower-case name
  // shows that memory resources are matched without regard to case.
  VtResourceReq("consumablememory", 1536).format(out);
  EXPECT_EQ(" ConsumableCpus(4) consumablememory(" + AbbreviatedByteFormat3(bytes, 1536) + ")",
            out);
  EXPECT_EQ("1.500 kb", bytes);
  out.clear();
  // UINT64_MAX on a resource that is not memory: it is printed as an unsigned decimal and does not
  // pass through saturated, which would lower it to INT64_MAX.
  VtResource licence(string("licences"), 18446744073709551615ull);
  VtResourceReq(licence).format(out);
  EXPECT_EQ(" licences(18446744073709551615)", out);
}

TEST(VtqFormat, ByteTimeAndLimitTexts) {
  std::string s;
  struct Case {
    int64_t v;
    const char* two;
    const char* three;
  };
  // 1023 and 1024 lie on either side of the first unit change. INT64_MAX as a double rounds to 2
  // to the power 63, which is exactly 8 eb.
  const std::vector<Case> bytes = {
      {0, "0 b", "0 b"},
      {1023, "1023 b", "1023 b"},
      {1024, "1.00 kb", "1.000 kb"},
      {1536 * 1024, "1.50 mb", "1.500 mb"},
      {int64_t(5) << 30, "5.00 gb", "5.000 gb"},
      {INT64_MAX, "8.00 eb", "8.000 eb"},
  };
  for (const Case& c : bytes) {
    EXPECT_EQ(c.two, AbbreviatedByteFormat2(s, c.v)) << c.v;
    EXPECT_EQ(c.three, AbbreviatedByteFormat3(s, c.v)) << c.v;
  }
  EXPECT_EQ("unlimited", FormatTimeLimit(s, -1));
  EXPECT_EQ("01:01:01 (3661 seconds)", FormatTimeLimit(s, 3661));
  EXPECT_EQ("00:00:00 (0 seconds)", FormatTimeLimit(s, 0));
  EXPECT_EQ("unlimited", FormatByteLimit(s, -1));
  EXPECT_EQ("2.000 mb", FormatByteLimit(s, 2 << 20));
  EXPECT_EQ("unlimited", FormatUnitLimit(s, -1));
  EXPECT_EQ("128", FormatUnitLimit(s, 128));
  EXPECT_EQ("00:00:00", format_time(-3));
  EXPECT_EQ("00:00:59", format_time(59.9));
  EXPECT_EQ("100:00:00", format_time(360000));
}

TEST(VtqFormat, ConsumableUseOverTheStepsMachines) {
  // The casts below yield VtMachine pointers only if get_machine creates its machines through this
  // hook. It is put back before ASSERT_TRUE, which leaves the test on failure and would otherwise
  // keep the lambda in place for later tests.
  Machine* (*saved)() = Machine::_allocFcn;
  Machine::_allocFcn = []() -> Machine* { return new VtMachine(); };
  VtMachine* a = dynamic_cast<VtMachine*>(Machine::get_machine("vtq-format-a"));
  VtMachine* b = dynamic_cast<VtMachine*>(Machine::get_machine("vtq-format-b"));
  Machine::_allocFcn = saved;
  ASSERT_TRUE(a && b);
  Step step;
  EXPECT_EQ(0, accountingTotalConsumableUsed(&step, "ConsumableCpus"));
  auto* n = new Node();
  n->set_initiatorCount(3);
  n->resourceReqs().add(new VtResource(string("ConsumableCpus"), 2));
  n->addMachine(a, 1);
  n->addMachine(b, 2);
  step.addNode(n);
  auto* idle = new Node();   // no machine yet: uses nothing
  idle->resourceReqs().add(new VtResource(string("ConsumableCpus"), 100));
  step.addNode(idle);
  // 2 per task, 3 tasks and 1 + 2 machine instances give 18; the idle node adds nothing despite
  // its 100.
  EXPECT_EQ(2 * 3 * (1 + 2), accountingTotalConsumableUsed(&step, "ConsumableCpus"));
  EXPECT_EQ(0, accountingTotalConsumableUsed(&step, "ConsumableMemory"));
  EXPECT_EQ(0, accountingTotalConsumableUsed(nullptr, "ConsumableCpus"));
  a->rel_ref();
  b->rel_ref();
}

TEST(VtqFormat, ResourceUsageTotalsCarryMicroseconds) {
  struct Case {
    int us, uu, ss, su;
    const char* total;   // seconds text and fraction
  };
  // The first row carries: 600000 + 500000 = 1100000, so 3 seconds become 4 and 100000 remains.
  // 999999 is the largest sum without a carry and 1000000 the smallest with one; 5 shows the zero
  // padding.
  const std::vector<Case> cases = {
      {1, 600000, 2, 500000, "00:00:04.100000"},
      {0, 999999, 0, 0, "00:00:00.999999"},
      {0, 5, 0, 0, "00:00:00.000005"},
      {0, 500000, 0, 500000, "00:00:01.000000"},
  };
  for (const Case& c : cases) {
    vtq_rusage u;
    u.utime_sec = c.us;
    u.utime_usec = c.uu;
    u.stime_sec = c.ss;
    u.stime_usec = c.su;
    testing::internal::CaptureStderr();
    display_rusage_step(u);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find(std::string("    Step Total Time: ") + c.total + "\n"))
        << out;
  }
  vtq_rusage u;
  u.utime_sec = 61;
  u.utime_usec = 7;
  u.stime_sec = 2;
  u.stime_usec = 20;
  // Distinct values make swapped counter lines visible.
  for (int i = 0; i < 14; ++i) u.counters[i] = 100 + i;
  // Does not fit in 32 bits; cut to that size it would print as 705032704.
  u.counters[0] = 5000000000LL;
  testing::internal::CaptureStderr();
  display_rusage_starter(u);
  EXPECT_EQ("  Starter User Time: 00:01:01.000007\n"
            "Starter System Time: 00:00:02.000020\n"
            " Starter Total Time: 00:01:03.000027\n"
            "     Starter maxrss: 5000000000\n"
            "      Starter ixrss: 101\n"
            "      Starter idrss: 102\n"
            "      Starter isrss: 103\n"
            "     Starter minflt: 104\n"
            "     Starter majflt: 105\n"
            "      Starter nswap: 106\n"
            "    Starter inblock: 107\n"
            "    Starter oublock: 108\n"
            "     Starter msgsnd: 109\n"
            "     Starter msgrcv: 110\n"
            "   Starter nsignals: 111\n"
            "      Starter nvcsw: 112\n"
            "     Starter nivcsw: 113\n",
            testing::internal::GetCapturedStderr());
}

TEST(VtqFormat, OtherUsersTextIsShownEscaped) {
  // By default the line end is escaped too, so text from a job cannot begin a line of its own in
  // the listing.
  EXPECT_EQ("job\\x1b[2J\\nfake line", vtq_shown("job\x1b[2J\nfake line"));
  EXPECT_EQ("first\nsecond\\t2\n", vtq_shown("first\nsecond\t2\n", true));
}

}  // namespace
