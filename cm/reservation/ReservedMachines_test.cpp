// A reservation's hold on one machine: the reserved-by id, the pending mark and the
// exclusive-use level, which a not_shared step keeps at 1 when the reservation lets go.
#include <gtest/gtest.h>

#include <memory>

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservedMachines.h"

namespace {

// Runs markReservedMachine and freeReservedMachine over tables of cases and compares what makes up
// a hold: the exclusive-use counter, the pending mark and the reserved-by id. A row builds a fresh
// Machine whose one step is on the running path, the pending path or neither, sets the state
// before the call, calls the function once and checks the state after it. The fixture keeps a
// cmModel alive around each test.
enum StepThere { NONE, NOT_SHARED_RUNNING, NOT_SHARED_PENDING, SHARED_RUNNING };

// Keeps one named reference to the machine and one to the step for the length of a row. For NONE
// the step exists too, but is on neither path.
struct Machine {
  explicit Machine(StepThere there) {
    m = new cmMachine();
    m->get_ref("test");
    step = new cmStep();
    step->get_ref("test");
    step->set_id("sched1.1.0");
    step->_sharing = there == SHARED_RUNNING ? Step::SHARED : Step::NOT_SHARED;
    if (there == NOT_SHARED_RUNNING || there == SHARED_RUNNING) m->running_steppath.insert(step);
    if (there == NOT_SHARED_PENDING) m->pending_steppath.insert(step);
  }
  ~Machine() {
    // The step leaves both paths before the references go back, so no path is left with a step
    // that may be gone.
    m->running_steppath.remove(step);
    m->pending_steppath.remove(step);
    step->rel_ref("test");
    m->rel_ref("test");
  }
  cmMachine* m;
  cmStep* step;
};

class ReservedMachine : public ::testing::Test {
 protected:
  void SetUp() override { model = std::make_unique<cmModel>(); }
  void TearDown() override {
    model.reset();
    // Cleared after the model is destroyed, so the global pointer does not dangle into the next
    // test.
    cmModel::themodel = nullptr;
  }
  std::unique_ptr<cmModel> model;
};

// The handover takes two rows: while r1 holds the machine, status 1 for r2 leaves the counter at
// 1, sets pending to 1 and already writes r2 as reserved-by; status 0 for r1 then finds r2 there
// and drops only the pending mark.
TEST_F(ReservedMachine, StatusRows) {
  struct Row {
    const char* what;
    StepThere there;
    int exclusive;       // before
    uint8_t pending;     // before
    const char* by;      // before
    const char* id;
    int status;
    int want_exclusive;
    uint8_t want_pending;
    const char* want_by;
  } rows[] = {
      {"a free machine is reserved", NONE, 0, 0, "", "r1", 1, 1, 0, "r1"},
      {"its reservation lets it go", NONE, 1, 0, "r1", "r1", 0, 0, 0, ""},
      {"a not_shared step running there keeps it exclusive", NOT_SHARED_RUNNING, 1, 0, "r1", "r1", 0, 1, 0, ""},
      {"so does a not_shared step being started there", NOT_SHARED_PENDING, 1, 0, "r1", "r1", 0, 1, 0, ""},
      {"a shared step does not", SHARED_RUNNING, 1, 0, "r1", "r1", 0, 0, 0, ""},
      {"a second reservation waits for the first", NONE, 1, 0, "r1", "r2", 1, 1, 1, "r2"},
      {"a not_shared step's level is no reservation to wait for", NOT_SHARED_RUNNING, 1, 0, "", "r1", 1, 1, 0, "r1"},
      {"the first one's end hands the machine over", NONE, 1, 1, "r2", "r1", 0, 1, 0, "r2"},
      {"reserving again for the same reservation", NONE, 1, 0, "r1", "r1", 1, 1, 0, "r1"},
      {"status 2 changes nothing", NONE, 1, 1, "r1", "r2", 2, 1, 1, "r1"},
      {"status -1 changes nothing", NONE, 0, 0, "", "r2", -1, 0, 0, ""},
  };
  for (const Row& r : rows) {
    Machine x(r.there);
    x.m->exclusive_use.setReal(r.exclusive);
    x.m->reservation_handover = r.pending;
    x.m->reserved_by = r.by;
    markReservedMachine(x.m, string(r.id), r.status);
    EXPECT_EQ(x.m->exclusive_use.getReal(), r.want_exclusive) << r.what;
    EXPECT_EQ(x.m->reservation_handover, r.want_pending) << r.what;
    EXPECT_STREQ(x.m->reserved_by.c_str(), r.want_by) << r.what;
  }
}

// A cancelled reservation frees its machine, but not from a not_shared step, and holds it no more.
TEST_F(ReservedMachine, CancelFreesUnlessANotSharedStepRuns) {
  struct Row {
    StepThere there;
    int want;
  } rows[] = {{NONE, 0}, {NOT_SHARED_RUNNING, 1}, {NOT_SHARED_PENDING, 1}, {SHARED_RUNNING, 0}};
  for (const Row& r : rows) {
    Machine x(r.there);
    x.m->exclusive_use.setReal(1);
    x.m->reserved_by = "r1";
    x.m->reservation_handover = 1;
    freeReservedMachine(x.m);
    // The case is printed as the enum's number: case 2 is NOT_SHARED_PENDING.
    EXPECT_EQ(x.m->exclusive_use.getReal(), r.want) << "case " << r.there;
    EXPECT_STREQ(x.m->reserved_by.c_str(), "") << "case " << r.there;
    EXPECT_EQ(x.m->reservation_handover, 0) << "case " << r.there;
  }
}

}  // namespace
