// A kept alternate: the allocation holds the named machines only (not the reservation's
// own), one reference on the reservation, the occurrence of the schedule at its start or
// the one given.
#include "cm/usercmd/ReservationResourceSelection.h"

#include <gtest/gtest.h>

#include <memory>

#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmMachine.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "cm/reservation/cmReservation.h"

namespace {

// The list of allocations is a process-wide singleton, so the fixture empties it after each test.
class KeptAlternate : public tracker_test::TrackerFixture {
 protected:
  std::unique_ptr<cmModel> make() override { return std::make_unique<cmDispatch>(); }
  void TearDown() override {
    // A failed ASSERT leaves the test body at once with its allocation still listed; this frees
    // such leftovers before the base fixture is torn down.
    ResourceAllocationList& list = ResourceAllocationList::instance();
    for (int i = 0; i < list.count(); ++i) delete list[i];
    list.clear();
    TrackerFixture::TearDown();
  }
  // The reservation's reference count, unchanged by the call.
  static int refs(cmReservation* r) {
    // The probe's own reference is part of the count get_ref returns, so 3 here means 2 held
    // before the call.
    int n = r->get_ref("test");
    r->rel_ref("test");
    return n - 1;
  }
};

TEST_F(KeptAlternate, HoldsTheNamedMachinesAndOneReference) {
  struct Row {
    const char* what;
    bool given;
    int32_t occurrence;
  } rows[] = {{"occurrence of the schedule at the start", false, -1}, {"occurrence given", true, 4}};
  cmMachine* own = machine("ka_own");
  cmMachine* alt = machine("ka_alt");
  for (const Row& row : rows) {
    cmReservation* r = new cmReservation("c1.9.r");
    // The test's own reference keeps the reservation readable after the allocation has given its
    // reference back.
    r->get_ref("test");
    r->start_time = r->setup_time = 2000;
    r->duration = 500;
    // With a machine of its own on the reservation, a result of just ka_alt shows that this one
    // was not taken over.
    r->addMachine(own);
    const int before = refs(r);
    SimpleVector<string> hosts(0, 5);
    hosts.insert(string("ka_alt"));
    // No machine of this name is created; the expected size of 1 shows that the name is skipped.
    hosts.insert(string("ka_unknown"));
    if (row.given)
      ReservationResourceSelection::keepAlternate(r, 5000, hosts, row.occurrence);
    else
      ReservationResourceSelection::keepAlternate(r, 5000, hosts);

    ResourceAllocationList& list = ResourceAllocationList::instance();
    ASSERT_EQ(list.count(), 1) << row.what;
    auto* a = dynamic_cast<ReservationAllocation*>(list[0]);
    ASSERT_NE(a, nullptr) << row.what;
    EXPECT_TRUE(a->kept) << row.what;
    EXPECT_EQ(a->start_time, 5000) << row.what;
    EXPECT_EQ(a->occurrence, row.given ? row.occurrence : r->schedule.indexAtTime(5000)) << row.what;
    ASSERT_EQ(a->machines.size(), 1u) << row.what;
    EXPECT_EQ(a->machines[0], alt) << row.what;
    EXPECT_EQ(refs(r), before + 1) << row.what;
    // Taken off the list before the delete, so that TearDown does not delete it again and the next
    // row starts from an empty list.
    list.removeAt(0);
    delete a;
    EXPECT_EQ(refs(r), before) << row.what;
    r->rel_ref("test");
  }
}

}  // namespace
