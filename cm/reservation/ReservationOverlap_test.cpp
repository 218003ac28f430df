// A step's overlap with one reservation (overlapWith, the step's planned nodes) and with
// every reservation (overlapWithReservation, the machines it runs on): the states that
// never overlap, the step's own reservation, the end at the set-up time, the overflowing
// end, and the machines that meet.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "cm/model/ReservationIndex.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "model/Node.h"

namespace {

// Gives each test a running step whose planned node and run machine are both ovm1, so overlapWith
// and overlapWithReservation see the same name. ovm2 is a machine the step does not use.
class Overlap : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_unique<cmModel>();
    installReservationIndex(cmReservationIndexInstance());
    for (int i = 0; i < 2; ++i) {
      m[i] = new cmMachine();
      m[i]->get_ref("test");
      m[i]->set_name(string(i == 0 ? "ovm1" : "ovm2"));
    }
    step = new cmStep();
    step->get_ref("test");
    step->set_id("sched1.5.0");
    step->set_state(Step::RUNNING);
    Node* n = new Node();
    n->addMachine(m[0], 1);
    step->addNode(n);
    // Slots and assigned count must both be 1, because run_machine_names stops at the smaller of
    // the two.
    step->_run_machine_slots = 1;
    step->_run_machines = new cmMachine*[1]{m[0]};
    step->_machines_assigned = 1;
  }
  void TearDown() override {
    // The indexes are emptied first, then the step is released before the machines it refers to.
    reservation_paths()->clear();
    step->rel_ref("test");
    for (cmMachine* x : m) x->rel_ref("test");
    installReservationIndex(nullptr);
    model.reset();
    // themodel is a plain pointer, so it is cleared by hand once the model is gone; otherwise
    // now_seconds would read a deleted object.
    cmModel::themodel = nullptr;
  }
  // Enters a reservation that lists one node by name alone, which is enough because overlap
  // compares names. A set-up of 1000 gives a start of 1060, matching the lead of 60.
  cmReservation* reservation(const char* id, int state, int64_t setup, const char* node) {
    auto* r = new cmReservation(id);
    r->get_ref("test");
    r->state = state;
    r->setup_time = setup;
    r->start_time = setup + 60;
    r->setup_lead = 60;
    r->duration = 600;
    r->reserved_nodes.insert(string(node));
    reservation_paths()->add(r, false);
    // After this the index keeps the reservation alive, so the returned pointer is good until
    // reservation_paths()->clear().
    r->rel_ref("test");
    return r;
  }
  std::unique_ptr<cmModel> model;
  cmMachine* m[2] = {nullptr, nullptr};
  cmStep* step = nullptr;
};

// Each row is put to both questions. They part just where the end equals the set-up at 2000:
// overlapWith says true, overlapWithReservation false. In the extension row 2000 + 1500 = 3500
// passes the set-up at 3000; in the last row the sum is cut to INT_MAX, still past INT_MAX - 5.
TEST_F(Overlap, OneTimeReservation) {
  struct Row {
    const char* what;
    int state;
    int64_t setup;
    const char* node;
    int32_t step_end;
    int add_time;
    const char* bound;   // the step's reservation id
    bool with;           // overlapWith
    bool with_any;       // overlapWithReservation
  } rows[] = {
      {"waiting, same machine, ends after set-up", Reservation::WAITING, 1000, "ovm1", 2000, 0, "", true, true},
      {"set up", Reservation::SETUP, 1000, "ovm1", 2000, 0, "", true, true},
      {"active", Reservation::ACTIVE, 1000, "ovm1", 2000, 0, "", true, true},
      {"active shared never", Reservation::ACTIVE_SHARED, 1000, "ovm1", 2000, 0, "", false, false},
      {"cancelled never", Reservation::CANCEL, 1000, "ovm1", 2000, 0, "", false, false},
      {"complete never", Reservation::COMPLETE, 1000, "ovm1", 2000, 0, "", false, false},
      {"another machine", Reservation::WAITING, 1000, "ovm2", 2000, 0, "", false, false},
      {"ends before the set-up", Reservation::WAITING, 3000, "ovm1", 2000, 0, "", false, false},
      {"the extension reaches the set-up", Reservation::WAITING, 3000, "ovm1", 2000, 1500, "", true, true},
      {"ends exactly at the set-up", Reservation::WAITING, 2000, "ovm1", 2000, 0, "", true, false},
      {"its own reservation", Reservation::ACTIVE, 1000, "ovm1", 2000, 0, "sched1.3.r", false, false},
      {"an end that overflows", Reservation::WAITING, INT_MAX - 5, "ovm1", INT_MAX - 10, 100, "", true, true},
  };
  for (const Row& k : rows) {
    cmReservation* r = reservation("sched1.3.r", k.state, k.setup, k.node);
    step->_expected_end_time = k.step_end;
    step->set_reservationIds(string(k.bound), string(""));
    EXPECT_EQ(step->overlapWith(r, k.add_time), k.with) << k.what;
    EXPECT_EQ(step->overlapWithReservation(k.add_time), k.with_any) << k.what;
    // The rows share one reservation id, so the index has to be empty before the next row adds its
    // own.
    reservation_paths()->clear();
  }
}

// The first two reservations fail for different reasons, one by its state and one by its machine.
// The third meets the step from 1500 to 2000 and turns the answer.
TEST_F(Overlap, OverEveryReservationTheFirstThatMeetsAnswers) {
  reservation("sched1.1.r", Reservation::ACTIVE_SHARED, 1000, "ovm1");
  reservation("sched1.2.r", Reservation::WAITING, 1000, "ovm2");
  step->_expected_end_time = 2000;
  EXPECT_FALSE(step->overlapWithReservation(0));
  reservation("sched1.3.r", Reservation::WAITING, 1500, "ovm1");
  EXPECT_TRUE(step->overlapWithReservation(0));
  // A step that is not running does not overlap.
  step->set_state(Step::IDLE);
  EXPECT_FALSE(step->overlapWithReservation(0));
}

}  // namespace

namespace {

// An hourly reservation whose occurrence 0 begins an hour from now; the step runs on its
// machine until into occurrence 1.
TEST_F(Overlap, RecurringReservation) {
  const int64_t now = time(nullptr);
  // Rounds up to the next full hour, strictly after now: 7300 gives 10800, and 7200 gives 10800 as
  // well.
  const int64_t first = (now / 3600 + 1) * 3600;
  auto* r = new cmReservation("sched1.4.r");
  r->get_ref("test");
  ASSERT_EQ(r->setReservationRecurrence(string("0 * * * *"), first), 0);
  r->setup_lead = 60;
  r->duration = 600;
  r->expiration = -1;   // none
  r->state = Reservation::WAITING;
  r->reserved_nodes.insert(string("ovm1"));
  // The copy stands for the current occurrence and has the same id as r. scan_occurrences takes
  // its start and set-up times in place of the schedule's.
  auto* occ = new cmReservation("sched1.4.r");
  occ->get_ref("test");
  occ->occurrence = true;
  occ->current_occurrence_id = r->schedule.indexAtTime(first);
  occ->start_time = r->schedule.timeAtIndex(occ->current_occurrence_id);
  occ->setup_time = occ->start_time - 60;
  r->setFirstOccurrence(occ);
  reservation_paths()->add(r, false);
  // The index comes from the schedule and is not assumed to be 0; the rows build their occurrence
  // ids and cancellations from it.
  const int c0 = occ->current_occurrence_id;
  const std::string base = "sched1.4.r";

  // Set-ups lie at first - 60 and first + 3540. An end at first + 120 therefore reaches one
  // occurrence, and first + 3720 or first + 4000 reaches two. Bound to c0 + 1, the step is still
  // stopped by c0; bound to c0, nothing earlier is left to stop it.
  struct Row {
    const char* what;
    int64_t end;           // the step's end
    std::string bound;     // its reservation id
    int cancelled;         // an occurrence cancelled, -1 none
    bool want;
  } rows[] = {
      {"into the first occurrence", first + 120, "", -1, true},
      {"before the first set-up", first - 120, "", -1, false},
      {"bound to the whole reservation", first + 4000, base, -1, false},
      {"bound to the next occurrence: the first counts", first + 4000, base + "." + std::to_string(c0 + 1), -1, true},
      {"bound to the first occurrence: none before it", first + 120, base + "." + std::to_string(c0), -1, false},
      {"the first occurrence cancelled", first + 120, "", c0, false},
      {"the first cancelled, the second reached", first + 3600 + 120, "", c0, true},
  };
  for (const Row& k : rows) {
    step->_expected_end_time = static_cast<int32_t>(k.end);
    step->set_reservationIds(string(k.bound.c_str()), string(""));
    // Clears the cancellation of the row before, which would otherwise hide the first occurrence
    // from the rows that follow.
    r->cancelled_occurrences.resize(0);
    if (k.cancelled >= 0) r->cancelled_occurrences.insert(k.cancelled);
    EXPECT_EQ(step->overlapWith(r, 0), k.want) << k.what;
    EXPECT_EQ(step->overlapWithReservation(0), k.want) << k.what;
  }
  // The occurrence is detached from r before its reference is returned; r itself stays in the
  // index until TearDown empties it.
  r->setFirstOccurrence(nullptr);
  occ->rel_ref("test");
  r->rel_ref("test");
}

}  // namespace
