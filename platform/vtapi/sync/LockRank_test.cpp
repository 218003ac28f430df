/*
 * Runs real semaphores through the rank checker, one per named rank, taking them in allowed and
 * forbidden orders. Allowed orders run in the test process itself; forbidden ones run inside death
 * tests, whose child process must stop with a message naming the locks. Because the child alone
 * takes the offending lock, the parent's holds are unchanged afterwards and it releases just what
 * it took itself.
 */
#include "sync/LockRank.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sync/Semaphore.h"
#include "sync/Thread.h"

namespace {

struct Named {
  LockRank rank;
  const char* name;
};

// Every named rank, in rank order.
const Named kNamed[] = {
    {LockRank::Configuration, "Configuration"},
    {LockRank::CloudServerPath, "Cloudserverpath"},
    {LockRank::ServerPath, "serverpath"},
    {LockRank::UpdateQueues, "Update Queues"},
    {LockRank::JobStartPreempt, "JobStartPreemptCollection"},
    {LockRank::MachineSync, "MachineSync"},
    {LockRank::Machine, "machine lock"},
    {LockRank::NewJobs, "new_jobs_list"},
    {LockRank::PendingStatus, "pending_status_update_lock"},
};
// Tests index the locks by position in this table, which is the rank minus one: locks[3] is Update
// Queues with rank 4. Inserting a row shifts those indexes.
constexpr int kCount = sizeof kNamed / sizeof kNamed[0];

class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VT_LOCK_RANKS
    // A skip in SetUp also keeps the test body from running, so the empty locks vector is not
    // indexed.
    GTEST_SKIP() << "lock ranks are checked in the sanitizer build only";
#endif
    // This style runs the test again in a fresh process up to the death statement, instead of
    // continuing in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Named& n : kNamed) locks.push_back(std::make_unique<Semaphore>(n.rank, n.name));
  }
  std::vector<std::unique_ptr<Semaphore>> locks;
};

void take_both(Semaphore& first, Semaphore& second, bool read_second) {
  first.p();
  if (read_second)
    second.pr();
  else
    second.p();
  second.v();
  first.v();
}

// Nine ranks make 36 pairs. Each is taken in rank order with a write and a read as second take,
// then once reversed.
TEST_F(LockRankTest, EachPairPassesInRankOrderAndStopsOutOfIt) {
  for (int a = 0; a < kCount; ++a) {
    for (int b = a + 1; b < kCount; ++b) {
      SCOPED_TRACE(std::string(kNamed[a].name) + " / " + kNamed[b].name);
      take_both(*locks[a], *locks[b], false);
      take_both(*locks[a], *locks[b], true);
      std::string both = std::string("\"") + kNamed[a].name + "\" \\(rank [0-9]+\\) taken while holding \"" +
                         kNamed[b].name + "\"";
      // The reversed take is a read, which shows that readers are held to the order too.
      EXPECT_DEATH(take_both(*locks[b], *locks[a], true), both);
    }
  }
}

TEST_F(LockRankTest, ALockTakenAgainByItsHolderStops) {
  Semaphore& queues = *locks[3];
  queues.pr();
  // A second read hold is refused as well; the check compares the semaphore itself before it looks
  // at ranks.
  EXPECT_DEATH(queues.pr(), "\"Update Queues\" \\(rank [0-9]+\\) taken again");
  queues.v();
}

TEST_F(LockRankTest, SeveralMachineLocksAreHeldTogetherUnderTheIndexLock) {
  Semaphore a(LockRank::Machine, "machine a"), b(LockRank::Machine, "machine b");
  locks[5]->pr();
  a.p();
  b.p();
  b.v();
  a.v();
  locks[5]->v();
  // One machine lock is enough to bar the index lock: MachineSync is rank 6, below Machine at 7,
  // and only equal ranks may be held together.
  a.p();
  EXPECT_DEATH(locks[5]->pr(), "\"MachineSync\" \\(rank [0-9]+\\) taken while holding \"machine a\"");
  a.v();
}

TEST_F(LockRankTest, ReleasesInAnyOrderForgetTheRightHold) {
  Semaphore& path = *locks[2];
  Semaphore& queues = *locks[3];
  path.p();
  queues.p();
  path.v();  // "serverpath" goes first, "Update Queues" stays held
  // If the release had dropped the newest record instead, serverpath would still be listed and the
  // message would say "taken again".
  EXPECT_DEATH(path.p(), "\"serverpath\" \\(rank [0-9]+\\) taken while holding \"Update Queues\"");
  queues.v();
  path.p();
  path.v();
}

TEST_F(LockRankTest, ADeclaredInversionHoldsOnlyUnderItsSerializerAndItsScope) {
  Semaphore& config = *locks[0];
  Semaphore& cloud = *locks[1];
  Semaphore& queues = *locks[3];
  Semaphore& sync = *locks[5];
  config.p();
  queues.p();
  sync.pr();
  {
    // Cloudserverpath, rank 2, may now be taken over Update Queues, 4, and MachineSync, 6; the
    // write hold on the configuration lock permits the declaration.
    LockRankException e(LockRank::CloudServerPath, LockRank::MachineSync, LockRank::Configuration);
    cloud.p();
    cloud.v();
  }
  // The scope has ended, so the same take stops. The message names Update Queues because holds are
  // checked in the order taken.
  EXPECT_DEATH(cloud.p(), "\"Cloudserverpath\" \\(rank [0-9]+\\) taken while holding \"Update Queues\"");
  sync.v();
  queues.v();
  config.v();

  config.pr();  // a read hold does not keep the other order out
  EXPECT_DEATH(LockRankException(LockRank::CloudServerPath, LockRank::MachineSync,
                                 LockRank::Configuration),
               "declared inversion without the write hold");
  config.v();
}

TEST_F(LockRankTest, UnrankedLocksAreNotChecked) {
  Semaphore plain(1, 0, 0);
  locks[8]->p();
  plain.p();
  plain.v();
  locks[8]->v();
  plain.p();
  // The lowest rank passes while plain is held, because an unranked hold is not recorded at all.
  locks[0]->p();
  locks[0]->v();
  plain.v();
}

TEST_F(LockRankTest, TheRunControlTokenIsNeverWaitedForUnderUpdateQueues) {
  Semaphore& path = *locks[2];
  Semaphore& queues = *locks[3];
  Thread::loseControl();
  path.p();   // ranked before "Update Queues": allowed
  EXPECT_EQ(Thread::gainControl(), 1);
  Thread::loseControl();
  path.v();
  // Update Queues itself is the first rank that bars waiting for the token.
  queues.p();
  EXPECT_DEATH(Thread::gainControl(), "run-control token waited for while holding \"Update Queues\"");
  queues.v();
}

}  // namespace
