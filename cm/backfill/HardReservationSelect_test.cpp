// The machines a reservation may hold for a window: the candidates in their order (level,
// end of running work, MACHPRIO, name), the selections by count, by host list (the -11,
// -12 and -13 codes and the allowance), by count with names, and by job step through the
// backfill scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/HardReservationSelect.h"
#include "cm/backfill/OrderTestSupport.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"

namespace {

constexpr int32_t BEGIN = 5000;
constexpr int32_t END = 6000;

using Names = std::vector<std::string>;

Names names(const SimpleVector<cmMachine*>* v) {
  Names out;
  for (int i = 0; v && i < v->size(); ++i) out.push_back((*v)[i]->name().c_str());
  return out;
}

SimpleVector<string> list(const Names& n) {
  SimpleVector<string> out(0, 5);
  for (const std::string& s : n) out.insert(string(s.c_str()));
  return out;
}

class ReservationSelect : public order_test::OrderFixture {
 protected:
  void TearDown() override {
    BTreeManager<cmMachine, cmMachine> none{machine_prio_compare};
    gatherMachinesAvailableForReservation(BEGIN, END, nullptr, cmMachine::RES_FREE, none, string(""));
    for (auto& [m, s] : running) {
      m->machine_steppath.remove(s);
      s->rel_ref("test");
    }
    for (cmMachine* m : filed) {
      index.dequeue(m);
      c->serverpath.dequeue(m);
      m->reservation_use.decreaseReal(m->reservation_use.getReal());
    }
    c->reservation_priority_high = false;
    OrderFixture::TearDown();
  }
  // A machine of the test's index: free, busy until end (preemptable or not), held by
  // another reservation, or closed to reservations.
  enum Kind { FREE, ENDED, BUSY_PREEMPTABLE, BUSY, HELD, CLOSED };
  cmMachine* res_machine(const char* name, Kind kind, float prio = 0, int32_t end = 0) {
    cmMachine* m = machine(name);
    m->machprio = prio;
    m->already_reserved = 0;
    m->reservation_permitted = kind != CLOSED;
    if (kind == HELD) m->reservation_use.increaseReal(1);
    if (kind == ENDED || kind == BUSY || kind == BUSY_PREEMPTABLE) {
      cmStep* s = new cmStep();
      s->get_ref("test");
      s->set_id((std::string(name) + ".run.0").c_str());
      s->_expected_end_time = end;
      s->_preemptable = kind == BUSY_PREEMPTABLE ? 1 : 0;
      m->machine_steppath.insert(s);
      running.emplace_back(m, s);
    }
    index.enqueue(m);
    filed.push_back(m);
    return m;
  }
  Names gather(cmMachine::RESPrio who) {
    gatherMachinesAvailableForReservation(BEGIN, END, nullptr, who, index, string(""));
    std::unique_ptr<SimpleVector<cmMachine*>> all(selectMachinesForReservation(
        reservation_paths()->RESserverpath.count()));
    return names(all.get());
  }

  BTreeManager<cmMachine, cmMachine> index{machine_prio_compare};
  std::vector<cmMachine*> filed;
  std::vector<std::pair<cmMachine*, cmStep*>> running;
};

TEST_F(ReservationSelect, CandidatesInOrderAndByCount) {
  res_machine("rsa1", FREE, 1);
  res_machine("rsa2", FREE, 5);
  res_machine("rsa3", ENDED, 9, BEGIN);   // ends exactly at the begin: free, but later
  res_machine("rsa4", FREE, 5);
  res_machine("rsa5", BUSY_PREEMPTABLE, 0, BEGIN + 1);
  res_machine("rsa6", BUSY, 0, BEGIN + 1);
  res_machine("rsa7", HELD, 9);
  res_machine("rsa8", CLOSED, 9);

  const Names free_ones = {"rsa2", "rsa4", "rsa1", "rsa3"};
  EXPECT_EQ(gather(cmMachine::RES_FREE), free_ones);
  EXPECT_EQ(gather(cmMachine::RES_ADMIN_ONLY), free_ones) << "reservation priority not high";
  c->reservation_priority_high = true;
  EXPECT_EQ(gather(cmMachine::RES_ADMIN_ONLY), (Names{"rsa2", "rsa4", "rsa1", "rsa3", "rsa5"}));

  EXPECT_EQ(gather(cmMachine::RES_FREE), free_ones);
  std::unique_ptr<SimpleVector<cmMachine*>> three(selectMachinesForReservation(3));
  EXPECT_EQ(names(three.get()), (Names{"rsa2", "rsa4", "rsa1"}));
  EXPECT_EQ(selectMachinesForReservation(5), nullptr);

  // By count with names, over the same gathering.
  struct Row {
    const char* what;
    int n;
    Names hosts;
    int mode;
    Names want;   // empty: no result
  } rows[] = {
      {"exclude a named host", 2, {"rsa2"}, 0, {"rsa4", "rsa1"}},
      {"include a named host first", 2, {"rsa3"}, 1, {"rsa3", "rsa2"}},
      {"a named host that is no candidate", 2, {"rsa5"}, 1, {}},
      {"more named hosts than n", 1, {"rsa1", "rsa3"}, 1, {}},
      {"fewer candidates than n", 5, {}, 0, {}},
      {"excluding leaves too few", 4, {"rsa1"}, 0, {}},
  };
  for (const Row& r : rows) {
    std::unique_ptr<SimpleVector<cmMachine*>> got(selectMachinesForReservation(r.n, list(r.hosts), r.mode));
    if (r.want.empty())
      EXPECT_EQ(got, nullptr) << r.what;
    else
      EXPECT_EQ(names(got.get()), r.want) << r.what;
  }
}

TEST_F(ReservationSelect, AMachineOfTheExistingReservationComesFirstOnlyForIt) {
  res_machine("rsb1", FREE, 5);
  cmMachine* held = res_machine("rsb2", FREE, 1);
  cmReservation* existing = new cmReservation("sched1.7.r");
  existing->get_ref("test");
  existing->reservation_bitmap.set(held->index);
  installReservationIndex(cmReservationIndexInstance());
  gatherMachinesAvailableForReservation(BEGIN, END, existing, cmMachine::RES_FREE, index, string(""));
  std::unique_ptr<SimpleVector<cmMachine*>> first(selectMachinesForReservation(2));
  EXPECT_EQ(names(first.get()), (Names{"rsb2", "rsb1"}));
  // A later gathering for a new reservation: no machine is already reserved.
  EXPECT_EQ(gather(cmMachine::RES_FREE), (Names{"rsb1", "rsb2"}));
  installReservationIndex(nullptr);
  existing->rel_ref("test");
}

// A host-list check between two gatherings gives a candidate a new level while it is on
// RESserverpath; the next gathering still starts from an empty path: the machine, busy
// now, is no candidate, and none is there twice.
TEST_F(ReservationSelect, AGatheringStartsEmptyAfterALevelChanged) {
  res_machine("rsc1", FREE, 1);
  cmMachine* changed = res_machine("rsc2", FREE, 5);
  res_machine("rsc3", FREE, 3);
  res_machine("rsc4", FREE, 2);
  EXPECT_EQ(gather(cmMachine::RES_FREE), (Names{"rsc2", "rsc3", "rsc4", "rsc1"}));
  cmStep* s = new cmStep();
  s->get_ref("test");
  s->set_id("rsc2.run.0");
  s->_expected_end_time = BEGIN + 60;
  changed->machine_steppath.insert(s);
  running.emplace_back(changed, s);
  int rc = 0;
  std::unique_ptr<SimpleVector<cmMachine*>> got(selectMachinesForReservation(
      list({"rsc2"}), rc, BEGIN, END, nullptr, cmMachine::RES_FREE, 0, index, string("")));
  EXPECT_EQ(rc, -13);
  EXPECT_EQ(gather(cmMachine::RES_FREE), (Names{"rsc3", "rsc4", "rsc1"}));
}

TEST_F(ReservationSelect, ByHostList) {
  res_machine("rsh1", FREE);
  res_machine("rsh2", FREE);
  res_machine("rsh3", BUSY, 0, BEGIN + 60);
  res_machine("rsh4", CLOSED);
  struct Row {
    const char* what;
    Names hosts;
    int allowed;
    int want_rc;
    bool result;
    Names want;
  } rows[] = {
      {"known free hosts", {"rsh2", "rsh1"}, 0, 0, true, {"rsh2", "rsh1"}},
      {"an unknown host without allowance", {"rsh1", "nosuchhost", "rsh2"}, 0, -11, false, {}},
      {"an unknown host allowed", {"rsh1", "nosuchhost", "rsh2"}, 1, -11, true, {"rsh1", "rsh2"}},
      {"a busy host stops the walk", {"rsh1", "rsh3", "rsh2"}, 1, -13, false, {}},
      {"a busy host at the end, allowed", {"rsh1", "rsh2", "rsh3"}, 1, -13, true, {"rsh1", "rsh2"}},
      {"a host closed to reservations", {"rsh1", "rsh4"}, 0, -12, false, {}},
      {"a closed host allowed", {"rsh1", "rsh4"}, 1, -12, true, {"rsh1"}},
      {"free: every candidate", {"free"}, 0, 0, true, {"rsh1", "rsh2"}},
      {"all: the same", {"all"}, 0, 0, true, {"rsh1", "rsh2"}},
  };
  for (const Row& r : rows) {
    int rc = 99;
    std::unique_ptr<SimpleVector<cmMachine*>> got(selectMachinesForReservation(
        list(r.hosts), rc, BEGIN, END, nullptr, cmMachine::RES_FREE, r.allowed, index, string("")));
    EXPECT_EQ(rc, r.want_rc) << r.what;
    EXPECT_EQ(got != nullptr, r.result) << r.what;
    if (got) {
      EXPECT_EQ(names(got.get()), r.want) << r.what;
    }
  }
  // "free" over an empty cluster: no result and no failure code.
  BTreeManager<cmMachine, cmMachine> empty{machine_prio_compare};
  int rc = 99;
  EXPECT_EQ(selectMachinesForReservation(list({"free"}), rc, BEGIN, END, nullptr, cmMachine::RES_FREE, 0, empty,
                                         string("")),
            nullptr);
  EXPECT_EQ(rc, 0);
}

TEST_F(ReservationSelect, ByJobStep) {
  cmMachine* a = res_machine("rsj1", FREE);
  cmMachine* b = res_machine("rsj2", FREE);
  for (cmMachine* m : {a, b}) {
    c->serverpath.enqueue(m);
  }
  std::vector<cmStep*> steps = job("rsjob", {{tracker_test::NodeSpec{1, {}, 2}}}, "batch", 0);
  ASSERT_EQ(steps.size(), 1u);
  cmStep* s = steps[0];
  s->max_cluster_tasks = 1000;

  // The backfill scheduler installs its answer when it is made; without it the selection
  // is not available and nothing is selected.
  ReservationScheduling* installed = reservationScheduling();
  ASSERT_NE(installed, nullptr);
  installReservationScheduling(nullptr);
  EXPECT_EQ(selectMachinesForReservation(s), nullptr);
  installReservationScheduling(installed);

  std::unique_ptr<SimpleVector<cmMachine*>> got(selectMachinesForReservation(s));
  ASSERT_NE(got, nullptr);
  Names n = names(got.get());
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (Names{"rsj1", "rsj2"}));
  // A Ketra step is not selected here.
  s->JobIsKetra = 1;
  EXPECT_EQ(selectMachinesForReservation(s), nullptr);
  s->JobIsKetra = 0;
}

}  // namespace
