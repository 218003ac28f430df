/*
 * Runs the floating resource listing on an in-memory cluster and compares the complete printed
 * text with a table built here from plain strings. The helper listing() sets the shared options
 * and flags before a run, since the command reads them from global variables. The first test walks
 * a table of cases on name cuts, widths and order; the second calls the name list and the two
 * comparison functions directly.
 */
#include "commands/Vtstatus_cmd_floating.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/ClusterObject.h"
#include "client/CmFile.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The used amount is consumed before the listing runs, so total 8 with used 3 is expected as
// available 5.
struct Resource {
  std::string name;
  uint64_t total;
  uint64_t used;
};

std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

// The -F listing of a cluster with these floating resources and SCHEDULE_BY_RESOURCES names,
// and the exit code.
std::string listing(const std::vector<Resource>& resources, const std::vector<std::string>& scheduled, bool wide,
                    int& rc) {
  ClusterObject cluster;
  for (const Resource& r : resources) {
    VtResource* v = new VtResource(string(r.name.c_str()), r.total);
    v->consume(r.used, string("step"));
    cluster.floating_resources.add(v);
  }
  for (const std::string& s : scheduled) cluster.scheduled_resources.insert(string(s.c_str()));
  MyName = "vtstatus";
  W_option = wide ? 1 : 0;
  // The command raises this flag but does not lower it, so without the reset the case above 10^13
  // would leave 20-wide number columns to the cases after it.
  F_resource_larger = 0;
  set_rc(0);
  vt_test::PrinterCapture cap;
  ProcessClusterResourceInfo(&cluster);
  cap.stop();
  // Put back so that a -W case does not affect tests that run later.
  W_option = 0;
  rc = get_rc();
  std::string out;
  for (const std::string& l : cap.lines) out += l;
  return out;
}

// The table as the listing prints it: name column of width name_w, number columns of num_w.
std::string table(const std::vector<std::vector<std::string>>& rows, size_t name_w, size_t num_w) {
  auto line = [&](const std::string& a, const std::string& b, const std::string& c) {
    return pad(a, name_w) + " " + pad(b, num_w) + " " + pad(c, num_w) + "\n";
  };
  // The last column is padded as well, so the comparison also covers trailing spaces.
  std::string out = line("Floating Resource", "Available", "Total") +
                    line(std::string(name_w, '-'), std::string(num_w, '-'), std::string(num_w, '-'));
  for (const auto& r : rows) out += line(r[0], r[1], r[2]);
  return out;
}

// The leading newline is the blank line the command prints between table and footnote.
const char* const kFootnote =
    "\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n";

// Expected rows stand in printed order, not in the order given. In the -W case the width 35 is 34
// characters of name plus the star. For the amounts, 10^13 + 1 raises the flag and gives width 20,
// while exactly 10^13 keeps the flag down and its 14 digits stretch the default 13 to 14.
TEST(VtstatusFloating, NamesWidthsAndOrder) {
  const std::string a29(29, 'a'), a30(30, 'a'), b29(29, 'b');
  struct Case {
    const char* what;
    std::vector<Resource> resources;
    std::vector<std::string> scheduled;
    bool wide;
    std::string expected;
  } cases[] = {
      {"29 characters not scheduled: the name and *", {{a29, 8, 3}}, {}, false,
       table({{a29 + "*", "5", "8"}}, 30, 13) + kFootnote},
      {"30 characters not scheduled: 28 and -*", {{a30, 8, 0}}, {}, false,
       table({{std::string(28, 'a') + "-*", "8", "8"}}, 30, 13) + kFootnote},
      {"31 characters scheduled: 29 and -; 30 whole; lower case found in upper", {{a30 + "c", 1, 0}, {b29 + "c", 2, 0},
       {"licenses", 4, 4}}, {a30 + "c", b29 + "c", "LICENSES"}, false,
       table({{a29 + "-", "1", "1"}, {b29 + "c", "2", "2"}, {"licenses", "0", "4"}}, 30, 13)},
      {"-W: nothing cut, the name column as wide as the longest", {{a30 + "cccc", 1, 0}, {"Tokens", 2, 0}},
       {"Tokens"}, true, table({{"Tokens", "2", "2"}, {a30 + "cccc*", "1", "1"}}, 35, 13) + kFootnote},
      {"a total above 10^13 widens the numbers", {{"Big", 10000000000001ULL, 1}}, {"Big"}, false,
       table({{"Big", "10000000000000", "10000000000001"}}, 30, 20)},
      {"exactly 10^13 does not; its 14 digits are not cut", {{"Big", 10000000000000ULL, 0}}, {"Big"}, false,
       table({{"Big", "10000000000000", "10000000000000"}}, 30, 14)},
      // By the displayed names: the cut's "-" sorts before the whole name's "_".
      {"the marks take part in the order", {{a29 + "_", 1, 0}, {a29 + "bb", 2, 0}}, {a29 + "_", a29 + "bb"}, false,
       table({{a29 + "-", "2", "2"}, {a29 + "_", "1", "1"}}, 30, 13)},
      {"no floating resource", {}, {}, false,
       "vtstatus: No floating consumable resource is defined in this Vantrel cluster.\n"},
  };
  for (const Case& c : cases) {
    // Starts at -1, so the check for 0 shows that listing() stored an exit code.
    int rc = -1;
    EXPECT_EQ(listing(c.resources, c.scheduled, c.wide, rc), c.expected) << c.what;
    EXPECT_EQ(rc, 0) << c.what;
  }
}

TEST(VtstatusFloating, ScheduleByResourcesListAndComparisons) {
  ClusterObject cluster;
  cluster.scheduled_resources.insert(string("ConsumableCpus"));
  cluster.scheduled_resources.insert(string("Licenses"));
  GetScheduleByResourcesList(&cluster);
  // Asserted rather than expected, because the lines below dereference the list and index into it.
  ASSERT_NE(schedule_by_resources_list, nullptr);
  ASSERT_EQ(schedule_by_resources_list->size(), 2);
  EXPECT_EQ((*schedule_by_resources_list)[1], "Licenses");
  EXPECT_TRUE(schedule_by_resources_list->find(string("licenses"), &CmpNoCase));
  EXPECT_FALSE(schedule_by_resources_list->find(string("licence"), &CmpNoCase));
  // The literals are only read by the comparison; such rows must not reach code that frees the
  // name. "*" is 0x2A and "_" is 0x5F, so "a*" sorts first.
  CLUSTER_RES a{const_cast<char*>("a*"), 0, 0}, b{const_cast<char*>("a_"), 0, 0}, none{nullptr, 0, 0};
  CLUSTER_RES *pa = &a, *pb = &b, *pn = &none;
  EXPECT_LT(Comp_CLUSTER_RES(&pa, &pb), 0);
  EXPECT_GT(Comp_CLUSTER_RES(&pb, &pa), 0);
  // A missing name compares equal to any other, in place of a null dereference.
  EXPECT_EQ(Comp_CLUSTER_RES(&pa, &pn), 0);
}

}  // namespace
