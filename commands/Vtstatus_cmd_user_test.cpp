// vtstatus -f and -r: the category look-up, the cells and raw fields, and the switches to
// 64-bit figures and the exponent form.
#include "commands/Vtstatus_cmd_user.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_short.h"

namespace {

// The F_FORMAT switches are globals that the code under test only raises, so they are cleared on
// both sides of each test to keep one test's large figures out of the next.
struct UserFormats : ::testing::Test {
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    F_FORMAT_load_avg_large = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = 0;
  }
};

// The values exercise the edges: total_jobs lies above the table's cap, max_tasks is negative and
// cluster_name is empty. The strings are literals cast to fit the fields, so they must not be
// written to or freed.
MACH_STATUS_SHORT machine() {
  MACH_STATUS_SHORT r{};
  r.name = const_cast<char*>("node2");
  r.schedd_avail = 1;
  r.startd_avail = 0;
  r.schedd_state = const_cast<char*>("Avail");
  r.startd_state = const_cast<char*>("Down");
  r.total_jobs = 1234567;
  r.active_jobs = 3;
  r.running_tasks = 2;
  r.load_avg = 1.5;
  r.keyboard_idle = 5;
  r.arch = const_cast<char*>("x86_64");
  r.opsys = const_cast<char*>("Linux");
  r.free_swap = 1024;
  r.real_memory = 2048;
  r.free_disk = 4096;
  r.max_tasks = -1;
  r.cpus = 2;
  r.custom_metric = 7;
  r.cluster_name = const_cast<char*>("");
  return r;
}

// Each word is checked against the bits gathered so far, so a repeated word fails the expectation
// with -2.
std::vector<int> bits_of(const std::vector<const char*>& words) {
  std::vector<int> bits;
  for (const char* w : words) {
    int bit = 0;
    EXPECT_EQ(CheckUserFormatList(w, bits, &bit), 0) << w;
    bits.push_back(bit);
  }
  return bits;
}

// Follows the order the table needs: switches from all records, then fresh column records, then
// the header, then the rows. The output is captured from standard error.
std::string f_lines(const std::vector<int>& bits, std::vector<MACH_STATUS_SHORT*> rs) {
  Set_F_FORMAT_Flags(rs.data(), static_cast<int>(rs.size()));
  init_default_disp_recs();
  testing::internal::CaptureStderr();
  DisplayUser_F_Format(VTSTATUS_HEADER, bits.data(), static_cast<int>(bits.size()), nullptr);
  for (MACH_STATUS_SHORT* r : rs) DisplayUser_F_Format(VTSTATUS_ROW, bits.data(), static_cast<int>(bits.size()), r);
  return testing::internal::GetCapturedStderr();
}

// Needs no switches or column set-up, since raw fields depend on neither.
std::string r_line(const std::vector<int>& bits, MACH_STATUS_SHORT& r) {
  testing::internal::CaptureStderr();
  DisplayUser_R_Format(bits.data(), static_cast<int>(bits.size()), &r);
  return testing::internal::GetCapturedStderr();
}

TEST_F(UserFormats, CategoryLookUp) {
  int bit = 0;
  // The count argument decides how much of this array is seen: with 1 the bit 32 is hidden and
  // "inq" is new, with 2 it is a repeat.
  const int taken[] = {1, 32};
  EXPECT_EQ(CheckUserFormat("inq", taken, 1, &bit), 0);
  EXPECT_EQ(bit, 32);
  EXPECT_EQ(CheckUserFormat("inq", taken, 2, &bit), -2);   // taken already
  EXPECT_EQ(bit, 32);
  EXPECT_EQ(CheckUserFormat("N", taken, 0, &bit), -1);     // case counts
  EXPECT_EQ(bit, -1);
  EXPECT_EQ(CheckUserFormat("X", taken, 0, &bit), 0);
  EXPECT_EQ(bit, 524288);
}

// Each category's -f cell and -r field of one machine.
TEST_F(UserFormats, CellsAndRawFields) {
  // Only "inq" differs between cell and raw field here, because 1234567 is above the table's limit
  // of 999999.
  const struct {
    const char* word;
    const char* cell;   // trailing blanks dropped
    const char* raw;
  } rows[] = {
      {"n", "node2", "node2"},  {"sca", "1", "1"},         {"sta", "0", "0"},       {"scs", "Avail", "Avail"},
      {"sts", "Down", "Down"},  {"inq", "999999", "1234567"}, {"act", "3", "3"},    {"r", "2", "2"},
      {"l", "1.50", "1.50"},    {"i", "5", "5"},           {"o", "Linux", "Linux"}, {"a", "x86_64", "x86_64"},
      {"v", "1024", "1024"},    {"m", "2048", "2048"},     {"d", "4096", "4096"},   {"mt", "-1", "-1"},
      {"cpu", "2", "2"},        {"cm", "7", "7"},          {"X", "", ""},
  };
  MACH_STATUS_SHORT r = machine();
  for (const auto& row : rows) {
    const std::vector<int> bits = bits_of({row.word});
    std::string f = f_lines(bits, {&r});
    // Cuts off the header line; the padding of the row goes next, so widths are not checked in
    // this loop.
    f = f.substr(f.find('\n') + 1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\n')) f.pop_back();
    EXPECT_EQ(f, row.cell) << row.word;
    EXPECT_EQ(r_line(bits, r), std::string(row.raw) + "\n") << row.word;
  }
  // "!" between the fields, none at the end; a bit that names no category is an empty field.
  std::vector<int> bits = bits_of({"n", "l", "inq"});
  EXPECT_EQ(r_line(bits, r), "node2!1.50!1234567\n");
  // -1 matches no category, so a second "!" appears after the name while the other fields keep
  // their order.
  bits.insert(bits.begin() + 1, -1);
  EXPECT_EQ(r_line(bits, r), "node2!!1.50!1234567\n");
  EXPECT_EQ(f_lines(bits_of({"n", "sca"}), {&r}),
            "Name                      ScA \nnode2                     1   \n");
}

// Below 2^31 KiB the column stays at 12 and the figure 32-bit; one machine at 2^31 switches
// every line to width 20 and the 64-bit figure.
TEST_F(UserFormats, The64BitSwitch) {
  MACH_STATUS_SHORT small = machine();
  MACH_STATUS_SHORT big = machine();
  // One below the threshold, the largest figure that still fits 32 signed bits.
  big.free_swap = 2147483647;
  const std::vector<int> bits = bits_of({"v"});
  EXPECT_EQ(f_lines(bits, {&small, &big}),
            "FreeVMemory \n1024        \n2147483647  \n");
  EXPECT_EQ(F_FORMAT_virt_mem_64, 0);
  // One more KiB raises the switch, and the small machine's row widens to 20 along with the big
  // one's.
  big.free_swap = 2147483648LL;
  EXPECT_EQ(f_lines(bits, {&small, &big}),
            "FreeVMemory         \n1024                \n2147483648          \n");
  EXPECT_EQ(F_FORMAT_virt_mem_64, 1);
  EXPECT_EQ(F_FORMAT_real_mem_64, 0);
  // Without the switch a figure past 2^31 reads as a 32-bit number: -1 when that is negative.
  reset();
  // The columns are set up again once the switches are cleared, as the narrow width of 12 is
  // expected below.
  init_default_disp_recs();
  testing::internal::CaptureStderr();
  // Set_F_FORMAT_Flags is deliberately not called, so 2147483648 is cut to 32 bits, turns negative
  // and prints as -1.
  DisplayUser_F_Format(VTSTATUS_ROW, bits.data(), 1, &big);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "-1          \n");
  // The raw form ignores the switch and keeps the full 64-bit figure.
  EXPECT_EQ(r_line(bits, big), "2147483648\n");
}

TEST_F(UserFormats, LargeLoadAverage) {
  MACH_STATUS_SHORT r = machine();
  // Above 999.99, so f_lines raises the load switch and the cell goes to exponent form; r_line
  // decides from the value alone.
  r.load_avg = 1234.5;
  const std::vector<int> bits = bits_of({"l"});
  EXPECT_EQ(f_lines(bits, {&r}), "LdAvg      \n1.23e+03   \n");
  EXPECT_EQ(r_line(bits, r), "1.23e+03\n");
}

}  // namespace
