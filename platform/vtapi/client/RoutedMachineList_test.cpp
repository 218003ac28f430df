#include "client/RoutedMachineList.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/VtStream.h"
#include "sync/Thread.h"

namespace {

// The calling thread serves a peer machine of the given protocol version (0: no peer).
class PeerScope {
 public:
  explicit PeerScope(int version) {
    Thread::adopt(&_self);
    _peer.setLastKnownVersion(version);
    if (version > 0) _self.set_peer(&_peer);
  }
  ~PeerScope() { Thread::adopt(nullptr); }

 private:
  Thread _self;
  VtMachine _peer;
};

enum Form { FULL, FAST };

// Writes the list in one form, as one record.
std::vector<char> write(RoutedMachineList& l, Form form, int mode = VtStream::REPLACE) {
  VtStream out;
  out._list_mode = mode;
  int r = form == FULL ? out.route(static_cast<Element&>(l)) : l.routeFastPath(out);
  EXPECT_TRUE(r);
  EXPECT_TRUE(out.endofrecord(1));
  return out.buffer();
}

int read(RoutedMachineList& l, Form form, const std::vector<char>& bytes) {
  VtStream in(bytes.data(), bytes.size());
  EXPECT_TRUE(in.skiprecord());
  if (form == FAST) return l.routeFastPath(in);
  Element* target = &l;
  return Element::route_decode(in, target);
}

// The record's XDR words after its record mark.
std::vector<int32_t> words(const std::vector<char>& bytes) {
  std::vector<int32_t> w;
  for (size_t at = 4; at + 4 <= bytes.size(); at += 4) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    w.push_back(static_cast<int32_t>(ntohl(v)));
  }
  return w;
}

std::vector<std::string> names_of(RoutedMachineList& l) {
  std::vector<std::string> n;
  RoutedMachineList::cursor_t cur = nullptr;
  while (auto* a = l.list().next(cur)) n.push_back(a->object->name().c_str());
  return n;
}

VtMachine* machine(const char* name) {
  VtMachine* m = new VtMachine();
  m->set_name(name);
  return m;
}

void add(RoutedMachineList& l, VtMachine* m, int32_t status) {
  RoutedMachineList::cursor_t cur = nullptr;
  l.insert_last(m, new Status(status), cur);
}

// The words that open each form: flag and mode, then a count (old fast path) or the
// terminator (a string element, code 55); 2003 or 2002 opens the full form's fields.
TEST(RoutedMachineList, TheFormsOfAnEmptyListFollowThePeerVersion) {
  struct Case {
    int peer;
    Form form;
    std::vector<int32_t> head;
  };
  const std::vector<Case> cases = {
      {0, FAST, {0, 0, 55}},   {200, FAST, {0, 0, 55}}, {199, FAST, {0, 0, 0}},
      {100, FAST, {0, 0, 0}},  {99, FAST, {0, 0}},      {100, FULL, {17, 2003}},
      {99, FULL, {17, 2002}},  {0, FULL, {17, 2003}},
  };
  for (const Case& c : cases) {
    PeerScope peer(c.peer);
    RoutedMachineList l;
    std::vector<int32_t> w = words(write(l, c.form));
    ASSERT_GE(w.size(), c.head.size()) << c.peer;
    EXPECT_EQ(c.head, std::vector<int32_t>(w.begin(), w.begin() + c.head.size())) << "peer " << c.peer;
    if (c.form == FAST && c.peer > 0 && c.peer <= 199) {
      EXPECT_EQ(c.head.size(), w.size()) << "peer " << c.peer;   // no terminator follows
    }
  }
}

// Every form reads back what it wrote, for each peer version that changes it.
TEST(RoutedMachineList, EachFormCarriesItsMembers) {
  for (Form form : {FULL, FAST})
    for (int version : {0, 212, 200, 199, 100, 99}) {
      PeerScope peer(version);
      RoutedMachineList sent;
      add(sent, machine("n1.example"), 2);
      add(sent, machine("n2.example"), 1);
      std::vector<char> bytes = write(sent, form);
      RoutedMachineList got;
      ASSERT_TRUE(read(got, form, bytes)) << form << " " << version;
      EXPECT_EQ((std::vector<std::string>{"n1.example", "n2.example"}), names_of(got)) << form << " " << version;
      if (form == FULL) {
        RoutedMachineList::cursor_t cur = nullptr;
        EXPECT_EQ(2, got.list().next(cur)->attribute->_value);
        EXPECT_EQ(1, got.list().next(cur)->attribute->_value);
      }
    }
}

// REPLACE empties the list first; MERGE updates known machines and adds new ones;
// UPDATE_ONLY updates known machines and skips the data of the others.
TEST(RoutedMachineList, TheListModeDecidesHowTheMembersMerge) {
  struct Case {
    int mode;
    std::vector<std::string> after;
    int32_t n2_status;
  };
  const std::vector<Case> cases = {
      {VtStream::REPLACE, {"n2.example", "n3.example"}, 5},
      {VtStream::MERGE, {"n1.example", "n2.example", "n3.example"}, 5},
      {VtStream::UPDATE_ONLY, {"n1.example", "n2.example"}, 5},
  };
  for (Form form : {FULL, FAST})
    for (const Case& c : cases) {
      RoutedMachineList sent;
      add(sent, machine("n2.example"), 5);
      add(sent, machine("n3.example"), 6);
      std::vector<char> bytes = write(sent, form, c.mode);
      RoutedMachineList got;
      add(got, machine("n1.example"), 1);
      VtMachine* n2 = machine("n2.example");
      add(got, n2, 2);
      ASSERT_TRUE(read(got, form, bytes));
      EXPECT_EQ(c.after, names_of(got)) << form << " mode " << c.mode;
      if (form == FULL && c.mode != VtStream::REPLACE) {
        EXPECT_EQ(c.n2_status, got.attribute(n2)->_value);
      }
    }
}

TEST(RoutedMachineList, ANestedListLeavesTheStreamsModeAsItWas) {
  RoutedMachineList sent;
  add(sent, machine("n1.example"), 0);
  std::vector<char> bytes = write(sent, FULL, VtStream::UPDATE_ONLY);
  VtStream in(bytes.data(), bytes.size());
  ASSERT_TRUE(in.skiprecord());
  in._list_mode = VtStream::MERGE;
  RoutedMachineList got;
  Element* target = &got;
  ASSERT_TRUE(Element::route_decode(in, target));
  EXPECT_EQ(VtStream::MERGE, in._list_mode);
}

// With the locate flag, a member names a machine of the directory; a name it does not
// know fails the read, and the members read before stay.
TEST(RoutedMachineList, LocatedMembersMustBeKnownMachines) {
  Machine* (*saved)() = Machine::_allocFcn;
  Machine::_allocFcn = []() -> Machine* { return new VtMachine(); };
  Machine* known = Machine::get_machine("known.example");
  Machine::_allocFcn = saved;
  ASSERT_NE(nullptr, known);
  RoutedMachineList sent(1);
  add(sent, machine("known.example"), 0);
  add(sent, machine("unknown.example"), 0);
  for (Form form : {FULL, FAST}) {
    RoutedMachineList got;
    EXPECT_FALSE(read(got, form, write(sent, form)));
    ASSERT_EQ(1, got.count());
    EXPECT_EQ(known, got.list().head->element->object);
  }
  known->rel_ref("test");
}

TEST(RoutedMachineList, AMachineThatIsNotRoutedIsNeitherWrittenNorCounted) {
  // Members without a machine end the walk of the full form; every member of the fast
  // path is counted only when it has one.
  PeerScope peer(199);
  RoutedMachineList l;
  add(l, machine("n1.example"), 0);
  RoutedMachineList::cursor_t cur = nullptr;
  l.insert_last(nullptr, new Status(), cur);
  std::vector<int32_t> w = words(write(l, FAST));
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(1, w[2]);
}

TEST(RoutedMachineList, FetchAndInsertKnowTheLocateFlagOnly) {
  RoutedMachineList l(1);
  Element* e = l.fetch(VT_ATTRLIST_LOCATE);
  int v = 0;
  ASSERT_TRUE(e && e->to_int(v));
  EXPECT_EQ(1, v);
  e->deallocate();
  EXPECT_EQ(nullptr, l.fetch(VT_ATTRLIST_MODE));
  EXPECT_EQ(1, l.insert(VT_ATTRLIST_LOCATE, Element::allocate_int(0)));
  EXPECT_EQ(0, l.locate());
}

}  // namespace
