#include "util/delete_functor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <vector>

namespace {

int destroyed = 0;

struct Base {
  virtual ~Base() {}
};
struct Derived : Base {
  ~Derived() override { ++destroyed; }
};

TEST(delete_functor, DeletesThroughVirtualDestructorAndSkipsNull) {
  destroyed = 0;
  std::vector<Base*> v = {new Derived, nullptr, new Derived, nullptr};
  std::for_each(v.begin(), v.end(), delete_functor<Base*>());
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(v.size(), 4u);   // the slots are the caller's to clear
  v.clear();

  std::list<Base*> l = {nullptr, new Derived};
  std::for_each(l.begin(), l.end(), delete_functor<Base*>());
  EXPECT_EQ(destroyed, 3);
}

}   // namespace
