/*
 * Checks the ArgList readers against argument vectors built in memory. Argv plays the command
 * line, so a test can compare the cursor a reader leaves with the address of the word it should
 * rest on. Several tests start output pointers at 1 and counts at -1, which shows that the call
 * itself wrote the nulls and zeros expected later. Messages are checked through a PrinterCapture,
 * and FailingAlloc swaps the readers' allocator to make one chosen allocation fail. Lists handed
 * back are released with free_strings or free_procs, which the tests also call on null.
 */
#include "client/ArgList.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

struct Argv {
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    // The pointers aim into the strings' own storage, so words must be complete before this loop
    // and stay unchanged afterwards; a copied Argv would still point into the first one's strings.
    for (std::string& s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // With i equal to the number of words this is the address of the ending null, which gives a
  // cursor with nothing left to read.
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

  // The cursor now rests on "-u", so this read takes nothing and gives an empty array, unlike the
  // null that comes back at the end of the words below.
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

// Host names as typed with canonical 0; with 1, and from GetHosts2, each in the form
// adjustHostName gives.
TEST(ArgList, HostsAsTypedOrCanonical) {
  Argv a({"LOCALHOST", "no-such-host.invalid", "-x"});
  char** cur = a.at(0);
  char** typed = GetHosts(&cur, 0);
  ASSERT_TRUE(typed);
  EXPECT_STREQ("LOCALHOST", typed[0]);
  EXPECT_STREQ("no-such-host.invalid", typed[1]);
  EXPECT_EQ(nullptr, typed[2]);
  EXPECT_EQ(a.at(2), cur);
  free_strings(typed);
  // The canonical form of "LOCALHOST" depends on the machine's resolver, so the expected value is
  // asked for at run time and not written out.
  char* canon = adjustHostName("LOCALHOST");
  for (int form = 0; form < 2; ++form) {
    cur = a.at(0);
    int n = -1;
    char** hosts = form == 0 ? GetHosts(&cur, 1) : GetHosts2(&cur, &n);
    ASSERT_TRUE(hosts);
    EXPECT_STREQ(canon, hosts[0]) << form;
    EXPECT_STREQ("no-such-host.invalid", hosts[1]) << form;   // no other name known
    EXPECT_EQ(nullptr, hosts[2]);
    if (form == 1) EXPECT_EQ(2, n);
    free_strings(hosts);
  }
  free(canon);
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
  // Step 0 is a real step, so a whole job needs -1 to be told apart from "h.13.0".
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
  // "h.5@east" is read first, then "x.y" is refused because "y" is not a number; the null list and
  // count 0 show that the first identifier is not handed back.
  Argv bad({"h.5@east", "x.y"});
  cur = bad.at(0);
  EXPECT_EQ(0, GetProcs2(&cur, &ids, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, ids);
}

// GetProcs2 by cases: where it stops, what it counts, and the word a refusal names (as it
// stood after the cut at "@"); a refusal drops the identifiers read before it.
TEST(ArgList, CountedProcsByCases) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    int count;
    int cursor_at;                       // index of the word left under the cursor
    std::vector<std::string> ids;        // "host.job.step" of each identifier read
    const char* refused;                 // the word 2512-232 names, or null
  } cases[] = {
      {{"h.5.0", "h.6", "-u", "x"}, 1, 2, 2, {"h.5.0", "h.6.-1"}, nullptr},
      {{"h.5.0@east", "g.7.1@west.x"}, 1, 2, 2, {"h.5.0", "g.7.1"}, nullptr},
      {{"-u", "h.5"}, 1, 0, 0, {}, nullptr},
      {{}, 1, 0, 0, {}, nullptr},
      {{"h.5", "h.x@east", "h.6"}, 0, 0, 0, {}, "\"h.x\""},
      {{"@east"}, 0, 0, 0, {}, "\"\""},
  };
  for (const Case& k : cases) {
    std::string label;
    for (const std::string& w : k.words) label += w + " ";
    Argv a(k.words);
    char** cur = a.at(0);
    // The non-null start value makes the null after a refusal a result of the call, and it has to
    // be overwritten before free_procs sees it.
    PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
    int n = -1;
    vt_test::PrinterCapture capture;
    EXPECT_EQ(k.rc, GetProcs2(&cur, &ids, &n)) << label;
    EXPECT_EQ(k.count, n) << label;
    if (k.rc == 1) {
      EXPECT_EQ(a.at(k.cursor_at), cur) << label;
      ASSERT_NE(nullptr, ids) << label;   // an empty list is an array, not null
      std::vector<std::string> got;
      // The step number is written out even for a whole job, so "h.6" appears as "h.6.-1" in the
      // table.
      for (PROC_ID* p = ids; p->cluster != 0; ++p)
        got.push_back(std::string(p->host) + "." + std::to_string(p->cluster) + "." + std::to_string(p->proc));
      EXPECT_EQ(k.ids, got) << label;
      EXPECT_EQ(0, capture.count_containing("2512-")) << label;
    } else {
      EXPECT_EQ(nullptr, ids) << label;
      EXPECT_EQ(1, capture.count_containing(std::string("2512-232 The format of character string specified ") +
                                            k.refused + " is not valid for a Vantrel job or job step."))
          << label;
    }
    free_procs(ids);
  }
}

// Runs the readers out of memory at the nth allocation (1 the first).
struct FailingAlloc {
  // The countdown is static because the allocator is a plain function pointer and carries no
  // object, so one instance at a time can be in use.
  static int left;
  // With nth 2 the first call brings left to 1 and succeeds, the second brings it to 0 and fails,
  // and later calls take it below 0 and succeed again, so exactly one allocation fails.
  static void* alloc(size_t count, size_t size) { return --left == 0 ? nullptr : calloc(count, size); }
  explicit FailingAlloc(int nth) { left = nth; old = setArgListAllocator(&alloc); }
  ~FailingAlloc() { setArgListAllocator(old); }
  ArgListAllocFn old;
};
int FailingAlloc::left = 0;

// Memory running out at any allocation of a reader: 2512-010 once, nothing handed back,
// counts 0; with enough memory the same call succeeds.
TEST(ArgList, MemoryRunningOutIsReportedAndNothingIsHandedBack) {
  Argv words({"h1", "h2", "h3"});
  // The hosts are string literals, so this array must never go to free_procs. Its entries make one
  // job and two steps, and the one with job number 0 ends it.
  PROC_ID three[] = {{5, -1, const_cast<char*>("h")}, {5, 0, const_cast<char*>("h")},
                     {6, 2, const_cast<char*>("g")}, {0, 0, nullptr}};
  struct Reader {
    const char* what;
    // GetStrings2 and GetHosts take one array and three copies (4), GetProcs2 just its array (1)
    // because the hosts come from strdup, and CreateSteplistJoblist2 two arrays and three texts
    // (5).
    int allocations;   // of a successful call
    std::function<bool()> call;   // true when it handed something back
  } readers[] = {
      {"GetStrings2", 4,
       [&] {
         char** cur = words.at(0);
         int n = -1;
         char** l = GetStrings2(&cur, &n);
         bool got = l != nullptr;
         EXPECT_EQ(got ? 3 : 0, n);
         EXPECT_EQ(got ? words.at(3) : words.at(0), cur);
         free_strings(l);
         return got;
       }},
      {"GetHosts", 4,
       [&] {
         char** cur = words.at(0);
         char** l = GetHosts(&cur, 0);
         free_strings(l);
         return l != nullptr;
       }},
      {"GetProcs2", 1,
       [&] {
         Argv ids({"h.1", "h.2.0"});
         char** cur = ids.at(0);
         PROC_ID* out = nullptr;
         int n = -1;
         int rc = GetProcs2(&cur, &out, &n);
         EXPECT_EQ(rc == 1 ? 2 : 0, n);
         EXPECT_EQ(rc == 1, out != nullptr);
         free_procs(out);
         return rc == 1;
       }},
      {"CreateSteplistJoblist2", 5,
       [&] {
         char** steps = reinterpret_cast<char**>(1);
         char** jobs = steps;
         int ns = -1, nj = -1;
         int rc = CreateSteplistJoblist2(&steps, &jobs, three, &ns, &nj);
         EXPECT_EQ(rc == 1 ? 2 : 0, ns);
         EXPECT_EQ(rc == 1 ? 1 : 0, nj);
         EXPECT_EQ(rc == 1, steps != nullptr && jobs != nullptr);
         free_strings(steps);
         free_strings(jobs);
         return rc == 1;
       }},
  };
  for (const Reader& r : readers) {
    // Every position has to fail the call, which would not happen if a reader made fewer
    // allocations than its row says.
    for (int nth = 1; nth <= r.allocations; ++nth) {
      vt_test::PrinterCapture capture;
      FailingAlloc fail(nth);
      EXPECT_FALSE(r.call()) << r.what << " failing allocation " << nth;
      EXPECT_EQ(1, capture.count_containing("2512-010 Unable to allocate memory.")) << r.what << " " << nth;
    }
    // A position one past the last is never reached, so the call succeeds; a reader that allocated
    // more than its row says would fail here.
    FailingAlloc enough(r.allocations + 1);
    vt_test::PrinterCapture capture;
    EXPECT_TRUE(r.call()) << r.what;
    EXPECT_EQ(0, capture.count_containing("2512-010")) << r.what;
  }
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
  // Here "com" is no number, so 12 is the job and not a step.
  ASSERT_EQ(1, ConvertToProcId("node1.example.com.12", &id));
  EXPECT_STREQ("node1.example.com", id.host);
  EXPECT_EQ(-1, id.proc);
  free(id.host);
  ASSERT_EQ(1, ConvertToProcId("7", &id));
  EXPECT_EQ(7, id.cluster);
  EXPECT_GT(strlen(id.host), 0u);
  free(id.host);
  // "h.0" fails because 0 ends an array, ".12" because a dot with no host is not a bare number,
  // "h.99999999999" on its eleven digits, and "h..12" because the host left over is "h.". A
  // refusal leaves id untouched, so there is no host to free here.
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
  // A zeroed PROC_ID has job number 0, so its address serves as an array without entries.
  PROC_ID none{};
  EXPECT_EQ(0, CreateSteplistJoblist(&steps, &jobs, &none));
  EXPECT_EQ(nullptr, steps);
}

// A null list reads as an empty one here, so callers that must tell the two apart check the
// pointer as well.
std::vector<std::string> strings_of(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) out.push_back(*p);
  return out;
}

// The counted lists: entries that cannot be written as text are left out silently, a job
// and one of its steps give one entry each, and an array without entries gives nothing.
TEST(ArgList, CountedStepAndJobListsByCases) {
  // Both strings have to outlive cases, whose entries point into them; 255 characters is the
  // longest host accepted and 256 the first left out.
  std::string long_host(256, 'h');
  std::string longest_host(255, 'h');
  char* h = const_cast<char*>("h");
  struct Case {
    const char* what;
    std::vector<PROC_ID> ids;   // without the end marker
    int rc;
    std::vector<std::string> steps, jobs;
  } cases[] = {
      {"a job and one of its steps", {{5, -1, h}, {5, 0, h}}, 1, {"h.5.0"}, {"h.5"}},
      {"a negative job number", {{-5, 0, h}, {6, 1, h}}, 1, {"h.6.1"}, {}},
      {"no host", {{5, 0, nullptr}, {6, -1, h}}, 1, {}, {"h.6"}},
      {"a host of 256 characters", {{5, 0, const_cast<char*>(long_host.c_str())}}, 1, {}, {}},
      {"a host of 255 characters", {{5, 0, const_cast<char*>(longest_host.c_str())}}, 1,
       {longest_host + ".5.0"}, {}},
      {"a step number below -1", {{5, -2, h}, {5, 3, h}}, 1, {"h.5.3"}, {}},
      {"no entry", {}, 0, {}, {}},
  };
  for (const Case& k : cases) {
    std::vector<PROC_ID> ids = k.ids;
    // The loop that counts the entries stops at this one; without it the walk would leave the
    // vector.
    ids.push_back(PROC_ID{0, 0, nullptr});
    char** steps = reinterpret_cast<char**>(1);
    char** jobs = steps;
    int ns = -1, nj = -1;
    vt_test::PrinterCapture capture;
    EXPECT_EQ(k.rc, CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj)) << k.what;
    EXPECT_EQ(static_cast<int>(k.steps.size()), ns) << k.what;
    EXPECT_EQ(static_cast<int>(k.jobs.size()), nj) << k.what;
    EXPECT_EQ(k.steps, strings_of(steps)) << k.what;
    EXPECT_EQ(k.jobs, strings_of(jobs)) << k.what;
    // When every entry is left out the answer is still 1 with two empty arrays; in this table only
    // the row with no entry gives 0 and nulls.
    EXPECT_EQ(k.rc == 1, steps != nullptr && jobs != nullptr) << k.what;
    EXPECT_TRUE(capture.snapshot().empty()) << k.what;
    free_strings(steps);
    free_strings(jobs);
  }
  char** steps = reinterpret_cast<char**>(1);
  char** jobs = steps;
  int ns = -1, nj = -1;
  EXPECT_EQ(0, CreateSteplistJoblist2(&steps, &jobs, nullptr, &ns, &nj));
  EXPECT_EQ(nullptr, steps);
  EXPECT_EQ(nullptr, jobs);
  EXPECT_EQ(0, ns);
  EXPECT_EQ(0, nj);
}

// More than 128 jobs and more than 128 steps in one array: both lists whole and
// null-terminated.
TEST(ArgList, LongStepAndJobLists) {
  std::vector<PROC_ID> ids;
  char* h = const_cast<char*>("h");
  // Odd i give whole jobs and even i give steps numbered i % 7, 150 of each: 2 becomes "h.2.2" and
  // 300 becomes "h.300.6", as 300 is 42 * 7 + 6.
  for (int i = 1; i <= 300; ++i) ids.push_back(PROC_ID{i, i % 2 ? -1 : i % 7, h});
  ids.push_back(PROC_ID{0, 0, nullptr});
  char **steps, **jobs;
  int ns = 0, nj = 0;
  ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj));
  EXPECT_EQ(150, ns);
  EXPECT_EQ(150, nj);
  EXPECT_STREQ("h.1", jobs[0]);
  EXPECT_STREQ("h.299", jobs[149]);
  EXPECT_EQ(nullptr, jobs[150]);
  EXPECT_STREQ("h.2.2", steps[0]);
  EXPECT_STREQ("h.300.6", steps[149]);
  EXPECT_EQ(nullptr, steps[150]);
  free_strings(steps);
  free_strings(jobs);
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
  // The look-up receives the word without its "%", so name + 1 skips the "c" and "%c39" gives 40.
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
  // bits still holds the 40 entries of the first call, which must be dropped. All three words are
  // taken although the second and third fail.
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
  // The value is copied because setenv and unsetenv may change what the pointer from getenv refers
  // to.
  std::string keep = saved ? saved : "";
  unsetenv("VANTREL_MACHINE");
  vt_test::install_config("machine localhost {\n  central_manager = true\n}\n");
  PROC_ID id{};
  ASSERT_EQ(1, ConvertToProcId("7.1", &id));
  EXPECT_STREQ("localhost", id.host);
  free(id.host);
  // The configuration is not installed again, so the variable is expected to take effect at the
  // next look-up.
  setenv("VANTREL_MACHINE", "node2", 1);
  ASSERT_EQ(1, ConvertToProcId("8", &id));
  EXPECT_STREQ("node2", id.host);
  free(id.host);
  if (saved) setenv("VANTREL_MACHINE", keep.c_str(), 1);
  else unsetenv("VANTREL_MACHINE");
}
