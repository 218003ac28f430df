/*
 * Checks the texts of a step against tables of expected results: states in long and short form,
 * identifiers cut to a column, times, and the order and printing of the host tree. Printed output
 * is read back by capturing stderr. The identifier test changes the global W_option and the time
 * test the TZ variable, so the first is put back to 0 and the second is set before any time is
 * formatted.
 */
#include "commands/Vtq_cmd_status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "log/Printer.h"

namespace {

TEST(VtqStatus, StateTexts) {
  struct Case {
    int state, flags;
    std::string agent;
    const char* code;
    const char* text;
    int active, idle;
  };
  const std::string agent = "nodeB.12.0";
  // As the expected texts show, 0x4 is the user hold bit, 0x8 the system hold, 0x8000000 the
  // move-job hold and 0x800000 the checkpoint bit.
  const std::vector<Case> cases = {
      {0, 0, "", "I", "Idle", 0, 1},
      {15, 0, "", "I", "Idle", 0, 1},
      {0, 0x4 | 0x8, "", "HS", "User & System Hold", 0, 1},
      {0, 0x4 | 0x8000000, "", "HS", "User & System Hold (Move Job)", 0, 1},
      {0, 0x8000000, "", "S", "System Hold (MoveJob)", 0, 1},
      {15, 0x8, "", "S", "System Hold", 0, 1},
      {0, 0x4, "", "H", "User Hold", 0, 1},
      {17, 0, "", "H", "User Hold", 0, 0},
      {17, 0x8, "", "S", "System Hold", 0, 0},
      {17, 0x4 | 0x8, "", "HS", "User & System Hold", 0, 0},
      {1, 0, "", "P", "Pending", 1, 0},
      {2, 0, "", "ST", "Starting", 1, 0},
      {3, 0, "", "R", "Running", 1, 0},
      {3, 0x800000, "", "CK", "Checkpointing", 1, 0},
      {3, 0x4, "", "R", "Running", 1, 0},   // hold bits mean nothing to a running step
      {4, 0, "", "CP", "Complete Pending", 0, 0},
      {5, 0, "", "XP", "Reject Pending", 0, 0},
      {6, 0, "", "RP", "Remove Pending", 0, 0},
      {7, 0, "", "VP", "Vacate Pending", 0, 0},
      {8, 0, "", "C", "Completed", 0, 0},
      {9, 0, "", "X", "Rejected", 0, 0},
      {10, 0, "", "RM", "Removed", 0, 0},
      {11, 0, "", "V", "Vacated", 0, 0},
      {12, 0, "", "CA", "Canceled", 0, 0},
      {13, 0, "", "NR", "Not Run", 0, 0},
      {14, 0, "", "TX", "Terminated", 0, 0},
      {16, 0, "", "SX", "Submission Error", 0, 0},
      {18, 0, "", "D", "Deferred", 0, 0},
      {19, 0, "", "NQ", "Not Queued", 0, 0},
      {20, 0, "", "E", "Preempted (user-initiated)", 0, 0},
      {20, 0, agent, "E", "Preempted (system-initiated-nodeB.12.0)", 0, 0},
      {21, 0, "", "EP", "Preempt Pending (user-initiated)", 0, 0},
      {21, 0, agent, "EP", "Preempt Pending (system-initiated)", 0, 0},
      {22, 0, "", "MP", "Resume Pending", 0, 0},
      {23, 0, "", "?", "Unknown", 0, 0},
      {-1, 0x4, "", "?", "Unknown", 0, 0},
  };
  for (const Case& c : cases) {
    // Form 1 alone gives the long text; 2, 4 and 8 stand for the other forms and must all give the
    // code.
    for (int form : {1, 2, 4, 8}) {
      // Starting from 7, which is never a result, shows up an output that was left unwritten.
      int active = 7, idle = 7;
      std::string got = GetStepStatus(c.state, c.flags, form, &active, &idle, c.agent);
      EXPECT_EQ(form == 1 ? c.text : c.code, got) << c.state << " " << c.flags << " " << form;
      EXPECT_EQ(c.active, active) << c.state;
      EXPECT_EQ(c.idle, idle) << c.state;
    }
  }
  // A long agent is cut; the text keeps its closing parenthesis within 63 characters.
  int a, i;
  // The 28 characters of the head, 34 of the 100 letters and the parenthesis make 63.
  std::string text = GetStepStatus(20, 0, 1, &a, &i, std::string(100, 'n'));
  EXPECT_EQ(63u, text.size());
  EXPECT_EQ(0u, text.find("Preempted (system-initiated-nnn"));
  EXPECT_EQ(')', text.back());
}

TEST(VtqStatus, IdentifiersCutToTheirColumn) {
  struct Case {
    std::string host;
    int job, step;
    int wide;
    std::string id;
  };
  const std::string h25 = "abcdefghijklmnopqrstuvwxy";
  // The rows take each way of cutting at width 24: nothing cut, both parts, the number alone, the
  // host alone, then the same long host uncut with W_option set. An empty host still keeps its
  // dot.
  const std::vector<Case> cases = {
      {"nodeAB.example.com", 345, 0, 0, "nodeAB.345.0"},
      {h25, 123456, 0, 0, "abcdefghijklmnopq-.1234-"},
      {"nodeABC", 1234567890, 123456789, 0, "nodeABC.1234567890.1234-"},
      {h25, 12, 0, 0, "abcdefghijklmnopqr-.12.0"},
      {h25, 123456, 0, 1, h25 + ".123456.0"},
      {"", 5, 1, 0, ".5.1"},
  };
  for (const Case& c : cases) {
    W_option = c.wide;
    VTQ_STEP s;
    s.id_host = c.host;
    s.job_number = c.job;
    s.step_number = c.step;
    std::string id = CreateIdString(&s, 24, 18, 5);
    EXPECT_EQ(c.id, id) << c.host;
  }
  W_option = 0;
  // The identifier holds at most 1023 characters.
  VTQ_STEP big;
  big.id_host = std::string(2000, 'h');
  // With W_option set no column width applies, so the 1023 limit is the only one that can shorten
  // this host.
  W_option = 1;
  EXPECT_EQ(1023u, CreateIdString(&big, 24, 18, 5).size());
  W_option = 0;
}

TEST(VtqStatus, TimeTexts) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ again by itself, so tzset makes the new zone count.
  tzset();
  time_t t = 1709283900;   // 1 March 2024, 09:05 UTC
  EXPECT_EQ("03/01 09:05", CreateTimeString(&t, 0));
  EXPECT_EQ("03/01/2024 09:05", CreateTimeString(&t, 1));
}

TEST(VtqStatus, HostTreeOrder) {
  // Entry 0 has stride 1 and the children 1 and 2; these have stride 2, so 1 leads to 3 and 5, and
  // 2 to 4 and 6.
  EXPECT_EQ((std::vector<int>{0, 1, 3, 5, 2, 4, 6}), host_tree_order(7, 2));
  EXPECT_EQ((std::vector<int>{0, 1, 4, 2, 5, 3, 6}), host_tree_order(7, 3));
  // Three children fit under entry 0 and the fourth index ends the round, so the huge fan-out
  // costs nothing.
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), host_tree_order(4, 1000000000));
  // Without fan-out entry 0 has no children and the other four hosts are not reached.
  EXPECT_EQ((std::vector<int>{0}), host_tree_order(5, 0));
  EXPECT_TRUE(host_tree_order(0, 2).empty());
}

TEST(VtqStatus, HostTreeLines) {
  std::vector<VTQ_MACH> m(3);
  const char* const names[][2] = {{"n0", "RUNNING"}, {"n1", "SOME_RUNNING"}, {"n2", ""}};
  for (int i = 0; i < 3; ++i) {
    m[i].name = names[i][0];
    m[i].state = names[i][1];
  }
  std::vector<VTQ_MACH*> ptrs = {&m[0], &m[1], &m[2]};
  testing::internal::CaptureStderr();
  DisplayStepHTreePreorder(ptrs, 2, 0, 0, 1, nullptr);
  // Fan-out 1 makes a chain, 0 to 1 to 2, which for three hosts prints in the same order as
  // fan-out 2; only the heading differs.
  DisplayStepHTreePreorder(ptrs, 1, 0, 0, 1, "east");
  EXPECT_EQ("Job Step Status on Allocated Hosts \n----------------------------------\n\n"
            "    n0:RUNNING\n    n1:RUNNING\n    n2:\n"
            "\nJob Step Status on Allocated Hosts, from cluster east\n"
            "    n0:RUNNING\n    n1:RUNNING\n    n2:\n",
            testing::internal::GetCapturedStderr());
}

}  // namespace
