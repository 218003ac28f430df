// The reservations' lifecycle on records made here: the state change and its side
// effects, the timer queues' actions, the planning of recurring occurrences, admission
// (also in restart mode) and the mails, sent only once "Update Queues" is free.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "log/LocalMailer.h"
#include "sync/Clock.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Records what the lifecycle asks of the backfill scheduler.
class RecordingScheduling : public ReservationScheduling {
 public:
  int change_reserved_machine_status(cmReservation* r, int status) override {
    calls.push_back(std::string("status") + std::to_string(status) + ":" + r->id.c_str());
    return 0;
  }
  int cancel_reservation(cmReservation* r) override {
    calls.push_back(std::string("cancel:") + r->id.c_str());
    return 0;
  }
  string preemptInvadingSteps(cmReservation* r) override {
    calls.push_back(std::string("invading:") + r->id.c_str());
    return string(invading.c_str());
  }
  bool allocationResources(cmReservation*, int64_t, SimpleVector<string>&, cmKtPartition*& p) override {
    p = nullptr;
    return false;
  }
  std::vector<std::string> calls;
  std::string invading;
};

class ReservationLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_unique<cmModel>();
    // The removal queue would act at once on a reservation that just ended.
    model->remove_completed_interval = 3600;
    // A tap asks for a negotiation cycle (no pending work is applied here).
    model->setConfiguredMaxCycleDelay(1);
    paths = reservation_paths();
    paths->send_data = [this](cmReservation* r) { sent.push_back(r->id.c_str()); };
    paths->send_remove_order = [this](cmReservation* r) { removal_orders.push_back(r->id.c_str()); };
    paths->mail_sender = [this](LocalMailer& m) {
      mails.push_back(m.body());
      bool free = model->update_queues_lock.try_p() == 1;
      if (free) model->update_queues_lock.v();
      mail_while_queues_free.push_back(free);
    };
    installReservationScheduling(&scheduling);
  }
  void TearDown() override {
    uninstallReservationScheduling(&scheduling);
    paths->clear();
    for (cmReservation* r : held) r->rel_ref("test");
    paths->send_data = nullptr;
    paths->send_remove_order = nullptr;
    paths->mail_sender = nullptr;
    // An action that waited for "Update Queues" ends before the model goes.
    for (ReservationQueue* q : {static_cast<ReservationQueue*>(&paths->reservationsetupqueue),
                                static_cast<ReservationQueue*>(&paths->reservationstartqueue),
                                static_cast<ReservationQueue*>(&paths->reservationendqueue),
                                static_cast<ReservationQueue*>(&paths->reservationremovequeue)})
      q->wait_till_inactive();
    model.reset();
    cmModel::themodel = nullptr;
  }

  // A one-time reservation a day ahead (no queue fires during the test), held by the test.
  cmReservation* make(const char* id, int state = Reservation::WAITING, int mode = 0) {
    auto* r = new cmReservation(id);
    r->get_ref("test");
    held.push_back(r);
    r->owner = "alice";
    r->schedd_host = "sched1";
    r->state = state;
    r->mode = mode;
    r->setup_lead = 300;
    r->setReservationStartTime(Clock::now() + 86400, 0);
    r->duration = 3600;
    return r;
  }
  // A daily recurring reservation in the index of all reservations.
  cmReservation* recurring(const char* id, int64_t expiration = -1) {
    cmReservation* r = make(id);
    r->recurring = Reservation::RECURRING;
    r->recurrence = "0 10 * * *";
    r->schedule.set(string("0 10 * * *"), Clock::now() + 86400);
    r->setReservationStartTime(r->schedule.timeAtIndex(0), 0);
    r->expiration = expiration;
    paths->add(r, false);
    return r;
  }
  bool inGlobal(cmReservation* r) {
    string key = r->id;
    cmReservation* found = paths->global_reservation_path.find_r(&key);
    if (found) found->rel_ref("test");
    return found == r;
  }
  bool isActive(cmReservation* r) {
    bool found = false;
    paths->active_reservation_path.scan(
        [](cmReservation* x, void* want, void* flag) {
          if (x == want) *static_cast<bool*>(flag) = true;
        },
        r, &found);
    return found;
  }
  std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }

  std::unique_ptr<cmModel> model;
  ReservationPaths* paths = nullptr;
  RecordingScheduling scheduling;
  std::vector<cmReservation*> held;
  std::vector<std::string> sent, removal_orders, mails;
  std::vector<bool> mail_while_queues_free;
};

// Each state's side effects on the backfill scheduler; an unknown state is only stored.
TEST_F(ReservationLifecycleTest, StateChangeSideEffects) {
  struct Row {
    int state;
    const char* calls;
  } rows[] = {
      {Reservation::WAITING, ""},
      {Reservation::SETUP, "status1:r.1.r,invading:r.1.r"},
      {Reservation::ACTIVE, "status1:r.1.r"},
      {Reservation::ACTIVE_SHARED, "status0:r.1.r"},
      {Reservation::CANCEL, "cancel:r.1.r"},
      {Reservation::COMPLETE, "status0:r.1.r"},
      {9, ""},
  };
  for (const Row& row : rows) {
    cmReservation* r = make("r.1.r");
    scheduling.calls.clear();
    r->setReservationStatus(row.state);
    EXPECT_EQ(r->state, row.state);
    EXPECT_EQ(joined(scheduling.calls), row.calls) << row.state;
  }
  EXPECT_TRUE(mails.empty());
}

// Without a backfill scheduler a state is stored and nothing else is claimed.
TEST_F(ReservationLifecycleTest, NoSchedulerChangesOnlyTheState) {
  uninstallReservationScheduling(&scheduling);
  cmReservation* r = make("r.2.r");
  r->setReservationStatus(Reservation::SETUP);
  r->setReservationStatus(Reservation::CANCEL);
  EXPECT_EQ(r->state, Reservation::CANCEL);
  EXPECT_TRUE(scheduling.calls.empty());
  installReservationScheduling(&scheduling);
}

// CANCEL, then COMPLETE: the counter units go back once; an occurrence copy holds none.
TEST_F(ReservationLifecycleTest, CounterUnitsGoBackOnce) {
  int32_t before = cmReservation::cur_total_reservations;
  cmReservation* r = make("r.3.r");
  r->group = "staff";
  r->initializeCM(nullptr, nullptr);
  ASSERT_EQ(cmReservation::cur_total_reservations, before + 1);
  r->setReservationStatus(Reservation::CANCEL);
  EXPECT_EQ(cmReservation::cur_total_reservations, before);
  r->setReservationStatus(Reservation::COMPLETE);
  EXPECT_EQ(cmReservation::cur_total_reservations, before);
}

// The first three queues: the move each makes, and none for a cancelled or complete one.
TEST_F(ReservationLifecycleTest, QueueActionsByStateAndQueue) {
  enum Q { SETUPQ, STARTQ, ENDQ };
  struct Row {
    const char* what;
    Q queue;
    int state;
    int want_state;
    bool next_queue;   // in the next queue (start, end, removal)
    bool active;
  } rows[] = {
      {"set-up time: SETUP, then the start queue", SETUPQ, Reservation::WAITING, Reservation::SETUP, true, false},
      {"cancelled before its set-up time", SETUPQ, Reservation::CANCEL, Reservation::CANCEL, false, false},
      {"start time: ACTIVE, the end queue and the active index", STARTQ, Reservation::SETUP, Reservation::ACTIVE,
       true, true},
      {"complete before its start time", STARTQ, Reservation::COMPLETE, Reservation::COMPLETE, false, false},
      {"end time: COMPLETE, then the removal queue", ENDQ, Reservation::ACTIVE, Reservation::COMPLETE, true, false},
      {"cancelled before its end: dropped, nothing else changed", ENDQ, Reservation::CANCEL, Reservation::CANCEL,
       false, true},
  };
  for (const Row& row : rows) {
    cmReservation* r = make("r.4.r", row.state);
    paths->add(r, row.queue == ENDQ);
    ReservationQueue* queues[] = {&paths->reservationsetupqueue, &paths->reservationstartqueue,
                                  &paths->reservationendqueue, &paths->reservationremovequeue};
    ASSERT_EQ(queues[row.queue]->enqueue(r), 1) << row.what;
    sent.clear(), removal_orders.clear(), scheduling.calls.clear();
    queues[row.queue]->process(r);
    EXPECT_EQ(r->state, row.want_state) << row.what;
    EXPECT_FALSE(queues[row.queue]->contains(r)) << row.what;
    EXPECT_EQ(queues[row.queue + 1]->contains(r), row.next_queue) << row.what;
    EXPECT_EQ(isActive(r), row.active) << row.what;
    bool moved = row.state != row.want_state;
    EXPECT_EQ(sent.size(), moved && row.queue == STARTQ ? 1u : 0u) << row.what;
    EXPECT_EQ(removal_orders.size(), moved && row.queue == ENDQ ? 1u : 0u) << row.what;
    if (moved && row.queue == STARTQ) {
      EXPECT_GT(r->actual_start_time, 0) << row.what;
    }
    if (moved && row.queue == ENDQ) {
      EXPECT_GT(r->actual_end_time, 0) << row.what;
    }
    paths->clear();
  }
}

// The removal: a one-time reservation leaves the index; a recurring one with occurrences
// pending only loses them; an occurrence copy never touches the index.
TEST_F(ReservationLifecycleTest, RemovalFromTheIndex) {
  cmReservation* once = make("r.5.r", Reservation::COMPLETE);
  paths->add(once, false);
  removeReservationFromQueue(once);
  EXPECT_FALSE(inGlobal(once));

  cmReservation* rec = recurring("r.6.r");
  SimpleVector<int32_t> pending(0, 1);
  pending.insert(2);
  rec->setHistoryPendingOccurrences(pending);
  removeReservationFromQueue(rec);
  EXPECT_TRUE(inGlobal(rec));
  EXPECT_EQ(rec->HistoryPendingOccurrences.size(), 0);

  cmReservation* copy = make("r.6.r.1");
  copy->occurrence = true;
  removeReservationFromQueue(copy);
  EXPECT_TRUE(inGlobal(rec));
  removeReservationFromQueue(nullptr);
}

// The next occurrence: after, or at with the flag; cancelled ones skipped; past the
// expiration the reservation completes; an id without occurrence plans nothing.
TEST_F(ReservationLifecycleTest, NextOccurrencePlanning) {
  struct Row {
    const char* what;
    const char* id;
    bool include_current;
    std::vector<int> cancelled;
    int expiration_days;   // -1 none, else days after occurrence 0
    const char* want_copy;   // null: no copy made
    int want_state;
  } rows[] = {
      {"the one after", "r.7.r.0", false, {}, -1, "r.7.r.1", Reservation::WAITING},
      {"the named one again", "r.7.r.2", true, {}, -1, "r.7.r.2", Reservation::WAITING},
      {"cancelled occurrences skipped", "r.7.r.0", false, {1, 2}, -1, "r.7.r.3", Reservation::WAITING},
      {"past the expiration: complete", "r.7.r.0", false, {}, 0, nullptr, Reservation::COMPLETE},
      {"no occurrence in the id", "r.7.r", false, {}, -1, nullptr, Reservation::WAITING},
  };
  for (const Row& row : rows) {
    cmReservation* r = recurring("r.7.r");
    if (row.expiration_days >= 0) r->expiration = r->schedule.timeAtIndex(0) + row.expiration_days * 86400 + 60;
    for (int c : row.cancelled) r->cancelled_occurrences.insert(c);
    processRecurringReservation(string(row.id), row.include_current);
    cmReservation* copy = r->current_occurrence();
    EXPECT_EQ(r->state, row.want_state) << row.what;
    if (!row.want_copy) {
      EXPECT_EQ(copy, nullptr) << row.what;
      EXPECT_EQ(paths->reservationremovequeue.contains(r), row.want_state == Reservation::COMPLETE) << row.what;
    } else {
      ASSERT_NE(copy, nullptr) << row.what;
      EXPECT_STREQ(copy->id.c_str(), row.want_copy) << row.what;
      EXPECT_TRUE(copy->isOccurrence()) << row.what;
      EXPECT_EQ(copy->state, Reservation::WAITING) << row.what;
      EXPECT_EQ(copy->start_time, r->schedule.timeAtIndex(copy->current_occurrence_id)) << row.what;
      EXPECT_TRUE(paths->reservationsetupqueue.contains(copy)) << row.what;
    }
    paths->clear();
  }
}

// A recurring job's steps arriving now belong to the current occurrence while it waits, else
// to the next one; a reservation that is not there, or not recurring, names none.
TEST_F(ReservationLifecycleTest, TheOccurrenceARecurringJobArrivesFor) {
  struct Row {
    const char* what;
    const char* asked;
    int copy_state;   // -1: a one-time reservation
    int want;
    const char* want_name;
  } rows[] = {
      {"current occurrence waiting", "r.7.r", Reservation::WAITING, 2, "r.7.r.2"},
      {"named by an occurrence id", "r.7.r.5", Reservation::WAITING, 2, "r.7.r.2"},
      {"current occurrence set up", "r.7.r", Reservation::SETUP, 3, "r.7.r.3"},
      {"current occurrence active", "r.7.r", Reservation::ACTIVE, 3, "r.7.r.3"},
      {"unknown reservation", "r.99.r", Reservation::WAITING, -1, "untouched"},
      {"one-time reservation", "r.7.r", -1, -1, "untouched"},
  };
  for (const Row& row : rows) {
    if (row.copy_state == -1) {
      paths->add(make("r.7.r"), false);
    } else {
      cmReservation* r = recurring("r.7.r");
      ASSERT_EQ(r->createFirstOccurrence(2), 0);
      r->current_occurrence()->state = row.copy_state;
    }
    string name("untouched");
    EXPECT_EQ(recurring_job_occurrence(string(row.asked), name), row.want) << row.what;
    EXPECT_STREQ(name.c_str(), row.want_name) << row.what;
    paths->clear();
  }
}

// Admission puts the object that runs into the queue of its state; restart mode resets the
// modes that no longer fit and mails it, after "Update Queues" is released.
TEST_F(ReservationLifecycleTest, AdmissionByStateAndRestart) {
  const int SH = Reservation::SHARED, RI = Reservation::REMOVE_ON_IDLE;
  struct Row {
    const char* what;
    int state;
    int mode;
    bool restart;
    bool setup_passed;
    int want_mode;
    bool want_reset;
  } rows[] = {
      {"new WAITING: set-up queue, modes kept", Reservation::WAITING, SH | RI, false, true, SH | RI, false},
      {"restart WAITING, set-up to come: kept", Reservation::WAITING, SH | RI, true, false, SH | RI, false},
      {"restart WAITING, set-up passed: default", Reservation::WAITING, SH | RI, true, true, 0, true},
      {"restart SETUP: default", Reservation::SETUP, SH, true, false, 0, true},
      {"restart ACTIVE: both cleared", Reservation::ACTIVE, SH | RI, true, false, 0, true},
      {"restart ACTIVE_SHARED keeps SHARED", Reservation::ACTIVE_SHARED, SH | RI, true, false, SH, true},
      {"restart CANCEL: the index only", Reservation::CANCEL, SH, true, false, SH, false},
  };
  for (const Row& row : rows) {
    cmReservation* r = make("r.8.r", row.state, row.mode);
    if (row.setup_passed) r->setReservationStartTime(Clock::now() + 60, 0);
    mails.clear();
    bool failed = true;
    // The lock is held to the row's end: a set-up time already passed makes the set-up
    // queue act at once, and its action waits for the lock; the row's clear takes the
    // reservation out first, so that the action finds nothing to do.
    SemaphoreGuard queues = model->lockUpdateQueues("test");
    bool reset = enqueue_reservation(r, row.restart, &failed);
    EXPECT_FALSE(failed) << row.what;
    EXPECT_EQ(reset, row.want_reset) << row.what;
    EXPECT_EQ(r->mode, row.want_mode) << row.what;
    EXPECT_TRUE(inGlobal(r)) << row.what;
    EXPECT_EQ(paths->reservationsetupqueue.contains(r), row.state == Reservation::WAITING) << row.what;
    EXPECT_EQ(paths->reservationstartqueue.contains(r), row.state == Reservation::SETUP) << row.what;
    bool active = row.state == Reservation::ACTIVE || row.state == Reservation::ACTIVE_SHARED;
    EXPECT_EQ(paths->reservationendqueue.contains(r), active) << row.what;
    EXPECT_EQ(isActive(r), active) << row.what;
    EXPECT_TRUE(mails.empty()) << row.what;   // queued, not sent
    EXPECT_EQ(sendPendingReservationMails(), row.want_reset ? 1 : 0) << row.what;
    if (row.want_reset) {
      ASSERT_EQ(mails.size(), 1u) << row.what;
      EXPECT_NE(mails[0].find("2544-809 Reservation r.8.r was received from the\nSchedd on sched1"),
                std::string::npos)
          << mails[0];
    }
    paths->clear();
  }
}

// A recurring reservation admitted new runs its occurrence 0 with the reservation's nodes.
TEST_F(ReservationLifecycleTest, AdmissionOfARecurringReservation) {
  cmReservation* r = make("r.9.r");
  r->recurring = Reservation::RECURRING;
  r->schedule.set(string("0 10 * * *"), Clock::now() + 86400);
  r->setReservationStartTime(r->schedule.timeAtIndex(0), 0);
  SemaphoreGuard queues = model->lockUpdateQueues("test");
  EXPECT_FALSE(enqueue_reservation(r, false));
  cmReservation* copy = r->current_occurrence();
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->id.c_str(), "r.9.r.0");
  EXPECT_TRUE(paths->reservationsetupqueue.contains(copy));
  EXPECT_FALSE(paths->reservationsetupqueue.contains(r));
  EXPECT_TRUE(inGlobal(r));
}

// A set-up that finds a machine it does not know mails the owner and the administrators,
// once the set-up queue's action has released "Update Queues".
TEST_F(ReservationLifecycleTest, SetupMailAfterTheLockIsReleased) {
  cmReservation* r = make("r.10.r");
  r->reserved_nodes.insert(string("nosuchnode"));
  scheduling.invading = "sched1.4.0\n";
  paths->add(r, false);
  ASSERT_EQ(paths->reservationsetupqueue.enqueue(r), 1);
  paths->reservationsetupqueue.process(r);
  EXPECT_EQ(r->state, Reservation::SETUP);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mail_while_queues_free[0]);
  EXPECT_NE(mails[0].find("   nosuchnode:\t2544-802 This machine is not in the Central Manager's machine list.\n"),
            std::string::npos)
      << mails[0];
  EXPECT_NE(mails[0].find("2544-813 The following nonpreemptable steps are running:\n\nsched1.4.0\n"),
            std::string::npos)
      << mails[0];
}

}  // namespace

namespace {

// The timers themselves carry a short one-time reservation from WAITING to its removal:
// SETUP, ACTIVE (the active index), COMPLETE, and out of the index of all reservations.
TEST_F(ReservationLifecycleTest, TimersCarryAReservationToItsRemoval) {
  model->remove_completed_interval = 0;
  cmReservation* r = make("r.11.r");
  r->setup_lead = 1;
  r->setReservationStartTime(Clock::now() + 1, 0);
  r->duration = 1;
  {
    SemaphoreGuard queues = model->lockUpdateQueues("test");
    EXPECT_FALSE(enqueue_reservation(r, false));
  }
  EXPECT_TRUE(vt_test::eventually([&] { return r->state == Reservation::ACTIVE && isActive(r); }, 10000));
  EXPECT_TRUE(vt_test::eventually([&] { return !inGlobal(r); }, 10000));
  EXPECT_EQ(r->state, Reservation::COMPLETE);
  EXPECT_FALSE(isActive(r));
  EXPECT_EQ(sent, std::vector<std::string>{"r.11.r"});
  EXPECT_EQ(removal_orders, std::vector<std::string>{"r.11.r"});
  EXPECT_EQ(joined(scheduling.calls), "status1:r.11.r,invading:r.11.r,status1:r.11.r,status0:r.11.r");
}

}  // namespace
