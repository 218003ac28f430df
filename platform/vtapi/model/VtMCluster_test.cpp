#include "model/VtMCluster.h"

#include <gtest/gtest.h>

#include "core/VtStream.h"
#include "util/ContextList.h"

namespace {

TEST(VtMCluster, LocateHandsOutOneReference) {
  VtMCluster* c = new VtMCluster("east");
  ASSERT_EQ(1, VtMCluster::add(c));
  EXPECT_EQ(0, VtMCluster::add(c));   // the name is taken
  EXPECT_EQ(1, c->display_ref());      // the table's own

  Element* key = Element::allocate_string("east");
  VtMCluster* got = VtMCluster::locate(*key);
  EXPECT_EQ(c, got);
  EXPECT_EQ(2, c->display_ref());
  got->rel_ref("test");
  EXPECT_EQ(1, c->display_ref());
  key->deallocate();

  Element* other = Element::allocate_string("west");
  Element* number = Element::allocate_int(7);
  EXPECT_EQ(nullptr, VtMCluster::locate(*other));
  EXPECT_EQ(nullptr, VtMCluster::locate(*number));   // a key must be a name
  other->deallocate();
  number->deallocate();

  c->get_ref("test");
  EXPECT_EQ(1, VtMCluster::remove(c));
  EXPECT_EQ(0, VtMCluster::remove(c));
  EXPECT_EQ(nullptr, VtMCluster::find("east"));
  EXPECT_EQ(0, c->rel_ref("test"));
}

// A list read with the locate flag takes in the shared record, holding its own reference.
TEST(VtMCluster, LocatingListTakesTheSharedRecord) {
  VtMCluster* shared = new VtMCluster("north");
  VtMCluster::add(shared);
  shared->set_flag(CLUSTER_UP);

  ContextList<VtMCluster> sent(0, 1, true);
  ContextList<VtMCluster>::cursor_t cur = nullptr;
  sent.insert_last(new VtMCluster("north"), cur);
  sent.insert_last(new VtMCluster("south"), cur);

  VtStream out;
  ASSERT_TRUE(sent.route(out));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  {
    ContextList<VtMCluster> got(0, 0, true);
    ASSERT_TRUE(got.route(in));
    ASSERT_EQ(2, got.count());
    ContextList<VtMCluster>::cursor_t c = nullptr;
    VtMCluster* first = got.list().next(c);
    VtMCluster* second = got.list().next(c);
    EXPECT_EQ(shared, first);
    EXPECT_EQ(2, shared->display_ref());   // the table and the list
    EXPECT_TRUE(shared->flagIsSet(CLUSTER_UP));   // a peer does not set flags
    EXPECT_NE(shared, second);
    EXPECT_EQ(string("south"), second->name());
  }
  EXPECT_EQ(1, shared->display_ref());
  VtMCluster::remove(shared);
}

}  // namespace
