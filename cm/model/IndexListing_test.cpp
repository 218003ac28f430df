// The default listings of the step and machine indexes (do_scan without a function).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "cm/queues/Orderings.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

namespace {

class IndexListing : public ::testing::Test {
 protected:
  void SetUp() override { c = std::make_unique<cmModel>(); }
  void TearDown() override {
    c.reset();
    cmModel::themodel = nullptr;
  }
  std::unique_ptr<cmModel> c;
};

// Lines the listing wrote, in order, that contain text.
std::vector<std::string> lines_with(const vt_test::PrinterCapture& log, const std::string& text) {
  // The order of the log is kept, so the result can be compared whole with an expected list.
  std::vector<std::string> out;
  for (const std::string& l : log.snapshot())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

TEST_F(IndexListing, StepIndexesListEveryStepInOrder) {
  std::vector<cmStep*> steps;
  // The ids go in as h.1.1 then h.1.0, the reverse of the expected listing, so the order seen
  // comes from the comparison functions and not from the order of insertion.
  for (const char* id : {"h.1.1", "h.1.0"}) {
    cmStep* s = new cmStep();
    s->set_id(id);
    // The test's own reference, given back only after the step has left both indexes.
    s->get_ref("test");
    steps.push_back(s);
  }
  BTreeManager<cmStep, string> by_id(step_id_compare);
  BTreeManager<cmStep, cmStep> by_step(step_compare);
  for (cmStep* s : steps) {
    string key(s->id());
    by_id.enqueue(s, &key);
    by_step.enqueue(s);
  }
  const std::vector<std::string> expected = {"\t\t\tFound step h.1.0\n", "\t\t\tFound step h.1.1\n"};
  {
    // Each scan has a capture in its own scope, so the second comparison does not also see the
    // lines of the first listing.
    vt_test::PrinterCapture log;
    by_id.do_scan(nullptr, nullptr, nullptr);
    EXPECT_EQ(lines_with(log, "Found step"), expected);
  }
  {
    vt_test::PrinterCapture log;
    by_step.do_scan(nullptr, nullptr, nullptr);
    EXPECT_EQ(lines_with(log, "Found step"), expected);
  }
  // Each step leaves both indexes before its reference goes: by_step is searched with the step
  // itself, which must still be alive for the comparison.
  for (cmStep* s : steps) {
    string key(s->id());
    by_id.dequeue(&key);
    by_step.dequeue(s);
    s->rel_ref("test");
  }
}

TEST_F(IndexListing, MachineIndexListsEachMachineUnderItsSharedLock) {
  std::vector<cmMachine*> machines;
  const struct {
    // The lower priority is enqueued first, so insertion order would fail the test; the fractions
    // are exact in binary, so six decimals print without rounding.
    const char* name;
    float prio, load;
  } rows[] = {{"lm-a", -1.5f, 1.5f}, {"lm-b", 2.0f, 0.25f}};
  BTreeManager<cmMachine, cmMachine> index(machine_prio_compare);
  for (const auto& r : rows) {
    cmMachine* m = new cmMachine();
    m->set_name(string(r.name));
    // Set before the enqueue, because machine_prio_compare places the machine by its priority.
    m->machprio = r.prio;
    m->predicted_loadavg = r.load;
    m->get_ref("test");
    index.enqueue(m);
    machines.push_back(m);
  }
  vt_test::PrinterCapture log;
  // The expected lock lines are traces of the D_LOCKING category, so it is switched on before the
  // scan.
  log.printer()->add_flags(D_LOCKING);
  index.do_scan(nullptr, nullptr, nullptr);
  std::vector<std::string> seen;
  // Lock traces are picked by the function name in them and machine lines by their prefix at
  // position 0; what else is logged is ignored.
  for (const std::string& l : log.snapshot())
    if (l.find("print_contents") != std::string::npos || l.find("\t\tmachine ") == 0)
      seen.push_back(l);
  // Higher MACHPRIO first; each line between the three lock traces of its machine.
  const std::vector<std::string> expected = {
      " LOCK: Requested shared lock for cmMachine for machine lm-b in print_contents\n",
      " LOCK: Acquired shared lock for cmMachine for machine lm-b in print_contents\n",
      "\t\tmachine lm-b   priority=2.000000   loadavg=0.250000\n",
      " LOCK: Released shared lock for cmMachine for machine lm-b in print_contents\n\n",
      " LOCK: Requested shared lock for cmMachine for machine lm-a in print_contents\n",
      " LOCK: Acquired shared lock for cmMachine for machine lm-a in print_contents\n",
      "\t\tmachine lm-a   priority=-1.500000   loadavg=1.500000\n",
      " LOCK: Released shared lock for cmMachine for machine lm-a in print_contents\n\n",
  };
  EXPECT_EQ(seen, expected);
  log.stop();
  for (cmMachine* m : machines) {
    index.dequeue(m);
    m->rel_ref("test");
  }
}

}  // namespace
