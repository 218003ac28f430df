/*
 * Checks cursor movement in find() and the references that a list's members hold. The fixture owns
 * four machines and four usages with one reference each, and fill() pairs them by index into a
 * list local to the test. Tests then move a cursor and read its position back as a number through
 * at(), or compare reference counts. Because the lists die with the test body, TearDown can demand
 * that each count is back to one.
 */
#include "util/AttributedList.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

// Shared by both record types, so the order between objects and attributes can be seen; SetUp
// clears it for each test.
std::vector<std::string> releases;   // which record released a reference, in order

struct TMachine : Context {
  explicit TMachine(const char* n) : name(n) {}
  int rel_ref(const char* label) override {
    releases.push_back(name);
    return Context::rel_ref(label);
  }
  std::string name;
};
struct TUsage : Context {
  explicit TUsage(const char* n) : name(n) {}
  int rel_ref(const char* label) override {
    releases.push_back(name);
    return Context::rel_ref(label);
  }
  std::string name;
};

typedef AttributedList<TMachine, TUsage> List;
typedef List::cursor_t cursor_t;

// Machines m0..m3 and usages u0..u3, each held once by the fixture.
class AttributedListTest : public ::testing::Test {
 protected:
  std::vector<TMachine*> m;
  std::vector<TUsage*> u;

  void SetUp() override {
    releases.clear();
    for (int i = 0; i < 4; ++i) {
      char name[8];
      snprintf(name, sizeof name, "m%d", i);
      m.push_back(new TMachine(name));
      snprintf(name, sizeof name, "u%d", i);
      u.push_back(new TUsage(name));
      m[i]->get_ref(nullptr);
      u[i]->get_ref(nullptr);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) {
      // A count of 1 is the fixture's own reference; a higher one means a list kept a reference it
      // should have given back.
      EXPECT_EQ(m[i]->display_ref(), 1);
      EXPECT_EQ(u[i]->display_ref(), 1);
      m[i]->rel_ref(nullptr);
      u[i]->rel_ref(nullptr);
    }
  }
  void fill(List& l, int n) {
    cursor_t c = nullptr;
    for (int i = 0; i < n; ++i) l.insert_last(m[i], u[i], c);
  }
  // Index of the member the cursor stands on, -1 for none.
  int at(const List& l, cursor_t c) {
    int i = 0;
    for (UiLink<List::AttributedAssociation>* k = l.list().head; k; k = k->next, ++i)
      if (k == c) return i;
    return -1;
  }
  // The walk does not test for the end, so i must be below the list's count.
  cursor_t link(List& l, int i) {
    cursor_t c = l.list().head;
    while (i-- > 0) c = c->next;
    return c;
  }
};

TEST_F(AttributedListTest, FindSearchesFromTheCursorAndWrapsOnce) {
  struct Case {
    const char* name;
    int members;
    int cursor;   // -1 none
    int object;
    int result;
    int cursor_after;
  };
  // In "wraps from the middle" the search visits 1, 2, then 0 and hits. In "absent: back on the
  // start" it visits 1, 2, 0 and stops on reaching 1 again.
  const Case cases[] = {
      {"one member, found", 1, -1, 0, 1, 0},
      {"one member, other object", 1, -1, 1, 0, 0},
      {"one member, cursor on it", 1, 0, 0, 1, 0},
      {"none starts at the first", 3, -1, 2, 1, 2},
      {"hit at the cursor", 3, 1, 1, 1, 1},
      {"wraps from the last to the first", 3, 2, 0, 1, 0},
      {"wraps from the middle", 3, 1, 0, 1, 0},
      {"absent: back on the start", 3, 1, 3, 0, 1},
      {"absent from none: back on the first", 3, -1, 3, 0, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    List l;
    fill(l, t.members);
    cursor_t c = t.cursor < 0 ? nullptr : link(l, t.cursor);
    EXPECT_EQ(l.find(*m[t.object], c), t.result);
    EXPECT_EQ(at(l, c), t.cursor_after);
    if (t.result) {
      // fill() gives m[i] the attribute u[i], so a hit must carry the usage with the object's
      // index.
      EXPECT_EQ(c->element->attribute, u[t.object]);
    }
  }
}

TEST_F(AttributedListTest, FindOnEmptyListLeavesTheCursor) {
  List l, other;
  fill(other, 1);
  // A link of another list shows that an empty list returns before it reads or resets the cursor.
  cursor_t c = other.list().head;
  EXPECT_EQ(l.find(*m[0], c), 0);
  EXPECT_EQ(c, other.list().head);
}

TEST_F(AttributedListTest, FindComparesIdentityNotContents) {
  List l;
  fill(l, 2);
  // Has the name of m[1] but another address, so a search by contents would wrongly hit.
  TMachine twin("m1");
  cursor_t c = nullptr;
  EXPECT_EQ(l.find(twin, c), 0);
}

TEST_F(AttributedListTest, CursorOnALinkWithoutRecordStartsAtTheFirst) {
  List l;
  fill(l, 2);
  cursor_t c = nullptr;
  l.list().insert_last(nullptr, c);   // a link that holds no record
  EXPECT_EQ(l.find(*m[0], c), 1);
  EXPECT_EQ(at(l, c), 0);
  // Link 2 holds no record, so the search starts at member 0 instead. It passes the empty link,
  // wraps, and ends on 0, not on the link it was given.
  c = link(l, 2);
  EXPECT_EQ(l.find(*m[3], c), 0);
  EXPECT_EQ(at(l, c), 0);
}

TEST_F(AttributedListTest, MembersHoldOneReferenceOnEach) {
  {
    List l;
    fill(l, 2);
    cursor_t c = nullptr;
    // With a null attribute only the object is referenced, which is why "m2" has no usage before
    // it in the release order.
    l.insert_last(m[2], nullptr, c);
    EXPECT_EQ(c, l.list().tail);
    EXPECT_EQ(m[0]->display_ref(), 2);
    EXPECT_EQ(u[0]->display_ref(), 2);
    EXPECT_EQ(m[2]->display_ref(), 2);
    EXPECT_EQ(l.list().count, 3);
  }
  // Released from the front, attribute before object.
  EXPECT_EQ(releases, (std::vector<std::string>{"u0", "m0", "u1", "m1", "m2"}));
}

}   // namespace
