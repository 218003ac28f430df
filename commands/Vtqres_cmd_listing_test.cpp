// vtqres's listings over real reservation records: state names, the shortening of names,
// the standard rows with their windows and -R occurrences, the long block, the raw line and
// the recurring window with its Future Occurrences.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "commands/Vtq_cmd_format.h"
#include "commands/Vtqres_cmd_listing.h"
#include "core/Element.h"
#include "model/Reservation.h"

namespace {

// 2030-06-01 10:00 UTC.
constexpr long kTen = 1906538400L;

// Runs the listings over Reservation objects built in memory. The tests keep raw pointers that
// stay valid until TearDown, because the fixture holds a reference on what one_time makes.
class QresListingTest : public ::testing::Test {
 protected:
  // The expected rows hold wall-clock text such as "6/1  10:00", so the zone is fixed to UTC.
  // setenv changes just the environment; tzset makes the C library take the new zone up before a
  // time is converted.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Gives back the reference one_time took, under the same "test" label. An occurrence made in
  // daily is not in made_, so no reference is dropped for it here.
  void TearDown() override {
    for (Reservation* r : made_) r->rel_ref("test");
  }

  // start is in epoch seconds and minutes is turned into seconds for the record: 90 becomes 5400,
  // which the standard listing shows as 90 again. The two host names are what the #Nodes value of
  // 2 in the expected rows comes from.
  Reservation* one_time(const std::string& id, long start, int minutes) {
    Reservation* r = new Reservation();
    r->get_ref("test");
    made_.push_back(r);
    r->id = id.c_str();
    r->owner = "alice";
    r->group = "staff";
    r->start_time = start;
    r->duration = 60L * minutes;
    r->state = Reservation::WAITING;
    r->reserved_nodes.insert("node1.example.com");
    r->reserved_nodes.insert("node2.example.com");
    return r;
  }

  // Daily at 10:00 from kTen; its current occurrence is current (the first occurrence).
  Reservation* daily(const std::string& id, int current, long expiration = -1) {
    // kTen is itself a 10:00, so it fits the schedule set below and is occurrence 0; occurrence n
    // starts at kTen + n * 86400.
    Reservation* r = one_time(id, kTen, 60);
    EXPECT_EQ(0, r->setReservationRecurrence("0 10 * * *", kTen));
    // The default of -1 means no expiration and is printed as "none" in the long block.
    r->expiration = expiration;
    Reservation* occ = new Reservation();
    occ->occurrence = true;
    // An occurrence's id is the reservation's id plus its index: "node1.1.r" with current 5 gives
    // "node1.1.r.5".
    occ->id = (id + "." + std::to_string(current)).c_str();
    occ->owner = r->owner;
    occ->start_time = r->schedule.timeAtIndex(current);
    occ->duration = r->duration;
    occ->state = Reservation::ACTIVE;
    r->setFirstOccurrence(occ);
    return r;
  }

  // The listing of objects under state.
  std::string standard(QresState& st, const std::vector<Reservation*>& objects) {
    // One QresListing serves the whole sequence of calls, since the rows mode 8 collects are kept
    // in the object for mode 4 to print.
    QresListing l(st);
    // Starts at 1 because objects[0] is handed over separately as first; starting at 0 would list
    // it twice.
    size_t at = 1;
    QresNext next = [&]() -> void* {
      // The walk passes void*, which loses the type, so the pointer is first converted to
      // Element*. A base class can sit at another address than the whole object, so a bare
      // Reservation* turned into void* would not be interchangeable with it.
      return at < objects.size() ? static_cast<Element*>(objects[at++]) : nullptr;
    };
    void* first = objects.empty() ? nullptr : static_cast<Element*>(objects[0]);
    std::string out;
    // Collecting uses up the cursor, which is not rewound between the calls. Without -W or -R this
    // step is skipped and mode 4 does the walk itself.
    if (st.W_option || st.R_option) l.DisplayStandardList(8, first, next, out);
    l.DisplayStandardList(1, first, next, out);
    l.DisplayStandardList(2, first, next, out);
    l.DisplayStandardList(4, first, next, out);
    return out;
  }
  std::string long_list(QresState& st, const std::vector<Reservation*>& objects) {
    // objects must hold at least one entry, as objects[0] is read without a check; standard
    // accepts an empty list.
    QresListing l(st);
    size_t at = 1;
    QresNext next = [&]() -> void* {
      return at < objects.size() ? static_cast<Element*>(objects[at++]) : nullptr;
    };
    std::string out;
    l.DisplayLongList(static_cast<Element*>(objects[0]), next, out);
    return out;
  }

  std::vector<Reservation*> made_;
};

TEST_F(QresListingTest, StateNamesAndShortenedNames) {
  // 6 and -1 lie just outside the valid range of 0 to 5 on either side.
  const struct { int state; const char* full; const char* abbrev; } states[] = {
      {0, "WAITING", "W"}, {1, "SETUP", "S"},   {2, "ACTIVE", "A"},     {3, "ACTIVE_SHARED", "AS"},
      {4, "CANCEL", "CA"}, {5, "COMPLETE", "C"}, {6, "UNDEFINED", "U"}, {-1, "UNDEFINED", "U"}};
  for (const auto& s : states) {
    EXPECT_STREQ(s.full, reservation_state_string(s.state, 2)) << s.state;
    EXPECT_STREQ(s.full, reservation_state_string(s.state, 4)) << s.state;
    EXPECT_STREQ(s.abbrev, reservation_state_string(s.state, 0)) << s.state;
  }
  // For type 8, "a.b.c.d.e" keeps a, d and e, while "host.12.0" already has three parts and stays
  // whole. Type 1 stands for a type that shortens nothing.
  const struct { const char* in; int type; const char* out; } chops[] = {
      {"node1.example.com", 4, "node1"},  {"node1", 4, "node1"},
      {"a.b.c.d.e", 8, "a.d.e"},          {"host.dom.12.0", 8, "host.12.0"},
      {"host.12.0", 8, "host.12.0"},      {"alice.example", 1, "alice.example"}};
  for (const auto& c : chops) {
    std::string t = c.in;
    chop_domain(t, c.type);
    EXPECT_EQ(c.out, t) << c.in << " " << c.type;
  }
  EXPECT_EQ("MESH", enum_to_connection(0));
  // A known value can have an empty name: 2 gives "", whereas 7 gives "<unknown>".
  EXPECT_EQ("", enum_to_connection(2));
  EXPECT_EQ("<unknown>", enum_to_connection(7));
  const int shape[] = {1, 2, 4};
  EXPECT_EQ("1x2x4", numbers_to_shape(shape));
  EXPECT_EQ("", numbers_to_shape(nullptr));
}

TEST_F(QresListingTest, StandardRowsAndTheirWindow) {
  Reservation* r = one_time("node1.1.r", kTen, 90);
  QresState st;
  const std::string out = standard(st, {r});
  EXPECT_EQ(
      "ID                       Owner      ST Start Time  Duration #Nodes\n"
      "------------------------ ---------- -- ----------- -------- ------\n"
      "node1.1.r                alice      W   6/1  10:00       90      2\n",
      out);

  // -b keeps a reservation that has not ended at the begin time; -e one that starts before
  // the end time.
  const struct { bool b; long begin; bool e; long end; bool shown; } windows[] = {
      {true, kTen + 30 * 60, false, 0, true},   {true, kTen + 90 * 60, false, 0, false},
      {false, 0, true, kTen + 1, true},         {false, 0, true, kTen, false}};
  // The reservation covers kTen to kTen + 5400, and both limits are exclusive: a begin time
  // exactly at its end hides it, and so does an end time exactly at its start, while kTen + 1
  // shows it.
  for (const auto& w : windows) {
    QresState s;
    s.b_option = w.b;
    s.begin_time_int = w.begin;
    s.e_option = w.e;
    s.end_time_int = w.end;
    EXPECT_EQ(w.shown, standard(s, {r}).find("node1.1.r") != std::string::npos) << w.begin << " " << w.end;
    // The same window is reused for the long listing, so both listings must agree on what is
    // shown.
    s.query_mode = 2;
    EXPECT_EQ(w.shown, long_list(s, {r}).find("Reservation node1") != std::string::npos) << w.begin << " " << w.end;
  }
}

TEST_F(QresListingTest, WideColumnsAndStateOutsideTheRange) {
  Reservation* r = one_time("averyveryverylonghostname.example.com.12345.r", kTen, 60);
  r->owner = "a_rather_long_owner";
  r->state = 9;
  QresState narrow;
  const std::string cut = standard(narrow, {r});
  // The expected cell comes from trunc_reservation_id and is padded to the column's 24 characters;
  // the owner is cut to 10, giving "a_rather_l".
  std::string id = trunc_reservation_id(r->id, 24).c_str();
  id.resize(24, ' ');
  EXPECT_NE(std::string::npos, cut.find("\n" + id + " a_rather_l U ")) << cut;
  QresState wide;
  wide.W_option = true;
  const std::string all = standard(wide, {r});
  EXPECT_NE(std::string::npos, all.find("averyveryverylonghostname.example.com.12345.r a_rather_long_owner U ")) << all;
}

TEST_F(QresListingTest, NamedOccurrencesGiveOneRowEach) {
  // Occurrence 6 starts on 6/7 and 7 on 6/8. The expiration falls on occurrence 8's start, 6/9, so
  // 9 is past it.
  Reservation* r = daily("node1.1.r", 5, kTen + 8 * 86400);
  Reservation* other = one_time("node1.2.r", kTen, 30);
  Reservation* third = one_time("node1.3.r", kTen, 30);
  Reservation* unnamed = one_time("node1.4.r", kTen, 30);
  QresState st;
  st.R_option = true;
  // Three entries name the same object, so one reservation can take several entries off the list
  // and give several rows.
  st.reservationlist_with_oid = {"node1.1.r.6", "node1.1.r.7", "node1.1.r.9", "node1.3.r"};
  const std::string out = standard(st, {r, other, third, unnamed});
  // Occurrence 9 starts after the expiration: no row. A reservation between named ones is
  // listed once; once the list is empty the walk ends.
  EXPECT_NE(std::string::npos, out.find("\nnode1.2.r ")) << out;
  EXPECT_NE(std::string::npos, out.find("\nnode1.3.r ")) << out;
  EXPECT_EQ(std::string::npos, out.find("node1.4.r")) << out;
  EXPECT_NE(std::string::npos, out.find("node1.1.r.6              alice      W   6/7  10:00       60      2\n")) << out;
  EXPECT_NE(std::string::npos, out.find("node1.1.r.7              alice      W   6/8  10:00       60      2\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("node1.1.r.9")) << out;
  EXPECT_EQ(st.res_rec_size, 0);
}

TEST_F(QresListingTest, LongBlockAndRawLine) {
  Reservation* r = one_time("node1.1.r", kTen, 60);
  // With both binding bits set, the block prints "firm".
  r->mode = Reservation::FIRM_BINDING | Reservation::SOFT_BINDING;
  r->creation_time = kTen - 3600;
  r->modified_by = "alice";
  r->modification_time = kTen - 1800;
  QresState st;
  st.query_mode = 2;
  // With this option set the block below shows node1 for node1.example.com; the raw line, made
  // without it, keeps the full names.
  st.s_option = true;
  const std::string block = long_list(st, {r});
  const std::string expect = "=============== Reservation node1.1.r ===============\n"
                             "               ID: node1.1.r\n"
                             "    Creation Time: " + NLS_Time_r(kTen - 3600) + "\n"
                             "            Owner: alice\n"
                             "            Group: staff\n"
                             "       Start Time: " + NLS_Time_r(kTen) + "\n"
                             "         Duration: 60 minutes\n"
                             "Expected End Time: " + NLS_Time_r(kTen + 3600) + "\n"
                             "           SHARED: no\n"
                             "   REMOVE_ON_IDLE: no\n"
                             "   Binding Method: firm\n"
                             "           Status: WAITING\n"
                             "      Modified By: alice\n"
                             "Modification Time: " + NLS_Time_r(kTen - 1800) + "\n"
                             "            Users: 0\n"
                             "           Groups: 0\n"
                             "            Nodes: 2\n"
                             "                   node1\n"
                             "                   node2\n"
                             "        Job Steps: 0\n";
  EXPECT_EQ(expect, block);
  EXPECT_EQ(1, st.display_record_number);

  QresState raw;
  raw.query_mode = 4;
  const std::string line = long_list(raw, {r});
  // Empty lists still keep their place between the separators: "!0!!0!!2!" is no users, no groups,
  // then two nodes. The binding method of the long block has no field here.
  EXPECT_EQ("node1.1.r!" + NLS_Time_r(kTen - 3600) + "!alice!staff!" + NLS_Time_r(kTen) + "!60!" +
                NLS_Time_r(kTen + 3600) + "!no!no!WAITING!alice!" + NLS_Time_r(kTen - 1800) +
                "!0!!0!!2!node1.example.com,node2.example.com!0!\n",
            line);
}

TEST_F(QresListingTest, RecurringWindowAndFutureOccurrences) {
  Reservation* r = daily("node1.1.r", 2);
  r->cancelled_occurrences.insert(3);
  r->insert_bound_step("node1.example.com.4.0", 1);
  // The second argument is the occurrence the step is bound from. With occurrence 2 shown, the
  // step bound at 1 is in its block and the one bound at 4 is not.
  r->insert_bound_step("node1.example.com.5.0", 4);
  QresState st;
  st.query_mode = 2;
  st.now = kTen + 2 * 86400 + 600;   // within occurrence 2
  const std::string out = long_list(st, {r});
  EXPECT_NE(std::string::npos, out.find("=============== Reservation node1.1.r.2 ===============\n")) << out;
  EXPECT_NE(std::string::npos, out.find("           Status: ACTIVE\n")) << out;
  // Steps bound up to the shown occurrence only; every step in the section.
  EXPECT_NE(std::string::npos, out.find("        Job Steps: 1\n                   node1.example.com.4.0\n")) << out;
  EXPECT_NE(std::string::npos, out.find("       Expiration: none\n       Recurrence: 0 10 * * *\n")) << out;
  EXPECT_NE(std::string::npos, out.find("                   10:00 of\n                   every day\n")) << out;
  EXPECT_NE(std::string::npos, out.find("       Start Time: (2) (" + NLS_Time_r(kTen + 2 * 86400) + ")\n")) << out;
  // Canceled occurrence 3 is left out of the future start times and appears under Canceled OIDs
  // instead.
  EXPECT_EQ(std::string::npos, out.find("(3) (")) << out;
  EXPECT_NE(std::string::npos, out.find("    Canceled OIDs: 3 \n")) << out;
  EXPECT_NE(std::string::npos, out.find("        Job Steps: 2\n                   node1.4.0\n                   node1.5.0\n"))
      << out;

  // -b before the current occurrence: the occurrence active then, COMPLETE.
  QresState b;
  b.query_mode = 2;
  b.b_option = true;
  // Ten minutes into occurrence 1, while the clock stands in occurrence 2, so occurrence 1 is
  // already over.
  b.begin_time_int = kTen + 86400 + 600;
  b.now = st.now;
  const std::string past = long_list(b, {r});
  EXPECT_NE(std::string::npos, past.find("Reservation node1.1.r.1 =")) << past;
  EXPECT_NE(std::string::npos, past.find("           Status: COMPLETE\n")) << past;
  // -b within a canceled occurrence: that occurrence, CANCEL.
  b.begin_time_int = kTen + 3 * 86400 + 600;
  const std::string canceled = long_list(b, {r});
  EXPECT_NE(std::string::npos, canceled.find("Reservation node1.1.r.3 =")) << canceled;
  EXPECT_NE(std::string::npos, canceled.find("           Status: CANCEL\n")) << canceled;

  // -R naming another occurrence: its block, no Future Occurrences.
  QresState named;
  named.query_mode = 2;
  named.R_option = true;
  // now stays 0 in this state, so the listing reads the real clock.
  named.reservationlist_with_oid = {"node1.1.r.3"};
  const std::string three = long_list(named, {r});
  EXPECT_NE(std::string::npos, three.find("Reservation node1.1.r.3 =")) << three;
  EXPECT_NE(std::string::npos, three.find("           Status: CANCEL\n")) << three;
  EXPECT_EQ(std::string::npos, three.find("Future Occurrences")) << three;
}

TEST_F(QresListingTest, WindowOfARecurringReservation) {
  Reservation* r = daily("node1.1.r", 0, kTen + 3 * 86400);   // expiration on occurrence 3's start
  // -9 is neither an occurrence id nor the special values -1 and -2, so an output left unwritten
  // shows up in the checks.
  int first = -9, last = -9;
  const long before = kTen - 60, after_exp = kTen + 4 * 86400;
  EXPECT_EQ(0, CalculateOid(r, &before, nullptr, &first, &last, kTen));
  EXPECT_EQ(3, last);   // the occurrence at the expiration is listed
  EXPECT_EQ(0, CalculateOid(r, &before, &after_exp, &first, &last, kTen));
  EXPECT_EQ(2, last);   // with an end after the expiration it is not
  // Two days past the expiration, where no occurrence is left to find.
  const long late = kTen + 5 * 86400;
  EXPECT_EQ(-1, CalculateOid(r, &late, nullptr, &first, &last, kTen));
  // A pointer to zero is a given begin time and fails, unlike a null pointer, which means no limit
  // was given.
  const long zero = 0;
  EXPECT_EQ(-1, CalculateOid(r, &zero, nullptr, &first, &last, kTen));
  EXPECT_EQ(-1, CalculateOid(nullptr, nullptr, nullptr, &first, &last, kTen));
  // A reservation without recurrence counts as a single occurrence with id 0, even when no window
  // is given.
  Reservation* once = one_time("node1.2.r", kTen, 60);
  EXPECT_EQ(0, CalculateOid(once, nullptr, nullptr, &first, &last, kTen));
  EXPECT_EQ(0, last);
}

}  // namespace
