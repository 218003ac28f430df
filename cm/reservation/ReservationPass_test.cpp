// The reservations' part of a backfill pass on records made here: which reservations are
// walked, removed when idle, shared, and which locks the walk and the removals hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/model/PendingWork.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPass.h"
#include "cm/reservation/ReservationPaths.h"
#include "sync/Clock.h"

namespace {

// The negotiator's pending work, applied at once by a tap without cycle delay: counted.
class CountedWork : public PendingWork {
 public:
  void processPendingWork() override { ++taps; }
  int taps = 0;
};

class ReservationPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_unique<cmModel>();
    model->installPendingWork(&work);
    // Removed reservations stay in the removal queue during the test.
    model->remove_completed_interval = 3600;
    paths = reservation_paths();
    paths->send_data = [this](cmReservation* r) { sent.push_back(r->id.c_str()); };
    paths->send_remove_order = [this](cmReservation* r) {
      removal_orders.push_back(r->id.c_str());
      // The removals give up the walk's read lock: nobody holds the index now.
      lock_free_at_removal = paths->active_reservation_path.try_p() == 1;
      if (lock_free_at_removal) paths->active_reservation_path.v();
    };
    paths->process_recurring = [this](const string& id, bool) { recurring.push_back(id.c_str()); };
  }
  void TearDown() override {
    reset();
    paths->send_data = nullptr;
    paths->send_remove_order = nullptr;
    paths->process_recurring = nullptr;
    model.reset();
    cmModel::themodel = nullptr;
  }
  // No reservation, no step, nothing recorded.
  void reset() {
    paths->clear();
    for (cmStep* s : steps) s->rel_ref("test");
    steps.clear();
    sent.clear(), removal_orders.clear(), recurring.clear(), walked.clear();
    work.taps = 0;
    lock_free_at_removal = read_held_in_walk = start_in_walk = false;
  }

  // An active reservation (one reference held by the test until the indexes take theirs),
  // ending an hour from now: the end queue's timer leaves it alone during the test.
  cmReservation* active(const char* id, int mode, int waiting, int running) {
    auto* r = new cmReservation(id);
    r->get_ref("test");
    r->mode = mode;
    r->state = cmReservation::ACTIVE;
    r->start_time = Clock::now();
    r->duration = 3600;
    for (int i = 0; i < running; ++i) r->resrunningstepspath.enqueue(step(id, 100 + i));
    for (int i = 0; i < waiting; ++i) r->reswaitpath.enqueue(step(id, i));
    paths->add(r, true);
    paths->reservationendqueue.enqueue(r);
    r->rel_ref("test");
    return r;
  }
  cmStep* step(const char* rid, int n) {
    auto* s = new cmStep();
    s->get_ref("test");
    s->set_id((std::string(rid) + ".1." + std::to_string(n)).c_str());
    steps.push_back(s);
    return s;
  }
  bool isActive(cmReservation* r) {
    BTreeManager<cmReservation, cmReservation>::path_t path(0, 5);
    bool found = false;
    paths->active_reservation_path.scan(
        path, [](cmReservation* x, void* want, void* flag) { if (x == want) *static_cast<bool*>(flag) = true; }, r,
        &found);
    return found;
  }

  bool run(bool time_up = false) {
    ReservationPassSteps s;
    s.time_is_up = [time_up]() { return time_up; };
    s.walk = [this](BTreeManager<cmStep, cmStep>& queue, cmReservation* r) {
      walked.push_back(r->id.c_str());
      // The walk holds the active index for read: readers may join, a writer may not.
      read_held_in_walk = paths->active_reservation_path.try_p() == 0;
      if (!read_held_in_walk) paths->active_reservation_path.v();
      if (start_in_walk)
        for (cmStep* s : steps) queue.dequeue(s);
    };
    return dispatchReservations(s);
  }

  CountedWork work;
  std::unique_ptr<cmModel> model;
  ReservationPaths* paths = nullptr;
  std::vector<cmStep*> steps;
  std::vector<std::string> sent, removal_orders, recurring, walked;
  bool lock_free_at_removal = false;
  bool read_held_in_walk = false;
  bool start_in_walk = false;
};

constexpr int SHARED = cmReservation::SHARED;
constexpr int IDLE = cmReservation::REMOVE_ON_IDLE;

TEST_F(ReservationPassTest, ModesByTable) {
  struct Row {
    const char* what;
    int mode;
    int waiting, running;
    int state;           // before
    bool start_in_walk;  // the walk starts every waiting step
    bool changed;
    int want_state;
    bool stays_active;
    bool walked;
  } rows[] = {
      {"REMOVE_ON_IDLE with a running bound step stays", IDLE, 0, 1, cmReservation::ACTIVE, false, false,
       cmReservation::ACTIVE, true, false},
      {"REMOVE_ON_IDLE with neither waiting nor running steps goes", IDLE, 0, 0, cmReservation::ACTIVE, false, true,
       cmReservation::CANCEL, false, false},
      {"SHARED with waiting steps that cannot start is not shared", SHARED, 2, 0, cmReservation::ACTIVE, false, false,
       cmReservation::ACTIVE, true, true},
      {"SHARED whose waiting steps all start is shared in the same pass", SHARED, 2, 0, cmReservation::ACTIVE, true,
       true, cmReservation::ACTIVE_SHARED, true, true},
      {"SHARED already ACTIVE_SHARED is not shared again", SHARED, 0, 0, cmReservation::ACTIVE_SHARED, false, false,
       cmReservation::ACTIVE_SHARED, true, false},
      {"both modes and idle: removed, not shared", SHARED | IDLE, 0, 0, cmReservation::ACTIVE, false, true,
       cmReservation::CANCEL, false, false},
      {"no mode: left alone", 0, 0, 0, cmReservation::ACTIVE, false, false, cmReservation::ACTIVE, true, false},
  };
  for (const Row& row : rows) {
    cmReservation* r = active("res1", row.mode, row.waiting, row.running);
    r->get_ref("test");
    r->state = row.state;
    start_in_walk = row.start_in_walk;
    EXPECT_EQ(run(), row.changed) << row.what;
    EXPECT_EQ(r->state, row.want_state) << row.what;
    EXPECT_EQ(isActive(r), row.stays_active) << row.what;
    EXPECT_EQ(!walked.empty(), row.walked) << row.what;
    if (row.walked) {
      EXPECT_TRUE(read_held_in_walk) << row.what;
    }
    bool shared = row.want_state == cmReservation::ACTIVE_SHARED && row.state == cmReservation::ACTIVE;
    EXPECT_EQ(sent.size(), shared ? 1u : 0u) << row.what;
    bool removed = row.want_state == cmReservation::CANCEL;
    EXPECT_EQ(removal_orders.size(), removed ? 1u : 0u) << row.what;
    EXPECT_EQ(paths->reservationremovequeue.contains(r), removed) << row.what;
    EXPECT_EQ(paths->reservationendqueue.contains(r), !removed) << row.what;
    EXPECT_EQ(r->update_count, shared || removed ? 1 : 0) << row.what;
    if (removed) {
      EXPECT_TRUE(lock_free_at_removal) << row.what;
    }
    // A removal asks the negotiator for a pass.
    EXPECT_EQ(work.taps, removed ? 1 : 0) << row.what;
    r->rel_ref("test");
    reset();
  }
}

// A deadline already passed: no step is decided, nothing is removed or shared.
TEST_F(ReservationPassTest, PassedDeadlineDecidesNothing) {
  cmReservation* idle = active("res1", IDLE, 0, 0);
  cmReservation* shared = active("res2", SHARED, 1, 0);
  EXPECT_FALSE(run(true));
  EXPECT_TRUE(walked.empty());
  EXPECT_TRUE(isActive(idle));
  EXPECT_EQ(idle->state, cmReservation::ACTIVE);
  EXPECT_EQ(shared->state, cmReservation::ACTIVE);
  EXPECT_TRUE(removal_orders.empty());
}

// An occurrence of a recurring reservation is decided on its reservation's waiting steps;
// when it goes idle its occurrence is cancelled and the reservation moves on.
TEST_F(ReservationPassTest, IdleOccurrenceCancelsItsOccurrence) {
  auto* recurring_res = new cmReservation("res3");
  recurring_res->get_ref("test");
  recurring_res->recurring = true;
  recurring_res->mode = IDLE;
  paths->add(recurring_res, false);

  // The occurrence shares the reservation's id in the active index only.
  auto* occ = new cmReservation("res3");
  occ->get_ref("test");
  occ->occurrence = true;
  occ->mode = IDLE;
  occ->state = cmReservation::ACTIVE;
  occ->current_occurrence_id = 4;
  VT_WRITE_LOCK(paths->active_reservation_path, "active_reservation_path.lock");
  paths->active_reservation_path.do_enqueue(occ);
  VT_UNLOCK(paths->active_reservation_path, "active_reservation_path.lock");

  EXPECT_TRUE(run());
  EXPECT_EQ(occ->state, cmReservation::CANCEL);
  EXPECT_TRUE(recurring_res->occurrenceCancelled(4));
  EXPECT_TRUE(occ->occurrenceCancelled(4));
  ASSERT_EQ(occ->affected_occurrences.size(), 1);
  EXPECT_EQ(occ->affected_occurrences[0], 4);
  ASSERT_EQ(recurring.size(), 1u);
  EXPECT_EQ(recurring[0], "res3");
  EXPECT_FALSE(isActive(occ));
  occ->rel_ref("test");
  recurring_res->rel_ref("test");
}

// Without reservations (the daemon today) the pass walks nothing and reports no change.
TEST_F(ReservationPassTest, NoReservationsNoChange) {
  EXPECT_FALSE(run());
  EXPECT_TRUE(walked.empty());
}

}  // namespace
