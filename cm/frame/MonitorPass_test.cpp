/*
 * Runs the MonitorPass template against FakeEnv, an in-memory environment with a settable clock,
 * so silence detection is tested without threads, network or real locks. A test fills FakeEnv with
 * machines and steps, runs one or more passes and checks the recorded orders, flags, reference
 * counts and down list. A silent machine with running steps needs two passes: the first puts it on
 * the down list, the second queues the orders and takes it off. All state between passes lives in
 * FakeEnv and its machines, so the number and order of passes matter.
 */
#include "cm/frame/MonitorPass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>

namespace {

using namespace monitor_flags;

// A step on several machines is one object shared by their steps vectors, which lets down_names
// gather more than one machine before the order goes out.
struct FakeStep {
  explicit FakeStep(const char* n) : name(n) {}
  std::string name;
  bool schedd_up = true;
  std::vector<std::string> down_names;
};

struct FakeMachine {
  std::string name;
  uint32_t flags = 0;
  time_t last = 0;
  int down_count = 0;
  bool current = true;
  std::vector<FakeStep*> steps;
  // Raised by hold() and downListAppend(), lowered by release() and downListWalk(); a value other
  // than 0 after a machine has left the list means an unbalanced reference.
  int refs = 0;
};

// Machines and steps in memory, a settable clock, and a record of every order sent.
struct FakeEnv {
  using Machine = FakeMachine;
  using Step = FakeStep;

  // Report ages follow from this start value: last = 990 is 10 seconds old, last = 100 is 900
  // seconds old.
  time_t clock = 1000;
  std::vector<FakeMachine*> machines;
  std::list<FakeMachine*> down_list;
  std::vector<std::string> verify_sent;
  std::vector<std::pair<std::string, std::vector<std::string>>> machine_down_sent;
  std::vector<std::string> marked_down;
  // Tells whether the lock is held now, while queue_locks counts how often it was taken.
  bool queues_locked = false;
  int queue_locks = 0;

  time_t now() { return clock; }
  template <class F>
  void forEachCurrentMachine(F f) {
    for (auto* m : machines)
      if (m->current) f(m);
  }
  uint32_t flags(FakeMachine* m) { return m->flags; }
  void setFlags(FakeMachine* m, uint32_t b) { m->flags |= b; }
  void clearFlags(FakeMachine* m, uint32_t b) { m->flags &= ~b; }
  time_t lastReport(FakeMachine* m) { return m->last; }
  int runningSteps(FakeMachine* m) { return static_cast<int>(m->steps.size()); }
  // Returns a reference so that the pass can change the count in place.
  int& downCount(FakeMachine* m) { return m->down_count; }
  const char* name(FakeMachine* m) { return m->name.c_str(); }
  template <class F>
  void forEachRunningStep(FakeMachine* m, F f) {
    for (auto* s : m->steps) f(s);
  }
  // When false, both queue functions below refuse and record nothing, which stands for an order
  // that could not be queued.
  bool orders_available = true;
  bool queueVerifyJobs(FakeMachine* m) {
    if (orders_available) verify_sent.push_back(m->name);
    return orders_available;
  }
  void machineDown(FakeMachine* m) {
    // Marking a machine down without the queue lock fails the test that ran the pass.
    EXPECT_TRUE(queues_locked);
    marked_down.push_back(m->name);
    // Both up flags go, so a test that wants the machine back must set STARTD_UP again itself.
    m->flags &= ~(SCHEDD_CONNECTED | STARTD_UP);
    m->last = clock;
  }
  void hold(FakeMachine* m) { ++m->refs; }
  void release(FakeMachine* m) { --m->refs; }
  // Holds the stand-in for "Update Queues" until release() or the end of its scope.
  class QueuesHold {
   public:
    explicit QueuesHold(FakeEnv* env) : env_(env) {
      env_->queues_locked = true;
      ++env_->queue_locks;
    }
    // Harmless after an explicit release(): env_ is null by then, so the flag is not cleared a
    // second time.
    ~QueuesHold() { release(); }
    QueuesHold(const QueuesHold&) = delete;
    QueuesHold& operator=(const QueuesHold&) = delete;
    void release() {
      if (env_) env_->queues_locked = false;
      env_ = nullptr;
    }

   private:
    FakeEnv* env_;
  };
  // QueuesHold can be neither copied nor moved; this return compiles because C++17 builds the
  // object directly in the caller.
  QueuesHold lockQueues(const char*) { return QueuesHold(this); }
  void lockMachine(FakeMachine*) {}
  void unlockMachine(FakeMachine*) {}
  bool downListEmpty() { return down_list.empty(); }
  bool downListContains(FakeMachine* m) {
    return std::find(down_list.begin(), down_list.end(), m) != down_list.end();
  }
  void downListAppend(FakeMachine* m) {
    ++m->refs;
    down_list.push_back(m);
  }
  // The callback returns true to drop the machine. erase() yields the next iterator, so removal
  // does not end the walk, and the reference taken by downListAppend() is given back here.
  template <class F>
  void downListWalk(F f) {
    for (auto it = down_list.begin(); it != down_list.end();) {
      FakeMachine* m = *it;
      if (f(m)) {
        it = down_list.erase(it);
        --m->refs;
      } else {
        ++it;
      }
    }
  }
  void addDownName(FakeStep* s, FakeMachine* m) { s->down_names.push_back(m->name); }
  int downNames(FakeStep* s) { return static_cast<int>(s->down_names.size()); }
  bool scheddUp(FakeStep* s) { return s->schedd_up; }
  const char* scheddName(FakeStep*) { return "schedd"; }
  bool queueMachineDown(FakeStep* s) {
    // Stores a copy of the names, which therefore survives the later clearDownNames().
    if (orders_available) machine_down_sent.push_back({s->name, s->down_names});
    return orders_available;
  }
  void clearDownNames(FakeStep* s) { s->down_names.clear(); }
  int jobType(FakeStep*) { return 0; }
  const char* name(FakeStep* s) { return s->name.c_str(); }
  void holdStep(FakeStep*) {}
  void releaseStep(FakeStep*) {}
  void log(uint64_t, const char*, ...) {}

  // Builds a new MonitorPass each time, as nothing may be carried over inside it, and checks that
  // the queue lock was given back.
  void pass(int interval = 60) {
    FakeEnv& self = *this;
    MonitorPass<FakeEnv>(self).run(interval);
    EXPECT_FALSE(queues_locked);
  }
};

class MonitorPassTest : public ::testing::Test {
 protected:
  FakeMachine* add(const std::string& name, uint32_t flags, time_t last) {
    store.push_back(FakeMachine{});
    FakeMachine* m = &store.back();
    m->name = name;
    m->flags = flags;
    m->last = last;
    env.machines.push_back(m);
    return m;
  }
  FakeEnv env;
  // A list, because env.machines keeps raw pointers to the elements and growing a vector would
  // move them.
  std::list<FakeMachine> store;
};

TEST_F(MonitorPassTest, QuietClusterTakesNoQueueLock) {
  add("a", STARTD_UP | SCHEDD_CONNECTED, 990);
  add("b", 0, 0);  // never heard of, nothing runs
  env.pass();
  EXPECT_EQ(env.queue_locks, 0);
  EXPECT_TRUE(env.marked_down.empty());
}

TEST_F(MonitorPassTest, SilenceMeansMoreThanTheInterval) {
  // At clock 1000 the report is exactly 60 seconds old and still counts as fresh; at 1001 it is 61
  // and the machine is marked down.
  FakeMachine* m = add("a", STARTD_UP, 1000 - 60);
  env.pass(60);
  EXPECT_TRUE(env.marked_down.empty());
  env.clock += 1;
  env.pass(60);
  ASSERT_EQ(env.marked_down.size(), 1u);
  EXPECT_EQ(m->refs, 0);  // no steps: not kept on the down list
  EXPECT_TRUE(env.down_list.empty());
}

TEST_F(MonitorPassTest, SilentMachineWithStepsIsReportedInTheNextPass) {
  FakeStep s1{"s1"}, s2{"s2"};
  FakeMachine* a = add("a", STARTD_UP | SCHEDD_CONNECTED, 100);
  FakeMachine* b = add("b", STARTD_UP, 100);
  a->steps = {&s1, &s2};
  b->steps = {&s1};  // s1 runs on both machines
  env.pass();
  EXPECT_EQ(env.marked_down, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(env.down_list.size(), 2u);
  EXPECT_TRUE(env.machine_down_sent.empty());
  EXPECT_EQ(a->refs, 1);  // the list holds it

  env.pass();
  // Both members examined in one pass; s1 gets one order naming both machines.
  EXPECT_TRUE(env.down_list.empty());
  // Three pairings of step and machine (s1 on a, s1 on b, s2 on a) make two orders, one for each
  // step.
  ASSERT_EQ(env.machine_down_sent.size(), 2u);
  EXPECT_EQ(env.machine_down_sent[0].first, "s1");
  EXPECT_EQ(env.machine_down_sent[0].second, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(env.machine_down_sent[1].first, "s2");
  EXPECT_EQ(a->down_count, 1);
  EXPECT_EQ(b->down_count, 1);
  EXPECT_TRUE(a->flags & REPORTED_DOWN);
  EXPECT_TRUE(s1.down_names.empty());
  EXPECT_EQ(a->refs, 0);
  EXPECT_EQ(b->refs, 0);
}

TEST_F(MonitorPassTest, NeverHeardMachineWithStepsGoesOnTheListWithoutMarkingDown) {
  FakeStep s{"s"};
  s.schedd_up = false;
  FakeMachine* m = add("n", 0, 0);
  m->steps = {&s};
  env.pass();
  EXPECT_TRUE(env.marked_down.empty());
  EXPECT_EQ(env.down_list.size(), 1u);
  env.pass();
  // The machine is counted as down even though no order could go to the schedd.
  EXPECT_EQ(m->down_count, 1);
  EXPECT_TRUE(env.machine_down_sent.empty());  // its schedd is not up
  EXPECT_FALSE(m->flags & REPORTED_DOWN);
  EXPECT_TRUE(s.down_names.empty());
}

TEST_F(MonitorPassTest, MachineThatReportsAgainLeavesTheListQuietly) {
  FakeStep s{"s"};
  FakeMachine* m = add("a", STARTD_UP, 100);
  m->steps = {&s};
  env.pass();
  ASSERT_EQ(env.down_list.size(), 1u);
  // Imitates a new report between the passes: the flag that machineDown() cleared is set again and
  // the time is current.
  m->flags |= STARTD_UP;
  m->last = env.clock;
  env.pass();
  EXPECT_TRUE(env.down_list.empty());
  EXPECT_TRUE(env.machine_down_sent.empty());
  EXPECT_EQ(m->down_count, 0);
  EXPECT_EQ(m->refs, 0);
}

TEST_F(MonitorPassTest, VerifyJobsGoesOutEverySecondPass) {
  FakeMachine* m = add("v", STARTD_UP | VERIFY_JOBS, 1000);
  for (int i = 0; i < 4; ++i) env.pass();
  // Four passes give two orders, whichever pass of a pair sends.
  EXPECT_EQ(env.verify_sent.size(), 2u);
  m->flags &= ~VERIFY_JOBS;
  for (int i = 0; i < 4; ++i) env.pass();
  EXPECT_EQ(env.verify_sent.size(), 2u);
}

// A machine exactly one interval silent is not looked at again in phase two: the pass takes
// no queue lock for it; one second more makes it silent.
TEST_F(MonitorPassTest, PhaseOneBoundaryTakesNoQueueLock) {
  struct {
    time_t age;
    int queue_locks;
    size_t marked;
  } cases[] = {{59, 0, 0}, {60, 0, 0}, {61, 1, 1}};
  for (const auto& k : cases) {
    FakeEnv e;
    FakeMachine m;
    m.name = "b";
    // SCHEDD_CONNECTED alone, without STARTD_UP, is enough for a silent machine to be marked down.
    m.flags = SCHEDD_CONNECTED;
    m.last = e.clock - k.age;
    e.machines.push_back(&m);
    MonitorPass<FakeEnv>(e).run(60);
    EXPECT_EQ(e.queue_locks, k.queue_locks) << k.age;
    EXPECT_EQ(e.marked_down.size(), k.marked) << k.age;
  }
}

// An order that cannot be queued is not taken for sent: the verify-jobs order stays due and
// a machine is flagged as reported down only when an order naming it went out.
TEST_F(MonitorPassTest, OrdersThatCannotBeQueuedAreNotTakenForSent) {
  struct {
    bool available;
    size_t verify_sent;
    bool due_after;
    bool reported;
  } cases[] = {{true, 1, false, true}, {false, 0, true, false}};
  for (const auto& k : cases) {
    FakeEnv e;
    e.orders_available = k.available;
    FakeStep s{"s"};
    FakeMachine v, d;
    v.name = "v";
    // Starts with the order already due and without VERIFY_JOBS, so two passes send it once at
    // most.
    v.flags = STARTD_UP | VERIFY_JOBS_DUE;
    v.last = e.clock;
    d.name = "d";
    d.flags = STARTD_UP;
    d.last = 100;
    d.steps = {&s};
    e.machines = {&v, &d};
    MonitorPass<FakeEnv>(e).run(60);  // d goes on the down list
    MonitorPass<FakeEnv>(e).run(60);  // and is reported
    EXPECT_EQ(e.verify_sent.size(), k.verify_sent) << k.available;
    EXPECT_EQ((v.flags & VERIFY_JOBS_DUE) != 0, k.due_after) << k.available;
    EXPECT_EQ((d.flags & REPORTED_DOWN) != 0, k.reported) << k.available;
    EXPECT_EQ(e.machine_down_sent.size(), k.available ? 1u : 0u);
    EXPECT_TRUE(s.down_names.empty());
    // The reference is dropped even when the order was refused, so the machine does not stay
    // listed for another try.
    EXPECT_EQ(d.refs, 0);
  }
}

TEST_F(MonitorPassTest, MachinesOfOlderConfigurationsAreSkipped) {
  // Its report is 999 seconds old, so only the current flag keeps it from being marked down.
  FakeMachine* m = add("old", STARTD_UP, 1);
  m->current = false;
  env.pass();
  EXPECT_TRUE(env.marked_down.empty());
  EXPECT_EQ(env.queue_locks, 0);
}

}  // namespace
