// The exchange of reservations with a schedd: who gives way in a conflict, which resources
// are compared, and what the merge answers, on reservations made here.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/LocalMailer.h"
#include "model/Machine.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "sync/Clock.h"
#include "net/TransAction.h"
#include "cm/model/cmMachine.h"
#include "cm/orders/SendAllJobsCommand.h"
#include "tests/support/VtTestSupport.h"

#include "cm/model/cmModel.h"
#include "cm/reservation/ExchangeTestSupport.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"

namespace {

constexpr int64_t HOUR = 3600;

struct Window {
  int64_t start;
  int64_t duration;
  int state;
  int64_t created;
  std::vector<const char*> nodes;
};

void fill(Reservation* r, const char* id, const char* schedd, const Window& w) {
  r->id = id;
  r->schedd_host = schedd;
  r->owner = "ann";
  r->start_time = w.start;
  r->setup_time = w.start;
  r->duration = w.duration;
  r->state = w.state;
  r->creation_time = w.created;
  for (const char* n : w.nodes) r->reserved_nodes.insert(string(n));
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_unique<cmModel>();
    now = Clock::now();
  }
  void TearDown() override {
    reservation_paths()->clear();
    for (Reservation* r : held) r->rel_ref("test");
    model.reset();
    cmModel::themodel = nullptr;
  }
  Reservation* received(const char* id, const char* schedd, const Window& w) {
    auto* r = new Reservation();
    r->get_ref("test");
    fill(r, id, schedd, w);
    return r;
  }
  cmReservation* existing(const char* id, const char* schedd, const Window& w, int update_count = 0) {
    auto* e = new cmReservation(id);
    e->get_ref("test");
    fill(e, id, schedd, w);
    e->update_count = update_count;
    reservation_paths()->add(e, false);
    held.push_back(e);
    return e;
  }

  std::unique_ptr<cmModel> model;
  std::vector<Reservation*> held;
  int64_t now = 0;
};

// One 131 to schedd over a socket pair; the schedd's side, after the opening record, is
// side's. The transaction's status.
int exchange_with(cmMachine* schedd, const std::function<void(VtStream&)>& side) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  auto* tx = new SendAllReservationsOutboundTransaction(schedd);
  tx->get_ref("test");
  std::thread peer([&] {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    if (in.skiprecord() && h.route(in)) side(in);
  });
  {
    VtStream out(fds[0], true);
    tx->executeCommand(&out);
  }
  peer.join();
  const int status = tx->status();
  tx->rel_ref("test");
  return status;
}

// Two one-time reservations: a conflict is an overlap in time and machines; the active one,
// else the earlier made, keeps its machines.
TEST_F(ExchangeTest, OneTimeConflictsByTable) {
  const int64_t t = 1900000000LL;
  struct Row {
    const char* what;
    Window r, e;
    bool kept;          // the received one may be kept
    bool e_gives_way;   // the existing one is on the removal list
  } rows[] = {
      {"no shared machine", {t, HOUR, 0, 10, {"n1"}}, {t, HOUR, 0, 5, {"n2"}}, true, false},
      {"apart in time", {t + 2 * HOUR, HOUR, 0, 1, {"n1"}}, {t, HOUR, 0, 5, {"n1"}}, true, false},
      {"windows that touch overlap", {t + HOUR, HOUR, 0, 1, {"n1"}}, {t, HOUR, 0, 5, {"n1"}}, true, true},
      {"an active existing one wins", {t, HOUR, 0, 1, {"n1"}}, {t, HOUR, Reservation::ACTIVE, 5, {"n1"}}, false,
       false},
      {"the earlier made received one wins", {t, HOUR, 0, 1, {"n1"}}, {t, HOUR, 0, 5, {"n1"}}, true, true},
      {"the earlier made existing one wins", {t, HOUR, 0, 9, {"n1"}}, {t, HOUR, 0, 5, {"n1"}}, false, false},
      {"an active received one wins over a waiting one", {t, HOUR, Reservation::ACTIVE, 9, {"n1"}},
       {t, HOUR, 0, 5, {"n1"}}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Reservation* r = received("s1.1.r", "s1", row.r);
    cmReservation* e = existing("s2.1.r", "s2", row.e);
    std::vector<cmReservation*> removal;
    EXPECT_EQ(recover_reservation(r, e, removal), row.kept);
    EXPECT_EQ(removal.size(), row.e_gives_way ? 1u : 0u);
    for (cmReservation* x : removal) x->rel_ref("recover_reservation");
    r->rel_ref("test");
    reservation_paths()->clear();
  }
}

TEST_F(ExchangeTest, AnAlternateHostListStandsForItsOccurrence) {
  const int64_t t = 1900000000LL;
  Reservation* a = received("s1.1.r", "s1", {t, HOUR, 0, 1, {"n1"}});
  Reservation* b = received("s1.2.r", "s1", {t, HOUR, 0, 1, {"n2"}});
  EXPECT_EQ(overlap_resource(a, t, b, t), 0);
  a->recurring = Reservation::RECURRING;
  SimpleVector<string> alt(0, 5);
  alt.insert(string("n2"));
  a->addAlternate(t + 86400, alt);
  EXPECT_EQ(overlap_resource(a, t + 86400, b, t), 1);   // the alternate's hosts
  EXPECT_EQ(overlap_resource(a, t, b, t), 0);           // not an alternate time: its own
  a->rel_ref("test");
  b->rel_ref("test");
}

// The merge: only this schedd's reservations are taken; a newer copy and a missing one are
// answered; equal update counts answer nothing.
TEST_F(ExchangeTest, TheMergeTakesOnlyTheSendersReservations) {
  vt_test::PrinterCapture cap;
  const int64_t t = now + 10 * HOUR;
  existing("s1.1.r", "s1", {t, HOUR, 0, 1, {"n1"}}, 3);   // newer than the schedd's
  existing("s1.2.r", "s1", {t, HOUR, 0, 1, {"n2"}}, 1);   // same as the schedd's
  existing("s1.3.r", "s1", {t, HOUR, 0, 1, {"n3"}}, 0);   // the schedd lost it
  existing("s2.1.r", "s2", {t, HOUR, 0, 1, {"n4"}}, 5);   // another schedd's
  std::vector<Reservation*> list;
  Reservation* a = received("s1.1.r", "s1", {t, HOUR, 0, 1, {"n1"}});
  a->update_count = 1;
  Reservation* b = received("s1.2.r", "s1", {t, HOUR, 0, 1, {"n2"}});
  b->update_count = 1;
  // A schedd that sends another schedd's reservation does not change it.
  Reservation* forged = received("s2.1.r", "s2", {t, HOUR, Reservation::CANCEL, 1, {"n4"}});
  list = {a, b, forged};
  process_reservations(list, string("s1"));
  std::vector<std::string> answered;
  for (Reservation* r : list) {
    answered.push_back(r->id.c_str());
    r->rel_ref("process_reservations");
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"s1.1.r", "s1.3.r"}));
  EXPECT_EQ(cap.count_containing("RES_SYNC: Reservation s2.1.r names the schedd s2 but was sent by the schedd on s1"), 1);
  string key("s2.1.r");
  cmReservation* kept = reservation_paths()->global_reservation_path.find_r(&key);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->state, Reservation::WAITING);
  kept->rel_ref();
}

// Unknown reservations: one still ahead is admitted as the schedd left it and holds its
// counter unit; one whose end has passed, or that is cancelled, is not admitted.
TEST_F(ExchangeTest, UnknownReservationsAreAdmittedUnlessTheyEnded) {
  const int before = cmReservation::cur_total_reservations;
  std::vector<Reservation*> list = {received("s1.5.r", "s1", {now + 10 * HOUR, HOUR, 0, 1, {"n5"}}),
                                    received("s1.6.r", "s1", {now - 10 * HOUR, HOUR, 0, 1, {"n6"}}),
                                    received("s1.7.r", "s1", {now + 10 * HOUR, HOUR, Reservation::CANCEL, 1, {"n7"}})};
  process_reservations(list, string("s1"));
  for (Reservation* r : list) r->rel_ref("process_reservations");
  auto known = [](const char* id) {
    string key(id);
    cmReservation* r = reservation_paths()->global_reservation_path.find_r(&key);
    if (r) r->rel_ref();
    return r;
  };
  cmReservation* admitted = known("s1.5.r");
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->state, Reservation::WAITING);
  EXPECT_TRUE(reservation_paths()->reservationsetupqueue.contains(admitted));
  EXPECT_EQ(known("s1.6.r"), nullptr);
  EXPECT_EQ(known("s1.7.r"), nullptr);
  EXPECT_EQ(cmReservation::cur_total_reservations, before + 1);
}

// The order 131 with the exchange installed, against a stand-in schedd on a socket pair:
// its list in one record, the answer list with the end marker -1 back.
TEST_F(ExchangeTest, TheResetOrderCarriesTheWholeExchange) {
  const int64_t t = now + 10 * HOUR;
  installReservationExchange();
  cmMachine* schedd = static_cast<cmMachine*>(Machine::get_machine("s1"));
  schedd->setLastKnownVersion(VT_PROTOCOL_VERSION);
  existing("s1.1.r", "s1", {t, HOUR, 0, 1, {"n1"}}, 4);
  existing("s1.3.r", "s1", {t, HOUR, 0, 1, {"n3"}}, 0);
  std::vector<std::string> back;
  int marker = 0;
  EXPECT_EQ(1, exchange_with(schedd, [&](VtStream& in) {
    Reservation* r = received("s1.1.r", "s1", {t, HOUR, 0, 1, {"n1"}});
    r->update_count = 2;
    vt_test::schedd_side_of_exchange(in, r, [&](Reservation* x) {
      back.push_back(std::string(x->id.c_str()) + "#" + std::to_string(x->update_count));
    }, &marker);
  }));
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, (std::vector<std::string>{"s1.1.r#4", "s1.3.r#0"}));
  EXPECT_EQ(marker, -1);
  uninstallReservationExchange();
}


// What the merge asks of the backfill model for the alternates it takes in.
class AlternateRecorder : public ReservationScheduling {
 public:
  int change_reserved_machine_status(cmReservation* r, int status) override {
    calls.push_back("status" + std::to_string(status) + ":" + r->id.c_str());
    return 0;
  }
  int cancel_reservation(cmReservation*) override { return 0; }
  string preemptInvadingSteps(cmReservation* r) override {
    calls.push_back(std::string("invading:") + r->id.c_str());
    return string("");
  }
  std::vector<std::string> calls;
  bool allocationResources(cmReservation*, int64_t, SimpleVector<string>&, cmKtPartition*& p) override {
    p = nullptr;
    return false;
  }
  bool keepAlternate(cmReservation* r, int64_t start, int32_t occurrence, const SimpleVector<string>& hosts) override {
    std::string h;
    for (int i = 0; i < hosts.size(); ++i) h += std::string(i ? "," : "") + hosts[i].c_str();
    kept.push_back(std::string(r->id.c_str()) + "@" + std::to_string(start - base) + "#" + std::to_string(occurrence) +
                   ":" + h);
    return true;
  }
  std::vector<std::string> kept;
  int64_t base = 0;
};

// A recurring reservation taken in from its schedd: its current occurrence runs on the
// alternate planned for its start, and every alternate whose set-up is still ahead (the
// current occurrence's among them) is held in the backfill model on its own machines; one
// whose set-up has begun is not.
TEST_F(ExchangeTest, ARecurringReservationsAlternatesEnterTheBackfillModel) {
  vt_test::PrinterCapture cap;
  for (const char* n : {"n1", "n2", "n3", "n4"}) Machine::get_machine(n);
  Reservation* r = received("s1.8.r", "s1", {0, HOUR, 0, 1, {"n1"}});
  r->recurring = Reservation::RECURRING;
  r->recurrence = "0 10 * * *";
  r->schedule.set(string("0 10 * * *"), now + 86400);
  const int64_t t0 = r->schedule.timeAtIndex(0), t1 = r->schedule.timeAtIndex(1), t2 = r->schedule.timeAtIndex(2);
  r->setReservationStartTime(t0, 0);
  r->setup_lead = 600;
  auto alt = [&](int64_t t, std::vector<const char*> hosts) {
    SimpleVector<string> h(0, 5);
    for (const char* n : hosts) h.insert(string(n));
    r->addAlternate(t, h);
  };
  alt(now + 60, {"n4"});   // its set-up has begun
  alt(t0, {"n2"});
  alt(t1, {"n3"});
  alt(t2, {"n4", "n9"});
  auto* first = new Reservation();
  first->get_ref("test");
  fill(first, "s1.8.r.0", "s1", {t0, HOUR, 0, 1, {"n1"}});
  first->occurrence = true;
  first->current_occurrence_id = 0;
  r->setFirstOccurrence(first);
  first->rel_ref("test");

  AlternateRecorder model_side;
  model_side.base = t0;
  installReservationScheduling(&model_side);
  std::vector<Reservation*> list = {r};
  process_reservations(list, string("s1"));
  for (Reservation* x : list) x->rel_ref("process_reservations");
  uninstallReservationScheduling(&model_side);

  EXPECT_EQ(model_side.kept, (std::vector<std::string>{"s1.8.r@0#0:n2", "s1.8.r@" + std::to_string(t1 - t0) + "#1:n3",
                                                       "s1.8.r@" + std::to_string(t2 - t0) + "#2:n4,n9"}));
  string key("s1.8.r");
  cmReservation* c = reservation_paths()->global_reservation_path.find_r(&key);
  ASSERT_NE(c, nullptr);
  cmReservation* copy = c->current_occurrence();
  ASSERT_NE(copy, nullptr);
  SimpleVector<cmMachine*> on = copy->machineList();
  ASSERT_EQ(on.size(), 1);
  EXPECT_STREQ(on[0]->name().c_str(), "n2");
  EXPECT_EQ(cap.count_containing("cannot be held in the backfill model"), 0);

  // Without a backfill model the merge says so for each alternate ahead and takes the
  // reservation in all the same.
  c->rel_ref();
  reservation_paths()->clear();
  Reservation* again = received("s1.9.r", "s1", {0, HOUR, 0, 1, {"n1"}});
  again->recurring = Reservation::RECURRING;
  again->schedule.set(string("0 10 * * *"), now + 86400);
  again->setReservationStartTime(t0, 0);
  SimpleVector<string> h(0, 5);
  h.insert(string("n3"));
  again->addAlternate(t1, h);
  auto* occ = new Reservation();
  fill(occ, "s1.9.r.0", "s1", {t0, HOUR, 0, 1, {"n1"}});
  occ->occurrence = true;
  occ->current_occurrence_id = 0;
  again->setFirstOccurrence(occ);
  list = {again};
  process_reservations(list, string("s1"));
  for (Reservation* x : list) x->rel_ref("process_reservations");
  EXPECT_EQ(cap.count_containing("RES_SYNC: Reservation s1.9.r: the alternate start " + std::to_string(t1) +
                                 " cannot be held in the backfill model"),
            1);
  key = "s1.9.r";
  c = reservation_paths()->global_reservation_path.find_r(&key);
  EXPECT_NE(c, nullptr);
  if (c) c->rel_ref();
}


// An active reservation taken in loses REMOVE_ON_IDLE and SHARED: the schedd gets it back
// with its update count raised, and the mode-reset mail (2544-808, 809) goes when the merge is
// over, with "Update Queues" free, not at some later timer action.
TEST_F(ExchangeTest, AModeResetIsAnsweredAndMailedOnceTheMergeIsOver) {
  std::vector<std::string> mails;
  std::vector<bool> queues_free;
  reservation_paths()->mail_sender = [&](LocalMailer& m) {
    mails.push_back(m.body().c_str());
    bool free = model->update_queues_lock.try_p() == 1;
    if (free) model->update_queues_lock.v();
    queues_free.push_back(free);
  };
  Reservation* r = received("s1.11.r", "s1", {now - 60, HOUR, Reservation::ACTIVE, 1, {"n1"}});
  r->mode = Reservation::SHARED | Reservation::REMOVE_ON_IDLE;
  r->update_count = 4;
  std::vector<Reservation*> list = {r};
  process_reservations(list, string("s1"));
  reservation_paths()->mail_sender = nullptr;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0]->id.c_str(), "s1.11.r");
  EXPECT_EQ(list[0]->mode & (Reservation::SHARED | Reservation::REMOVE_ON_IDLE), 0);
  EXPECT_GT(list[0]->update_count, 4);
  for (Reservation* x : list) x->rel_ref("process_reservations");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("2544-809 Reservation s1.11.r was received from the"), std::string::npos) << mails[0];
  EXPECT_TRUE(queues_free[0]);
}


// The same through 131 on a socket pair: the routed reservation carries its first
// occurrence and alternates, and the alternates ahead reach the backfill model.
TEST_F(ExchangeTest, TheResetOrderBringsARecurringReservationsAlternates) {
  installReservationExchange();
  for (const char* n : {"n1", "n2", "n3"}) Machine::get_machine(n);
  cmMachine* schedd = static_cast<cmMachine*>(Machine::get_machine("s1"));
  schedd->setLastKnownVersion(VT_PROTOCOL_VERSION);
  AlternateRecorder model_side;
  installReservationScheduling(&model_side);
  RecurringSchedule sched;
  sched.set(string("0 10 * * *"), now + 86400);
  const int64_t t0 = sched.timeAtIndex(0), t1 = sched.timeAtIndex(1);
  model_side.base = t0;
  EXPECT_EQ(1, exchange_with(schedd, [&](VtStream& in) {
    Reservation* r = received("s1.12.r", "s1", {t0, HOUR, 0, 1, {"n1"}});
    ASSERT_EQ(r->setReservationRecurrence(string("0 10 * * *"), now + 86400), 0);
    r->setup_lead = 600;
    r->setup_time = t0 - 600;
    SimpleVector<string> h2(0, 5), h3(0, 5);
    h2.insert(string("n2"));
    h3.insert(string("n3"));
    r->addAlternate(t0, h2);
    r->addAlternate(t1, h3);
    auto* first = new Reservation();
    fill(first, "s1.12.r.0", "s1", {t0, HOUR, 0, 1, {"n1"}});
    first->occurrence = true;
    first->current_occurrence_id = 0;
    r->setFirstOccurrence(first);
    vt_test::schedd_side_of_exchange(in, r);
  }));
  uninstallReservationScheduling(&model_side);
  uninstallReservationExchange();
  EXPECT_EQ(model_side.kept, (std::vector<std::string>{"s1.12.r@0#0:n2", "s1.12.r@" + std::to_string(t1 - t0) + "#1:n3"}));
  string key("s1.12.r");
  cmReservation* c = reservation_paths()->global_reservation_path.find_r(&key);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->current_occurrence(), nullptr);
  SimpleVector<cmMachine*> on = c->current_occurrence()->machineList();
  ASSERT_EQ(on.size(), 1);
  EXPECT_STREQ(on[0]->name().c_str(), "n2");
  c->rel_ref();
}


// A reservation the schedd holds in SETUP is taken in by its state: into the start queue,
// its set-up run again (its machines reserved, the invading steps preempted), its modes
// reset.
TEST_F(ExchangeTest, ASetupReservationIsSetUpAgain) {
  Machine::get_machine("n1");
  AlternateRecorder model_side;
  installReservationScheduling(&model_side);
  Reservation* r = received("s1.13.r", "s1", {now + 120, HOUR, Reservation::SETUP, 1, {"n1"}});
  r->setup_time = now - 60;
  r->mode = Reservation::SHARED;
  std::vector<Reservation*> list = {r};
  process_reservations(list, string("s1"));
  for (Reservation* x : list) x->rel_ref("process_reservations");
  uninstallReservationScheduling(&model_side);
  string key("s1.13.r");
  cmReservation* c = reservation_paths()->global_reservation_path.find_r(&key);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state, Reservation::SETUP);
  EXPECT_TRUE(reservation_paths()->reservationstartqueue.contains(c));
  EXPECT_FALSE(reservation_paths()->reservationsetupqueue.contains(c));
  EXPECT_EQ(c->mode & Reservation::SHARED, 0);
  EXPECT_EQ(model_side.calls, (std::vector<std::string>{"status1:s1.13.r", "invading:s1.13.r"}));
  c->rel_ref();
}

}  // namespace
