/*
 * Checks parsing and evaluation together by scanning short texts and evaluating them against small
 * contexts held in maps. The fixture fills three of these contexts, and the order in which a test
 * passes them decides which one answers a name they share. Most cases stand in tables of text,
 * expected status and expected value, and the result variable is preset so that a write on failure
 * would show. Syntax errors, the limits on text and depth, and the listing of variables have tests
 * of their own.
 */
#include "config/Expression.h"

#include <strings.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/Context.h"
#include "core/ValueElement.h"

namespace {

// Answers variables by name, without regard to case, the way step and machine records do.
class Vars : public Context {
 public:
  // The map treats two names as the same when neither sorts before the other, so userprio finds
  // the value stored as UserPrio, and setting it under either spelling replaces the one value.
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
  };
  std::map<std::string, ExprValue, Less> values;

  // Callers write int64_t{50} because a plain int converts equally well to int64_t and double,
  // which would make the call ambiguous.
  void set(const char* n, int64_t v) { values[n] = ExprValue{ExprValue::INT, v, 0, {}, {}}; }
  void set(const char* n, double v) { values[n] = ExprValue{ExprValue::FLOAT, 0, v, {}, {}}; }
  void set(const char* n, const char* v) { values[n] = ExprValue{ExprValue::STRING, 0, 0, v, {}}; }

  // A new element is allocated on each hit, and the evaluator that fetched it deallocates it. Null
  // means the name is unknown here, so the search goes on to the next context.
  Element* fetch(const char* name) override {
    auto it = values.find(name);
    if (it == values.end()) return nullptr;
    switch (it->second.kind) {
      case ExprValue::INT: return Element::allocate_int64(it->second.i);
      case ExprValue::FLOAT: return Element::allocate_float(it->second.f);
      // Stands for STRING, as the set overloads store no list.
      default: return Element::allocate_string(it->second.s.c_str());
    }
  }
};

class ExpressionTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so a test may change these contexts without
  // affecting another.
  void SetUp() override {
    step.set("UserPrio", int64_t{50});
    step.set("QDate", int64_t{1000});
    step.set("UserRunningJobs", int64_t{3});
    step.set("Zero", int64_t{0});
    machine.set("LoadAvg", 1.5);
    machine.set("Arch", "x86_64");
    machine.set("Memory", int64_t{4096});
    job.set("JobIsKetra", int64_t{1});
    job.set("QDate", int64_t{-7});   // hidden by the step's QDate: the step is asked first
  }
  Vars step, machine, job;
};

// The value counts only when status is EXPR_OK; in the failing rows it is a filler that is not
// compared.
struct IntCase {
  const char* text;
  int status;
  int value;
};

TEST_F(ExpressionTest, IntegerResultsAndFailures) {
  const IntCase cases[] = {
      {"SYSPRIO = 0", EXPR_OK, 0},
      {"SYSPRIO = 1 + 2 * 3", EXPR_OK, 7},
      {"SYSPRIO = (1 + 2) * 3", EXPR_OK, 9},
      {"SYSPRIO = 10 - 4 - 3", EXPR_OK, 3},
      {"SYSPRIO = 7 / 2", EXPR_OK, 3},
      {"SYSPRIO = -7 / 2", EXPR_OK, -3},
      {"SYSPRIO = - -5", EXPR_OK, 5},
      {"SYSPRIO = UserPrio * 100 - QDate", EXPR_OK, 4000},
      {"SYSPRIO = userprio + QDATE", EXPR_OK, 1050},
      {"SYSPRIO = JobIsKetra * 10", EXPR_OK, 10},
      {"SYSPRIO = 2.9 * 2", EXPR_OK, 5},
      {"SYSPRIO = 0 - 2.5", EXPR_OK, -2},
      {"SYSPRIO = 3 > 2", EXPR_OK, 1},
      {"SYSPRIO = 2147483647", EXPR_OK, 2147483647},
      {"SYSPRIO = 2147483647 + 1", EXPR_OVERFLOW, 0},
      {"SYSPRIO = 9223372036854775807 + 1", EXPR_OVERFLOW, 0},
      {"SYSPRIO = 1e300 * 1e300", EXPR_OVERFLOW, 0},
      {"SYSPRIO = 1 / 0", EXPR_DIVIDE_BY_ZERO, 0},
      {"SYSPRIO = 1 / Zero", EXPR_DIVIDE_BY_ZERO, 0},
      {"SYSPRIO = 1.0 / 0.0", EXPR_DIVIDE_BY_ZERO, 0},
      {"SYSPRIO = GroupQueuedJobs + 1", EXPR_UNKNOWN_VARIABLE, 0},
      {"SYSPRIO = Arch", EXPR_TYPE_MISMATCH, 0},
      {"SYSPRIO = Arch + 1", EXPR_TYPE_MISMATCH, 0},
      {"SYSPRIO = Arch < 3", EXPR_TYPE_MISMATCH, 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    ExprPtr e(scan(c.text));
    ASSERT_TRUE(e);
    // No row expects this number, so finding it afterwards proves that nothing was written.
    int result = -12345;
    // The step is asked first and the job last: UserPrio * 100 - QDate takes the step's 1000 and
    // gives 50 * 100 - 1000 = 4000. With the job first it would be 5007.
    EXPECT_EQ(evaluate_int(e.get(), &result, &step, &machine, &job), c.status);
    EXPECT_EQ(result, c.status == EXPR_OK ? c.value : -12345) << "a failure must not touch the result";
  }
}

struct BoolCase {
  const char* text;
  int status;
  int value;
};

TEST_F(ExpressionTest, BooleanResultsAndFailures) {
  const BoolCase cases[] = {
      {"START = 1", EXPR_OK, 1},
      {"START = 0", EXPR_OK, 0},
      {"START = 5", EXPR_OK, 1},
      {"START = 0.25", EXPR_OK, 1},
      {"START = LoadAvg < 2.0", EXPR_OK, 1},
      {"START = LoadAvg <= 1.5 && Memory >= 4096", EXPR_OK, 1},
      {"START = LoadAvg > 1.5 || Memory != 4096", EXPR_OK, 0},
      {"START = !(Memory == 4096)", EXPR_OK, 0},
      {"START = !0 && !!7", EXPR_OK, 1},
      {"START = Arch == \"x86_64\"", EXPR_OK, 1},
      {"START = Arch != \"x86_64\"", EXPR_OK, 0},
      {"START = Arch < \"y\"", EXPR_OK, 1},
      {"START = \"a\\\"b\" == \"a\\\"b\"", EXPR_OK, 1},
      {"START = 1 < 2 == 1", EXPR_OK, 1},
      {"START = 3 == 3.0", EXPR_OK, 1},
      // Short circuit: the side that would fail is not evaluated when the other decides.
      {"START = 1 || Unknown", EXPR_OK, 1},
      {"START = 0 && 1 / 0", EXPR_OK, 0},
      {"START = 0 || Unknown", EXPR_UNKNOWN_VARIABLE, 0},
      {"START = 1 && 1 / Zero", EXPR_DIVIDE_BY_ZERO, 0},
      {"START = Arch", EXPR_TYPE_MISMATCH, 0},
      {"START = Arch && 1", EXPR_TYPE_MISMATCH, 0},
      {"START = !Arch", EXPR_TYPE_MISMATCH, 0},
      {"START = Arch == 1", EXPR_TYPE_MISMATCH, 0},
  };
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.text);
    ExprPtr e(scan(c.text));
    ASSERT_TRUE(e);
    int result = 1;   // callers preset the answer they take when evaluation fails
    // The machine comes first here and the third context is null, so skipping a null context is
    // covered whenever a name is not found in the first two.
    EXPECT_EQ(evaluate_bool(e.get(), &result, &machine, &step, nullptr), c.status);
    EXPECT_EQ(result, c.status == EXPR_OK ? c.value : 1);
  }
}

TEST_F(ExpressionTest, FloatResultAndDefaultMachprio) {
  ExprPtr e(scan("MACHPRIO = 0 - (LoadAvg)"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name(), "MACHPRIO");
  float prio = 0;
  // The machine is the only context given; LoadAvg is 1.5, so 0 - 1.5 gives -1.5 as a float
  // without truncation.
  EXPECT_EQ(evaluate_float(e.get(), &prio, &machine, nullptr, nullptr), EXPR_OK);
  EXPECT_FLOAT_EQ(prio, -1.5f);
  // Without a context that knows LoadAvg the expression cannot be evaluated.
  EXPECT_EQ(evaluate_float(e.get(), &prio, &step, nullptr, nullptr), EXPR_UNKNOWN_VARIABLE);
  EXPECT_EQ(evaluate_float(nullptr, &prio), EXPR_NO_EXPRESSION);
  // The null result pointer is fine because a null expression returns its status before anything
  // is written.
  EXPECT_EQ(evaluate_int(nullptr, nullptr), EXPR_NO_EXPRESSION);

  char* text = FormatExpression2(e.get());
  // The text comes back as it was written, with its parentheses but without the name and the "=".
  EXPECT_STREQ(text, "0 - (LoadAvg)");
  free(text);
  EXPECT_EQ(FormatExpression2(nullptr), nullptr);
}

TEST_F(ExpressionTest, ReasonOfAFailure) {
  ExprPtr e(scan("SYSPRIO = UserPrio + NoSuchThing"));
  ASSERT_TRUE(e);
  ExprValue v;
  std::string why;
  EXPECT_EQ(e->evaluate(v, &step, nullptr, nullptr, &why), EXPR_UNKNOWN_VARIABLE);
  // An evaluation error names the variable as the expression spells it and carries no column,
  // unlike a syntax error.
  EXPECT_EQ(why, "unknown variable \"NoSuchThing\"");
}

TEST_F(ExpressionTest, SyntaxErrorsAreRefusedWithTheirPlace) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "expected the name of the expression"},
      {"SYSPRIO", "expected \"=\" after SYSPRIO"},
      {"SYSPRIO =", "expected an expression after \"=\""},
      {"= 1", "expected the name of the expression"},
      {"SYSPRIO = 1 +", "column 14: expression ends too early"},
      {"SYSPRIO = (1 + 2", "expected \")\""},
      {"SYSPRIO = 1 2", "column 13: unexpected \"2\""},
      {"SYSPRIO = 1 ) ", "unexpected \")\""},
      {"SYSPRIO = 1 $ 2", "unexpected character \"$\""},
      {"SYSPRIO = \"open", "string is not closed"},
      {"SYSPRIO = 12abc", "malformed number"},
      {"SYSPRIO = 99999999999999999999", "too large"},
      {"SYSPRIO = 1 = 2", "unexpected \"=\""},
      {"SYSPRIO = 1 & 2", "unexpected character \"&\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_EQ(scan(c.text, &why), nullptr);
    // Looks for a part of the message, so a row gives the column only where the place itself is
    // under test. In "SYSPRIO = 1 +" the text has 13 characters, and its end is reported as column
    // 14.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  std::string why;
  EXPECT_EQ(scan(nullptr, &why), nullptr);
}

TEST_F(ExpressionTest, TextAndNestingAreBounded) {
  std::string why;
  // Four characters plus 4096 blanks make 4100, over the limit of 4096, so the length is refused
  // before the missing expression could be.
  std::string longest = "X = " + std::string(Expression::MAX_TEXT, ' ');
  EXPECT_EQ(scan(longest.c_str(), &why), nullptr);
  EXPECT_NE(why.find("longer than"), std::string::npos);

  // The parentheses leave no nodes, so the refusal comes from the count of nested calls: the 201st
  // level exceeds the limit of 200.
  std::string deep = "X = " + std::string(300, '(') + "1" + std::string(300, ')');
  EXPECT_EQ(scan(deep.c_str(), &why), nullptr);
  EXPECT_NE(why.find("nested too deeply"), std::string::npos);

  // Stays within the text limit at 4093 characters, so it is the depth that refuses it. Each
  // addition adds a level to the left side, and the 200th would make the depth 201.
  std::string chain = "X = 1";
  while (chain.size() < Expression::MAX_TEXT - 4) chain += " + 1";
  EXPECT_EQ(scan(chain.c_str(), &why), nullptr);
  EXPECT_NE(why.find("nested too deeply"), std::string::npos);

  // Each ! calls the same parse method again, so the nesting count must stop this before the
  // recursion goes a thousand levels deep.
  std::string nots = "X = " + std::string(1000, '!') + "1";
  EXPECT_EQ(scan(nots.c_str(), &why), nullptr);

  // Within the bounds: a long, flat-enough expression still evaluates.
  std::string ok = "X = 1";
  // Adds 198 more ones, which gives a tree of depth 199 and the sum 199. A change to how depth is
  // counted is likely to show here first.
  for (int i = 0; i < Expression::MAX_DEPTH - 2; ++i) ok += " + 1";
  ExprPtr e(scan(ok.c_str(), &why));
  ASSERT_TRUE(e) << why;
  int result = 0;
  EXPECT_EQ(evaluate_int(e.get(), &result), EXPR_OK);
  EXPECT_EQ(result, Expression::MAX_DEPTH - 1);
}

}  // namespace

namespace {

// Every variable is named once, in text order, whichever side of && or || it is on; names
// inside string literals are no variables.
TEST(ExpressionVariables, InTextOrderEachOnce) {
  ExprPtr e(scan("R = (Arch == \"Memory\") && (Disk > 10 || Arch != \"x\") && !Feature"));
  ASSERT_TRUE(e);
  // Arch is read twice but listed once, at its first place, and Memory is left out because it
  // appears only as a string.
  EXPECT_EQ((std::vector<std::string>{"Arch", "Disk", "Feature"}), e->variables());
  ExprPtr none(scan("R = 1 + 2.5"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->variables().empty());
}

}  // namespace
