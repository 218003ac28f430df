// The machine vector map of a step: bits of usable machines, the per-machine table, the
// static reasons, refreshes and growth.
#include <climits>
#include <functional>

#include "cm/dispatch/SchedulerTestSupport.h"
#include "core/BitArray.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/queues/UserRec.h"
#include "sync/Clock.h"

namespace {

using sched_test::SchedulerFixture;

class VectorMap : public SchedulerFixture {
 protected:
  bool usable(cmMachine* m, int vector = 0) { return s->step_vector[vector]->test(m->index) != 0; }
  int32_t value(cmMachine* m) { return s->_vector_map_index[m->index]; }
  bool says(const char* text) { return strstr(s->static_reasons.c_str(), text) != nullptr; }
  int occurrences(const char* text) {
    int n = 0;
    for (const char* p = s->static_reasons.c_str(); (p = strstr(p, text)) != nullptr; ++p) ++n;
    return n;
  }
};

// Usable machines get their bit and their most tasks; the others their code, with the
// first machine's text and one summary line per code.
TEST_F(VectorMap, BitsTableAndReasons) {
  start();
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  cmMachine* x = machine("x", false);
  cmMachine* y = machine("y", false);
  cmMachine* z = machine("z", false);
  runclass(b)->max_count = 2;   // the least of class initiators, starters and resources
  BackfillKindOnly scheduler;
  scheduler.create_vector_map(s);
  ASSERT_EQ(s->step_vector.size(), 1);
  EXPECT_TRUE(usable(a));
  EXPECT_TRUE(usable(b));
  EXPECT_FALSE(usable(x));
  EXPECT_EQ(value(a), 4);
  EXPECT_EQ(value(b), 2);
  for (cmMachine* m : {x, y, z}) EXPECT_EQ(value(m), -1);
  EXPECT_EQ(s->machine_usable, 2);
  EXPECT_TRUE(says("Minimum initiators needed: 1 per machine, 1 total.\n")) << s->static_reasons.c_str();
  EXPECT_TRUE(says("Machine x does not support job class batch.\n"));
  EXPECT_FALSE(says("Machine y does not support"));
  EXPECT_TRUE(says("3 machines do not support job class batch.\n")) << s->static_reasons.c_str();
  EXPECT_TRUE(says("2 machines can run at least 1 tasks per machine, 6 tasks total.\n")) << s->static_reasons.c_str();
}

// The machine mode against the job's kind, and a machine whose resources never suffice.
TEST_F(VectorMap, ModeAndResourceCodes) {
  start();
  cmMachine* batch = machine("batch-only");
  batch->runpolicy()->_machine_mode = "batch";
  cmMachine* small = machine("small");
  small->resources().add(new VtResource(string("ConsumableMemory"), 50));
  node->resourceReqs().add(new VtResource(string("ConsumableMemory"), 100));
  cmJob interactive;
  interactive.set_jobType(Job::INTERACTIVE);
  s->set_job(&interactive);
  s->set_jobType(0);
  BackfillKindOnly scheduler;
  scheduler.create_vector_map(s);
  s->set_job(nullptr);
  EXPECT_EQ(value(batch), -2);
  EXPECT_EQ(value(small), -3);
  EXPECT_TRUE(says("Machine batch-only cannot run a interactive job.\n"));
  EXPECT_TRUE(says("1 machine cannot run a interactive job.\n")) << s->static_reasons.c_str();
  EXPECT_TRUE(says("Machine small does not have enough consumable resources.\n"));
  EXPECT_TRUE(says("1 machine does not have enough consumable resources.\n")) << s->static_reasons.c_str();
  EXPECT_TRUE(says("No machine can be used to run this job step.\n"));
}

// A second build serves unchanged machines from the table and evaluates changed ones.
TEST_F(VectorMap, RefreshEvaluatesOnlyChangedMachines) {
  start();
  cmMachine* a = machine("a");
  cmMachine* x = machine("x", false);
  BackfillKindOnly scheduler;
  scheduler.create_vector_map(s);
  ASSERT_EQ(value(x), -1);
  RunClassRec* rc = new RunClassRec(cls.get());
  rc->max_count = 3;
  x->runclasspath.insert(rc, cls->name);
  runclass(a)->max_count = 1;
  scheduler.create_vector_map(s);
  EXPECT_EQ(value(x), -1);   // unchanged: the table's value stands
  EXPECT_EQ(value(a), 4);
  x->last_change_time = static_cast<int32_t>(Clock::now()) + 1;
  scheduler.create_vector_map(s);
  EXPECT_EQ(value(x), 3);
  EXPECT_TRUE(usable(x));
  EXPECT_EQ(value(a), 4);
  EXPECT_TRUE(usable(a));
}

// Vectors made new for more machines than their width keep every usable machine.
TEST_F(VectorMap, MachinesStayWhenTheVectorsGrow) {
  start();
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  BackfillKindOnly scheduler;
  scheduler.create_vector_map(s);
  ASSERT_TRUE(usable(a) && usable(b));
  const int32_t built = s->_vector_map_time;
  for (int i = 0; i < 40; ++i) machine(("n" + std::to_string(i)).c_str(), false);
  ASSERT_GT(c->machine_count, scheduler.NumberOfBits);
  ASSERT_LT(a->last_change_time, built);   // unchanged since the build
  scheduler.create_vector_map(s);
  EXPECT_GT(scheduler.NumberOfBits, c->machine_count);
  EXPECT_TRUE(usable(a));
  EXPECT_TRUE(usable(b));
  EXPECT_EQ(s->machine_usable, 2);
  EXPECT_TRUE(says("40 machines do not support job class batch.\n")) << s->static_reasons.c_str();

  // The same when a node is added to the step.
  Node* second = new Node();
  s->addNode(second);
  scheduler.create_vector_map(s);
  ASSERT_EQ(s->step_vector.size(), 2);
  EXPECT_TRUE(usable(a, 0) && usable(a, 1));
  EXPECT_TRUE(usable(b, 0) && usable(b, 1));
}

// Four identical machines and a pending fifth in one group: the group is evaluated once,
// through its first member; the other members that are not pending take that result after
// their own REQUIREMENTS test, and the pending one is evaluated alone. The map is the one
// that evaluating every machine by itself gives.
TEST_F(VectorMap, AGroupIsEvaluatedOnceAndGivesTheMapOfEveryMember) {
  start();
  std::vector<cmMachine*> ms;
  for (const char* name : {"g0", "g1", "g2", "g3", "g4"}) ms.push_back(machine(name));
  node->set_requirements(string("(Machine != \"g2\")"));
  runclass(ms[4])->max_count = 2;   // alone the pending member gives 2, a copy would give 4
  BackfillKindOnly scheduler;
  scheduler.create_vector_map(s);
  std::vector<int32_t> values;
  std::vector<bool> bits;
  for (cmMachine* m : ms) {
    values.push_back(value(m));
    bits.push_back(usable(m));
  }
  ASSERT_EQ(values, (std::vector<int32_t>{4, 4, -9, 4, 2}));
  const std::string reasons_alone = s->static_reasons.c_str();

  cmMachineGroup* g = new cmMachineGroup();
  g->get_ref("test");
  g->init(*ms[0]);
  for (cmMachine* m : ms) g->addMachine(m);
  g->setPending(ms[4]);
  cap.printer()->add_flags(D_NEGOTIATE);
  s->recreate_step_vector = 1;   // every machine is looked at again
  scheduler.create_vector_map(s);
  EXPECT_EQ(cap.count_containing("create_vector_map: pass runclass check"), 2);   // g0 and the pending g4
  EXPECT_EQ(cap.count_containing("broadcast map result to machine"), 3);
  EXPECT_EQ(cap.count_containing("broadcast map result to machine g4"), 0);
  for (size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(value(ms[i]), values[i]) << i;
    EXPECT_EQ(usable(ms[i]), bits[i]) << i;
  }
  EXPECT_EQ(s->machine_usable, 4);
  EXPECT_EQ(std::string(s->static_reasons.c_str()), reasons_alone);
  for (cmMachine* m : ms) g->delMachine(m);
  g->rel_ref("test");
}

// A cluster that cannot run the step's minimum: no machine is looked at.
TEST_F(VectorMap, ClusterTooSmall) {
  start("user alice {\n maxjobs = 0\n}\n");
  machine("a");
  std::unique_ptr<UserRec> alice(UserRec::create("alice"));
  ASSERT_TRUE(alice);
  s->_user_rec = alice.get();
  BackfillKindOnly scheduler;
  scheduler.create_vector_map(s);
  s->_user_rec = nullptr;
  EXPECT_EQ(s->max_cluster_tasks, 0);
  EXPECT_TRUE(s->_vector_map_index.empty());
  EXPECT_EQ(s->step_vector[0]->count(), 0);
  string messages;
  EXPECT_TRUE(strstr(s->getMessages(messages).c_str(),
                     "The total resources in the cluster is not enough to run this step.\n") != nullptr);
  EXPECT_TRUE(says("maxjob = 0 for user alice\n")) << s->static_reasons.c_str();
}

// A step's map as the tests compare it.
struct Map {
  std::vector<int32_t> values;
  std::vector<bool> bits;
  int32_t usable;
  std::string reasons;
  bool operator==(const Map& o) const {
    return values == o.values && bits == o.bits && usable == o.usable && reasons == o.reasons;
  }
};
void PrintTo(const Map& m, std::ostream* os) {
  *os << "values";
  for (int32_t v : m.values) *os << ' ' << v;
  *os << ", usable " << m.usable;
}

// Steps of one shape share one walk while sharing is on and no machine changed what the
// walk reads; each change that the machines count ends the sharing, so the next step's map
// is the one its own walk gives. Rows: the event between two steps of one shape, and
// whether it changes the map.
TEST_F(VectorMap, SharedWalksEndWithEveryCountedChange) {
  start();
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  cmMachine* x = machine("x", false);
  BackfillKindOnly scheduler;
  std::vector<cmStep*> made;
  auto step_like = [&](int initiators) {
    cmStep* t = new cmStep();
    t->get_ref("test");
    t->set_id(("h.1." + std::to_string(made.size() + 1)).c_str());
    t->stepVars().set_step_class("batch");
    t->stepVars().set_wallClock(3600, 3600);
    t->_class_rec = cls.get();
    Node* n = new Node();
    n->set_initiatorCount(initiators);
    t->addNode(n);
    made.push_back(t);
    return t;
  };
  auto map_of = [&](cmStep* t) {
    Map m{{}, {}, t->machine_usable, t->static_reasons.c_str()};
    for (cmMachine* k : machines) {
      m.values.push_back(t->_vector_map_index.get(k->index));
      m.bits.push_back(t->step_vector[0]->test(k->index) != 0);
    }
    return m;
  };
  // A map built with sharing on (pass 1) and one built alone, of two new steps.
  auto shared_map = [&](int initiators = 1) {
    cmStep* t = step_like(initiators);
    scheduler.shareVectorMaps(1);
    scheduler.create_vector_map(t);
    scheduler.stopSharingVectorMaps();
    return map_of(t);
  };
  auto own_map = [&](int initiators = 1) {
    cmStep* t = step_like(initiators);
    scheduler.create_vector_map(t);
    return map_of(t);
  };

  // Shared at all: a change made behind the machines' back is not seen by a step that
  // shares, and is by one that walks alone.
  const Map first = shared_map();
  ASSERT_EQ(first.values, (std::vector<int32_t>{4, 4, -1}));
  runclass(b)->max_count = 3;
  EXPECT_EQ(shared_map(), first);
  EXPECT_EQ(own_map().values, (std::vector<int32_t>{4, 3, -1}));
  // Another shape walks by itself.
  EXPECT_EQ(shared_map(4).values, (std::vector<int32_t>{4, -5, -1}));
  scheduler.inform_changes(b);   // told now: the next walks see b's 3

  struct Row {
    const char* event;
    std::function<void()> apply;
    bool changes;
  };
  const Row rows[] = {
      // Every starter and class initiator of a machine taken, as a start takes them: the
      // map asks about the idle machine.
      {"filled", [&] {
         runclass(b)->tasks_running.increaseReal(3);
         runclass(b)->avail = 0;
         b->tasks_running.increaseReal(4);
       }, false},
      // A class drained away: set_initiators deletes the record no class names any more.
      {"drain", [&] { a->set_initiators(); }, true},
      // A run-class record made on demand (the preemption tracker, the step-end counters).
      {"record made", [&] { x->get_runclass(cls.get()); }, true},
      // A change the scheduler is told of.
      {"mode told", [&] {
         b->runpolicy()->_machine_mode = "interactive";
         scheduler.inform_changes(b);
       }, true},
  };
  for (const Row& row : rows) {
    const Map before = shared_map();
    row.apply();
    const Map after = shared_map();
    EXPECT_EQ(after, own_map()) << row.event << ": " << after.reasons;
    EXPECT_EQ(!(after == before), row.changes) << row.event;
  }
  EXPECT_EQ(map_of(made.back()).values, (std::vector<int32_t>{-1, -2, -5}));

  for (cmStep* t : made) {
    t->_class_rec = nullptr;
    t->rel_ref("test");
  }
}

// Steps of one shape whose users bound the cluster's tasks differently share the walk, and
// each gets the reasons its own walk gives: the tasks-total line of its own bound, the
// limit's own line before the walk's texts.
TEST_F(VectorMap, SharedWalksGiveEachStepTheReasonsOfItsOwnTaskBound) {
  start("user alice {\n max_total_tasks = 3\n}\n");
  machine("a");
  machine("b");
  machine("x", false);
  std::unique_ptr<UserRec> alice(UserRec::create("alice"));
  ASSERT_TRUE(alice);
  BackfillKindOnly scheduler;
  std::vector<cmStep*> made;
  auto reasons_of = [&](UserRec* user, bool shared) {
    cmStep* t = new cmStep();
    t->get_ref("test");
    t->set_id(("h.1." + std::to_string(made.size() + 1)).c_str());
    t->stepVars().set_step_class("batch");
    t->_class_rec = cls.get();
    t->_user_rec = user;
    t->addNode(new Node());
    made.push_back(t);
    if (shared) scheduler.shareVectorMaps(1);
    scheduler.create_vector_map(t);
    if (shared) scheduler.stopSharingVectorMaps();
    t->_user_rec = nullptr;
    return std::string(t->static_reasons.c_str());
  };
  const std::string bounded = reasons_of(alice.get(), false);
  const std::string unbounded = reasons_of(nullptr, false);
  ASSERT_NE(bounded.find("3 tasks total"), std::string::npos) << bounded;
  ASSERT_NE(unbounded.find("8 tasks total"), std::string::npos) << unbounded;
  ASSERT_NE(bounded, unbounded);
  // In one pass, the bound changing from step to step and back.
  scheduler.shareVectorMaps(1);
  for (UserRec* user : {static_cast<UserRec*>(nullptr), alice.get(), alice.get(), static_cast<UserRec*>(nullptr)}) {
    cmStep* t = new cmStep();
    t->get_ref("test");
    t->set_id(("h.2." + std::to_string(made.size() + 1)).c_str());
    t->stepVars().set_step_class("batch");
    t->_class_rec = cls.get();
    t->_user_rec = user;
    t->addNode(new Node());
    made.push_back(t);
    scheduler.create_vector_map(t);
    t->_user_rec = nullptr;
    EXPECT_EQ(std::string(t->static_reasons.c_str()), user ? bounded : unbounded) << made.size();
  }
  scheduler.stopSharingVectorMaps();
  for (cmStep* t : made) {
    t->_class_rec = nullptr;
    t->rel_ref("test");
  }
}

// A step that took a shared walk and is built again writes its own table: the step whose
// walk it took keeps its values.
TEST_F(VectorMap, ASharedTableIsCopiedWhenOneOfItsStepsIsBuiltAgain) {
  start();
  cmMachine* a = machine("a");
  cmMachine* x = machine("x", false);
  BackfillKindOnly scheduler;
  cmStep* t = new cmStep();
  t->get_ref("test");
  t->set_id("h.1.1");
  t->stepVars().set_step_class("batch");
  t->_class_rec = cls.get();
  t->addNode(new Node());
  scheduler.shareVectorMaps(1);
  scheduler.create_vector_map(s);
  scheduler.create_vector_map(t);
  scheduler.stopSharingVectorMaps();
  ASSERT_EQ(t->_vector_map_index.get(x->index), -1);
  RunClassRec* rc = new RunClassRec(cls.get());
  rc->max_count = 3;
  x->runclasspath.insert(rc, cls->name);
  x->last_change_time = static_cast<int32_t>(Clock::now()) + 1;
  scheduler.create_vector_map(t);
  EXPECT_EQ(t->_vector_map_index.get(x->index), 3);
  EXPECT_EQ(t->_vector_map_index.get(a->index), 4);
  EXPECT_EQ(value(x), -1);
  EXPECT_EQ(value(a), 4);
  t->_class_rec = nullptr;
  t->rel_ref("test");
}

}  // namespace
