// The fair share object's reader over answers written as the central manager writes them
// (and as it must not), the object's data codes, the kind-10 requests the C query takes,
// and the save file's name.
#include "client/VtFairShare.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "client/ArgList.h"
#include "client/VtCQuery.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "util/Vector.h"

namespace {

// One answer record: its body written by body, then the record's end.
std::vector<char> record(const std::function<void(VtStream&)>& body) {
  // Written through a real VtStream so the reader meets genuine record framing; a reader has to
  // call skiprecord before the body.
  VtStream out;
  body(out);
  EXPECT_TRUE(out.endofrecord(1));
  return out.buffer();
}

// Writes bare integers, the form of the answer's heading. route takes a reference because it
// serves reading and writing alike, hence the loop copy v.
void ints(VtStream& s, std::vector<int> values) {
  for (int v : values) s.route(v);
}
// Writes a count followed by the strings, the form readAnswer expects for the entry names.
void strings(VtStream& s, std::vector<std::string> values) {
  Vector<string> v(0, 5);
  for (const std::string& x : values) v.insert(string(x.c_str()));
  v.route(s);
}
// Writes a counted list. The count comes from the number of values, so a short list is made simply
// by passing fewer.
void int_array(VtStream& s, std::vector<int> values) {
  Vector<int> v(0, 5);
  for (int x : values) v.insert(x);
  v.route(s);
}
// Encodes the value as an integer element, which is what readAnswer decodes at the end; a bare
// integer from ints would not match.
void ending(VtStream& s, int value) {
  Element* e = Element::allocate_int(value);
  s.route(*e);
  e->deallocate();
}

// Each row writes one body and states whether it must be accepted and with which refusal. The
// malformed rows break one thing each, so a failure points to one check in readAnswer.
TEST(VtFairShareObject, ReadsTheAnswerAndRefusesOneOutOfForm) {
  struct Case {
    const char* what;
    std::function<void(VtStream&)> body;
    int ok, refusal;
  };
  // The wire order is types, allocated, used and used_kt; the values differ between lists so that
  // a swap shows up.
  auto lists = [](VtStream& s) {
    int_array(s, {0, 1});
    int_array(s, {40, 60});
    int_array(s, {12, 55});
    int_array(s, {3, 0});
  };
  const std::vector<Case> cases = {
      {"two entries",
       [&](VtStream& s) {
         // Two entries, then the time, 100 total shares and an interval of 168 hours.
         ints(s, {2, 1800000000, 100, 168});
         strings(s, {"alice", "staff"});
         lists(s);
         ending(s, 1);
       },
       1, 0},
      {"a refusal: number_of_entries and the ending integer", [](VtStream& s) { ints(s, {-41}); ending(s, 0); }, 1,
       -41},
      {"fewer names than entries",
       [&](VtStream& s) {
         ints(s, {3, 1800000000, 100, 168});
         strings(s, {"alice", "staff"});
         // These lists do hold three values each, so the two names against three entries are the
         // only fault.
         for (int i = 0; i < 4; ++i) int_array(s, {0, 1, 2});
         ending(s, 1);
       },
       0, 0},
      {"a list with a negative count",
       [&](VtStream& s) {
         ints(s, {2, 1800000000, 100, 168});
         strings(s, {"alice", "staff"});
         int_array(s, {0, 1});
         // Bare integers stand where the allocated shares belong, so the reader takes -1 as that
         // list's count.
         ints(s, {-1, 5});
         ending(s, 1);
       },
       0, 0},
      {"a list one short",
       [&](VtStream& s) {
         ints(s, {2, 1800000000, 100, 168});
         strings(s, {"alice", "staff"});
         int_array(s, {0, 1});
         int_array(s, {40, 60});
         int_array(s, {12, 55});
         // The fault sits in the last list, when the names and three lists have already been
         // stored; this exercises the clearing of data that was read correctly.
         int_array(s, {3});
         ending(s, 1);
       },
       0, 0},
      {"no ending integer",
       [&](VtStream& s) {
         ints(s, {2, 1800000000, 100, 168});
         strings(s, {"alice", "staff"});
         lists(s);
       },
       0, 0},
      {"cut short after the heading", [](VtStream& s) { ints(s, {2, 1800000000, 100}); }, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes = record(c.body);
    VtStream in(bytes.data(), bytes.size());
    ASSERT_TRUE(in.skiprecord()) << c.what;
    VtFairShareObject o;
    // Neither start value is one an accepted row expects, so the later comparisons prove that
    // readAnswer wrote both.
    int32_t refusal = 99, end = -1;
    std::string why;
    EXPECT_EQ(o.readAnswer(in, refusal, end, why), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.what;
      // names is filled first and used_kt last, so the pair covers both ends of the reading order.
      EXPECT_TRUE(o.names.empty() && o.used_kt.empty()) << c.what;   // nothing half read is kept
      continue;
    }
    EXPECT_EQ(refusal, c.refusal) << c.what;
    if (c.refusal != 0) {
      // The refusal row writes 0 as its ending integer and has no data to compare, so the checks
      // below are passed over.
      EXPECT_EQ(end, 0);
      continue;
    }
    EXPECT_EQ(end, 1);
    EXPECT_EQ(o.current_time, 1800000000);
    EXPECT_EQ(o.total_shares, 100);
    EXPECT_EQ(o.interval, 168);
    EXPECT_EQ(o.names, (std::vector<std::string>{"alice", "staff"}));
    EXPECT_EQ(o.types, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(o.allocated, (std::vector<int32_t>{40, 60}));
    EXPECT_EQ(o.used, (std::vector<int32_t>{12, 55}));
    EXPECT_EQ(o.used_kt, (std::vector<int32_t>{3, 0}));
  }
}

// Fills the fields directly and reads them back through vt_get_data, so the public call is covered
// along with get, without any stream.
TEST(VtFairShareObject, DataCodesGiveNewCopies) {
  VtFairShareObject o;
  o.current_time = 1800000000;
  o.total_shares = 100;
  o.interval = 168;
  o.names = {"alice", "staff"};
  o.types = {0, 1};
  o.allocated = {40, 60};
  o.used = {12, 55};
  o.used_kt = {3, 0};
  time_t now = 0;
  int total = 0, interval = 0, entries = 0;
  ASSERT_EQ(vt_get_data(&o, VT_FAIR_SHARE_CURRENT_TIME, &now), 0);
  ASSERT_EQ(vt_get_data(&o, VT_FAIR_SHARE_TOTAL_SHARES, &total), 0);
  ASSERT_EQ(vt_get_data(&o, VT_FAIR_SHARE_INTERVAL, &interval), 0);
  ASSERT_EQ(vt_get_data(&o, VT_FAIR_SHARE_ENTRIES, &entries), 0);
  EXPECT_EQ(now, 1800000000);
  EXPECT_EQ(total, 100);
  EXPECT_EQ(interval, 168);
  EXPECT_EQ(entries, 2);
  char** names = nullptr;
  ASSERT_EQ(vt_get_data(&o, VT_FAIR_SHARE_ENTRY_NAMES, &names), 0);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "alice");
  EXPECT_STREQ(names[1], "staff");
  // Two names need a third slot holding NULL, by which callers find the end.
  EXPECT_EQ(names[2], nullptr);
  // The name list goes back through free_strings, while each integer array below is a single block
  // for free.
  free_strings(names);
  const std::vector<std::pair<int, std::vector<int32_t>>> arrays = {
      {VT_FAIR_SHARE_ENTRY_TYPES, {0, 1}},
      {VT_FAIR_SHARE_ALLOCATED_SHARES, {40, 60}},
      {VT_FAIR_SHARE_USED_SHARES, {12, 55}},
      {VT_FAIR_SHARE_USED_KT_SHARES, {3, 0}},
  };
  for (const auto& [code, values] : arrays) {
    int* a = nullptr;
    ASSERT_EQ(vt_get_data(&o, code, &a), 0) << code;
    ASSERT_NE(a, nullptr);
    // The arrays carry no terminator, so the length comes from the entry count, here 2.
    EXPECT_EQ(std::vector<int32_t>(a, a + 2), values) << code;
    free(a);
  }
  int untouched = 7;
  // 4909 is one past the last code; the 7 must survive, because get leaves out alone for a code it
  // does not answer.
  EXPECT_NE(vt_get_data(&o, 4909, &untouched), 0);
  EXPECT_EQ(untouched, 7);
}

// The requests kind 10 takes: every entry, the users, the groups (combined); nothing else.
TEST(VtFairShareQuery, RequestsOfKindTen) {
  // Writable arrays, because the request list is a char** and string literals cannot be placed in
  // it.
  char alice[] = "alice", staff[] = "staff";
  char* names[] = {alice, staff, nullptr};
  std::vector<std::string> many(4097, "u");
  std::vector<char*> too_many;
  // The pointers refer to the strings inside many, which must not be resized while too_many is in
  // use.
  for (std::string& m : many) too_many.push_back(m.data());
  too_many.push_back(nullptr);
  struct Case {
    int flags;
    char** list;
    int rc;
  };
  // Flag 1 goes without a list, while 8 and 16 need one: 8 with null is refused, and so is 1 with
  // names. Flags 2 and 0x20 are refused even with names, as is a list of 4097.
  const std::vector<Case> cases = {
      {1, nullptr, 0}, {8, names, 0}, {16, names, 0},     {8, nullptr, 1},
      {0x20, names, 1}, {1, names, 1}, {8, too_many.data(), 1}, {2, names, 1},
  };
  for (const Case& c : cases) {
    // A new query for each row, so an accepted request cannot influence the next result.
    void* q = vt_query(VT_QUERY_FAIR_SHARE);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(vt_set_request(q, c.flags, c.list, 0), c.rc) << c.flags;
    EXPECT_EQ(vt_deallocate(q), 0);
  }
  // Asked of another daemon than the central manager: refused before anything is sent.
  void* q = vt_query(VT_QUERY_FAIR_SHARE);
  ASSERT_EQ(vt_set_request(q, 8, names, 0), 0);
  // A second request on the same query is accepted as well, which is how users and groups are
  // combined.
  ASSERT_EQ(vt_set_request(q, 16, names, 0), 0);
  // count starts at 5 so that the 0 expected below proves the failing call wrote it.
  int count = 5, error = 0;
  EXPECT_EQ(vt_get_objs(q, 1, nullptr, &count, &error), nullptr);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(count, 0);
  vt_deallocate(q);
}

TEST(VtFairShare, SaveFileNameInItsDirectory) {
  // Covers a plain directory, repeated trailing slashes and the root, where the result must begin
  // with a single slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/fs", "/var/fs/fair_share_data.20270115T080000Z"},
      {"/var/fs//", "/var/fs/fair_share_data.20270115T080000Z"},
      {"/", "/fair_share_data.20270115T080000Z"},
  };
  for (const auto& [dir, path] : cases) EXPECT_EQ(fair_share_save_path(dir, 1800000000), path) << dir;
}

}  // namespace
