// vtstatus -R and -M: the machine name cells, the resource rows with their footnotes, and
// message 207 when no machine has what the view shows.
#include "commands/Vtstatus_cmd_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/CmFile.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_short.h"

namespace {

// The views read their options and footnote flags from globals, so these are cleared around each
// test. reset is also called inside a test that shows two views in a row.
struct ResourceViews : ::testing::Test {
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    W_option = 0;
    schedule_by_resources_flag1 = resources_from_startd = resource_generated = some_startd_is_down = 0;
  }
};

// The record borrows its texts: the const_casts only satisfy the field types, the strings must
// outlive the record, and it must not go to code that frees them.
MACH_STATUS_SHORT row(const char* name, bool up, const char* resources = nullptr, const char* mcms = nullptr) {
  MACH_STATUS_SHORT r{};
  r.name = const_cast<char*>(name);
  r.startd_avail = up ? 1 : 0;
  r.resources = const_cast<char*>(resources);
  r.mcms = const_cast<char*>(mcms);
  return r;
}

// The lengths sit on both sides of the limits. Up, 30 characters fit and 31 are cut; down, 29 fit
// and 30 are cut, since the "#" takes one place. With -W only the bound cuts: 200 characters
// become 128, or 127 and "#" for a down machine.
TEST_F(ResourceViews, NameCells) {
  const std::string n10(10, 'a'), n29(29, 'b'), n30(30, 'c'), n31(31, 'd'), n40(40, 'e'), n200(200, 'f');
  const struct {
    const std::string& name;
    bool up;
    int wide;
    int bound;
    std::string cell;
  } rows[] = {
      {n10, true, 0, 128, n10},
      {n30, true, 0, 128, n30},
      {n31, true, 0, 128, std::string(29, 'd') + "-"},
      {n40, true, 0, 0, std::string(29, 'e') + "-"},
      {n40, true, 1, 128, n40},
      {n10, false, 0, 128, n10 + "#"},
      {n29, false, 0, 128, n29 + "#"},
      {n30, false, 0, 128, std::string(28, 'c') + "-#"},
      {n40, false, 1, 0, n40 + "#"},
      {n200, true, 1, 128, std::string(128, 'f')},
      {n200, false, 1, 128, std::string(127, 'f') + "#"},
  };
  for (const auto& r : rows) {
    W_option = r.wide;
    MACH_STATUS_SHORT m = row(r.name.c_str(), r.up);
    EXPECT_EQ(MachineNameCell(&m, r.bound), r.cell) << r.name.size() << " up " << r.up << " -W " << r.wide;
  }
}

// Builds the pointer array the view expects and returns what it wrote to stderr. The pointers lead
// into ms, which must not grow meanwhile.
std::string resources_view(std::vector<MACH_STATUS_SHORT>& ms) {
  std::vector<MACH_STATUS_SHORT*> rs;
  for (MACH_STATUS_SHORT& m : ms) rs.push_back(&m);
  testing::internal::CaptureStderr();
  ShowMachineResources(rs.data(), static_cast<int>(rs.size()));
  return testing::internal::GetCapturedStderr();
}

TEST_F(ResourceViews, ResourceRowsAndFootnotes) {
  // 60 characters are more than the 49 of the resources column: the text has to come out whole
  // rather than cut.
  const std::string long_text(60, 'R');
  std::vector<MACH_STATUS_SHORT> ms = {row("node1", true, "ConsumableCpus(3,4)"), row("node2", false),
                                       row("node3", true, long_text.c_str())};
  // Set by hand because the view just reads this flag. The footnote about down machines needs no
  // such help: the row of node2 raises its flag during the call.
  schedule_by_resources_flag1 = 1;
  const std::string out = resources_view(ms);
  EXPECT_EQ(out,
            "Machine                        Consumable Resource(Available, Total)            \n" +
                std::string(30, '-') + " " + std::string(49, '-') + "\n" +
                "node1                          ConsumableCpus(3,4)                              \n"
                "node2#                                                                          \n"
                "node3                          " + long_text + "\n"
                "\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
                "Vantrel_startd daemons of machines with \"#\" appended to their names are down.\n");
  EXPECT_EQ(some_startd_is_down, 1);

  // With -W the Machine column grows to the longest name cell.
  reset();
  W_option = 1;
  const std::string n40(40, 'x');
  std::vector<MACH_STATUS_SHORT> wide = {row(n40.c_str(), true, "a(1,1)")};
  const std::string w = resources_view(wide);
  // The two nested finds skip the header and the separator. The 42 characters after them are the
  // 40 of the name, one blank and the first letter of the resource, so the name is neither cut nor
  // padded.
  EXPECT_EQ(w.substr(w.find('\n', w.find('\n') + 1) + 1, 42), n40 + " a") << w;
}

TEST_F(ResourceViews, NothingToShowIsMessage207) {
  MyName = "vtstatus";
  // Neither record has a resource or MCM text, so both views must print the message alone, without
  // a header.
  std::vector<MACH_STATUS_SHORT> ms = {row("node1", true), row("node2", false)};
  EXPECT_EQ(resources_view(ms),
            "vtstatus: No machine in the list of specified machine(s) is configured to use consumable resources.\n");
  std::vector<MACH_STATUS_SHORT*> rs = {&ms[0], &ms[1]};
  testing::internal::CaptureStderr();
  ShowMachineMcms(rs.data(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vtstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
  // node2 is down, yet the flag stays 0: the -R view returns before its row loop, where the flag
  // would be raised.
  EXPECT_EQ(some_startd_is_down, 0);
}

// Every machine is listed, an empty MCM line for those without MCM text.
TEST_F(ResourceViews, McmView) {
  // The MCM view passes a bound of 0, but without -W a name of 40 characters is still cut to 29
  // and "-".
  const std::string n40(40, 'm');
  std::vector<MACH_STATUS_SHORT> ms = {row("node1", true, nullptr, "             MCM0: 0-1"), row("node2", false),
                                       row(n40.c_str(), true)};
  std::vector<MACH_STATUS_SHORT*> rs = {&ms[0], &ms[1], &ms[2]};
  testing::internal::CaptureStderr();
  ShowMachineMcms(rs.data(), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Machine               MCM details \n"
            "--------------------- -------------------------------------------------\n"
            "node1\n             MCM0: 0-1\n"
            "node2#\n\n" +
                std::string(29, 'm') + "-\n\n");
}

}  // namespace
