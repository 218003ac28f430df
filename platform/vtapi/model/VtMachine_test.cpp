/*
 * Exercises a machine's transaction queues and its record of changed fields. The first test queues
 * Probe transactions, which report through counters that they ran and that they were destroyed, to
 * tell execution from refusal. The second works on a machine of its own, without queues.
 */
#include "model/VtMachine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/VtTestSupport.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"
#include "sync/Thread.h"

namespace {

using vt_test::eventually;

// The counters belong to the test and must outlive the probe, whose destructor still writes to
// gone. peer may be null, as in the refused transaction.
struct Probe : OutboundTransAction {
  Probe(std::atomic<int>* ran, std::atomic<int>* gone, Machine** peer)
      : OutboundTransAction(67, 1), ran(ran), gone(gone), peer(peer) {}
  ~Probe() override { ++*gone; }
  void do_command() override {
    Thread* t = Thread::current();
    if (peer && t) *peer = t->peer();
    ++*ran;
  }
  std::atomic<int>* ran;
  std::atomic<int>* gone;
  Machine** peer;
};

TEST(VtMachine, LocalQueueRunsInProcessAndPortlessQueueRefuses) {
  std::atomic<int> ran{0}, gone{0};
  Machine* peer = nullptr;
  VtMachine* m = new VtMachine();
  m->get_ref("test");
  m->set_name("qhost");

  EXPECT_EQ(1, m->queueLocal(new Probe(&ran, &gone, &peer)));
  // Waits for destruction rather than execution: the command has finished by then, so ran can be
  // checked without another wait.
  ASSERT_TRUE(eventually([&] { return gone.load() == 1; }));
  EXPECT_EQ(1, ran.load());

  // No schedd port is known: the transaction is refused and released at once.
  ASSERT_EQ(0, VtMachine::daemonPort(VtMachine::SCHEDD));
  EXPECT_EQ(nullptr, m->queueFor(VtMachine::SCHEDD));
  EXPECT_EQ(0, m->queueSchedd(new Probe(&ran, &gone, nullptr)));
  // No wait here: gone must already have moved from 1 to 2 when queueSchedd returns, while ran
  // stays at 1.
  EXPECT_EQ(2, gone.load());
  EXPECT_EQ(1, ran.load());
  EXPECT_EQ(9616, VtMachine::daemonPort(VtMachine::MASTER));
  m->rel_ref("test");
}

TEST(VtMachine, StartdStateAndChangedFields) {
  VtMachine m;
  EXPECT_EQ(string("Down"), m.startd_state());
  EXPECT_EQ(0, m.fieldChanged(VT_MACHINE_STARTD_STATE));
  m.set_startd_state("Down");   // same text: nothing changes
  EXPECT_EQ(0, m.fieldChanged(VT_MACHINE_STARTD_STATE));
  m.set_startd_state("Idle");
  EXPECT_EQ(1, m.fieldChanged(VT_MACHINE_STARTD_STATE));
  // The change is noted per field, so a new state leaves the running field unmarked.
  EXPECT_EQ(0, m.fieldChanged(VT_MACHINE_STARTD_RUNNING));
  m.clearChangedFields();
  EXPECT_EQ(0, m.fieldChanged(VT_MACHINE_STARTD_STATE));

  EXPECT_EQ(HB_UNKNOWN, m.machineHeartbeatStatusValue());
  m.setMachineHeartbeatStatusValue(HB_DOWN);
  EXPECT_EQ(HB_DOWN, m.machineHeartbeatStatusValue());
  EXPECT_STREQ("VtMachine", m.type_name());
  EXPECT_EQ(VT_TYPE_MACHINE, m.sub_type());

  m.transactionCounter().incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
  EXPECT_EQ(1, m.transactionCounter().getData(TransActionCounter::TOTAL_IN_TRANSACTIONS));
}

}  // namespace
