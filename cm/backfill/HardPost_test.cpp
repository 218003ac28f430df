// The end of a step under the backfill scheduler, as the coordinator's terminate handler
// asks it of the scheduler (BackfillEndModel): a top dog the step carried from pass to pass
// leaves the carried list and the step, and an Idle step gives up its virtual assignment.
#include <gtest/gtest.h>

#include <memory>

#include "cm/backfill/Hard.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "log/Printer.h"

namespace {

class EndOfStep : public tracker_test::TrackerFixture {
 protected:
  std::unique_ptr<cmModel> make() override {
    auto m = std::make_unique<cmDispatch>();
    m->scheduler = new Hard();
    return m;
  }
  // Every step ends with the test: a later test meets none in its user's records.
  void TearDown() override {
    vt_test::end_all_jobs(c.get());
    TrackerFixture::TearDown();
  }
  // The step's end as the status handlers report it: "Update Queues", the coordinator's
  // lock and the step's write lock held around the terminate handler.
  void ended(cmStep* s) {
    c->update_queues_lock.p();
    JobStartPreemptCollection::lock().p();
    s->writeLock("test", __LINE__);
    JobStartPreemptCollection::theInstance().terminateSuccessEventHandler(s);
    s->unlock("test", __LINE__);
    JobStartPreemptCollection::lock().v();
    c->update_queues_lock.v();
  }
  static TopDog* persistent(cmStep* s) {
    auto* td = new TopDog(s, 0, 5000, 1000);
    td->persistent = true;
    s->_top_dog = td;
    persistentTopDogs().insert(td);
    return td;
  }
  static int machines(cmStep* s) {
    int n = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = s->nodes().list().next(nc)) {
      Node::machine_list_t::cursor_t uc = nullptr;
      while (node->machines().list().next(uc)) ++n;
    }
    return n;
  }
};

TEST_F(EndOfStep, APersistentTopDogLeavesWithItsStep) {
  ASSERT_EQ(JobStartPreemptCollection::theInstance().endModel(), static_cast<BackfillEndModel*>(
                                                                    static_cast<Hard*>(c->scheduler)));
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(D_NEGOTIATE);
  const struct Row {
    const char* job;
    int state;
    int machines_after;   // an Idle step is unassigned, another keeps its machines
  } rows[] = {{"sched1.40", Step::IDLE, 0}, {"sched1.41", Step::COMPLETED, 1}};
  cmStep* bystander = step("sched1.49", {{1, {{"m2", 1}}}});
  TopDog* kept = persistent(bystander);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.job);
    cmStep* s = step(r.job, {{1, {{"m1", 1}}}});
    s->set_state(r.state);
    TopDog* td = persistent(s);
    ASSERT_EQ(machines(s), 1);
    ended(s);
    EXPECT_EQ(cap.count_containing(std::string("BF PR:   located step ") + r.job +
                                   ".0 on the list of persistent top-dogs"), 1);
    EXPECT_FALSE(td->persistent);
    EXPECT_EQ(s->_top_dog, nullptr);
    EXPECT_EQ(machines(s), r.machines_after);
    ASSERT_EQ(persistentTopDogs().size(), 1);
    EXPECT_EQ(persistentTopDogs()[0], kept);
    delete td;
    // A step without one: nothing found, nothing changed.
    ended(s);
    EXPECT_EQ(cap.count_containing(std::string("BF PR:   located step ") + r.job + ".0 on the list"), 1);
    s->set_state(Step::IDLE);   // the queues still hold it Idle, and it ends with the test so
  }
  EXPECT_TRUE(kept->persistent);
  EXPECT_EQ(bystander->_top_dog, kept);
  EXPECT_EQ(machines(bystander), 1);
  persistentTopDogs().clear();
  delete kept;
}

}  // namespace
