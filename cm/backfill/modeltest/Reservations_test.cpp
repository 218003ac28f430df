// A reservation's future claim when it comes into force: change_reserved_machine_status
// marks its machines and takes its allocation out of the model; the allocation's space
// goes only when no other claim starts there, so a top dog sharing it keeps its index.
#include <gtest/gtest.h>

#include <memory>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"

namespace {

class ReservedMachineStatus : public tracker_test::TrackerFixture {
 protected:
  std::unique_ptr<cmModel> make() override {
    auto m = std::make_unique<cmDispatch>();
    m->scheduler = new Hard();
    return m;
  }
  void TearDown() override {
    ResourceAllocationList::instance().clear();
    TrackerFixture::TearDown();
  }
  Hard* hard() { return static_cast<Hard*>(c->scheduler); }
};

// V0 at 1000, the reservation's window from 2000 at V1, a later claim at 3000 at V2. With a
// top dog starting at V1 too, V1 stays and both indexes hold; alone, V1 goes and the later
// claim moves down to V1.
TEST_F(ReservedMachineStatus, SharedSpaceStaysAndKeepsTheTopDogsIndex) {
  struct Row {
    bool top_dog;
    int spaces_after;
    int later_index_after;
  } rows[] = {{true, 3, 2}, {false, 2, 1}};
  cmMachine* m = machine("m1");
  for (const Row& row : rows) {
    virtual_spaces()->reset(1000);
    // The availability space, made as a pass makes it (the coordinator's lock held).
    JobStartPreemptCollection::lock().p();
    hard()->getClusterAvailabilityVSpace();
    JobStartPreemptCollection::lock().v();
    cmStep* s = step("sched1." + std::to_string(2 + row.top_dog), {{1, {}}});
    cmReservation* r = new cmReservation("c1.1.r");
    r->get_ref("test");
    r->start_time = r->setup_time = 2000;
    r->duration = 500;
    r->state = cmReservation::SETUP;
    r->addMachine(m);
    SimpleVector<ResourceAllocation*> list(0, 5);
    list.insert(new ReservationAllocation(r, 2000, -1));
    ASSERT_EQ(hard()->addReservationVirtualSpace(list, false), 1);
    const int k = list[0]->space_index;
    ASSERT_EQ(k, 1);

    std::unique_ptr<TopDog> td;
    if (row.top_dog) {
      td = std::make_unique<TopDog>(s, k, 2000, 1000);
      td->recordUsage();
    }
    int later_space = hard()->addVirtualSpace(3000);
    ASSERT_EQ(later_space, 2);
    TopDog later(s, later_space, 3000, 1000);
    ResourceAllocationList::instance().append(&later);

    EXPECT_EQ(hard()->change_reserved_machine_status(r, 1), 1);
    EXPECT_EQ(hard()->reservation_in_resource_list(r), nullptr);
    EXPECT_EQ(virtual_spaces()->count(), row.spaces_after) << "top dog " << row.top_dog;
    EXPECT_EQ(later.space_index, row.later_index_after) << "top dog " << row.top_dog;
    EXPECT_EQ(virtual_spaces()->time(later.space_index), 3000);
    if (td) {
      EXPECT_EQ(td->space_index, k);
      EXPECT_EQ(virtual_spaces()->time(td->space_index), 2000);
    }
    EXPECT_EQ(m->reserved_by, r->id);
    hard()->deleteClusterAvailabilityVSpace();
    ResourceAllocationList::instance().clear();
    s->_top_dog = nullptr;
    td.reset();
    r->rel_ref("test");
  }
}

// The rebuild takes each reservation in force now (SETUP or ACTIVE, its first occurrence
// included) as a consumer owning its allocation, ending at start + duration, found by the
// reservation; the cursor moving past it gives its machine's reservation hold back in the
// search space, and moving back takes it again. A waiting reservation, or one whose first
// occurrence is left out, is not in the space.
TEST_F(ReservedMachineStatus, RebuildTakesTheReservationsInForce) {
  struct Row {
    int state;
    bool include_first;
    bool taken;
  } rows[] = {{cmReservation::ACTIVE, true, true},
              {cmReservation::SETUP, true, true},
              {cmReservation::WAITING, true, false},
              {cmReservation::ACTIVE, false, false}};
  cmMachine* m = machine("m1");
  for (const Row& row : rows) {
    virtual_spaces()->reset(1000);
    cmReservation* r = new cmReservation("c1.2.r");
    r->get_ref("test");
    r->setup_time = 900;
    r->start_time = 950;
    r->duration = 500;
    r->state = row.state;
    r->include_first_occurrence = row.include_first;
    r->addMachine(m);
    reservation_paths()->add(r, row.state != cmReservation::WAITING);
    JobStartPreemptCollection::lock().p();
    ClusterAvailabilityVSpace* cas = hard()->getClusterAvailabilityVSpace();
    JobStartPreemptCollection::lock().v();
    ASSERT_EQ(cas->consumerCount(), row.taken ? 1 : 0) << "state " << row.state;
    EXPECT_EQ(cas->findCMReservationContainer(r), row.taken ? 0 : -1) << "state " << row.state;
    if (row.taken) {
      EXPECT_EQ(cas->consumer(0)->getExpectedEndTime(), 1450);
      int k = hard()->addVirtualSpace(1000);
      virtual_spaces()->setRange(k, k);
      const int held = m->reservation_use.getVirtual(k);
      cas->setCurrentIndex(cas->iter(0));
      EXPECT_EQ(virtual_spaces()->time(k), 1450);
      EXPECT_NE(m->reservation_use.getVirtual(k), held) << "state " << row.state;
      cas->setCurrentIndex(cas->iter(-1));
      EXPECT_EQ(m->reservation_use.getVirtual(k), held) << "state " << row.state;
      virtual_spaces()->setRange(0, 0);
    }
    hard()->deleteClusterAvailabilityVSpace();
    reservation_paths()->clear();
    r->rel_ref("test");
  }
}

}  // namespace

// A reservation in force holds its machine's exclusive use (change_reserved_machine_status);
// while one of its own steps is tried, the bracket gives that hold back so the step passes
// the exclusive-use test, and takes it again afterwards. A level a not_shared step keeps, or
// a machine another reservation waits for, is not given back.
TEST_F(ReservedMachineStatus, BoundStepBracketGivesTheExclusiveHoldBack) {
  enum Case { OWN_HOLD, NOT_SHARED_STEP, HANDOVER };
  struct Row {
    Case what;
    bool free_while_tried;
  } rows[] = {{OWN_HOLD, true}, {NOT_SHARED_STEP, false}, {HANDOVER, false}};
  cmMachine* m = machine("m1");
  for (const Row& row : rows) {
    virtual_spaces()->reset(1000);
    m->reserved_by = "";
    m->reservation_handover = 0;
    m->exclusive_use.setReal(0);
    cmReservation* r = new cmReservation("c1.3.r");
    r->get_ref("test");
    r->setup_time = 900;
    r->start_time = 950;
    r->duration = 500;
    r->state = cmReservation::ACTIVE;
    r->addMachine(m);
    ASSERT_EQ(hard()->change_reserved_machine_status(r, 1), 1);
    ASSERT_EQ(m->exclusive_use.getReal(), 1);
    cmStep* runner = step("sched1.9", {{1, {}}});
    if (row.what == NOT_SHARED_STEP) {
      runner->_sharing = Step::NOT_SHARED;
      m->running_steppath.insert(runner);
    }
    if (row.what == HANDOVER) m->reservation_handover = 1;
    cmStep* bound = step("sched1.8", {{1, {}}});
    SimpleVector<ResourceAllocation*> removed(0, 5);
    cmReservation* active = nullptr;
    hard()->reservation_prepare_schedule_step(bound, r, removed, active);
    EXPECT_EQ(active, r);
    EXPECT_EQ(m->exclusive_use.testVirtual(1, 1), row.free_while_tried) << "case " << row.what;
    hard()->reservation_post_schedule_step(removed, active);
    EXPECT_EQ(m->exclusive_use.getReal(), 1) << "case " << row.what;
    EXPECT_FALSE(m->exclusive_use.testVirtual(1, 1)) << "case " << row.what;
    m->running_steppath.remove(runner);
    m->reservation_handover = 0;
    EXPECT_EQ(hard()->change_reserved_machine_status(r, 0), 1);
    EXPECT_EQ(m->exclusive_use.getReal(), 0) << "case " << row.what;
    r->rel_ref("test");
  }
}
