/*
 * Checks the comparison functions against tables of cases, each giving two elements and the
 * expected sign. Most tests fill a pair from a row, compare it in both directions and expect
 * opposite answers; several also compare an element with itself and expect 0. Steps are reference
 * counted and held by StepRef, while machines belong to a fixture that keeps a cmModel alive
 * around them. The user and class tests install a configuration before they create their records.
 * Elements for the time-delay orders pass through q(), which produces the pointer form those
 * functions cast back from.
 */
#include "cm/queues/Orderings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "cm/model/cmModel.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "sync/SemaphoreConfig.h"

#include "tests/support/VtConfigSupport.h"

namespace {

// Used where a comparison may pass on a raw text result, of which only the sign is fixed;
// functions that return exactly -1, 0 or 1 are checked without it.
int sgn(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

using vt_test::install_config;

// Elements of the time-delay queues are compared as the Context pointers that were queued.
void* q(Context* c) { return c; }

// A step held by one reference, released (and so freed) with the holder.
struct ReleaseStep {
  void operator()(cmStep* s) const { s->rel_ref("test"); }
};
using StepRef = std::unique_ptr<cmStep, ReleaseStep>;

StepRef make_step(const char* id) {
  StepRef s(new cmStep());
  s->set_id(id);
  // Takes the reference that ReleaseStep gives back, so that the count is balanced when the holder
  // goes.
  s->get_ref("test");
  return s;
}

// ---- step_prio_compare ----

struct PrioSide {
  // The fields stand in the order step_prio_compare reads its keys, so {false, true, 1, 900, 9} is
  // a plain job of a favored user with SYSPRIO 1, queue date 900 and sequence 9.
  bool favored_job;
  bool favored_user;
  int32_t sysprio;
  int32_t queue_date;
  uint32_t sequence;
};

struct PrioCase {
  const char* what;
  PrioSide a, b;
  int expected;   // sign of step_prio_compare(a, b)
};

class StepPrio : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the records are created: neither "fav" nor "plain" has a stanza of its own,
    // so both depend on the default one.
    install_config("user default {\n maxjobs = 3\n}\n");
    favored.reset(UserRec::create("fav"));
    plain.reset(UserRec::create("plain"));
    // A fatal failure here leaves SetUp before the null record is dereferenced, and GoogleTest
    // then skips the test body.
    ASSERT_TRUE(favored && plain);
    favored->rec_flags |= UserRec::FAVORED;
  }
  // Writes every key on each call, so no value from an earlier row can decide a later one.
  void fill(cmStep& s, const PrioSide& side) {
    s.set_flag_word(side.favored_job ? cmStep::FAVORED_JOB : 0);
    s._user_rec = side.favored_user ? favored.get() : plain.get();
    s.set_newSysprio(side.sysprio);
    // step_prio_compare reads sysprio(), so the value just set as the new SYSPRIO has to be made
    // the current one; the two calls must stay in this order.
    s.takeNewSysprio();
    s.queue_date = side.queue_date;
    s._sequence = side.sequence;
  }
  std::unique_ptr<UserRec> favored, plain;
};

TEST_F(StepPrio, EachKeyInTurnAndAntisymmetry) {
  // In most rows the weaker keys point the other way, so that only the key under test can give the
  // answer. In "favored user first", a has the lower SYSPRIO (1 against 50), the later date and
  // the higher sequence number, and still comes first.
  const PrioCase cases[] = {
      {"all keys equal", {false, false, 5, 100, 7}, {false, false, 5, 100, 7}, 0},
      {"favored job first", {true, false, 5, 100, 7}, {false, false, 5, 100, 7}, -1},
      {"favored job of a plain user before plain job of a favored user, whatever SYSPRIO",
       {true, false, -1000, 900, 9}, {false, true, 1000, 100, 1}, -1},
      {"favored user first", {false, true, 1, 900, 9}, {false, false, 50, 100, 1}, -1},
      {"both favored jobs: favored user decides", {true, false, 9, 1, 1}, {true, true, 1, 9, 9}, 1},
      {"higher SYSPRIO first", {false, false, 10, 900, 9}, {false, false, 5, 100, 1}, -1},
      {"negative SYSPRIO after positive", {false, false, -5, 100, 1}, {false, false, 3, 100, 1}, 1},
      {"earlier queue date first", {false, false, 5, 100, 9}, {false, false, 5, 200, 1}, -1},
      {"queue dates are signed", {false, false, 5, -1, 9}, {false, false, 5, 1, 1}, -1},
      {"lower sequence number first", {false, false, 5, 100, 1}, {false, false, 5, 100, 2}, -1},
      {"sequence number compared unsigned", {false, false, 5, 100, 0x80000000u}, {false, false, 5, 100, 5}, 1},
      {"sequence 0xffffffff last", {false, false, 5, 100, 0xffffffffu}, {false, false, 5, 100, 0x7fffffffu}, 1},
  };
  auto a = make_step("h.1.0");
  auto b = make_step("h.1.1");
  for (const PrioCase& c : cases) {
    SCOPED_TRACE(c.what);
    fill(*a, c.a);
    fill(*b, c.b);
    EXPECT_EQ(step_prio_compare(a.get(), b.get()), c.expected);
    // A sorted container needs the swapped call to give the opposite sign; a function that got
    // only one direction right would corrupt its order.
    EXPECT_EQ(step_prio_compare(b.get(), a.get()), -c.expected);
    EXPECT_EQ(step_prio_compare(a.get(), a.get()), 0);
  }
}

TEST_F(StepPrio, StepWithoutUserRecordIsNotFavored) {
  auto a = make_step("h.1.0");
  auto b = make_step("h.1.1");
  fill(*a, {false, false, 5, 100, 1});
  // Must follow fill, which sets the user record. With no record, a loses to the favored user of b
  // even though its sequence number 1 is lower than 2.
  a->_user_rec = nullptr;
  fill(*b, {false, true, 5, 100, 2});
  EXPECT_EQ(step_prio_compare(a.get(), b.get()), 1);
  EXPECT_EQ(step_prio_compare(b.get(), a.get()), -1);
}

// ---- step_uprio_compare ----

TEST(StepUprio, FavoredJobUserPriorityLastSysprioJobDateThenStepKey) {
  // One side of a case: three keys are stored on the step, while job_date goes to its job.
  struct Side {
    bool favored_job;
    int32_t user_priority;
    int32_t q_sysprio;
    int32_t job_date;
  };
  struct Case {
    const char* what;
    Side a, b;
    int expected;
  } cases[] = {
      {"all equal: the step key decides", {false, 1, 5, 100}, {false, 1, 5, 100}, -1},
      {"favored job first", {false, 9, 9, 1}, {true, 1, 1, 900}, 1},
      {"higher user priority first, whatever SYSPRIO", {false, 2, -50, 900}, {false, 1, 50, 100}, -1},
      {"higher last computed SYSPRIO first", {false, 1, 6, 900}, {false, 1, 5, 100}, -1},
      {"earlier job queue date first", {false, 1, 5, 200}, {false, 1, 5, 100}, 1},
  };
  // The jobs are created on the heap and each gets a reference, given back at the end of the test.
  cmJob* ja = new cmJob();
  cmJob* jb = new cmJob();
  ja->get_ref("test");
  jb->get_ref("test");
  auto a = make_step("h.1.0");
  auto b = make_step("h.1.1");
  a->set_job(ja);
  b->set_job(jb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Applies each side to its own step and job, so both are filled by the same statements.
    for (auto [s, side, j] : {std::tuple{a.get(), c.a, ja}, std::tuple{b.get(), c.b, jb}}) {
      s->set_flag_word(side.favored_job ? cmStep::FAVORED_JOB : 0);
      s->stepVars().set_user_priority(side.user_priority);
      // There is no takeNewSysprio() here, unlike in StepPrio::fill, because step_uprio_compare
      // reads the new value itself.
      s->set_newSysprio(side.q_sysprio);
      // The current SYSPRIO is not a key of this order.
      s->queue_date = -side.q_sysprio;
      // The date key comes from the job; the step's own queue_date is not read by this order.
      j->set_queueDate(side.job_date);
    }
    // With all four keys equal, the identifiers decide: h.1.0 comes before h.1.1, which gives the
    // -1 of the first row.
    EXPECT_EQ(sgn(step_uprio_compare(a.get(), b.get())), c.expected);
    EXPECT_EQ(sgn(step_uprio_compare(b.get(), a.get())), -c.expected);
    EXPECT_EQ(step_uprio_compare(a.get(), a.get()), 0);
  }
  // The steps let go of their jobs before the references are released, so that no step is left
  // pointing at a freed job.
  a->set_job(nullptr);
  b->set_job(nullptr);
  ja->rel_ref("test");
  jb->rel_ref("test");
}

// Equal keys otherwise: a schedd's jobs in the order it numbered them, numbers compared as
// numbers, the host first.
TEST(StepUprio, StepKeyComparesNumbersAsNumbers) {
  // The two steps of a row are set up alike except for the identifier, so the comparison falls
  // through to its last key. For "localhost.4.010" against "localhost.4.9", the leading zero is
  // skipped and the two digits of 10 outrank the single 9, giving 1. In "node2.10.0" against
  // "node10.4.0", the number in the host part decides before the job number is reached.
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"localhost.4.0", "localhost.10.0", -1},
      {"localhost.10.0", "localhost.10.1", -1},
      {"localhost.10.2", "localhost.10.10", -1},
      {"localhost.9.0", "localhost.10.0", -1},
      {"alpha.10.0", "beta.4.0", -1},
      {"node2.10.0", "node10.4.0", -1},
      {"localhost.04.0", "localhost.4.0", -1},   // equal numbers: the text decides
      {"localhost.4.0", "localhost.4.0", 0},
      // Alike up to within a number: the whole number decides.
      {"localhost.19.0", "localhost.100.0", -1},
      {"localhost.10.0", "localhost.100.0", -1},
      {"localhost.4.9", "localhost.4.10", -1},
      {"localhost.4.010", "localhost.4.9", 1},
      {"localhost.4.0", "localhost.4.0.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    auto a = make_step(c.a);
    auto b = make_step(c.b);
    EXPECT_EQ(sgn(step_uprio_compare(a.get(), b.get())), c.expected);
    EXPECT_EQ(sgn(step_uprio_compare(b.get(), a.get())), -c.expected);
  }
}

// ---- identifier orders ----

TEST(IdOrders, StepsAndJobsByIdentifierSign) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // These orders compare plain text, so "h.2.0" comes after "h.10.0" because '2' is greater than
  // '1'. The numbered order would put them the other way round.
  const Case cases[] = {
      {"h.1.0", "h.1.0", 0}, {"h.1.0", "h.1.9", -1}, {"h.2.0", "h.10.0", 1}, {"", "h.1.0", -1}, {"a", "b", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = make_step(c.a);
    auto b = make_step(c.b);
    EXPECT_EQ(step_compare(a.get(), b.get()), c.expected);
    EXPECT_EQ(step_compare(b.get(), a.get()), -c.expected);
    // The key has to be a string object, because step_id_compare and job_id_compare cast it to
    // string*.
    string key(c.b);
    // The element is the first argument and the key the second, so the sign is the same as for a
    // against b.
    EXPECT_EQ(step_id_compare(a.get(), &key), c.expected);

    cmJob ja, jb;
    ja.set_id(c.a);
    jb.set_id(c.b);
    EXPECT_EQ(job_compare(&ja, &jb), c.expected);
    EXPECT_EQ(job_compare(&jb, &ja), -c.expected);
    EXPECT_EQ(job_id_compare(&ja, &key), c.expected);
  }
}

TEST(IdOrders, QsortOfStepPointersFollowsStepCompare) {
  auto s1 = make_step("h.1.2");
  auto s2 = make_step("h.1.0");
  auto s3 = make_step("h.1.1");
  cmStep* v[] = {s1.get(), s2.get(), s3.get()};
  // The elements are the pointers themselves, so the size is that of one pointer, and
  // step_compare_qsort receives the addresses of the slots.
  qsort(v, 3, sizeof v[0], step_compare_qsort);
  // The identifiers end up as h.1.0, h.1.1, h.1.2, which is s2, s3, s1.
  EXPECT_EQ(v[0], s2.get());
  EXPECT_EQ(v[1], s3.get());
  EXPECT_EQ(v[2], s1.get());
}

// ---- time-delay queue orders of steps ----

struct DateOrder {
  // Pairs a comparison with a setter for the one time field it reads, so that a single table of
  // cases serves all four orders.
  const char* name;
  int (*compare)(void*, void*);
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*set_key)(cmStep&, int32_t);
};

TEST(DateOrders, KeyFirstThenStepIdentifier) {
  const DateOrder orders[] = {
      {"step_date_compare", step_date_compare, [](cmStep& s, int32_t t) { s._deferral_time = t; }},
      {"step_assigned_date_compare", step_assigned_date_compare, [](cmStep& s, int32_t t) { s._assigned_time = t; }},
      {"step_wallclock_hard_date_compare", step_wallclock_hard_date_compare,
       [](cmStep& s, int32_t t) { s._expected_end_time = t; }},
      {"step_wallclock_soft_date_compare", step_wallclock_soft_date_compare,
       [](cmStep& s, int32_t t) { s._soft_limit_end_time = t; }},
  };
  struct Case {
    int32_t key_a, key_b;
    int expected;   // a is "h.1.1", b is "h.1.0"
  };
  const Case cases[] = {
      {100, 200, -1},          // earlier key first, whatever the ids
      {200, 100, 1},
      {100, 100, 1},           // same key: identifier order
      {-5, 5, -1},             // keys are signed
      {2147483647, 0, 1},
  };
  // Step a has the later identifier on purpose: for keys 100 and 200 the answer -1 can come only
  // from the key, and for equal keys the identifiers turn it into 1.
  auto a = make_step("h.1.1");
  auto b = make_step("h.1.0");
  for (const DateOrder& o : orders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(o.name) + " " + std::to_string(c.key_a) + " vs " + std::to_string(c.key_b));
      // Each order writes only its own field. Values left in the other fields by earlier orders do
      // not matter, since the comparison in use does not read them.
      o.set_key(*a, c.key_a);
      o.set_key(*b, c.key_b);
      // q() converts to Context* before the type is lost. A step pointer passed directly as void*
      // would skip the conversion that the comparison undoes.
      EXPECT_EQ(o.compare(q(a.get()), q(b.get())), c.expected);
      EXPECT_EQ(o.compare(q(b.get()), q(a.get())), -c.expected);
      EXPECT_EQ(o.compare(q(a.get()), q(a.get())), 0);
    }
  }
}

TEST(DateOrders, JobsByRemovalSecondThenIdentifier) {
  cmJob a, b;
  a.set_id("h.2");
  b.set_id("h.1");
  a.inactive_until = {100, 0};
  b.inactive_until = {200, 0};
  // Job a has the later identifier, h.2, so -1 shows that the earlier second wins before
  // identifiers are looked at.
  EXPECT_EQ(job_date_compare(q(&a), q(&b)), -1);
  EXPECT_EQ(job_date_compare(q(&b), q(&a)), 1);
  // Microseconds play no part: the same second falls back on the job order.
  a.inactive_until = {200, 999999};
  b.inactive_until = {200, 1};
  EXPECT_EQ(job_date_compare(q(&a), q(&b)), 1);
  EXPECT_EQ(job_date_compare(q(&b), q(&a)), -1);
  // Same object on both sides: equal second and equal identifier give 0.
  EXPECT_EQ(job_date_compare(q(&a), q(&a)), 0);
}

// ---- machines, and the orders that need machine records (a cm numbers them) ----

class MachineOrders : public ::testing::Test {
 protected:
  // The model has to exist before the first machine is made, because it is what numbers them.
  void SetUp() override { c = std::make_unique<cmModel>(); }
  void TearDown() override {
    // Machines go first, while the model still exists, then the model itself. The static pointer
    // is cleared last so that the next test does not find the address of a destroyed model.
    machines.clear();
    c.reset();
    cmModel::themodel = nullptr;
  }
  // The returned pointer stays valid until TearDown: the vector holds owning pointers, so when it
  // grows the machines themselves do not move.
  cmMachine* machine(const char* name, float prio = 0.0f) {
    machines.push_back(std::make_unique<cmMachine>());
    cmMachine* m = machines.back().get();
    m->get_ref();   // the fixture's own, so that a record's release never frees it
    m->set_name(name);
    m->machprio = prio;
    return m;
  }
  std::unique_ptr<cmModel> c;
  std::vector<std::unique_ptr<cmMachine>> machines;
};

TEST_F(MachineOrders, HigherMachprioFirstThenNameAscending) {
  struct Case {
    const char* what;
    const char* name_a;
    float prio_a;
    const char* name_b;
    float prio_b;
    int expected;
  };
  // Names run against the priorities where priority should decide: "zeta" with 10 comes before
  // "alpha" with 1. With equal priorities the names compare as text, so "node02" comes before
  // "node10".
  const Case cases[] = {
      {"higher MACHPRIO first", "zeta", 10.0f, "alpha", 1.0f, -1},
      {"negative after zero", "alpha", -1.0f, "zeta", 0.0f, 1},
      {"unevaluable MACHPRIO (-1e9) is offered last", "alpha", -1000000000.0f, "zeta", -999999.0f, 1},
      {"equal MACHPRIO: name ascending", "node02", 5.0f, "node10", 5.0f, -1},
      {"equal MACHPRIO and name", "node02", 5.0f, "node02", 5.0f, 0},
      {"MACHPRIO not a number: by name", "beta", NAN, "alpha", 100.0f, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each row adds two new machines to the fixture, so names may repeat between rows and no state
    // carries over.
    cmMachine* a = machine(k.name_a, k.prio_a);
    cmMachine* b = machine(k.name_b, k.prio_b);
    EXPECT_EQ(sgn(machine_prio_compare(a, b)), k.expected);
    EXPECT_EQ(sgn(machine_prio_compare(b, a)), -k.expected);
  }
}

// A MACHPRIO that is not a number must not make the order cyclic: with "by name" for NaN
// against a number, c(2) < a(1) by MACHPRIO, a < b(NaN) and b < c by name.
TEST_F(MachineOrders, NotANumberKeepsTheOrderTransitive) {
  // Two numbers, two NaN values and a very low number cover each kind of pairing. The order they
  // should form is c, a, e, b, d.
  std::vector<cmMachine*> ms = {machine("c", 2.0f), machine("a", 1.0f), machine("b", NAN), machine("d", NAN),
                                machine("e", -1000000000.0f)};
  for (cmMachine* x : ms)
    for (cmMachine* y : ms)
      for (cmMachine* z : ms)
        if (machine_prio_compare(x, y) < 0 && machine_prio_compare(y, z) < 0) {
          // Checked for each of the 125 triples in which x comes before y and y before z; x must
          // then come before z. The names are printed because the loop has no other trace of the
          // failing triple.
          EXPECT_LT(machine_prio_compare(x, z), 0) << x->name().c_str() << " " << y->name().c_str() << " "
                                                   << z->name().c_str();
        }
  // Numbers first, the unevaluable value among them; NaN machines last, by name.
  EXPECT_LT(machine_prio_compare(ms[4], ms[2]), 0);
  // Both are NaN, so "b" comes before "d" by name.
  EXPECT_LT(machine_prio_compare(ms[2], ms[3]), 0);
}

TEST_F(MachineOrders, ReservationOrderEachKeyInTurn) {
  struct Side {
    // Apart from the name, the fields follow the order of the keys in RESmachine_prio_compare,
    // with machprio left to the final machine order.
    int32_t reserved, resprio, latest_end;
    float machprio;
    const char* name;
  };
  struct Case {
    const char* what;
    Side a, b;
    int expected;
  };
  // Each winner is made worse on weaker keys. In the first row, a is reserved but has level 0, end
  // time 900 and priority 0 against 4, 100 and 50, and still comes first.
  const Case cases[] = {
      {"already reserved first", {1, 0, 900, 0.0f, "z"}, {0, 4, 100, 50.0f, "a"}, -1},
      {"higher availability level first", {0, 4, 900, 0.0f, "z"}, {0, 2, 100, 50.0f, "a"}, -1},
      {"earlier end of running steps first", {0, 2, 100, 0.0f, "z"}, {0, 2, 900, 50.0f, "a"}, -1},
      {"then higher MACHPRIO", {0, 2, 100, 50.0f, "z"}, {0, 2, 100, 0.0f, "a"}, -1},
      {"then name", {0, 2, 100, 0.0f, "a"}, {0, 2, 100, 0.0f, "z"}, -1},
      {"all equal", {1, 3, 5, 1.0f, "m"}, {1, 3, 5, 1.0f, "m"}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmMachine* a = machine(k.a.name, k.a.machprio);
    cmMachine* b = machine(k.b.name, k.b.machprio);
    // machine() sets only the name and MACHPRIO; the three reservation keys are filled in here for
    // both sides.
    a->already_reserved = k.a.reserved;
    a->RESprio = k.a.resprio;
    a->latest_end_time = k.a.latest_end;
    b->already_reserved = k.b.reserved;
    b->RESprio = k.b.resprio;
    b->latest_end_time = k.b.latest_end;
    EXPECT_EQ(sgn(RESmachine_prio_compare(a, b)), k.expected);
    EXPECT_EQ(sgn(RESmachine_prio_compare(b, a)), -k.expected);
  }
}

TEST_F(MachineOrders, RejectionsByExpiryThenStepThenMachineName) {
  // Declared before the records, so the records are destroyed first and can still release their
  // steps. The machines last longer, until TearDown.
  auto s0 = make_step("h.1.0");
  auto s1 = make_step("h.1.1");
  cmMachine* ma = machine("alpha");
  cmMachine* mb = machine("beta");
  // Heap records: each holds a reference on its step and releases it when destroyed.
  std::unique_ptr<RejectedStepMach> x(new RejectedStepMach(s1.get(), mb));
  // y gets both the earlier step and the earlier machine name, so x can come first only through
  // its expiry time.
  std::unique_ptr<RejectedStepMach> y(new RejectedStepMach(s0.get(), ma));
  // The lambdas read the records through references, so each call sees the rejected_until values
  // set just before it.
  auto cmp = [&] { return sgn(step_rejected_date_compare(q(x.get()), q(y.get()))); };
  auto rev = [&] { return sgn(step_rejected_date_compare(q(y.get()), q(x.get()))); };

  x->rejected_until = {100, 0};
  y->rejected_until = {200, 0};
  EXPECT_EQ(cmp(), -1);   // earlier expiry first
  EXPECT_EQ(rev(), 1);

  x->rejected_until = {200, 5};
  EXPECT_EQ(cmp(), 1);    // same second: step order, h.1.0 first
  EXPECT_EQ(rev(), -1);

  // Same second and step: the machine names decide.
  std::unique_ptr<RejectedStepMach> z(new RejectedStepMach(s0.get(), mb));
  // z shares its step and expiry second with y, which leaves "beta" against "alpha": 1 one way and
  // -1 the other.
  z->rejected_until = {200, 0};
  EXPECT_EQ(sgn(step_rejected_date_compare(q(z.get()), q(y.get()))), 1);
  EXPECT_EQ(sgn(step_rejected_date_compare(q(y.get()), q(z.get()))), -1);
  // With the same machine as y, no key differs any more, so two distinct records compare as 0.
  z->machine = ma;
  EXPECT_EQ(step_rejected_date_compare(q(z.get()), q(y.get())), 0);
  z->machine = mb;   // the record releases the machine it holds
}

// ---- name orders of the limit records ----

TEST(NameOrders, ClassRecordsAgainstClassNames) {
  install_config("class default {\n maxjobs = 3\n}\n");
  // "large" has no stanza of its own here; the record relies on the class default installed above.
  std::unique_ptr<ClassRec> large(ClassRec::create("large"));
  ASSERT_TRUE(large);
  // aux and run are built on the record owned by large. Being declared after it, they are
  // destroyed before it.
  AuxClassRec aux(large.get(), step_prio_compare);
  RunClassRec run(large.get());
  struct Case {
    const char* key;
    int expected;
  };
  // The sign is that of the record "large" against the key: "small" sorts after it, giving -1, and
  // "alpha" before it, giving 1. "larger" also gives -1, because a name comes before a longer one
  // that begins with it.
  const Case cases[] = {{"large", 0}, {"small", -1}, {"alpha", 1}, {"", 1}, {"larger", -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    // The cast is needed because the comparisons take their key through a non-const pointer.
    char* key = const_cast<char*>(k.key);
    EXPECT_EQ(sgn(class_name_compare(large.get(), key)), k.expected);
    EXPECT_EQ(sgn(auxclass_name_compare(&aux, key)), k.expected);
    EXPECT_EQ(sgn(runclass_name_compare(&run, key)), k.expected);
  }
}

}  // namespace
