/*
 * Sends an attribute through a stream in memory and reads it back through the context factory,
 * checking that the decoded machine is the directory's own object and not a new one.
 */
#include "client/VtClusterAttribute.h"

#include <gtest/gtest.h>

#include "core/ContextFactory.h"
#include "core/VtStream.h"
#include "model/Status.h"
#include "model/VtMachine.h"

namespace {

// A new attribute names the directory's machines and has none yet; registered for type 76
// it is what an answer's record is read into, its machines those of the directory.
TEST(VtClusterAttribute, AnAnswerIsReadIntoANewAttributeNamingTheDirectorysMachines) {
  Context* made = VtClusterAttribute::createNew();
  auto* fresh = dynamic_cast<VtClusterAttribute*>(made);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(1, fresh->machines().locate());
  EXPECT_EQ(0, fresh->machines().count());
  delete made;

  // The directory creates machines through this hook, so it is set to make a VtMachine for the one
  // lookup and put back at once.
  Machine* (*saved)() = Machine::_allocFcn;
  Machine::_allocFcn = []() -> Machine* { return new VtMachine(); };
  Machine* known = Machine::get_machine("attr1.example");
  Machine::_allocFcn = saved;
  ASSERT_NE(nullptr, known);

  VtClusterAttribute sent;
  VtMachine* m = new VtMachine();
  // A separate object with the same name as known, so only a lookup by name can lead the decoded
  // set to known.
  m->set_name("attr1.example");
  AttributedMachineSet::cursor_t cur = nullptr;
  sent.machines().insert_last(m, new Status(2), cur);
  VtStream out;
  ASSERT_TRUE(out.route(static_cast<Element&>(sent)));
  ASSERT_TRUE(out.endofrecord(1));
  std::vector<char> bytes = out.buffer();

  context_factory().add_context_allocator(VT_TYPE_CLUSTER_ATTRIBUTE, &VtClusterAttribute::createNew);
  VtStream in(bytes.data(), bytes.size());
  ASSERT_TRUE(in.skiprecord());
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(in, got));
  auto* attr = dynamic_cast<VtClusterAttribute*>(got);
  ASSERT_NE(nullptr, attr);
  ASSERT_EQ(1, attr->machines().count());
  // Compares pointers, not names.
  EXPECT_EQ(known, attr->machines().list().head->element->object);
  EXPECT_EQ(2, attr->machines().list().head->element->attribute->_value);
  Context::discard(got);
  // The factory is shared by the process, so the creator is taken out again for other tests.
  context_factory().add_context_allocator(VT_TYPE_CLUSTER_ATTRIBUTE, nullptr);
  known->rel_ref("test");
}

}  // namespace
