/*
 * Checks the instance record on its way through a stream, and then the life of a group from
 * configuration to the last departing member. The first test encodes an instance, decodes the
 * bytes into a copy of another one and compares the two. The second installs a small
 * configuration, resolves machines to groups, files an instance and empties it again. It works on
 * the process-wide table, so it clears that table at both ends.
 */
#include "model/VtMachineGroup.h"

#include <gtest/gtest.h>

#include "tests/support/VtConfigSupport.h"
#include "core/VtStream.h"

namespace {

// An instance as a startd writes it, read into a copy of the receiver's current one.
TEST(VtMachineGroupInstance, TravelsAndRefusesANegativeSwapSpace) {
  // The rows sit around the limit: -1 is the lowest swap space accepted and -2 the first refused.
  struct Row {
    const char* group;
    int64_t swap;
    bool read;
  } rows[] = {{"racks", 4096, true}, {"default", -1, true}, {"racks", -2, false}};
  for (const Row& r : rows) {
    VtMachineGroupInstance sent;
    sent.set_machine_group_name(string(r.group));
    sent.set_swap_space(r.swap);
    VtStream out;
    ASSERT_TRUE(out.route(static_cast<Element&>(sent)));
    ASSERT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    in.decode();
    ASSERT_TRUE(in.skiprecord());
    VtMachineGroupInstance current;
    // A name unlike any sent, so that the later comparison shows that decoding replaced it.
    current.set_machine_group_name(string("before"));
    VtMachineGroupInstance* got = current.copy();
    Element* target = got;
    EXPECT_EQ(Element::route_decode(in, target) != 0, r.read) << r.swap;
    if (r.read) {
      EXPECT_EQ(got->machine_group_name(), string(r.group));
      EXPECT_EQ(got->swap_space(), r.swap);
      EXPECT_TRUE(got->similar_machine_group_instance(sent));
    }
    EXPECT_EQ(got->size(), 0);   // members never travel
    delete got;
  }
}

// Machines by their stanza's machine_group; "default" without one or without a stanza.
TEST(VtMachineGroup, MachinesFindTheirConfiguredGroupAndItsInstances) {
  vt_test::install_config("machine_group racks {\n}\nmachine n1 {\n  machine_group = racks\n}\nmachine n2 {\n}\n");
  // The instance counter lives in the record, so the "racks.1" expected below needs a fresh one.
  VtMachineGroup::initialize();
  VtMachineGroup* racks = VtMachineGroup::machine_group_of(string("n1"));
  VtMachineGroup* dflt = VtMachineGroup::machine_group_of(string("n2"));
  VtMachineGroup* unknown = VtMachineGroup::machine_group_of(string("not-configured"));
  ASSERT_NE(racks, nullptr);
  ASSERT_NE(dflt, nullptr);
  EXPECT_EQ(racks->name(), string("racks"));
  EXPECT_EQ(dflt->name(), string("default"));
  // n2 has a stanza without the keyword and this machine has no stanza; both end at the same
  // "default" record, hence equal pointers.
  EXPECT_EQ(unknown, dflt);
  // The lookup gave a second reference to the shared record, which has to be returned separately
  // from that of dflt.
  unknown->rel_ref("test");

  // No reference is taken here; the one from filing keeps the instance, and it goes with the last
  // member, so a is not used after that.
  VtMachineGroupInstance* a = new VtMachineGroupInstance();
  a->set_machine_group_name(string("racks"));
  racks->generate_machine_group_instance_name(*a);
  EXPECT_EQ(a->name(), string("racks.1"));
  racks->add_machine_group_instance(a);
  racks->add_machine_group_instance(a);   // filed once
  EXPECT_EQ(racks->instance_count(), 1);
  a->add_machine(string("n1"));
  a->add_machine(string("n3"));
  // The swap space of the probe starts at -1 like that of a, so they match; setting it to 10 ends
  // the match.
  VtMachineGroupInstance probe;
  probe.set_machine_group_name(string("racks"));
  VtMachineGroupInstance* similar = racks->find_similar_machine_group_instance(probe);
  EXPECT_EQ(similar, a);
  similar->rel_ref("test");
  probe.set_swap_space(10);
  EXPECT_EQ(racks->find_similar_machine_group_instance(probe), nullptr);
  // The last member out takes the instance out of its group.
  VtMachineGroup::leave_machine_group_instance(a, string("n1"));
  EXPECT_EQ(racks->instance_count(), 1);
  VtMachineGroup::leave_machine_group_instance(a, string("n3"));
  EXPECT_EQ(racks->instance_count(), 0);
  racks->rel_ref("test");
  dflt->rel_ref("test");
  VtMachineGroup::initialize();
}

}  // namespace
