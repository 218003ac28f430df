// The central manager's allocation hooks and the numbering of its machine records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"

namespace {

class CmModel : public ::testing::Test {
 protected:
  void SetUp() override { c = std::make_unique<cmModel>(); }
  void TearDown() override {
    c.reset();
    cmModel::themodel = nullptr;
  }
  std::unique_ptr<cmModel> c;
};

TEST_F(CmModel, CoreLibraryAllocatesTheCmClasses) {
  std::unique_ptr<Job> job(Job::allocate());
  std::unique_ptr<Step> step(Step::allocate());
  std::unique_ptr<Machine> machine(Machine::allocate());
  EXPECT_NE(dynamic_cast<cmJob*>(job.get()), nullptr);
  EXPECT_NE(dynamic_cast<cmStep*>(step.get()), nullptr);
  EXPECT_NE(dynamic_cast<cmMachine*>(machine.get()), nullptr);
}

// A job read from a peer is made with its steps through the hooks.
TEST_F(CmModel, DecodedJobAndStepsAreCmObjects) {
  Job sent;
  sent.set_id("sched1.example.12");
  for (const char* id : {"sched1.example.12.0", "sched1.example.12.1"}) {
    Step* s = new Step();
    s->set_id(id);
    sent.addStep(s);
  }
  VtStream out;
  ASSERT_TRUE(out.route(sent));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(in, got));
  std::unique_ptr<Element> owner(got);
  cmJob* job = dynamic_cast<cmJob*>(got);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->id(), string("sched1.example.12"));
  ASSERT_EQ(job->stepCount(), 2);
  JobStepList::cursor_t cur = nullptr;
  int n = 0;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur), ++n) {
    cmStep* cs = dynamic_cast<cmStep*>(s);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->job(), job);
  }
  EXPECT_EQ(n, 2);
}

TEST_F(CmModel, MachineDirectoryFilesCmMachines) {
  // The directory outlives the cm: a name of its own for each run of the test.
  static int run = 0;
  std::string name = "cmalloc-node" + std::to_string(++run);
  Machine* m = Machine::get_machine(name.c_str());
  ASSERT_NE(m, nullptr);
  cmMachine* cmm = dynamic_cast<cmMachine*>(m);
  ASSERT_NE(cmm, nullptr);
  EXPECT_EQ(c->machines_by_index[cmm->index], cmm);
  m->rel_ref();
}

TEST_F(CmModel, MachinesAreNumberedInCreationOrder) {
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(D_CONFIG);
  ASSERT_EQ(c->machine_count, 0);
  std::vector<std::unique_ptr<cmMachine>> ms;
  for (int i = 0; i < 3; ++i) ms.push_back(std::make_unique<cmMachine>());
  EXPECT_EQ(c->machine_count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ms[i]->index, i);
    EXPECT_EQ(c->machines_by_index[i], ms[i].get());
  }
  // A new record: not on the server path yet, startd down, schedd not available.
  EXPECT_EQ(ms[0]->flag_word(), cmMachine::HELD_FROM_SERVERPATH);
  EXPECT_EQ(ms[0]->startd_state(), string("Down"));
  EXPECT_EQ(ms[0]->schedd_state(), cmMachine::SCHEDD_NOT_AVAILABLE);

  // Set-up keeps the number and logs it.
  ms[2]->set_name("node2");
  ms[2]->consumable_cpus = 8;
  ms[2]->cmInit(string("node2"));
  EXPECT_EQ(ms[2]->index, 2);
  EXPECT_EQ(ms[2]->consumable_cpus, 0);
  EXPECT_EQ(cap.count_containing("Machine Number index is 2, adapter list size is 0\n"), 1);

  // Reservation machine order: the higher number first; a machine equals itself.
  EXPECT_EQ(machine_index_compare(ms[0].get(), ms[0].get()), 0);
  EXPECT_EQ(machine_index_compare(ms[2].get(), ms[1].get()), -1);
  EXPECT_EQ(machine_index_compare(ms[0].get(), ms[1].get()), 1);
}

// Machines made from several threads at once still get distinct consecutive numbers.
TEST_F(CmModel, ConcurrentCreationGivesDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::unique_ptr<cmMachine>> made[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(std::make_unique<cmMachine>());
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(c->machine_count, kThreads * kEach);
  std::vector<int> seen(kThreads * kEach, 0);
  for (auto& v : made)
    for (auto& m : v) {
      ASSERT_GE(m->index, 0);
      ASSERT_LT(m->index, kThreads * kEach);
      ++seen[m->index];
      EXPECT_EQ(c->machines_by_index[m->index], m.get());
    }
  for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace
