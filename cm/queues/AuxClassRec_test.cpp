/*
 * Checks how a class-user record gets its limits from the configuration and how the queued and
 * idle limits decide whether one more step fits. The fixture installs a class stanza and builds
 * its ClassRec; the tests then reach AuxClassRec through user and group records, or build one
 * directly with chosen counters.
 */
#include "cm/queues/AuxClassRec.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/VtConfigSupport.h"
#include "cm/queues/Orderings.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/UserRec.h"

namespace {

class AuxClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before ClassRec::create, which reads the stanza while it builds the record.
    vt_test::install_config(
        "class batch {\n user ann {\n  maxqueued = 2\n  maxidle = 1\n  maxjobs = 4\n }\n}\n");
    cls.reset(ClassRec::create("batch"));
    ASSERT_TRUE(cls);
  }
  std::unique_ptr<ClassRec> cls;
};

TEST_F(AuxClassTest, ClassUserLimitsComeFromTheUserSubstanza) {
  std::unique_ptr<UserRec> ann(UserRec::create("ann")), bob(UserRec::create("bob"));
  AuxClassRec* a = ann->get_uclass(cls.get());
  EXPECT_EQ(a, ann->get_uclass(cls.get()));   // one record per user and class
  EXPECT_EQ(a->owner, ann.get());
  EXPECT_EQ(a->maxqueued, 2);
  EXPECT_EQ(a->maxidle, 1);
  EXPECT_EQ(a->maxjobs, 4);
  AuxClassRec* b = bob->get_uclass(cls.get());   // the default substanza: unlimited
  EXPECT_EQ(b->maxqueued, -1);
  // A group record has no owner, and its four limits stay at -1, unlimited.
  std::unique_ptr<GroupRec> staff(GroupRec::create("staff"));
  AuxClassRec* g = staff->get_gclass(cls.get());
  EXPECT_EQ(g->owner, nullptr);
  EXPECT_EQ(g->maxqueued, -1);
  EXPECT_EQ(g->maxidle, -1);
  EXPECT_EQ(g->maxjobs, -1);
  EXPECT_EQ(g->max_total_tasks, -1);
  delete a;
  delete b;
  delete g;
}

// A step fits while the count is below the limit. With 2 queued, 1 of them dependent, and
// maxqueued 2, leaving dependents out gives 1 < 2, which fits; counting them gives 2, which does
// not. For idle, 2 queued less 1 running is 1: refused at maxidle 1, accepted at 2.
TEST_F(AuxClassTest, QueuedAndIdleTestsWithAndWithoutDependents) {
  struct Case {
    const char* what;
    int maxqueued, maxidle;
    int queued, dependent, running;
    int count_dependents;
    int fits;
  } cases[] = {
      {"maxqueued 0 holds every step", 0, -1, 0, 0, 0, 0, 0},
      {"-1 holds none", -1, -1, 100, 0, 0, 0, 1},
      {"one of two queued is dependent: an ordinary step fits", 2, -1, 2, 1, 0, 0, 1},
      {"the same for a dependent step does not", 2, -1, 2, 1, 0, 1, 0},
      {"idle counts the running steps out", -1, 1, 2, 0, 1, 0, 0},
      {"idle below the limit", -1, 2, 2, 0, 1, 0, 1},
  };
  std::unique_ptr<UserRec> ann(UserRec::create("ann"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new record for each case, so at_queued_limit starts at 0.
    AuxClassRec r(cls.get(), step_uprio_compare);
    r.owner = ann.get();
    r.maxqueued = k.maxqueued;
    r.maxidle = k.maxidle;
    r.steps_queued = k.queued;
    r.dependent_steps_queued = k.dependent;
    r.running_steps_queued = k.running;
    EXPECT_EQ(r.test_maxqueued(k.count_dependents), k.fits);
    EXPECT_EQ(r.at_queued_limit, k.fits ? 0 : 1);
    // The user and group records apply the same two comparisons.
    ann->maxqueued = k.maxqueued;
    ann->maxidle = k.maxidle;
    ann->steps_queued = k.queued;
    ann->dependent_steps_queued = k.dependent;
    ann->running_steps_queued = k.running;
    // UserRec answers in the opposite sense: 1 when the step does not fit.
    EXPECT_EQ(ann->test_maxqueued(k.count_dependents), !k.fits);
  }
}

}  // namespace
