// vtstatus's short record and standard listing: the state cells, the LdAvg cell, the order
// of the records, the wide switch and the record made from a machine of the answer.
#include "commands/Vtstatus_cmd_short.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands/Vtstatus_cmd_globals.h"
#include "model/VtMachine.h"
#include "tests/support/VtConfigSupport.h"

namespace {

MACH_STATUS_SHORT* record(const char* name, const char* arch = "x86_64", const char* opsys = "Linux") {
  MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(calloc(1, sizeof(MACH_STATUS_SHORT)));
  r->name = name ? strdup(name) : nullptr;
  r->arch = arch ? strdup(arch) : nullptr;
  r->opsys = opsys ? strdup(opsys) : nullptr;
  r->schedd_state = strdup("Avail");
  r->startd_state = strdup("Idle");
  r->schedd_avail = r->startd_avail = 1;
  return r;
}

void release(MACH_STATUS_SHORT* r) {
  FreeMachStatusShort(r);
  free(r);
}

TEST(VtstatusShort, ShortenState) {
  const struct {
    const char* state;
    const char* shown;
  } rows[] = {
      {nullptr, "(???)"},   {"Avail", "Avail"},     {"Running", "Run"},      {"busy", "Busy"},
      {"Suspend", "Suspnd"}, {"Killed", "Kill"},    {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},
      {"DOWN", "Down"},     {"None", "None"},       {"Flush", "Flush"},      {"Drained", "Drned"},
      {"Draining", "Drning"}, {"Reserved", "Resrvd"}, {"Flushed", "(???)"},  {"Flushing", "(???)"},
      {"Unknown", "(???)"}, {"Drain", "(???)"},     {"", "(???)"},
  };
  for (const auto& row : rows) EXPECT_STREQ(ShortenState(row.state), row.shown) << (row.state ? row.state : "null");
}

TEST(VtstatusShort, LoadAverageCellNeverPassesFiveCharacters) {
  const struct {
    double load;
    const char* cell;
  } rows[] = {
      {0.0, "0.00"}, {1.5, "1.50"}, {99.98, "99.98"}, {99.99, "100.0"}, {999.8, "999.8"},
      {999.9, "1000"}, {1234.56, "1235"}, {-1.0, "0.00"}, {123456.0, "99999"},
  };
  for (const auto& row : rows) EXPECT_STREQ(LoadAverageCell(row.load).c_str(), row.cell) << row.load;
}

TEST(VtstatusShort, Clamps) {
  EXPECT_EQ(p_imax(-5, 10), 0);
  EXPECT_EQ(p_imax(15, 10), 10);
  EXPECT_EQ(p_imax(7, 10), 7);
  EXPECT_EQ(z_imax64(-5, 10), -1);
  EXPECT_EQ(z_imax64(int64_t(1) << 40, 10), 10);
  EXPECT_EQ(p_dmax(-0.5, 9.0), 0.0);
  EXPECT_EQ(p_dmax(10.0, 9.0), 9.0);
}

// By architecture, then operating system, then name; a null key is skipped.
TEST(VtstatusShort, NameCompOrder) {
  const struct {
    const char *arch_a, *opsys_a, *name_a, *arch_b, *opsys_b, *name_b;
    int sign;
  } rows[] = {
      {"amd", "Linux", "zz", "x86", "Linux", "aa", -1},
      {"x86", "AIX", "zz", "x86", "Linux", "aa", -1},
      {"x86", "Linux", "node2", "x86", "Linux", "node1", 1},
      {"x86", "Linux", "node1", "x86", "Linux", "node1", 0},
      {nullptr, "Linux", "b", "x86", "Linux", "a", 1},   // arch skipped: names decide
      {"x86", nullptr, nullptr, "x86", "Linux", "a", 0},
  };
  for (const auto& row : rows) {
    MACH_STATUS_SHORT* a = record(row.name_a, row.arch_a, row.opsys_a);
    MACH_STATUS_SHORT* b = record(row.name_b, row.arch_b, row.opsys_b);
    const int c = Name_Comp(&a, &b);
    EXPECT_EQ((c > 0) - (c < 0), row.sign) << (row.name_a ? row.name_a : "null") << " " << row.name_b;
    release(a);
    release(b);
  }
}

std::string standard_listing(std::vector<MACH_STATUS_SHORT*>& rs) {
  Set_ShortFormat_Flags(rs.data(), static_cast<int>(rs.size()));
  init_default_disp_recs();
  if (W_option)
    for (MACH_STATUS_SHORT* r : rs) DisplayShortFormat(VTSTATUS_MEASURE, r);
  testing::internal::CaptureStderr();
  DisplayShortFormat(VTSTATUS_HEADER, nullptr);
  for (MACH_STATUS_SHORT* r : rs) DisplayShortFormat(VTSTATUS_ROW, r);
  return testing::internal::GetCapturedStderr();
}

TEST(VtstatusShort, StandardLinesAndTheWideSwitch) {
  MACH_STATUS_SHORT* a = record("localhost");
  a->total_jobs = 12;
  a->active_jobs = 3;
  a->running_tasks = 2;
  a->load_avg = 1234.56;
  a->keyboard_idle = 9999;
  std::vector<MACH_STATUS_SHORT*> rs = {a};
  EXPECT_EQ(standard_listing(rs),
            "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
            "localhost                 Avail    12   3 Idle     2 1235  9999 x86_64    Linux    \n");

  // 12345 jobs on one machine: InQ, Act and Run at width 6 for every line; a 30-character
  // name is cut to 25 without -W.
  MACH_STATUS_SHORT* b = record("a-machine-name-of-30-chars-xyz");
  b->total_jobs = 12345;
  rs.push_back(b);
  EXPECT_EQ(standard_listing(rs),
            "Name                      Schedd InQ    Act    Startd Run    LdAvg Idle Arch      OpSys    \n"
            "localhost                 Avail      12      3 Idle        2 1235  9999 x86_64    Linux    \n"
            "a-machine-name-of-30-char Avail   12345      0 Idle        0 0.00     0 x86_64    Linux    \n");
  // With -W the Name column grows to the longest name.
  W_option = 1;
  const std::string wide = standard_listing(rs);
  W_option = 0;
  EXPECT_NE(wide.find("a-machine-name-of-30-chars-xyz Avail"), std::string::npos) << wide;
  ShortFormat_wide = 0;
  release(a);
  release(b);
}

TEST(VtstatusShort, RecordFromAMachine) {
  vt_test::install_config("machine node2 {\n  max_starters = 3\n}\nmachine node3 {\n}\n");
  const struct {
    const char* name;
    int32_t schedd;
    const char* startd;
    int running;
    double load;
    int idle;
    const char* schedd_text;
    const char* startd_cell;
    int max_tasks;
  } rows[] = {
      {"node2", 0, "Idle", 0, 0.5, 20, "Avail", "Idle", 3},
      {"node3", 3, "Drain", 2, -1.0, 12000, "Flushed", "Drning", 4},   // no max_starters: its CPUs
      {"node4", 7, "Drain", 0, 2.0, 1, "Down", "Drned", -1},           // no machine stanza
  };
  for (const auto& row : rows) {
    VtMachine m;
    m.set_name(string(row.name));
    m.set_schedd_state(row.schedd);
    m.set_startd_state(string(row.startd));
    m.set_startd_running(row.running);
    m.set_load_average(row.load);
    m.set_keyboard_idle(row.idle);
    m.set_cpus(4);
    MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(calloc(1, sizeof(MACH_STATUS_SHORT)));
    CreateMachStatusShort(&m, r, string("c1"));
    EXPECT_STREQ(r->schedd_state, row.schedd_text) << row.name;
    EXPECT_EQ(r->schedd_avail, row.schedd == 7 ? 0 : 1) << row.name;
    EXPECT_EQ(r->startd_avail, 1) << row.name;
    EXPECT_STREQ(ShortenState(r->schedd_state), row.schedd == 0 ? "Avail" : row.schedd == 7 ? "Down" : "(???)");
    EXPECT_STREQ(ShortenState(r->startd_state), row.startd_cell) << row.name;
    EXPECT_GE(r->load_avg, 0.0) << row.name;
    EXPECT_LE(r->keyboard_idle, 9999) << row.name;
    EXPECT_EQ(r->max_tasks, row.max_tasks) << row.name;
    EXPECT_STREQ(r->cluster_name, "c1");
    EXPECT_EQ(r->resources, nullptr);
    EXPECT_EQ(r->mcms, nullptr);
    // Made again, the record's texts are replaced, not leaked.
    CreateMachStatusShort(&m, r, string(""));
    EXPECT_STREQ(r->cluster_name, "");
    release(r);
  }
  VtMachine down;
  down.set_name(string("node2"));
  MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(calloc(1, sizeof(MACH_STATUS_SHORT)));
  CreateMachStatusShort(&down, r, string(""));
  EXPECT_EQ(r->startd_avail, 0);   // "Down" until its startd reports
  release(r);
}

}  // namespace
