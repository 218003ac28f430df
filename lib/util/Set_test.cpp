#include "util/Set.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> values(Set<int>& s) {
  std::vector<int> out;
  Set<int>::cursor_t c = nullptr;
  while (int* p = s.next(c)) out.push_back(*p);
  return out;
}

TEST(Set, InsertKeepsStrictOrderAndRefusesEqualValues) {
  struct Case {
    const char* name;
    std::vector<int> inserts;
    std::vector<int> results;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"into empty", {5}, {1}, {5}},
      {"smaller goes first", {5, 7, 1}, {1, 1, 1}, {1, 5, 7}},
      {"greater goes last", {5, 7, 9}, {1, 1, 1}, {5, 7, 9}},
      {"middle goes before the first greater", {1, 9, 5, 3, 7}, {1, 1, 1, 1, 1}, {1, 3, 5, 7, 9}},
      {"equal to head", {5, 7, 5}, {1, 1, 0}, {5, 7}},
      {"equal to middle", {1, 5, 9, 5}, {1, 1, 1, 0}, {1, 5, 9}},
      {"equal to tail", {1, 5, 9, 9}, {1, 1, 1, 0}, {1, 5, 9}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<int> storage(t.inserts);   // the set holds addresses into it
    Set<int> s;
    std::vector<int> results;
    for (int& x : storage) results.push_back(s.insert(&x));
    EXPECT_EQ(results, t.results);
    EXPECT_EQ(values(s), t.order);
    EXPECT_EQ(s.count, static_cast<int>(t.order.size()));
  }
}

TEST(Set, RefusedPointerIsNotLinkedAndOwnCursorIsUntouched) {
  int a = 3, b = 3;
  Set<int> s;
  s.get_cur() = nullptr;
  EXPECT_EQ(s.insert(&a), 1);
  Set<int>::cursor_t before = s.get_cur();
  EXPECT_EQ(s.insert(&b), 0);
  EXPECT_EQ(s.get_cur(), before);
  EXPECT_EQ(s.head->element, &a);
}

// Set<T*>: members are the addresses of the caller's slots; the pointers in
// the slots are ordered as unsigned addresses and a pointer listed twice is
// refused.
TEST(Set, PointerSlotsAreOrderedByAddress) {
  struct Machine {
    int n;
  };
  Machine m[3] = {{0}, {1}, {2}};
  Machine* slots[] = {&m[2], &m[0], &m[2], &m[1], &m[0]};
  Set<Machine*> s;
  std::vector<int> results;
  for (Machine*& slot : slots) results.push_back(s.insert(&slot));
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 1, 0}));

  std::vector<Machine*> order;
  Set<Machine*>::cursor_t c = nullptr;
  while (Machine** slot = s.next(c)) order.push_back(*slot);
  EXPECT_EQ(order, (std::vector<Machine*>{&m[0], &m[1], &m[2]}));
  EXPECT_EQ(s.head->element, &slots[1]);   // the slot, not a copy of it
}

}   // namespace
