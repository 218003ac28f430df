/*
 * Checks modify orders against a small job built in memory. sample() makes the job, fill() makes
 * the order, and reader functions turn the step's state into text that is compared with the
 * expected one. The first test gives each table row a fresh job, the second checks the arithmetic
 * of limits at its edges, and the third applies several orders to one job and reads them back
 * after encoding and decoding. Because the readers print whole groups of fields, a change to a
 * neighbouring field also shows up as a failure.
 */
#include "peers/schedd/ScheddModify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Element.h"
#include "model/CmdParms.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtResource.h"
#include "peers/schedd/ScheddSpool.h"

namespace {

using M = VtModifyParms;
using ScheddModify::APPLIED;
using ScheddModify::NOT_KEPT;
using ScheddModify::REFUSED;

// A job of one step "host.1.0": limits 3600,3000, class "short", account "a1", one node
// asking ConsumableCpus(2) and Licence(1).
SpooledJob* sample() {
  // The caller owns the result; the tests hold it in a unique_ptr.
  SpooledJob* j = new SpooledJob();
  j->number = 1;
  j->uid = static_cast<int32_t>(getuid());
  j->gid = static_cast<int32_t>(getgid());
  j->owner = "alice";
  j->job = Job::allocate();
  // Job is reference-counted, and this takes the reference under which the spooled job holds it.
  j->job->get_ref("SpooledJob");
  j->job->set_id("host.1");
  j->job->set_owner("alice");
  Step* s = Step::allocate();
  s->set_id("host.1.0");
  // The two limits differ so that a mix-up of hard and soft would show in the results.
  s->stepVars().set_wallClock(3600, 3000);
  s->stepVars().set_step_class("short");
  s->stepVars().set_account("a1");
  s->stepVars().set_cluster_option("none");
  // A Ketra step that names its partition, with a torus and its requirements.
  s->stepVars().set_kt_partition("p1");
  // Appears as "connection 1" in the expected texts. Rotate is not set here, so it reads 0 until
  // an order changes it.
  s->stepVars().set_kt_connection(StepVars::KT_TORUS);
  s->stepVars().set_kt_requirements("(r)");
  Node* n = new Node();
  // The order of these two matters, because resources() prints them in list order and the expected
  // texts follow it.
  n->resourceReqs().add(new VtResource(string("ConsumableCpus"), 2));
  n->resourceReqs().add(new VtResource(string("Licence"), 1));
  s->addNode(n);
  j->job->addStep(s);
  j->file_name = "job.cmd";
  j->file_text = "# @ queue\n";
  return j;
}

// Gives the first step of the job, or null when there is none, so tests check the result before
// using it. Unlike ScheddModify::step_of, which returns the name found in an order, this returns
// the step itself.
Step* step_of(SpooledJob& j) {
  ContextList<Step>::cursor_t c = nullptr;
  return j.job->steps().list().next(c);
}

// The node's per-task resources as "name(amount) ...", in list order, then " | " and its
// per-node ones when it has any.
std::string resources(Step& s) {
  // Looks at the first node only, which is enough for the single node that sample() adds, and
  // expects that node to exist.
  ContextList<Node>::cursor_t nc = nullptr;
  Node* n = s.nodes().list().next(nc);
  // Every entry is followed by a blank, the last one too, so expected texts end in a blank and an
  // empty list gives an empty text.
  auto text = [](VtResourceList& list) {
    std::string out;
    VtResourceList::cursor_t cur = nullptr;
    for (VtResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur))
      out += std::string(r->name().c_str()) + "(" + std::to_string(r->total()) + ") ";
    return out;
  };
  std::string per_node = text(n->nodeResourceReqs());
  return text(n->resourceReqs()) + (per_node.empty() ? "" : "| " + per_node);
}

// One value of an order before it becomes an element. The kind is kept apart from the number so
// that a row can send a correct number as the wrong element type, such as 10 minutes as a 64-bit
// int, and expect a refusal.
struct Value {
  enum { INT, INT64, TEXT } kind;
  int64_t number = 0;
  std::string text;
};
Value i32(int v) { return {Value::INT, v, ""}; }
Value i64(int64_t v) { return {Value::INT64, v, ""}; }
Value txt(const std::string& t) { return {Value::TEXT, 0, t}; }

// Entry 0 of types carries the modify type, with change flags if wanted; a second entry is needed
// only for the idle form of new limits. Values go in by position, and an empty list yields an
// order without values. The step name is filled in too, although apply() is handed its step
// directly and does not read it.
void fill(M& o, std::vector<int> types, const std::vector<Value>& values) {
  for (int t : types) o.types.insert(t);
  for (const Value& v : values)
    o.values.insert(v.kind == Value::INT     ? Element::allocate_int(static_cast<int>(v.number))
                    : v.kind == Value::INT64 ? Element::allocate_int64(v.number)
                                             : Element::allocate_string(v.text.c_str()));
  o.steps.insert(string("host.1.0"));
}

// The Ketra fields of the step.
std::string ketra(Step& s) {
  // All these fields are printed together because setting one can reset others. After a size of
  // 512, the partition "p1" and the requirements are gone, the connection is 0 and rotate is 1.
  const StepVars& v = s.stepVars();
  const int32_t* shape = v.kt_shape();
  return "size " + std::to_string(v.kt_size()) + " shape " + std::to_string(shape[0]) + "x" +
         std::to_string(shape[1]) + "x" + std::to_string(shape[2]) + " partition \"" +
         v.kt_partition().c_str() + "\" connection " + std::to_string(v.kt_connection()) + " rotate " +
         ((v.flags() & StepVars::KT_ROTATE) ? "1" : "0") + " requirements \"" + v.kt_requirements().c_str() +
         "\"";
}

// Hard limit first, then soft, both in seconds.
std::string limits(Step& s) {
  return std::to_string(s.stepVars().wallClockHard()) + "," +
         std::to_string(s.stepVars().wallClockSoft());
}

}  // namespace

// Each type applied to an idle step: what the step holds afterwards, or that nothing changed
// (a change the daemons' step record does not carry, a value of another kind, a value out of
// range).
TEST(ScheddModify, EachTypeChangesTheStepOrNothing) {
  // Short names for the change flags. Ten minutes are 600 seconds, so with H and S the limits
  // 3600,3000 become 4200,3600, and with H alone 4200,3000. In a types list, "| H | S" puts both
  // flags into entry 0, while ", S" puts the soft flag into entry 1.
  const int H = M::HARD_LIMIT_CHANGED, S = M::SOFT_LIMIT_CHANGED;
  const struct Case {
    const char* name;
    std::vector<int> types;
    std::vector<Value> values;
    // REFUSED and NOT_KEPT are kept apart: a negative increment is refused, whereas an increment
    // without a change flag is valid but has nothing to act on.
    ScheddModify::Result result;
    bool limits_changed;
    // Runs after every order, applied or not. For a row that must change nothing, want is
    // therefore the state sample() set up, for example "3600,3000" or class "short".
    std::function<std::string(Step&)> seen;   // what the step holds afterwards
    std::string want;
  } cases[] = {
      {"add 10 minutes to both", {M::WCLIMIT_ADD_MIN | H | S}, {i32(10)}, APPLIED, true, limits, "4200,3600"},
      {"add minutes to the hard limit only", {M::WCLIMIT_ADD_MIN | H}, {i32(10)}, APPLIED, true, limits, "4200,3000"},
      {"add minutes without a change flag", {M::WCLIMIT_ADD_MIN}, {i32(10)}, NOT_KEPT, false, limits, "3600,3000"},
      {"a negative increment", {M::WCLIMIT_ADD_MIN | H | S}, {i32(-10)}, REFUSED, false, limits, "3600,3000"},
      {"minutes past the 32-bit seconds", {M::WCLIMIT_ADD_MIN | H | S}, {i32(40000000)}, APPLIED, true, limits,
       "2147483647,2147483647"},
      {"minutes as a 64-bit int", {M::WCLIMIT_ADD_MIN | H | S}, {i64(10)}, REFUSED, false, limits, "3600,3000"},
      {"new limits, idle form (soft flag in entry 1)", {M::WALL_CLOCK_LIMIT | H, S}, {i64(7200), i64(7000)}, APPLIED,
       true, limits, "7200,7000"},
      {"new limits, running form (both flags in entry 0)", {M::WALL_CLOCK_LIMIT | H | S}, {i64(7200), i64(7000)},
       APPLIED, true, limits, "7200,7000"},
      {"a new soft limit alone", {M::WALL_CLOCK_LIMIT, S}, {i64(9999), i64(3500)}, APPLIED, true, limits,
       "3600,3500"},
      {"new limits with one value", {M::WALL_CLOCK_LIMIT | H | S}, {i64(7200)}, REFUSED, false, limits, "3600,3000"},
      {"new limits as ints", {M::WALL_CLOCK_LIMIT | H | S}, {i32(7200), i32(7000)}, REFUSED, false, limits,
       "3600,3000"},
      {"a zero hard limit", {M::WALL_CLOCK_LIMIT | H | S}, {i64(0), i64(7000)}, REFUSED, false, limits, "3600,3000"},
      {"class", {M::JOB_CLASS}, {txt("long")}, APPLIED, false,
       [](Step& s) { return std::string(s.stepVars().step_class().c_str()); }, "long"},
      {"an empty class", {M::JOB_CLASS}, {txt("")}, REFUSED, false,
       [](Step& s) { return std::string(s.stepVars().step_class().c_str()); }, "short"},
      {"a class as an int", {M::JOB_CLASS}, {i32(4)}, REFUSED, false,
       [](Step& s) { return std::string(s.stepVars().step_class().c_str()); }, "short"},
      {"account", {M::ACCOUNT_NO}, {txt("b2")}, APPLIED, false,
       [](Step& s) { return std::string(s.stepVars().account().c_str()); }, "b2"},
      {"start date", {M::STARTDATE}, {i32(1900000000)}, APPLIED, false,
       [](Step& s) { return std::to_string(s.stepVars().start_date()); }, "1900000000"},
      {"consumable CPUs replaces the amount", {M::CONSUMABLE_CPUS}, {i32(4)}, APPLIED, false, resources,
       "ConsumableCpus(4) Licence(1) "},
      {"consumable memory is added", {M::CONSUMABLE_MEMORY}, {i64(5000000000LL)}, APPLIED, false, resources,
       "ConsumableCpus(2) Licence(1) ConsumableMemory(5000000000) "},
      {"a negative CPU count", {M::CONSUMABLE_CPUS}, {i32(-1)}, REFUSED, false, resources,
       "ConsumableCpus(2) Licence(1) "},
      {"resources replace the statement", {M::RESOURCES}, {txt("ConsumableMemory(512) Tape(2)")}, APPLIED, false,
       resources, "ConsumableMemory(512) Tape(2) "},
      {"an empty statement clears it", {M::DSTG_RESOURCES}, {txt("")}, APPLIED, false, resources, ""},
      {"a name given twice counts once", {M::RESOURCES}, {txt("Tape(2) Tape(3)")}, APPLIED, false, resources,
       "Tape(2) "},
      {"a statement that does not read", {M::RESOURCES}, {txt("Tape(two)")}, REFUSED, false, resources,
       "ConsumableCpus(2) Licence(1) "},
      {"an invalid name", {M::RESOURCES}, {txt("9lives(1)")}, REFUSED, false, resources,
       "ConsumableCpus(2) Licence(1) "},
      {"node resources replace the per-node statement", {M::NODE_RESOURCES}, {txt("Scratch(10)")}, APPLIED, false,
       resources, "ConsumableCpus(2) Licence(1) | Scratch(10) "},
      {"Ketra requirements", {M::KT_REQUIREMENTS}, {txt("(Memory >= 512)")}, APPLIED, false,
       [](Step& s) { return std::string(s.stepVars().kt_requirements().c_str()); }, "(Memory >= 512)"},
      {"cluster option none", {M::CLUSTER_OPTION}, {txt("NONE")}, APPLIED, false,
       [](Step& s) { return std::string(s.stepVars().cluster_option().c_str()); }, "NONE"},
      {"another cluster option", {M::CLUSTER_OPTION}, {txt("sideways")}, REFUSED, false,
       [](Step& s) { return std::string(s.stepVars().cluster_option().c_str()); }, "none"},
      {"SYSPRIO fixed", {M::SYSPRIO}, {i32(50)}, APPLIED, false,
       [](Step& s) {
         // Prints the flag and the number together, since fixing the priority has to set both. The
         // flag is masked out of the others, so 16384 means that it is set and 0 that it is not.
         return std::to_string(s.stepVars().flags() & StepVars::SYSPRIO_FIXED) + " " +
                std::to_string(s.stepVars().fixed_sysprio());
       },
       "16384 50"},
      {"not preemptable", {M::PREEMPTABLE}, {i32(0)}, APPLIED, false,
       [](Step& s) { return std::to_string(s.stepVars().flags() & StepVars::NOT_PREEMPTABLE); }, "32768"},
      {"a preemptable value of 2", {M::PREEMPTABLE}, {i32(2)}, NOT_KEPT, false,
       [](Step& s) { return std::to_string(s.stepVars().flags() & StepVars::NOT_PREEMPTABLE); }, "0"},
      {"Ketra size clears the shape and a named partition", {M::KT_SIZE}, {i32(512)}, APPLIED, false, ketra,
       "size 512 shape 0x0x0 partition \"\" connection 0 rotate 1 requirements \"\""},
      {"a Ketra size of 0", {M::KT_SIZE}, {i32(0)}, REFUSED, false, ketra,
       "size 0 shape 0x0x0 partition \"p1\" connection 1 rotate 0 requirements \"(r)\""},
      {"Ketra shape", {M::KT_SHAPE}, {txt("2x2x2")}, APPLIED, false, ketra,
       "size 0 shape 2x2x2 partition \"\" connection 0 rotate 1 requirements \"\""},
      {"a Ketra shape of two dimensions", {M::KT_SHAPE}, {txt("2x2")}, REFUSED, false, ketra,
       "size 0 shape 0x0x0 partition \"p1\" connection 1 rotate 0 requirements \"(r)\""},
      {"Ketra connection 3", {M::KT_CONNECTION}, {i32(3)}, APPLIED, false, ketra,
       "size 0 shape 0x0x0 partition \"p1\" connection 3 rotate 0 requirements \"(r)\""},
      {"Ketra connection 2", {M::KT_CONNECTION}, {i32(2)}, REFUSED, false, ketra,
       "size 0 shape 0x0x0 partition \"p1\" connection 1 rotate 0 requirements \"(r)\""},
      {"Ketra partition", {M::KT_PARTITION}, {txt("p2")}, APPLIED, false, ketra,
       "size 0 shape 0x0x0 partition \"p2\" connection 0 rotate 1 requirements \"\""},
      {"Ketra rotate 5", {M::KT_ROTATE}, {i32(5)}, APPLIED, false, ketra,
       "size 0 shape 0x0x0 partition \"p1\" connection 1 rotate 1 requirements \"(r)\""},
      {"Ketra partition type 5", {M::KT_PARTITION_TYPE}, {i32(5)}, REFUSED, false,
       [](Step& s) { return std::to_string(s.stepVars().kt_partition_type()); }, "0"},
      {"Ketra user list", {M::KT_USER_LIST}, {txt(" alice  bob ")}, APPLIED, false,
       [](Step& s) {
         std::string out;
         // A mark after each entry makes empty ones visible: " alice  bob " has to give
         // "alice;bob;", so the extra blanks must not produce entries of their own.
         for (int i = 0; i < s.stepVars().kt_user_list().size(); ++i)
           out += std::string(s.stepVars().kt_user_list()[i].c_str()) + ";";
         return out;
       },
       "alice;bob;"},
      {"no value at all", {M::ACCOUNT_NO}, {}, REFUSED, false,
       [](Step& s) { return std::string(s.stepVars().account().c_str()); }, "a1"},
      {"an unknown type", {22}, {i32(1)}, REFUSED, false, limits, "3600,3000"},
  };
  for (const Case& c : cases) {
    // A new job for each row keeps the rows independent; otherwise an applied order would alter
    // the starting state that later rows expect.
    std::unique_ptr<SpooledJob> job(sample());
    Step* step = step_of(*job);
    // Stops the test here, because the step is dereferenced below.
    ASSERT_NE(nullptr, step);
    M order;
    fill(order, c.types, c.values);
    ScheddModify::Outcome o = ScheddModify::apply(*step, order);
    // The row's name and the outcome's own text are added to the message, since all rows share
    // this one line.
    EXPECT_EQ(c.result, o.result) << c.name << ": " << o.what;
    EXPECT_EQ(c.limits_changed, o.limits_changed) << c.name;
    EXPECT_EQ(c.want, c.seen(*step)) << c.name;
    // Holds for all three results: the text goes to the log, so even an order that changes nothing
    // has to give a reason.
    EXPECT_FALSE(o.what.empty()) << c.name;
  }
}

// A limit that is not specified or unlimited is left as it is; the arithmetic saturates.
TEST(ScheddModify, LimitsExtendAsTheCentralManagerExtendsThem) {
  // The first row is a plain sum. In the second, 2147483047 + 3600 passes 2147483647 and is
  // capped. In the third, 3600 - 600 is 3000, below the limit it started from, which also gives
  // the cap. A limit already above the cap gives -1. In the last row the sum would not even fit in
  // 64 bits, and the cap is still expected.
  const struct {
    int64_t limit, increment, want;
  } cases[] = {
      {3600, 600, 4200},
      {2147483647 - 600, 3600, 2147483647},
      {3600, -600, 2147483647},
      {2147483648LL, 60, -1},
      {3600, INT64_MAX, 2147483647},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, ScheddModify::extend_limit(c.limit, c.increment)) << c.limit << " + " << c.increment;

  std::unique_ptr<SpooledJob> job(sample());
  Step* step = step_of(*job);
  // An unspecified hard limit and an unlimited soft one. Both are flagged in the order below, yet
  // neither can be extended, so the result is NOT_KEPT rather than a refusal.
  step->stepVars().set_wallClock(-1, 2147483647);
  M order;
  fill(order, {int32_t{M::WCLIMIT_ADD_MIN} | M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED}, {i32(10)});
  EXPECT_EQ(NOT_KEPT, ScheddModify::apply(*step, order).result);
  // Had the 600 seconds been added all the same, the hard limit would read 599 here.
  EXPECT_EQ("-1,2147483647", limits(*step));
}

// What the schedd applied is in the job it writes to its spool and resends (7, 25): the
// job's element form carries it back.
TEST(ScheddModify, TheChangeTravelsWithTheJob) {
  std::unique_ptr<SpooledJob> job(sample());
  // The step still belongs to the job, so the orders applied through this pointer are part of what
  // is encoded later.
  Step* step = step_of(*job);
  // The orders run one after another on the same step, and each sets something the others leave
  // alone. The two resource orders go to different lists, one per task and one per node, so the
  // second does not remove what the first put there.
  const struct {
    std::vector<int> types;
    std::vector<Value> values;
  } orders[] = {
      {{int32_t{M::WCLIMIT_ADD_MIN} | M::HARD_LIMIT_CHANGED | M::SOFT_LIMIT_CHANGED}, {i32(10)}},
      {{M::JOB_CLASS}, {txt("long")}},
      {{M::ACCOUNT_NO}, {txt("b2")}},
      {{M::STARTDATE}, {i32(1900000000)}},
      {{M::RESOURCES}, {txt("Tape(2)")}},
      {{M::NODE_RESOURCES}, {txt("Scratch(10)")}},
      {{M::KT_SHAPE}, {txt("2x3x4")}},
  };
  for (const auto& o : orders) {
    M order;
    fill(order, o.types, o.values);
    // Every order has to be applied before the job is encoded; otherwise a failure further down
    // could not be told from a loss in the encoding.
    ASSERT_EQ(APPLIED, ScheddModify::apply(*step, order).result);
  }
  std::string bytes, error;
  ASSERT_EQ(1, job->encode(bytes));
  // Decoding goes into a new, empty job, so whatever is found there can only have come from the
  // bytes.
  SpooledJob back;
  ASSERT_EQ(1, back.decode(bytes.data(), bytes.size(), error)) << error;
  // From here on the checks read the decoded step, not the one that the orders changed.
  Step* s = step_of(back);
  ASSERT_NE(nullptr, s);
  // 3600 + 600 and 3000 + 600 seconds, from the order of ten minutes.
  EXPECT_EQ("4200,3600", limits(*s));
  EXPECT_STREQ("long", s->stepVars().step_class().c_str());
  EXPECT_STREQ("b2", s->stepVars().account().c_str());
  EXPECT_EQ(1900000000, s->stepVars().start_date());
  // ConsumableCpus and Licence from sample() must be gone as well, as the statement replaced the
  // per-task list.
  EXPECT_EQ("Tape(2) | Scratch(10) ", resources(*s));
  // Three different dimensions would reveal a swapped order. The named partition, the torus and
  // the requirements were dropped when the shape was set, and that reset has to survive the trip
  // too.
  EXPECT_EQ("size 0 shape 2x3x4 partition \"\" connection 0 rotate 1 requirements \"\"", ketra(*s));
}
