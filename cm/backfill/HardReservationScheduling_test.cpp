// The preemption of the steps that would run into a reservation's window, as the set-up
// asks the backfill scheduler for it: the nonpreemptable ones listed and left alone, the
// preemptable ones marked with the reservation as their preemptor, none at all with
// preemption switched off or for a step that ends before the window.
#include <gtest/gtest.h>

#include <cstring>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardReservationScheduling.h"
#include "cm/backfill/OrderTestSupport.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "sync/Clock.h"

namespace {

class InvadingSteps : public order_test::OrderFixture {
 protected:
  void SetUp() override {
    order_test::OrderFixture::SetUp();
    installReservationIndex(cmReservationIndexInstance());
  }
  void TearDown() override {
    installReservationIndex(nullptr);
    if (r) r->rel_ref("test");
    order_test::OrderFixture::TearDown();
  }
  // A reservation of m1 starting in an hour.
  cmReservation* reservation() {
    r = new cmReservation("sched1.7.r");
    r->get_ref("test");
    r->reserved_nodes.insert(string("m1"));
    r->setup_lead = 60;
    r->setReservationStartTime(Clock::now() + 3600, 0);
    r->duration = 3600;
    return r;
  }
  cmReservation* r = nullptr;
};

TEST_F(InvadingSteps, ByPreemptabilityEndAndSwitch) {
  struct Row {
    const char* what;
    int support;        // PREEMPTION_SUPPORT
    int preemptable;
    int ends_in;        // seconds from now
    bool listed;
    bool marked;        // the reservation became the step's preemptor
  } rows[] = {
      {"nonpreemptable into the window: listed, untouched", 1, 0, 7200, true, false},
      {"preemptable into the window: preempted", 1, 1, 7200, false, true},
      {"ends before the set-up: left alone", 1, 1, 600, false, false},
      {"preemption switched off: nothing", 0, 0, 7200, false, false},
  };
  ReservationScheduling* rs = reservationScheduling();
  ASSERT_NE(rs, nullptr);
  int n = 50;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    c->preemption_support = row.support;
    std::string job = "sched1." + std::to_string(n++);
    cmStep* s = step(job, {{1, {{"m1", 1}}}});
    ASSERT_NE(s, nullptr);
    s->set_state(Step::RUNNING);
    s->_preemptable = row.preemptable;
    s->_expected_end_time = static_cast<int32_t>(Clock::now() + row.ends_in);
    if (!r) reservation();
    string invading;
    {
      SemaphoreGuard queues = c->lockUpdateQueues("test");
      invading = rs->preemptInvadingSteps(r);
    }
    EXPECT_STREQ(invading.c_str(), row.listed ? (job + ".0\n").c_str() : "");
    EXPECT_EQ(strcmpx(s->_preemptor_id.c_str(), "sched1.7.r") == 0, row.marked);
    EXPECT_EQ(strstr(s->_preemption_log.c_str(), "sched1.7.r") != nullptr, row.marked) << s->_preemption_log.c_str();
    s->set_state(Step::COMPLETED);
  }
}


// An alternate of a recurring reservation held in the model: a kept allocation at its start
// on the alternate's known machines (unknown names skipped), held once however often it is
// asked for, and found for the reservation's occurrence copy of that start.
TEST_F(InvadingSteps, AnAlternateIsKeptOnItsOwnMachines) {
  ReservationScheduling* rs = reservationScheduling();
  ASSERT_NE(rs, nullptr);
  machine("m1");
  machine("m2");
  cmReservation* rec = reservation();
  rec->recurring = Reservation::RECURRING;
  rec->schedule.set(string("0 10 * * *"), Clock::now() + 86400);
  reservation_paths()->add(rec, false);
  const int64_t t1 = rec->schedule.timeAtIndex(1);
  SimpleVector<string> hosts(0, 5);
  hosts.insert(string("m2"));
  hosts.insert(string("no_such_machine"));
  ResourceAllocationList& list = ResourceAllocationList::instance();
  const int before = list.count();
  {
    SemaphoreGuard queues = c->lockUpdateQueues("test");
    ASSERT_TRUE(rs->keepAlternate(rec, t1, 1, hosts));
    ASSERT_TRUE(rs->keepAlternate(rec, t1, 1, hosts));
  }
  ASSERT_EQ(list.count(), before + 1);
  auto* a = dynamic_cast<ReservationAllocation*>(list[list.count() - 1]);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->kept);
  EXPECT_EQ(a->reservation, rec);
  EXPECT_EQ(a->start_time, static_cast<long>(t1));
  EXPECT_EQ(a->occurrence, 1);
  ASSERT_EQ(a->machines.size(), 1u);
  EXPECT_STREQ(a->machines[0]->name().c_str(), "m2");

  // The occurrence copy of that start finds the alternate's machines; at another start none.
  auto* copy = new cmReservation("sched1.7.r.1");
  copy->get_ref("test");
  copy->occurrence = true;
  SimpleVector<string> found(0, 5);
  cmKtPartition* partition = nullptr;
  EXPECT_TRUE(rs->allocationResources(copy, t1, found, partition));
  ASSERT_EQ(found.size(), 1);
  EXPECT_STREQ(found[0].c_str(), "m2");
  SimpleVector<string> none(0, 5);
  EXPECT_FALSE(rs->allocationResources(copy, rec->schedule.timeAtIndex(2), none, partition));
  copy->rel_ref("test");

  list.remove(a);
  delete a;
  reservation_paths()->clear();
}

}  // namespace
