#include "util/UiList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

typedef UiList<int>::cursor_t cursor_t;

// Fixture with five distinct elements and a checker of the list's links.
class UiListTest : public ::testing::Test {
 protected:
  int v[5] = {10, 11, 12, 13, 14};

  void fill(UiList<int>& l, int n) {
    for (int i = 0; i < n; ++i) l.insert_last(&v[i]);
  }

  // Elements from head to tail; fails the test when the links, the ends and
  // the count disagree.
  std::vector<int*> contents(const UiList<int>& l) {
    std::vector<int*> out;
    const UiLink<int>* prev = nullptr;
    for (const UiLink<int>* k = l.head; k; k = k->next) {
      EXPECT_EQ(k->previous, prev);
      out.push_back(k->element);
      prev = k;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(l.count, static_cast<int>(out.size()));
    EXPECT_EQ(l.head == nullptr, l.count == 0);
    return out;
  }

  std::vector<int*> ptrs(std::initializer_list<int> idx) {
    std::vector<int*> out;
    for (int i : idx) out.push_back(&v[i]);
    return out;
  }

  // Places a cursor: -1 none, otherwise on the link of element i.
  cursor_t at(UiList<int>& l, int pos) {
    cursor_t c = nullptr;
    for (int i = 0; i <= pos; ++i) l.next(c);
    return c;
  }
};

TEST_F(UiListTest, WalkEndsAndStaysEnded) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    UiList<int> l;
    fill(l, n);
    cursor_t c = nullptr;
    for (int i = 0; i < n; ++i) EXPECT_EQ(l.next(c), &v[i]);
    for (int again = 0; again < 3; ++again) {
      EXPECT_EQ(l.next(c), nullptr);
      EXPECT_EQ(c, l.tail);   // none for the empty list
    }
    c = nullptr;   // a new walk starts at the head
    EXPECT_EQ(l.next(c), n ? &v[0] : nullptr);
  }
}

TEST_F(UiListTest, OwnCursorAndSeparateCursorsWalkIndependently) {
  UiList<int> l;
  fill(l, 3);
  l.get_cur() = nullptr;
  cursor_t other = nullptr;
  EXPECT_EQ(l.next(), &v[0]);
  EXPECT_EQ(l.next(), &v[1]);
  EXPECT_EQ(l.next(other), &v[0]);
  EXPECT_EQ(l.next(), &v[2]);
  EXPECT_EQ(l.next(), nullptr);
  EXPECT_EQ(l.next(other), &v[1]);
}

TEST_F(UiListTest, InsertAtHeadMiddleAndTail) {
  enum Op { FIRST, LAST, BEFORE };
  struct Case {
    const char* name;
    int initial;   // elements 0 .. initial-1
    int cursor;    // -1 none, else element index
    Op op;
    std::vector<int> expect;
  };
  const Case cases[] = {
      {"first into empty", 0, -1, FIRST, {4}},
      {"last into empty", 0, -1, LAST, {4}},
      {"before none on empty", 0, -1, BEFORE, {4}},
      {"first", 3, -1, FIRST, {4, 0, 1, 2}},
      {"last", 3, -1, LAST, {0, 1, 2, 4}},
      {"before none appends", 3, -1, BEFORE, {0, 1, 2, 4}},
      {"before head prepends", 3, 0, BEFORE, {4, 0, 1, 2}},
      {"before middle", 3, 1, BEFORE, {0, 4, 1, 2}},
      {"before tail", 3, 2, BEFORE, {0, 1, 4, 2}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    UiList<int> l;
    fill(l, t.initial);
    cursor_t c = at(l, t.cursor);
    if (t.op == FIRST)
      l.insert_first(&v[4], c);
    else if (t.op == LAST)
      l.insert_last(&v[4], c);
    else
      l.insert_before(&v[4], c);
    std::vector<int*> want;
    for (int i : t.expect) want.push_back(&v[i]);
    EXPECT_EQ(contents(l), want);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->element, &v[4]);   // the cursor stands on the new link
  }
}

TEST_F(UiListTest, DeleteNextKeepsTheWalkGoing) {
  struct Case {
    int cursor;   // -1 none
    std::vector<int> remaining;
    int next_after;   // element the following next() returns, -1 for null
  };
  const Case cases[] = {
      {-1, {0, 1, 2}, 0},   // nothing happens
      {0, {1, 2}, 1},
      {1, {0, 2}, 2},
      {2, {0, 1}, -1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.cursor);
    UiList<int> l;
    fill(l, 3);
    cursor_t c = at(l, t.cursor);
    l.delete_next(c);
    std::vector<int*> want;
    for (int i : t.remaining) want.push_back(&v[i]);
    EXPECT_EQ(contents(l), want);
    EXPECT_EQ(l.next(c), t.next_after < 0 ? nullptr : &v[t.next_after]);
  }
  UiList<int> one;
  fill(one, 1);
  cursor_t c = at(one, 0);
  one.delete_next(c);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(contents(one).empty());
}

TEST_F(UiListTest, DeleteFirstAndLast) {
  UiList<int> l;
  EXPECT_EQ(l.delete_first(), nullptr);
  EXPECT_EQ(l.delete_last(), nullptr);
  fill(l, 3);
  cursor_t c = at(l, 1);
  EXPECT_EQ(l.delete_first(), &v[0]);
  EXPECT_EQ(l.delete_last(), &v[2]);
  EXPECT_EQ(contents(l), ptrs({1}));
  EXPECT_EQ(c->element, &v[1]);   // no cursor is touched
  EXPECT_EQ(l.delete_last(), &v[1]);
  EXPECT_TRUE(contents(l).empty());
}

TEST_F(UiListTest, DeleteElemMatchesIdentityAndFirstOccurrence) {
  UiList<int> l, other;
  other.insert_last(&v[0]);
  cursor_t c = other.head;   // a stale cursor: the call resets it
  EXPECT_EQ(l.delete_elem(&v[0], c), nullptr);
  EXPECT_EQ(c, nullptr);

  fill(l, 3);
  l.insert_last(&v[1]);
  int same_value = 11;   // equal contents, other object
  EXPECT_EQ(l.delete_elem(&same_value, c), nullptr);
  EXPECT_EQ(c, l.tail);
  EXPECT_EQ(contents(l), ptrs({0, 1, 2, 1}));

  EXPECT_EQ(l.delete_elem(&v[1], c), &v[1]);
  EXPECT_EQ(contents(l), ptrs({0, 2, 1}));
  EXPECT_EQ(l.next(c), &v[2]);
}

TEST_F(UiListTest, WalkRemovingItsCurrentElementContinues) {
  UiList<int> l;
  fill(l, 5);
  std::vector<int*> seen;
  cursor_t c = nullptr;
  while (int* e = l.next(c)) {
    seen.push_back(e);
    if (*e % 2 == 0) l.delete_elem(e, c);
  }
  EXPECT_EQ(seen, ptrs({0, 1, 2, 3, 4}));
  EXPECT_EQ(contents(l), ptrs({1, 3}));
}

TEST_F(UiListTest, DestroyFreesLinksOnly) {
  UiList<int> l;
  fill(l, 3);
  cursor_t c = at(l, 2);
  l.destroy(c);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(contents(l).empty());
  EXPECT_EQ(v[0], 10);   // elements untouched
  l.insert_last(&v[3]);
  EXPECT_EQ(contents(l), ptrs({3}));
}

TEST_F(UiListTest, TransferMovesLinksAndCursor) {
  UiList<int> src, dst;
  fill(src, 3);
  dst.insert_last(&v[4]);
  src.get_cur() = at(src, 1);
  UiLink<int>* link = src.head;

  dst.transfer(src);
  EXPECT_EQ(contents(dst), ptrs({0, 1, 2}));
  EXPECT_EQ(dst.head, link);   // the same links, not copies
  EXPECT_EQ(dst.get_cur()->element, &v[1]);
  EXPECT_TRUE(contents(src).empty());
  EXPECT_EQ(src.get_cur(), nullptr);
  EXPECT_EQ(dst.next(), &v[2]);

  dst.transfer(dst);   // onto itself: nothing is lost
  EXPECT_EQ(contents(dst), ptrs({0, 1, 2}));
}

TEST_F(UiListTest, NullElementIsCountedAndLooksLikeTheEnd) {
  UiList<int> l;
  l.insert_last(nullptr);
  l.insert_last(&v[0]);
  EXPECT_EQ(l.count, 2);
  cursor_t c = nullptr;
  EXPECT_EQ(l.next(c), nullptr);
  EXPECT_NE(c, nullptr);   // a real link, not the end
  EXPECT_EQ(l.next(c), &v[0]);
}

}   // namespace
