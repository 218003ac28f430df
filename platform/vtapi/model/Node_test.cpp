// The node and step parts the central manager counts with: machines with their usage or
// status, tasks, resource requirements, adapter requirements, run policies, all through
// the one element form on a memory stream.
#include "model/Node.h"

#include <gtest/gtest.h>

#include "tests/support/ModelSupport.h"

#include <memory>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "model/CpuUsage.h"
#include "model/MachineList.h"
#include "model/NodeMachineUsage.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "model/VtRunpolicy.h"
#include "core/VtStream.h"

namespace {

// A machine record of the directory (made as a VtMachine), with a reference for the test.
VtMachine* machine_named(const char* name) { return vt_test::vt_machine_named(name); }

// Writes the element, reads it back into a new one.
std::unique_ptr<Element> round_trip(Element& e) {
  // Both ends work on whole records: endofrecord(1) closes and flushes the one written, and
  // skiprecord brings the reader to the start of its record before the first value is read.
  VtStream out;
  EXPECT_TRUE(out.route(e));
  EXPECT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  EXPECT_TRUE(in.skiprecord());
  Element* got = nullptr;
  // A refused read is not a test failure here but a null result, so that tests of bad records can
  // check for it. The write, in contrast, is expected to succeed.
  if (!Element::route_decode(in, got)) return nullptr;
  return std::unique_ptr<Element>(got);
}

TEST(NodeRouting, MachinesTasksAndResourceRequirementsTravel) {
  VtMachine* a = machine_named("node-route-a");
  VtMachine* b = machine_named("node-route-b");
  ASSERT_TRUE(a && b);
  Node n;
  n.set_instances(1, 3);
  n.set_initiatorCount(2);
  n.addTask(new Task());
  n.addTask(new Task());
  // The instances differ, 1 on a and 2 on b, so a usage attached to the wrong machine would show.
  // The 2 also differs from the default of a new NodeMachineUsage, which is 1.
  n.addMachine(a, 1);
  n.addMachine(b, 2);
  n.resourceReqs().add(new VtResource(string("ConsumableMemory"), 512));
  std::unique_ptr<Element> e = round_trip(n);
  Node* got = dynamic_cast<Node*>(e.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->taskCount(), 2);
  EXPECT_EQ(got->machineCount(), 2);
  // The lookup uses the machine pointer of the sending side. It finds the usage only because the
  // read resolves the name to the same directory record instead of making a second one.
  ASSERT_NE(got->usageOn(b), nullptr);
  EXPECT_EQ(got->usageOn(b)->machineCount(), 2);
  EXPECT_EQ(got->usageOn(a)->machineCount(), 1);
  ASSERT_EQ(got->resourceReqCount(), 1);
  EXPECT_EQ(got->resourceReqs().find(string("ConsumableMemory"))->total(), 512u);
  // The first removal takes the machine out and the second finds nothing, which tells the two
  // return values apart. Only b is left then.
  EXPECT_EQ(got->removeMachine(a), 1);
  EXPECT_EQ(got->removeMachine(a), 0);
  EXPECT_EQ(got->machineCount(), 1);
  a->rel_ref();
  b->rel_ref();
}

// The CPU usages of a node on a machine travel with it: each CPU set with its MCM ids.
TEST(NodeRouting, CpuUsagesOfAMachineTravel) {
  struct Usage {
    std::vector<int> cpus;
    std::vector<int> mcms;
  };
  // Three shapes: no usage, where encode writes no block at all; one usage with CPUs but no MCM
  // ids, so an id count of 0; and two usages, the second with its ids as 1, 0 to show that they
  // are kept in the order given and not sorted.
  const std::vector<std::vector<Usage>> rows = {{}, {{{1, 2}, {}}}, {{{0, 1, 2, 3}, {0}}, {{4, 5, 6, 7}, {1, 0}}}};
  for (const auto& row : rows) {
    NodeMachineUsage sent;
    // Two is not the default count, so finding it after the read proves that the field travelled.
    sent.set_machineCount(2);
    for (const Usage& u : row) {
      BitArray b(8);
      for (int c : u.cpus) b.set(c);
      CpuUsage* cu = new CpuUsage(b);
      for (int m : u.mcms) cu->addMcmId(m);
      sent.addCpuUsage(cu);
    }
    std::unique_ptr<Element> e = round_trip(sent);
    auto* got = dynamic_cast<NodeMachineUsage*>(e.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->machineCount(), 2);
    ASSERT_EQ(got->cpuUsages().size(), static_cast<int>(row.size()));
    for (size_t i = 0; i < row.size(); ++i) {
      const CpuUsage* cu = got->cpuUsages()[static_cast<int>(i)];
      // Compared with the sent object by position, since usages carry no key and their order in
      // the list is all that identifies them.
      EXPECT_EQ(cu->cpuBArray(), sent.cpuUsages()[static_cast<int>(i)]->cpuBArray()) << i;
      ASSERT_EQ(cu->mcmIds().size(), static_cast<int>(row[i].mcms.size()));
      for (size_t k = 0; k < row[i].mcms.size(); ++k) EXPECT_EQ(cu->mcmIds()[static_cast<int>(k)], row[i].mcms[k]);
    }
  }
}

// A usage count out of bounds fails the record before anything is made.
TEST(NodeRouting, CpuUsageCountOutOfBoundsFailsTheRead) {
  for (int32_t n : {-1, NodeMachineUsage::MAX_CPU_USAGES + 1}) {
    VtStream out;
    int32_t code = VT_NMU_CPU_USAGES;
    ASSERT_TRUE(out.route(code));
    ASSERT_TRUE(out.route(n));
    ASSERT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    NodeMachineUsage got;
    EXPECT_EQ(got.decode(VT_NMU_CPU_USAGES, in), 0) << n;
    EXPECT_EQ(got.cpuUsages().size(), 0);
  }
}

// A machine name the directory does not know fails the read: a peer cannot make records.
TEST(NodeRouting, UnknownMachineFailsTheRead) {
  // Catches the log output from here on, so that the refusal message can be counted below.
  vt_test::PrinterCapture cap;
  VtMachine* a = machine_named("node-route-c");
  ASSERT_NE(a, nullptr);
  Node n;
  n.addMachine(a, 1);
  VtStream out;
  ASSERT_TRUE(out.route(n));
  ASSERT_TRUE(out.endofrecord(1));
  // The record is already written, so it names a machine that was known when it was sent and is
  // gone when it is read. The directory is changed with MachineSync held.
  Machine::MachineSync.p();
  Machine::machineNamePath.remove(a);   // the directory forgets it (its reference goes)
  Machine::MachineSync.v();
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  Element* got = nullptr;
  EXPECT_EQ(Element::route_decode(in, got), 0);
  // A failed read must hand out no element, not even a partly filled node.
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(cap.count_containing("machine \"node-route-c\" of a list is not known"), 1);
  a->rel_ref();   // the node still holds one
}

// A step record whose step and node lists name a machine the directory does not know, read
// under each route word: another cluster's start order files the name in the directory, a
// job query answer keeps it as a name only (outside the directory), every other record
// fails the read.
TEST(StepRouting, UnknownMachinesUnderEachRouteWord) {
  // The rule of a row decides three checks below: whether the read succeeds, whether the directory
  // knows the name afterwards, and whether the refusal is logged. FILED and NAME_ONLY both read
  // successfully and differ only in the directory.
  enum { REFUSED, FILED, NAME_ONLY };
  const struct {
    const char* what;
    int route_word;
    int rule;
  } rows[] = {
      {"no route word", 0, REFUSED},
      {"job start (3)", 0x32000003, REFUSED},
      {"scale-across job start (110)", 0x3200006e, REFUSED},
      {"another cluster's start (109)", 0x32000000 | VT_ROUTE_REMOTE_START_CODE, FILED},
      {"job query answer (31)", VT_ROUTE_QUERY_ANSWER, NAME_ONLY},
      {"whole-queue query answer (147)", VT_ROUTE_QUERY_SCHEDD_ALL, NAME_ONLY},
      {"job map (105)", 0x3a000069, REFUSED},
      {"machine query answer", VT_ROUTE_MACHINE_QUERY, REFUSED},
  };
  // The directory makes VtMachine records, as in a daemon.
  Machine* (*saved)() = Machine::_allocFcn;
  Machine::_allocFcn = []() -> Machine* { return new VtMachine(); };
  int n = 0;
  for (const auto& r : rows) {
    vt_test::PrinterCapture cap;
    // Each row has its own name, route-far-1, route-far-2 and so on, so a record filed by one row
    // cannot be found by the next.
    const std::string far = "route-far-" + std::to_string(++n);
    VtMachine* known = machine_named("route-near");
    VtMachine* unknown = machine_named(far.c_str());
    ASSERT_NE(known, nullptr);
    ASSERT_NE(unknown, nullptr);
    Step st;
    st.set_id("main1.1.0");
    // The unknown machine goes in first, in the step and in the node. The read therefore has to
    // get past it and still find the known one after it.
    st.addMachine(unknown);
    st.addMachine(known);
    Node* node = new Node();
    node->addMachine(unknown, 1);
    node->addMachine(known, 1);
    ContextList<Node>::cursor_t nc = nullptr;
    st.nodes().insert_last(node, nc);
    VtStream out;
    out.set_route_flag(r.route_word);
    ASSERT_TRUE(out.route(st)) << r.what;
    ASSERT_TRUE(out.endofrecord(1)) << r.what;
    // Forgotten only after the write. The lists of st still refer to the record, while a lookup by
    // name no longer finds it.
    Machine::MachineSync.p();
    Machine::machineNamePath.remove(unknown);   // the directory forgets it
    Machine::MachineSync.v();
    unknown->rel_ref();

    VtStream in(out.buffer().data(), out.buffer().size());
    // The reading stream gets the same word as the writing one; the rows differ in nothing else
    // but the machine name.
    in.set_route_flag(r.route_word);
    ASSERT_TRUE(in.skiprecord());
    Element* e = nullptr;
    const int read = Element::route_decode(in, e);
    // Takes over the element that was read. After a refused read e is null, the cast gives null,
    // and got stays empty.
    std::unique_ptr<Step> got(dynamic_cast<Step*>(e));
    // Looked up right after the read, so the only thing that can have put the name back into the
    // directory is the read itself.
    Machine* filed = Machine::find_machine(far.c_str());
    EXPECT_EQ(filed != nullptr, r.rule == FILED) << r.what;
    EXPECT_EQ(read != 0, r.rule != REFUSED) << r.what;
    // Exactly one message for a refused record, although the step's list and the node's list both
    // name the machine: the first unknown name ends the read.
    EXPECT_EQ(cap.count_containing("machine \"" + far + "\" of a list is not known"), r.rule == REFUSED ? 1 : 0)
        << r.what;
    if (r.rule != REFUSED) {
      ASSERT_TRUE(got) << r.what;
      // Both lists keep both names, in their order; the known one is the directory's record.
      std::vector<std::string> names;
      // A null cursor starts the walk at the head, and next returns null after the last entry.
      Step::machine_list_t::cursor_t sc = nullptr;
      for (auto* a = got->machineList().list().next(sc); a; a = got->machineList().list().next(sc))
        names.push_back(a->object->name().c_str());
      EXPECT_EQ(names, (std::vector<std::string>{far, "route-near"})) << r.what;
      ContextList<Node>::cursor_t gc = nullptr;
      Node* back = got->nodes().list().next(gc);
      ASSERT_NE(back, nullptr) << r.what;
      names.clear();
      // Kept from the walk to compare the pointer afterwards: an equal name alone would not show
      // that the entry is the directory's record.
      Machine* near_in_node = nullptr;
      Node::machine_list_t::cursor_t mc = nullptr;
      for (auto* a = back->machines().list().next(mc); a; a = back->machines().list().next(mc)) {
        names.push_back(a->object->name().c_str());
        if (a->object->name() == "route-near") near_in_node = a->object;
      }
      EXPECT_EQ(names, (std::vector<std::string>{far, "route-near"})) << r.what;
      EXPECT_EQ(near_in_node, known) << r.what;
    }
    // Only FILED rows get here. The record is taken out again so that the directory holds no
    // leftovers of this row.
    if (filed) {
      Machine::MachineSync.p();
      Machine::machineNamePath.remove(filed);
      Machine::MachineSync.v();
      filed->rel_ref();
    }
    known->rel_ref();
  }
  Machine::_allocFcn = saved;
}

TEST(StepRouting, MachinesAdaptersAndPreemptionFieldsTravel) {
  VtMachine* a = machine_named("step-route-a");
  ASSERT_NE(a, nullptr);
  Step s;
  s.set_id("h.1.0");
  // The number given with the machine is the attribute's _value in the step's list, checked as 2
  // after the read.
  s.addMachine(a, 2);
  AdapterReq* req = new AdapterReq();
  req->_protocol = "MPI";
  req->_mode = 1;
  req->_instances = 2;
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  s.adapterReqs().insert_last(req, cur);
  s._preemptor_id = "h.2.0";
  // Two entries, so that the check of element 1 covers both the count and the order of the list.
  s._preempted_window_steps.insert(string("h.3.0"));
  s._preempted_window_steps.insert(string("h.4.0"));
  s._sharing = 3;
  s._time_adjust_1 = 30;
  std::unique_ptr<Element> e = round_trip(s);
  Step* got = dynamic_cast<Step*>(e.get());
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->machineCount(), 1);
  // The same pointer as a, because the name in the record leads to the directory's machine.
  EXPECT_EQ(got->machineList().list().head->element->object, a);
  EXPECT_EQ(got->machineList().list().head->element->attribute->_value, 2);
  ASSERT_EQ(got->adapterReqCount(), 1);
  EXPECT_EQ(got->adapterReqs().list().head->element->_protocol, string("MPI"));
  EXPECT_EQ(got->_preemptor_id, string("h.2.0"));
  ASSERT_EQ(got->_preempted_window_steps.size(), 2);
  EXPECT_EQ(got->_preempted_window_steps[1], string("h.4.0"));
  EXPECT_EQ(got->_sharing, 3);
  EXPECT_EQ(got->_time_adjust_1, 30);
  a->rel_ref();
}

TEST(AdapterReqRouting, OutOfRangeCountsAreRefused) {
  vt_test::PrinterCapture cap;
  // The first row is the accepted one, and the next three each change a single value of it: mode
  // 2, network type 3, instances -1. The last row has 1 << 20 (1048576) instances, which is
  // refused as well.
  struct Case {
    int mode, type, instances;
    bool ok;
  } cases[] = {{0, 0, 1, true}, {2, 0, 1, false}, {0, 3, 1, false}, {0, 0, -1, false}, {1, 2, 1 << 20, false}};
  for (const Case& k : cases) {
    AdapterReq r;
    r._mode = k.mode;
    r._network_type = k.type;
    r._instances = k.instances;
    // The write does not refuse these values. The range check belongs to the read, so a bad row
    // comes back as null.
    std::unique_ptr<Element> e = round_trip(r);
    EXPECT_EQ(e != nullptr, k.ok) << k.mode << " " << k.type << " " << k.instances;
  }
}

TEST(RunpolicyRouting, RunClassesAndLimitsTravel) {
  VtRunpolicy p;
  p._max_starters = 4;
  p._machine_mode = "exclusive";
  p._start_expr = "START = T";
  // Two classes with different limits, so that the lookup of "large" has to pick by name: it must
  // give 1, not the 2 of "small".
  p.addRunclass(new VtRunclass(string("small"), 2));
  p.addRunclass(new VtRunclass(string("large"), 1));
  std::unique_ptr<Element> e = round_trip(p);
  VtRunpolicy* got = dynamic_cast<VtRunpolicy*>(e.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->_max_starters, 4);
  EXPECT_EQ(got->_machine_mode, string("exclusive"));
  ASSERT_NE(got->runclass(string("large")), nullptr);
  EXPECT_EQ(got->runclass(string("large"))->_initiators, 1);
  // An unknown class gives null, not an empty class.
  EXPECT_EQ(got->runclass(string("tiny")), nullptr);
}

TEST(Resources, ConsumersTakeAndGiveBackTheirOwnAmounts) {
  VtResource r(string("ConsumableCpus"), 8);
  // Amounts add up per consumer: h.1.0 takes 3 and later 1, h.2.0 takes 2. That makes 6 of 8 used
  // and 2 available.
  r.consume(3, string("h.1.0"));
  r.consume(2, string("h.2.0"));
  r.consume(1, string("h.1.0"));
  EXPECT_EQ(r.used(), 6u);
  EXPECT_EQ(r.available(), 2u);
  // A release names only the consumer and returns all it held, 3 + 1 = 4, which leaves the 2 of
  // h.2.0.
  EXPECT_EQ(r.release(string("h.1.0")), 4u);
  EXPECT_EQ(r.release(string("h.1.0")), 0u);   // once only
  EXPECT_EQ(r.used(), 2u);
  // After the scrub one consumer is counted, h.2.0; the released h.1.0 is no longer among them.
  r.scrub();
  EXPECT_EQ(r.consumerCount(), 1);
  // Consuming is not limited by the total: 2 + 10 = 12 are now used of 8. The amounts are
  // unsigned, so a plain 8 - 12 would give a huge number.
  r.consume(10, string("h.3.0"));
  EXPECT_EQ(r.available(), 0u);   // over-committed: nothing available, no wrap
}

}  // namespace
