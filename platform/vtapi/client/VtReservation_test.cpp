// The reservation calls' conversions of the commands' records into the request records,
// against a fixed clock in UTC.
#include "client/VtReservation.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/RecurringSchedule.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "tests/support/VtTestSupport.h"

namespace {

// 2030-05-01 00:00 UTC.
constexpr int64_t kNow = 1903824000;

// Puts single blanks between the entries, so one string comparison checks the count, the order and
// the text of a list at once.
std::string joined(const SimpleVector<string>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::string(l[i].c_str());
  return s;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files another one
// wrote.
class ReservationCalls : public ::testing::Test {
 protected:
  // The records carry local times as text while the expected values are fixed second counts, so
  // the two agree only with TZ set to UTC. tzset makes the C library take up the new value. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(dir_.ok());
  }
  // Returns the full path. A caller that puts its c_str() into a record must keep the returned
  // string alive until the build call is done.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
  vt_test::TempDir dir_{"vt_reservation_calls"};
};

// The list ends at the null pointer, as no count travels with it. The casts are needed because the
// records hold plain char pointers.
char* hosts_a[] = {const_cast<char*>("node1"), const_cast<char*>("free"), nullptr};

TEST_F(ReservationCalls, MakeRecordBecomesTheRequest) {
  int two = 2;
  VT_reservation_param p{};
  p.start_time = const_cast<char*>("06/01/2030 10:00");
  p.duration = 60;
  p.data_type = RESERVATION_BY_NODE;
  p.data = &two;
  p.mode = 1 | 4;
  VtMakeReservationParms r;
  std::string why;
  ASSERT_EQ(0, build_make_request(p, r, why, kNow)) << why;
  // 31 days and 10 hours after kNow: 1903824000 + 31 * 86400 + 36000 = 1906538400.
  EXPECT_EQ(1906538400, r.start_time);
  // The record gives minutes and the request holds seconds: 60 * 60 = 3600.
  EXPECT_EQ(3600, r.duration);
  EXPECT_EQ(RESERVATION_BY_NODE, r.data_type);
  // For RESERVATION_BY_NODE the data pointer leads to an int, the node count; the other kinds read
  // the same pointer as text or as a list.
  EXPECT_EQ(2, r.number_of_nodes);
  EXPECT_EQ(5, r.mode);
  EXPECT_FALSE(r.recurring());
  // What the schedd fills is left empty.
  EXPECT_STREQ("", r.owner.c_str());
  EXPECT_STREQ("", r.schedd_host.c_str());

  // A host file becomes its host list; comments, blank lines and blanks go.
  const std::string file = write("hosts", "# reserved\n\n  node1 \nnode2\n#node3\n");
  // Starts from a copy of the valid record, so that only the kind and its data differ.
  VT_reservation_param h = p;
  h.data_type = RESERVATION_BY_HOSTFILE;
  h.data = const_cast<char*>(file.c_str());
  VtMakeReservationParms rh;
  ASSERT_EQ(0, build_make_request(h, rh, why, kNow)) << why;
  // The kind changes on the way: the request carries the names read from the file, not the path.
  EXPECT_EQ(RESERVATION_BY_HOSTLIST, rh.data_type);
  EXPECT_EQ("node1 node2", joined(rh.node_list));

  // A daily schedule: its crontab text travels, the first occurrence is the next one.
  int err = 0;
  VT_crontab_time* cron = cvt_string_to_crontab("0 10 * * *", err);
  ASSERT_TRUE(cron);
  VT_reservation_param d = p;
  // With a recurrence no start time is needed, since the first start is worked out from the
  // schedule and kNow.
  d.start_time = nullptr;
  d.recurrence = cron;
  d.data_type = RESERVATION_BY_HOSTLIST;
  d.data = hosts_a;
  d.expiration = const_cast<char*>("12/31/2030 23:00");
  VtMakeReservationParms rd;
  ASSERT_EQ(0, build_make_request(d, rd, why, kNow)) << why;
  EXPECT_TRUE(rd.recurring());
  // kNow is midnight, so the next 10:00 falls on the same day, ten hours later.
  EXPECT_EQ(kNow + 10 * 3600, rd.start_time);
  EXPECT_EQ(1924988400, rd.expiration);
  EXPECT_EQ("node1 free", joined(rd.node_list));
  RecurringSchedule s;
  EXPECT_EQ(0, rd.schedule(s));
  // Index 0 is the first occurrence, so index 1 is a day later: 10 + 24 = 34 hours after kNow.
  // This shows that the schedule can be rebuilt from the request alone.
  EXPECT_EQ(kNow + 34 * 3600, s.timeAtIndex(1));
  // The test owns the crontab record that cvt_string_to_crontab returned; d merely points to it,
  // so it is freed after the last use of d.
  free_crontab(cron);
}

TEST_F(ReservationCalls, MakeRecordFaultsAreNamed) {
  int two = 2;
  // The base record of the cases below; a case spoils one aspect of a copy, so the refusal can be
  // traced to that change.
  VT_reservation_param ok{};
  ok.start_time = const_cast<char*>("10:00");
  ok.duration = 60;
  ok.data_type = RESERVATION_BY_NODE;
  ok.data = &two;
  // The last field is a fragment looked for in the message, not its full text. In the duration
  // case 40000000 minutes would be 2400000000 seconds, more than the 2147483647 a 32-bit int can
  // hold. The expiration case fails because the record has no recurrence.
  struct Case {
    const char* label;
    void (*change)(VT_reservation_param&);
    const char* why;
  } cases[] = {
      {"start", [](VT_reservation_param& p) { p.start_time = const_cast<char*>("25:99"); }, "start time"},
      {"no start", [](VT_reservation_param& p) { p.start_time = nullptr; }, "start time"},
      {"expiration", [](VT_reservation_param& p) { p.expiration = const_cast<char*>("10:00"); }, "one-time"},
      {"duration", [](VT_reservation_param& p) { p.duration = 40000000; }, "too large"},
      {"file", [](VT_reservation_param& p) { p.data_type = RESERVATION_BY_HOSTFILE; p.data = const_cast<char*>("/nonexistent/h"); }, "cannot be read"},
      {"step", [](VT_reservation_param& p) { p.data_type = RESERVATION_BY_JOBSTEP; p.data = const_cast<char*>("node1.x"); }, "job step"},
      {"kind", [](VT_reservation_param& p) { p.data_type = 17; }, "method"},
  };
  for (const Case& c : cases) {
    VT_reservation_param p = ok;
    c.change(p);
    // The request and the message are new in each round, so text left by an earlier case cannot
    // satisfy the search.
    VtMakeReservationParms r;
    std::string why;
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, build_make_request(p, r, why, kNow)) << c.label;
    EXPECT_NE(std::string::npos, why.find(c.why)) << c.label << ": " << why;
  }
  // This file can be read but holds just a comment and a blank line, which must give another
  // message than a file that cannot be opened.
  const std::string empty = write("empty", "# none\n\n");
  VT_reservation_param p = ok;
  p.data_type = RESERVATION_BY_HOSTFILE;
  p.data = const_cast<char*>(empty.c_str());
  VtMakeReservationParms r;
  std::string why;
  EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, build_make_request(p, r, why, kNow));
  EXPECT_NE(std::string::npos, why.find("names no host")) << why;
}

TEST_F(ReservationCalls, ChangeEntriesBecomeTheRequest) {
  // The entries hold pointers to these variables, which therefore have to outlive the build call.
  int plus30 = 30, minus15 = -15, five = 5, yes = 1, soft = 8;
  char* users[] = {const_cast<char*>("bob"), nullptr};
  std::vector<VT_reservation_change> e = {
      {RESERVATION_ADD_DURATION, &plus30},
      {RESERVATION_ADD_START_TIME, &minus15},
      {RESERVATION_BY_NODE, &five},
      {RESERVATION_ADD_USERS, users},
      {RESERVATION_MODE_SHARED, &yes},
      {RESERVATION_OWNER, const_cast<char*>("carol")},
      {RESERVATION_BINDING_METHOD, &soft},
      {RESERVATION_RECURRENCE, const_cast<char*>("0 8 * * 1-5")},
      {RESERVATION_EXPIRATION, const_cast<char*>("12/31/2030 23:00")},
      {RESERVATION_OCCURRENCE, nullptr},
  };
  // The pointers are taken once e is complete; adding to e afterwards could move its elements and
  // leave them dangling.
  std::vector<VT_reservation_change*> list;
  for (auto& c : e) list.push_back(&c);
  list.push_back(nullptr);
  VtChangeReservationParms r;
  std::string why;
  ASSERT_EQ(0, build_change_request("node1.3.r", list.data(), r, why, kNow)) << why;
  EXPECT_STREQ("node1.3.r", r.reservation_id.c_str());
  EXPECT_EQ(3, r.duration_kind);
  // Changes of time are given in minutes too: 30 becomes 1800 seconds, and -15 becomes -900 with
  // its sign kept.
  EXPECT_EQ(1800, r.duration);
  EXPECT_EQ(1, r.start_time_kind);
  EXPECT_EQ(-900, r.start_time);
  EXPECT_EQ(RESERVATION_BY_NODE, r.node_kind);
  EXPECT_EQ(5, r.number_of_nodes);
  EXPECT_EQ(RESERVATION_ADD_USERS, r.user_list_kind);
  EXPECT_EQ("bob", joined(r.user_list));
  // No entry names groups, and -1 marks such an untouched field. Zero could not serve as the mark,
  // because it is a value that can be asked for, as remove_on_idle shows below.
  EXPECT_EQ(-1, r.group_list_kind);
  EXPECT_EQ(1, r.shared);
  EXPECT_EQ(-1, r.remove_on_idle);
  EXPECT_EQ(1, r.owner_change);
  EXPECT_STREQ("carol", r.new_owner.c_str());
  EXPECT_EQ(8, r.binding_method);
  EXPECT_STREQ("0 8 * * 1-5", r.recurrence.c_str());
  EXPECT_EQ(1924988400, r.expiration);
  EXPECT_EQ(1, r.single_occurrence);

  // A change list of any length is read whole.
  std::vector<VT_reservation_change> many(400, VT_reservation_change{RESERVATION_MODE_SHARED, &yes});
  int zero = 0;
  // The one entry that differs stands last, behind 400 equal ones. If reading stopped early,
  // remove_on_idle would still be -1.
  many.push_back({RESERVATION_MODE_REMOVE_ON_IDLE, &zero});
  list.clear();
  for (auto& c : many) list.push_back(&c);
  list.push_back(nullptr);
  VtChangeReservationParms m;
  ASSERT_EQ(0, build_change_request("node1.3.r", list.data(), m, why, kNow)) << why;
  EXPECT_EQ(0, m.remove_on_idle);

  // Faults: a malformed id, a schedule that is no crontab form, a wrong binding method.
  int two = 2;
  // Has the five fields of a crontab text, but hour 25 lies outside 0 to 23.
  VT_reservation_change bad_cron{RESERVATION_RECURRENCE, const_cast<char*>("0 25 * * *")};
  VT_reservation_change bad_method{RESERVATION_BINDING_METHOD, &two};
  // Uses an entry that was accepted above, so in the first call the malformed id is the sole cause
  // of the refusal.
  VT_reservation_change* l1[] = {&e[0], nullptr};
  VT_reservation_change* l2[] = {&bad_cron, nullptr};
  VT_reservation_change* l3[] = {&bad_method, nullptr};
  VtChangeReservationParms x;
  EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, build_change_request("a.b.c.d.e", l1, x, why, kNow));
  EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, build_change_request("node1.3.r", l2, x, why, kNow));
  EXPECT_NE(std::string::npos, why.find("crontab")) << why;
  EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, build_change_request("node1.3.r", l3, x, why, kNow));
}

TEST_F(ReservationCalls, RemoveAndBindRecordsBecomeTheRequests) {
  char* all[] = {const_cast<char*>("all"), nullptr};
  VT_remove_reservation_param p;
  // p is declared without an initializer, so this call has to come before the fields are set.
  vt_init_remove_reservation_param(410, &p);
  p.reservation_ids = all;
  p.begin_time = const_cast<char*>("06/01/2030 10:00");
  VtRemoveReservationParms r;
  std::string why;
  ASSERT_EQ(0, build_remove_request(p, r, why)) << why;
  EXPECT_EQ("all", joined(r.reservation_ids));
  EXPECT_EQ(1906538400, r.begin_time);
  // A bound that was not given arrives as 0.
  EXPECT_EQ(0, r.end_time);
  p.end_time = const_cast<char*>("not a time");
  EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, build_remove_request(p, r, why));

  // One list names both steps and jobs. The form of the name decides: node1.5.0 with three parts
  // goes to steps, node1.6 with two goes to jobs.
  char* steps[] = {const_cast<char*>("node1.5.0"), const_cast<char*>("node1.6"), nullptr};
  VT_bind_param b{steps, const_cast<char*>("node1.12.r"), 0, 4};
  VtBindParms rb;
  ASSERT_EQ(0, build_bind_request(b, rb, why)) << why;
  EXPECT_EQ("node1.5.0", joined(rb.steps));
  EXPECT_EQ("node1.6", joined(rb.jobs));
  EXPECT_STREQ("node1.12.r", rb.reservation_id.c_str());
  EXPECT_EQ(4, rb.binding_method);
  // Unbinding needs no reservation id; the null pointer becomes an empty string in the request.
  VT_bind_param u{steps, nullptr, 1, 0};
  VtBindParms ru;
  ASSERT_EQ(0, build_bind_request(u, ru, why)) << why;
  EXPECT_EQ(1, ru.unbind);
  EXPECT_STREQ("", ru.reservation_id.c_str());
  char* bad[] = {const_cast<char*>("node1.x.y"), nullptr};
  VT_bind_param bb{bad, const_cast<char*>("node1.12.r"), 0, 0};
  EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, build_bind_request(bb, rb, why));
}

}  // namespace
