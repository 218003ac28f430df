#include "client/ArgList.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"

namespace {

struct Argv {
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string& s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** at(int i) { return ptrs.data() + i; }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

TEST(ArgList, StringsStopAtTheNextOptionAndLeaveTheCursorThere) {
  Argv a({"h1", "h2", "-u", "x"});
  char** cur = a.at(0);
  int n = -1;
  char** list = GetStrings2(&cur, &n);
  ASSERT_TRUE(list);
  EXPECT_EQ(2, n);
  EXPECT_STREQ("h1", list[0]);
  EXPECT_STREQ("h2", list[1]);
  EXPECT_EQ(nullptr, list[2]);
  EXPECT_EQ(a.at(2), cur);
  free_strings(list);

  char** empty = GetStrings(&cur);
  ASSERT_TRUE(empty);
  EXPECT_EQ(nullptr, empty[0]);
  free_strings(empty);
  char** end = a.at(4);
  EXPECT_EQ(nullptr, GetStrings(&end));
}

TEST(ArgList, ManyWordsAreAllTaken) {
  std::vector<std::string> w;
  for (int i = 0; i < 300; ++i) w.push_back("w" + std::to_string(i));
  Argv a(w);
  char** cur = a.at(0);
  int n = 0;
  char** list = GetStrings2(&cur, &n);
  EXPECT_EQ(300, n);
  EXPECT_STREQ("w299", list[299]);
  EXPECT_EQ(nullptr, list[300]);
  free_strings(list);
}

// The identifiers end at the next option: "-u" belongs to the command.
TEST(ArgList, ProcsDoNotSwallowTheCommandsOptions) {
  Argv a({"h.12.0", "h.13", "-u", "bob"});
  char** cur = a.at(0);
  PROC_ID* ids = nullptr;
  ASSERT_EQ(1, GetProcs(&cur, &ids));
  ASSERT_TRUE(ids);
  EXPECT_EQ(12, ids[0].cluster);
  EXPECT_EQ(0, ids[0].proc);
  EXPECT_STREQ("h", ids[0].host);
  EXPECT_EQ(13, ids[1].cluster);
  EXPECT_EQ(-1, ids[1].proc);
  EXPECT_EQ(0, ids[2].cluster);
  EXPECT_EQ(a.at(2), cur);
  EXPECT_STREQ("-u", *cur);
  free_procs(ids);
}

// GetProcs2 counts and reads each word up to its "@" (a cluster name follows).
TEST(ArgList, CountedProcsDropTheClusterOfAnIdentifier) {
  Argv a({"h.5.0@east", "h.6", "-u", "x"});
  char** cur = a.at(0);
  PROC_ID* ids = nullptr;
  int n = -1;
  ASSERT_EQ(1, GetProcs2(&cur, &ids, &n));
  EXPECT_EQ(2, n);
  EXPECT_STREQ("h", ids[0].host);
  EXPECT_EQ(5, ids[0].cluster);
  EXPECT_EQ(0, ids[0].proc);
  EXPECT_STREQ("-u", *cur);
  free_procs(ids);
  Argv bad({"h.5@east", "x.y"});
  cur = bad.at(0);
  EXPECT_EQ(0, GetProcs2(&cur, &ids, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, ids);
}

TEST(ArgList, TrimDomain) {
  struct { const char* in; const char* out; } cases[] = {
      {"nodeA.example.com", "nodeA"}, {"nodeA", "nodeA"}, {"10.1.2.3", "10.1.2.3"},
      {"", ""}, {nullptr, ""}, {"n1.", "n1"}};
  for (const auto& c : cases) EXPECT_EQ(c.out, trim_domain(c.in)) << (c.in ? c.in : "null");
}

TEST(ArgList, IdentifierForms) {
  PROC_ID id{};
  ASSERT_EQ(1, ConvertToProcId("node1.example.com.12.3", &id));
  EXPECT_STREQ("node1.example.com", id.host);
  EXPECT_EQ(12, id.cluster);
  EXPECT_EQ(3, id.proc);
  free(id.host);
  ASSERT_EQ(1, ConvertToProcId("node1.example.com.12", &id));
  EXPECT_STREQ("node1.example.com", id.host);
  EXPECT_EQ(-1, id.proc);
  free(id.host);
  ASSERT_EQ(1, ConvertToProcId("7", &id));
  EXPECT_EQ(7, id.cluster);
  EXPECT_GT(strlen(id.host), 0u);
  free(id.host);
  for (const char* bad : {"", "h.", "h.x", "h.0", ".12", "h.99999999999", "h..12"})
    EXPECT_EQ(0, ConvertToProcId(bad, &id)) << bad;
}

TEST(ArgList, ABadIdentifierFailsTheList) {
  Argv a({"h.12", "nonsense"});
  char** cur = a.at(0);
  PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
  EXPECT_EQ(0, GetProcs(&cur, &ids));
  EXPECT_EQ(nullptr, ids);
}

TEST(ArgList, StepAndJobLists) {
  Argv a({"h.12.0", "h.12", "g.3.1"});
  char** cur = a.at(0);
  PROC_ID* ids = nullptr;
  ASSERT_EQ(1, GetProcs(&cur, &ids));
  char **steps, **jobs;
  ASSERT_EQ(1, CreateSteplistJoblist(&steps, &jobs, ids));
  EXPECT_STREQ("h.12.0", steps[0]);
  EXPECT_STREQ("g.3.1", steps[1]);
  EXPECT_EQ(nullptr, steps[2]);
  EXPECT_STREQ("h.12", jobs[0]);
  EXPECT_EQ(nullptr, jobs[1]);
  free_strings(steps);
  free_strings(jobs);
  free_procs(ids);
  PROC_ID none{};
  EXPECT_EQ(0, CreateSteplistJoblist(&steps, &jobs, &none));
  EXPECT_EQ(nullptr, steps);
}

// More categories than any fixed table holds are all read.
TEST(ArgList, UserFormatListGrowsWithItsWords) {
  std::vector<std::string> w;
  for (int i = 0; i < 40; ++i) w.push_back("%c" + std::to_string(i));
  w.push_back("-x");
  Argv a(w);
  char** cur = a.at(0);
  std::vector<int> bits;
  int count = 0;
  auto check = [](const char* name, const std::vector<int>& taken, int* bit) {
    *bit = atoi(name + 1) + 1;
    for (int t : taken)
      if (t == *bit) return -2;
    return 0;
  };
  EXPECT_EQ(0, GetUserFormatList(&cur, bits, &count, check));
  EXPECT_EQ(40, count);
  EXPECT_EQ(40, bits[39]);
  EXPECT_STREQ("-x", *cur);

  Argv dup({"%c1", "%c1", "%zz"});
  cur = dup.at(0);
  auto named = [&](const char* name, const std::vector<int>& taken, int* bit) {
    if (name[0] != 'z') return check(name, taken, bit);
    *bit = -1;
    return -1;
  };
  EXPECT_EQ(-1, GetUserFormatList(&cur, bits, &count, named));
  EXPECT_EQ(3, count);
  EXPECT_EQ(2, bits[0]);
  EXPECT_EQ(2, bits[1]);    // the duplicate keeps its bit
  EXPECT_EQ(-1, bits[2]);
  Argv none({"-x"});
  cur = none.at(0);
  EXPECT_EQ(-1, GetUserFormatList(&cur, bits, &count, check));
  EXPECT_EQ(0, count);
}

}  // namespace

// A bare job number names this machine as the configuration names it, the name its schedd
// gives its jobs, not the system's host name.
TEST(ArgList, ABareNumberNamesTheConfiguredLocalMachine) {
  const char* saved = getenv("VANTREL_MACHINE");
  std::string keep = saved ? saved : "";
  unsetenv("VANTREL_MACHINE");
  vt_test::install_config("machine localhost {\n  central_manager = true\n}\n");
  PROC_ID id{};
  ASSERT_EQ(1, ConvertToProcId("7.1", &id));
  EXPECT_STREQ("localhost", id.host);
  free(id.host);
  setenv("VANTREL_MACHINE", "node2", 1);
  ASSERT_EQ(1, ConvertToProcId("8", &id));
  EXPECT_STREQ("node2", id.host);
  free(id.host);
  if (saved) setenv("VANTREL_MACHINE", keep.c_str(), 1);
  else unsetenv("VANTREL_MACHINE");
}
