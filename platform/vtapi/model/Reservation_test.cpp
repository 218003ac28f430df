// The reservation record: its trip over a stream, the refusal of unsound records, the
// identifiers, the list changes, the selection and the result texts.
#include "model/Reservation.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/VtStream.h"
#include "model/ReservationRc.h"

namespace {

// Midnight, so JAN1 + 36000 is 10:00, the hour in "0 10 * * *", and each later day adds 86400.
constexpr int64_t JAN1 = 1893456000;   // 2030-01-01 00:00 UTC

SimpleVector<string> list(std::initializer_list<const char*> names) {
  SimpleVector<string> v(0, 5);
  for (const char* n : names) v.insert(string(n));
  return v;
}

// Builds a one-hour daily reservation with something in every collection the trip test reads back.
// The result holds one reference labelled "test", which the caller gives up with rel_ref("test").
Reservation* make_recurring() {
  auto* r = new Reservation();
  r->get_ref("test");
  // The lead sets setup_time relative to the start: a 10:00 start gives a setup at 09:50.
  r->setReservationSetupLead(600);
  r->setReservationAttributes(string("node1"), 7, string("node1"), string("alice"), string("staff"), JAN1 + 36000,
                              3600, Reservation::SHARED | Reservation::FIRM_BINDING, list({"bob"}), list({"dev"}),
                              Reservation::WAITING, JAN1 + 10 * 86400, string("0 10 * * *"), Reservation::RECURRING,
                              0, 0);
  r->reserved_nodes = list({"node2", "node3"});
  // The cancelled and the history-pending set get different numbers, so a mix-up of the two on the
  // way would show.
  r->cancelled_occurrences.insert(2);
  r->HistoryPendingOccurrences.insert(1);
  r->insert_bound_step(string("node1.4.0"), 0);
  // Bound to occurrence 3, unlike the step before it, so the test can tell that the occurrence
  // travels with its step.
  r->insert_bound_step(string("node1.5.0"), 3);
  // The key is the start of occurrence 3: three days after the first, at 10:00. The host list is
  // stored at the same index as its time, and the two must stay equal in number.
  r->addAlternate(JAN1 + 3 * 86400 + 36000, list({"node4", "node5"}));
  // The argument is the index given to the first time of the schedule; 0 makes 1 January
  // occurrence 0.
  r->schedule.backOffFirst(0);
  auto* occ = new Reservation();
  // Copies the id "node1.7.r" too, so the ".1" and the occurrence's own start time have to be set
  // after this call.
  occ->setData(r);
  occ->occurrence = true;
  occ->setOccurrenceID(1);
  occ->id += ".1";
  occ->setReservationStartTime(JAN1 + 86400 + 36000, 0);
  // The occurrence was given no reference here; the one r takes is its only one, so it lives as
  // long as r keeps it.
  r->setFirstOccurrence(occ);
  return r;
}

// The record written, then read back through the record factory; null when refused.
Reservation* trip(Reservation* r) {
  VtStream out;
  if (!out.route(static_cast<Element&>(*r))) return nullptr;
  if (!out.endofrecord(1)) return nullptr;
  VtStream in(out.buffer().data(), out.buffer().size());
  if (!in.skiprecord()) return nullptr;
  Element* e = nullptr;
  if (!Element::route_decode(in, e) || !e) return nullptr;
  auto* got = dynamic_cast<Reservation*>(e);
  // The factory chooses the class from the type code in the record, so the result is checked
  // before it is used as a Reservation.
  if (!got) {
    Context::discard(e);
    return nullptr;
  }
  // As with make_recurring, the caller releases this reference under the same label.
  got->get_ref("test");
  return got;
}

TEST(ReservationRecord, TravelsWholeWithItsFirstOccurrence) {
  Reservation* r = make_recurring();
  // Set directly to a value the few setter calls would not reach, so 41 can only come from the
  // record.
  r->update_count = 41;
  Reservation* got = trip(r);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->sub_type(), VT_TYPE_RESERVATION);
  EXPECT_STREQ(got->id.c_str(), "node1.7.r");
  EXPECT_STREQ(got->owner.c_str(), "alice");
  EXPECT_STREQ(got->group.c_str(), "staff");
  EXPECT_EQ(got->start_time, JAN1 + 36000);
  EXPECT_EQ(got->setup_time, JAN1 + 36000 - 600);
  EXPECT_EQ(got->duration, 3600);
  EXPECT_EQ(got->expiration, JAN1 + 10 * 86400);
  EXPECT_EQ(got->mode, Reservation::SHARED | Reservation::FIRM_BINDING);
  EXPECT_EQ(got->update_count, 41);
  EXPECT_TRUE(got->isRecurring());
  // The schedule works on the receiving side: index 1 is the second day, 2 January at 10:00.
  EXPECT_EQ(got->schedule.timeAtIndex(1), JAN1 + 86400 + 36000);
  EXPECT_TRUE(got->occurrenceCancelled(2));
  EXPECT_TRUE(got->historyPending(1));
  EXPECT_EQ(got->reserved_nodes.size(), 2);
  EXPECT_EQ(got->users.size(), 1);
  ASSERT_EQ(got->bound_steps.size(), 2u);
  EXPECT_STREQ(got->bound_steps[1].step_id.c_str(), "node1.5.0");
  EXPECT_EQ(got->bound_steps[1].occurrence, 3);
  ASSERT_EQ(got->alternate_times.size(), 1);
  EXPECT_EQ(got->alternateAt(JAN1 + 3 * 86400 + 36000), 0);
  ASSERT_EQ(got->alternate_hosts.size(), 1u);
  EXPECT_STREQ(got->alternate_hosts[0][1].c_str(), "node5");
  ASSERT_NE(got->first_occurrence, nullptr);
  EXPECT_STREQ(got->first_occurrence->id.c_str(), "node1.7.r.1");
  EXPECT_TRUE(got->first_occurrence->isOccurrence());
  // Being an occurrence is a flag beside the recurring type, so the copy answers true to both.
  EXPECT_TRUE(got->first_occurrence->isRecurring());
  EXPECT_EQ(got->first_occurrence->current_occurrence_id, 1);
  EXPECT_EQ(got->first_occurrence->start_time, JAN1 + 86400 + 36000);

  // A renumbered schedule keeps its numbering on the way.
  r->schedule.backOffFirst(4);
  Reservation* renumbered = trip(r);
  ASSERT_NE(renumbered, nullptr);
  // Index 4 now names the first time, 1 January at 10:00, which index 0 named before.
  EXPECT_EQ(renumbered->schedule.timeAtIndex(4), JAN1 + 36000);
  renumbered->rel_ref("test");
  got->rel_ref("test");
  r->rel_ref("test");
}

// Each row spoils a sound record; the read refuses it.
TEST(ReservationRecord, UnsoundRecordsAreRefused) {
  struct Row {
    const char* what;
    std::function<void(Reservation*)> change;
  } rows[] = {
      {"state not known", [](Reservation* r) { r->state = 9; }},
      {"negative duration", [](Reservation* r) { r->duration = -1; }},
      {"expiration below -1", [](Reservation* r) { r->expiration = -5; }},
      {"type not known", [](Reservation* r) { r->recurring = 3; }},
      {"recurrence that does not convert", [](Reservation* r) { r->recurrence = "0 25 * * *"; }},
      {"empty id", [](Reservation* r) { r->id = ""; }},
      {"id longer than the bound", [](Reservation* r) { r->id = string(std::string(5000, 'x').c_str()); }},
      {"first occurrence that is no occurrence copy", [](Reservation* r) { r->first_occurrence->occurrence = false; }},
      {"occurrence copy with an occurrence of its own",
       [](Reservation* r) {
         // The added copy has an id and its flag set, so what is wrong is the depth: a first
         // occurrence may not carry another one.
         auto* x = new Reservation();
         x->id = "x.1.r.0";
         x->occurrence = true;
         r->first_occurrence->setFirstOccurrence(x);
       }},
      {"alternates without their host lists", [](Reservation* r) { r->alternate_times.insert(JAN1); }},
  };
  // Each row starts from a fresh record, so a refusal belongs to the one change that row makes.
  for (const Row& row : rows) {
    Reservation* r = make_recurring();
    row.change(r);
    Reservation* got = trip(r);
    EXPECT_EQ(got, nullptr) << row.what;
    if (got) got->rel_ref("test");
    r->rel_ref("test");
  }
  // A field code the record does not know.
  VtStream out;
  // Built by hand because a Reservation does not write a field code it does not know. The order is
  // the record type, then one field as code, value type and value, then the end mark; only the
  // code is wrong.
  int type = VT_TYPE_RESERVATION, code = VT_RES_ID - 1, int_type = VT_TYPE_INT, v = 0, end = VT_SPEC_END_OF_FIELDS;
  ASSERT_TRUE(xdr_int(out.xdr(), &type) && xdr_int(out.xdr(), &code) && xdr_int(out.xdr(), &int_type) &&
              xdr_int(out.xdr(), &v) && xdr_int(out.xdr(), &end) && out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  Element* e = nullptr;
  EXPECT_FALSE(Element::route_decode(in, e) && e);
}

TEST(ReservationIds, FormsAndOccurrences) {
  struct Row {
    const char* id;
    // Kinds as the rows show them: 1 is a full host.number.r, 2 lacks the host or the ".r", 3 ends
    // in an occurrence number, 4 is malformed.
    int kind;
    const char* cut;
    int oid;
  } rows[] = {
      {"node1.example.com.12.r", 1, "node1.example.com.12.r", -1},
      {"node1.example.com.12.r.3", 3, "node1.example.com.12.r", 3},
      {"12.r", 2, "12.r", -1},
      {"12", 2, "12", -1},
      {"node1.12", 2, "node1.12", -1},
      {"12.r.0", 3, "12.r", 0},
      {"node1..12.r", 4, "node1..12.r", -1},
      {"node1.r", 4, "node1.r", -1},
      {"", 4, "", -1},
      {"node 1.12.r", 4, "node 1.12.r", -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parseReservationIdType(r.id), r.kind) << r.id;
    // No row expects -2, so an id without an occurrence must have its -1 written by the call.
    int oid = -2;
    EXPECT_STREQ(cut_occurrence_id(string(r.id), oid).c_str(), r.cut) << r.id;
    EXPECT_EQ(oid, r.oid) << r.id;
  }
  char host[256] = {};
  // A host name that fills the buffer may come back without a terminator; the zeroed last byte,
  // kept out of the length, supplies it.
  gethostname(host, sizeof host - 1);
  string id("12");
  // A bare number is completed with the local host name and ".r".
  ASSERT_EQ(formFullRid(id), 0);
  EXPECT_STREQ(id.c_str(), (std::string(host) + ".12.r").c_str());
  string with_occ("node1.5.r.2");
  int oid = -1;
  // This form reports the occurrence number and still leaves it in the id.
  ASSERT_EQ(formFullRid(with_occ, oid), 0);
  EXPECT_STREQ(with_occ.c_str(), "node1.5.r.2");
  EXPECT_EQ(oid, 2);
  string bad("x..y");
  // On failure the result is negative and the caller's string keeps its text.
  EXPECT_LT(formFullRid(bad), 0);
  EXPECT_STREQ(bad.c_str(), "x..y");

  // Width 0 means no limit.
  EXPECT_STREQ(trunc_reservation_id(string("node1.example.com.12.r"), 0).c_str(), "node1.example.com.12.r");
  EXPECT_STREQ(trunc_reservation_id(string("node1.example.com.12.r"), 12).c_str(), "node1.12.r");
  // Dropping the domain is not enough here, so the host is cut too: ".12.r" takes 5 of the 12
  // characters and leaves 7, "averylo".
  EXPECT_STREQ(trunc_reservation_id(string("averylonghostname.example.com.12.r"), 12).c_str(), "averylo.12.r");

  // The index order finds a reservation by an occurrence's id.
  Reservation r;
  r.id = "node1.5.r";
  string key("node1.5.r.3"), other("node1.6.r");
  // The occurrence number in the key is ignored, so "node1.5.r.3" equals the reservation
  // "node1.5.r".
  EXPECT_EQ(reservation_id_compare(&r, &key), 0);
  EXPECT_NE(reservation_id_compare(&r, &other), 0);
}

TEST(ReservationLists, ChangesAndSelection) {
  Reservation* r = make_recurring();
  // "bob" is on the list already and is not added twice: one name plus two gives two.
  EXPECT_EQ(r->changeUsers(Reservation::USERS_ADD, list({"carol", "bob"})), 0);
  EXPECT_EQ(r->users.size(), 2);
  EXPECT_EQ(r->changeUsers(Reservation::USERS_DELETE, list({"bob"})), 0);
  EXPECT_STREQ(r->users[0].c_str(), "carol");
  EXPECT_EQ(r->changeUsers(Reservation::USERS_REPLACE, list({"dave"})), 0);
  EXPECT_STREQ(r->users[0].c_str(), "dave");
  // Each list accepts only its own operations; a group operation on the user list is refused with
  // -1.
  EXPECT_EQ(r->changeUsers(Reservation::GROUPS_ADD, list({"x"})), -1);
  EXPECT_EQ(r->changeGroups(Reservation::GROUPS_ADD, list({"ops"})), 0);
  EXPECT_EQ(r->groups.size(), 2);
  // A name that is not reserved, "nodeX", is passed over without stopping the removal of "node2".
  r->removeReservedNodes(list({"node2", "nodeX"}));
  ASSERT_EQ(r->reserved_nodes.size(), 1);
  EXPECT_STREQ(r->reserved_nodes[0].c_str(), "node3");

  // The rows rest on what the changes above left: owner alice of group staff, user dave, groups
  // dev and ops, host node3. An empty list does not restrict, and lists given together must all
  // match, so alice with node9 is not taken.
  struct Row {
    const char* what;
    SimpleVector<string> users, groups, hosts, bps;
    bool taken;
  } rows[] = {
      {"no lists", list({}), list({}), list({}), list({}), true},
      {"the owner", list({"alice"}), list({}), list({}), list({}), true},
      {"a listed user", list({"dave"}), list({}), list({}), list({}), true},
      {"another user", list({"eve"}), list({}), list({}), list({}), false},
      {"the owning group", list({}), list({"staff"}), list({}), list({}), true},
      {"a listed group", list({}), list({"ops"}), list({}), list({}), true},
      {"a reserved host, long name", list({}), list({}), list({"node3.example.com"}), list({}), true},
      {"a host not reserved", list({}), list({}), list({"node9"}), list({}), false},
      {"all hosts", list({}), list({}), list({"all"}), list({}), true},
      {"user and host both", list({"alice"}), list({}), list({"node9"}), list({}), false},
      {"base partitions", list({}), list({}), list({}), list({"bp1"}), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(r->selectReservation(row.users, row.groups, row.hosts, row.bps), row.taken) << row.what;

  // Use: the owner, a listed user, a member of a listed group.
  EXPECT_TRUE(Reservation::canUse(r, string("alice")));
  EXPECT_TRUE(Reservation::canUse(r, string("dave")));
  EXPECT_FALSE(Reservation::canUse(r, string("nobody-such-user")));
  EXPECT_FALSE(Reservation::canUse(nullptr, string("alice")));
  struct passwd* me = getpwuid(getuid());
  struct group* my_group = me ? getgrgid(me->pw_gid) : nullptr;
  // The membership check needs a real account, so it runs only where the process's user and group
  // both have entries.
  if (me && my_group) {
    // Refused before the group is listed and admitted after, so the group alone makes the
    // difference.
    EXPECT_FALSE(Reservation::canUse(r, string(me->pw_name)));
    r->changeGroups(Reservation::GROUPS_ADD, list({my_group->gr_name}));
    EXPECT_TRUE(Reservation::canUse(r, string(me->pw_name)));
  }
  r->rel_ref("test");
}

TEST(ReservationRecord, SettersKeepTheirCompanions) {
  Reservation* r = make_recurring();
  // Later checks compare with this count, since the setters in make_recurring may already have
  // moved it.
  int count = r->update_count;
  r->setReservationStartTime(JAN1 + 50000, 0);
  EXPECT_EQ(r->setup_time, JAN1 + 50000 - 600);
  EXPECT_EQ(r->update_count, count);
  // The second argument decides whether the call counts as an update; the 0 above moved the times
  // and left update_count alone.
  r->setReservationStartTime(JAN1 + 60000, 1);
  EXPECT_EQ(r->update_count, count + 1);
  r->setReservationModificationTime(JAN1);
  EXPECT_EQ(r->update_count, count + 2);
  r->setModeShared(false);
  r->setModeRemoveOnIdle(true);
  // Each setter touches its own bit: SHARED is cleared, REMOVE_ON_IDLE set, and FIRM_BINDING
  // stays.
  EXPECT_EQ(r->mode, Reservation::REMOVE_ON_IDLE | Reservation::FIRM_BINDING);
  // Text that does not convert gives a nonzero result and leaves the old recurrence in place.
  EXPECT_NE(r->setReservationRecurrence(string("bad"), JAN1), 0);
  EXPECT_STREQ(r->recurrence.c_str(), "0 10 * * *");
  EXPECT_EQ(r->setReservationRecurrence(string("0 8 * * *"), JAN1), 0);
  EXPECT_EQ(r->schedule.timeAtIndex(0), JAN1 + 8 * 3600);

  // The first occurrence is held by one reference; a new one replaces it.
  Reservation* first = r->first_occurrence;
  // The extra reference keeps the object alive after r lets go of it, so its count can still be
  // read.
  first->get_ref("test");
  EXPECT_EQ(first->display_ref(), 2);
  r->setFirstOccurrence(nullptr);
  EXPECT_EQ(first->display_ref(), 1);
  r->setFirstOccurrence(r);   // never its own occurrence
  EXPECT_EQ(r->first_occurrence, nullptr);
  first->rel_ref("test");

  // setData copies the data, not the first occurrence.
  Reservation copy;
  copy.setData(r);
  EXPECT_STREQ(copy.id.c_str(), r->id.c_str());
  EXPECT_EQ(copy.bound_steps.size(), r->bound_steps.size());
  EXPECT_EQ(copy.first_occurrence, nullptr);

  // The step is bound already. One removal then leaves no trace of it, which shows that binding
  // again added no second entry.
  EXPECT_EQ(r->insert_bound_step(string("node1.4.0"), 9), 0);
  EXPECT_EQ(r->remove_bound_step(string("node1.4.0")), 1);
  EXPECT_EQ(r->locate_bound_step(string("node1.4.0")), -1);

  string text;
  r->to_string(text);
  EXPECT_NE(std::string(text.c_str()).find("\t RES: id = node1.7.r\n"), std::string::npos);
  r->rel_ref("test");
}

TEST(ReservationRc, EveryCodeHasItsOwnText) {
  std::set<std::string> seen;
  for (int rc : {0, -1, -2, -3, -4, -5, -6, -7, -11, -12, -13, -14, -15, -16, -17, -18, -19, -20, -21, -32, -37,
                 -38, -39, -40, -41}) {
    std::string t = reservation_rc(rc);
    EXPECT_EQ(t.find("return code"), std::string::npos) << rc;
    // The insert reports false for a text already in the set, so two codes sharing a text fail
    // here.
    EXPECT_TRUE(seen.insert(t).second) << rc;
  }
  // A code outside the table still gets a text, with the number in it.
  EXPECT_NE(std::string(reservation_rc(-99)).find("-99"), std::string::npos);
}

}  // namespace
