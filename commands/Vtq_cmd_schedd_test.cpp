#include "commands/Vtq_cmd_schedd.h"

#include <gtest/gtest.h>

namespace {

using Records = std::vector<SCHEDD_RECORD>;

bool operator_eq(const Records& a, const Records& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].host != b[i].host || a[i].jobs != b[i].jobs || a[i].steps != b[i].steps) return false;
  return true;
}

std::string show(const Records& rs) {
  std::string out;
  for (const SCHEDD_RECORD& r : rs) {
    out += r.host + " jobs[" + VectorStringToChar3(&r.jobs) + "] steps[" + VectorStringToChar3(&r.steps) + "] ";
  }
  return out;
}

// The central manager's answer: each job it knows and the host of its schedd.
const VtqList kNames = {"h1.1", "h1.2", "h2.1", "h1.3"};
const VtqList kSchedds = {"s1", "s1", "s2", "s1"};

TEST(CreateScheddRecords, GroupsTheIdentifiersBySchedd) {
  const struct {
    const char* what;
    VtqList jobs, steps;
    Records expected;
  } rows[] = {
      {"two jobs of one schedd: one record; a step of a third job there joins it",
       {"h1.1", "h1.2"}, {"h1.3.0"}, {{"s1", {"h1.1", "h1.2"}, {"h1.3.0"}}}},
      {"records in the order of their first identifier", {"h2.1", "h1.1"}, {},
       {{"s2", {"h2.1"}, {}}, {"s1", {"h1.1"}, {}}}},
      {"a step alone makes a record of steps only", {}, {"h2.1.4", "h2.1.5"}, {{"s2", {}, {"h2.1.4", "h2.1.5"}}}},
      {"unknown jobs and their steps are dropped", {"h9.1"}, {"h9.2.0", "h1.2.1"}, {{"s1", {}, {"h1.2.1"}}}},
      {"an identifier given twice is listed once", {"h1.1", "h1.1"}, {"h1.1.0", "h1.1.0"},
       {{"s1", {"h1.1"}, {"h1.1.0"}}}},
      {"the job is the step without its last dot and number", {}, {"h1.3.12"}, {{"s1", {}, {"h1.3.12"}}}},
      {"nothing known: no record", {"x.1"}, {"x.1.0"}, {}},
  };
  for (const auto& r : rows) {
    Records got = group_by_schedd(r.jobs, r.steps, kNames, kSchedds);
    EXPECT_TRUE(operator_eq(got, r.expected)) << r.what << ": " << show(got);
  }
}

TEST(CreateScheddRecords, HostsWithoutIdentifiersMakeOneRecordEach) {
  Records got = CreateScheddRecords({}, {}, {"a", "b", "a"}, {});
  EXPECT_TRUE(operator_eq(got, Records{{"a", {}, {}}, {"b", {}, {}}, {"a", {}, {}}})) << show(got);
  // With nothing, this host.
  got = CreateScheddRecords({}, {}, {}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].host.empty());
  EXPECT_TRUE(got[0].jobs.empty() && got[0].steps.empty());
}

TEST(VtqLists, TheListRoutines) {
  EXPECT_TRUE(create_new_list(nullptr).empty());
  VtqList l = create_new_list("a");
  EXPECT_EQ(l, VtqList{"a"});
  add_string_to_list(&l, "b");
  add_string_to_list(&l, "a");        // already there: unchanged
  add_string_to_list(&l, nullptr);    // null text: unchanged
  add_string_to_list(nullptr, "c");   // null list: nothing happens
  EXPECT_EQ(l, (VtqList{"a", "b"}));
  EXPECT_EQ(size_of_list(&l), 2);
  EXPECT_EQ(size_of_list(static_cast<const VtqList*>(nullptr)), 0);
  char a[] = "x", b[] = "y";
  char* c_list[] = {a, b, nullptr};
  EXPECT_EQ(size_of_list(c_list), 2);
  EXPECT_EQ(size_of_list(static_cast<char**>(nullptr)), 0);

  const struct {
    VtqList in;
    const char* joined;
  } rows[] = {{{"a", "b", "c"}, "a b c"}, {{}, ""}, {{"one"}, "one"}, {{"", "x"}, " x"}};
  for (const auto& r : rows) {
    EXPECT_EQ(VectorStringToChar3(&r.in), r.joined);
    SimpleVector<string> v(0, 5);
    for (const auto& s : r.in) v.insert(string(s.c_str()));
    EXPECT_EQ(VectorStringToChar3(&v), r.joined);
  }
  EXPECT_EQ(VectorStringToChar3(static_cast<const VtqList*>(nullptr)), "");
}

}  // namespace
