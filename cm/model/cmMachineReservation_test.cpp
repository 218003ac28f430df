// The machine's side of reservations: its level for a window (free, busy, reservable by an
// administrator only, held, not permitted), the end of the work that counts, the steps
// bound to a reservation, and its reservation path.
#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <memory>
#include <string>

#include "cm/model/ReservationIndex.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "core/ValueElement.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Reservations of the test: an id, a state and machine bits behind an opaque pointer.
struct FakeReservation {
  std::string id;
  int state = 0;
  std::set<int> bits;
  // Holds minus releases, so a test can read how many references the path has at that moment.
  int refs = 0;
};

// The casts in of and as only carry the pointer through the interface; it is turned back into a
// FakeReservation before use and never read as a cmReservation. Lookups these tests don't depend
// on answer null, empty or false.
class FakeIndex : public ReservationIndex {
 public:
  static FakeReservation* of(cmReservation* r) { return reinterpret_cast<FakeReservation*>(r); }
  static cmReservation* as(FakeReservation* f) { return reinterpret_cast<cmReservation*>(f); }
  cmReservation* findReservation(const string&, const char*) override { return nullptr; }
  int holdReservation(cmReservation* r, const char*) override { return ++of(r)->refs; }
  int releaseReservation(cmReservation* r, const char*) override { return --of(r)->refs; }
  string reservationId(cmReservation* r) override { return string(of(r)->id.c_str()); }
  int reservationState(cmReservation* r) override { return of(r)->state; }
  bool reservationHoldsMachine(cmReservation* r, int index) override { return of(r)->bits.count(index) > 0; }
  string activeReservationHolding(const string&) override { return string(""); }
  string reservationInVirtualSpace(int) override { return string(""); }
  cmReservation* currentReservation(cmStep*) override { return nullptr; }
  bool overlapWith(cmStep*, cmReservation*, int) override { return false; }
  bool overlapWithReservation(cmStep*, int) override { return false; }
};

class MachineReservation : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    c = std::make_unique<cmModel>();
    // Installed before the machine is made, so that its reservation path is ordered by id from the
    // first entry on.
    installReservationIndex(&index);
    virtual_spaces()->reset(1000);
    m = std::make_unique<cmMachine>();
    m->set_name(string("node1"));
  }
  void TearDown() override {
    // Steps leave the machine and lose the fixture's reference while the machine still exists. The
    // index is taken away after the machine, and the global model pointer is cleared so that the
    // next test can't reach the deleted model.
    for (cmStep* s : steps) {
      m->machine_steppath.remove(s);
      s->rel_ref("test");
    }
    m.reset();
    installReservationIndex(nullptr);
    c.reset();
    cmModel::themodel = nullptr;
  }
  // Puts a step on the machine under a reference of the fixture, which is given back in TearDown
  // or by the test that empties the list itself. An empty bound leaves the step without a
  // reservation.
  cmStep* run(const char* id, int32_t end, int preemptable, const char* bound = "") {
    cmStep* s = new cmStep();
    s->set_id(id);
    s->get_ref("test");
    s->_expected_end_time = end;
    s->_preemptable = preemptable;
    s->set_reservationIds(string(bound), string(""));
    m->machine_steppath.insert(s);
    steps.push_back(s);
    return s;
  }
  FakeIndex index;
  std::unique_ptr<cmModel> c;
  std::unique_ptr<cmMachine> m;
  std::vector<cmStep*> steps;
};

TEST_F(MachineReservation, LevelForAWindow) {
  const int32_t begin = 5000, end = 8000;
  struct Case {
    const char* what;
    bool permitted;
    bool held;             // another reservation holds the machine in the window
    bool priority_high;
    cmMachine::RESPrio who;
    int32_t step_end;      // 0: no step
    int preemptable;
    // The level as a number: 0 not permitted, 1 held, 2 busy, 3 administrator only, 4 free.
    int expect;
  } cases[] = {
      {"no step: free", true, false, false, cmMachine::RES_FREE, 0, 1, 4},
      {"step ends at begin: free", true, false, false, cmMachine::RES_FREE, begin, 0, 4},
      {"step ends a second later: busy", true, false, false, cmMachine::RES_FREE, begin + 1, 0, 2},
      {"preemptable step, high, administrator", true, false, true, cmMachine::RES_ADMIN_ONLY, begin + 100, 1, 3},
      {"preemptable step, high, user", true, false, true, cmMachine::RES_FREE, begin + 100, 1, 2},
      {"preemptable step, priority not high", true, false, false, cmMachine::RES_ADMIN_ONLY, begin + 100, 1, 2},
      {"nonpreemptable step, high, administrator", true, false, true, cmMachine::RES_ADMIN_ONLY, begin + 100, 0, 2},
      {"held by another reservation", true, true, false, cmMachine::RES_FREE, 0, 1, 1},
      {"reservations not permitted", false, false, false, cmMachine::RES_FREE, 0, 1, 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m->reservation_permitted = k.permitted;
    c->reservation_priority_high = k.priority_high;
    // A real use of 1 stands for the other reservation and makes the test of reservation_use fail.
    m->reservation_use.setReal(k.held ? 1 : 0);
    if (k.step_end) run(("h.1." + std::to_string(n++)).c_str(), k.step_end, k.preemptable);
    EXPECT_EQ(m->availableForReservation(begin, end, nullptr, k.who), k.expect);
    EXPECT_EQ(m->RESprio, k.expect);
    // Each case starts with an empty machine; a step left from an earlier row, ending at 5100,
    // would make the later "free" or "busy" results depend on the order of the rows.
    for (cmStep* s : steps) {
      m->machine_steppath.remove(s);
      s->rel_ref("test");
    }
    steps.clear();
  }
}

TEST_F(MachineReservation, StepsOfTheReservationBeingChangedNeverDelayIt) {
  // The reservation's bits contain this machine's index, which is what sets already_reserved
  // below.
  FakeReservation existing{"h.7.r", 0, {m->index}};
  run("h.1.0", 90000, 0, "h.7.r.3");   // bound to an occurrence of the reservation
  // The step ends at 90000, far past begin=5000, but its base id "h.7.r" is the reservation's own.
  // It is skipped, the latest end stays 0 and the machine is free.
  EXPECT_EQ(m->availableForReservation(5000, 8000, FakeIndex::as(&existing), cmMachine::RES_FREE), 4);
  EXPECT_EQ(m->already_reserved, 1);
  run("h.1.1", 6000, 0, "h.8.r");
  // The step of the other reservation does count: 6000 is later than 5000, and an ordinary user
  // gets busy.
  EXPECT_EQ(m->availableForReservation(5000, 8000, FakeIndex::as(&existing), cmMachine::RES_FREE), 2);
}

TEST_F(MachineReservation, PreemptableStepsCountOncePastWaiting) {
  run("h.1.0", 9000, 1);
  FakeReservation r{"h.7.r", 0, {}};
  // In state 0 the only step is preemptable and is skipped, so nothing counts and the end is 0.
  EXPECT_EQ(m->runningStepsEndtime(cmMachine::NONPREEMPTABLE_STEPS, FakeIndex::as(&r)), 0);
  r.state = 1;   // SETUP
  EXPECT_EQ(m->runningStepsEndtime(cmMachine::NONPREEMPTABLE_STEPS, FakeIndex::as(&r)), 9000);
  // With ALL_STEPS the preemptable mark isn't looked at, and no reservation is needed for the step
  // to count.
  EXPECT_EQ(m->runningStepsEndtime(cmMachine::ALL_STEPS, nullptr), 9000);
}

TEST_F(MachineReservation, BoundStepsOfAnyOccurrence) {
  // Asked before any step is there, to take the early return for an empty machine.
  EXPECT_FALSE(m->runningBoundSteps(string("h.7.r")));
  run("h.1.0", 9000, 1, "h.7.r.2");
  // Occurrence 5 is asked for and the step is bound to occurrence 2; both are cut to "h.7.r". The
  // plain id matches in the same way, while "h.8.r" does not.
  EXPECT_TRUE(m->runningBoundSteps(string("h.7.r.5")));
  EXPECT_TRUE(m->runningBoundSteps(string("h.7.r")));
  EXPECT_FALSE(m->runningBoundSteps(string("h.8.r")));
}

TEST_F(MachineReservation, ReservationPathHoldsOneReferenceEach) {
  FakeReservation a{"h.2.r", 0, {}, 0}, b{"h.1.r", 0, {}, 0};
  m->addReservation(FakeIndex::as(&a));
  // Added second but listed first below, which shows that the path is ordered by id and not by
  // arrival.
  m->addReservation(FakeIndex::as(&b));
  m->addReservation(FakeIndex::as(&a));   // already there: nothing changes
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 1);
  std::unique_ptr<Vector<string>> ids(m->build_reservation_list());
  ASSERT_EQ(ids->size(), 2);
  EXPECT_STREQ((*ids)[0].c_str(), "h.1.r");
  EXPECT_STREQ((*ids)[1].c_str(), "h.2.r");
  // The fetched element must list the same ids in the same order as build_reservation_list; the
  // test owns it and deletes it.
  std::unique_ptr<Element> fetched(m->fetch(VT_MACHINE_RESERVATIONS));
  auto* array = dynamic_cast<ElementArray*>(fetched.get());
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->count(), 2);
  EXPECT_STREQ(array->strings()[0].c_str(), "h.1.r");
  m->requeueReservation(FakeIndex::as(&a));
  // The requeue takes the entry out and puts it back under the reference it already had, so the
  // count is neither 0 nor 2.
  EXPECT_EQ(a.refs, 1);
  m->removeReservation(FakeIndex::as(&a));
  // A release for the missing entry would take the count to -1, which the check for 0 below would
  // show.
  m->removeReservation(FakeIndex::as(&a));   // not there: nothing changes
  m->removeReservation(FakeIndex::as(&b));
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(b.refs, 0);
  EXPECT_EQ(m->getOverlapReservationID(-1).length(), 0);
}

}  // namespace
