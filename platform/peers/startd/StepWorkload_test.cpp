#include "peers/startd/StepWorkload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// A command with blanks and parentheses does not shift the fields; a short line is refused.
TEST(StepWorkload, StatLines) {
  struct Case {
    const char* text;
    bool ok;
    pid_t pgrp;
    int64_t cpu, start;
  } cases[] = {
      {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 7 3 2 1 20 0 1 0 5000 1 1\n", true, 42, 13, 5000},
      {"43 (a) (b c) R 1 42 42 0 -1 0 0 0 0 0 10 0 0 0 20 0 1 0 6000 1 1", true, 42, 10, 6000},
      {"44 (x) S 1 42 42 0 -1 0 0 0 0 0 10 0", false, 0, 0, 0},
      {"no parenthesis at all", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    pid_t pgrp = 0;
    int64_t cpu = 0, start = 0;
    EXPECT_EQ(StepWorkload::parseStat(c.text, pgrp, cpu, start), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(pgrp, c.pgrp) << c.text;
    EXPECT_EQ(cpu, c.cpu) << c.text;
    EXPECT_EQ(start, c.start) << c.text;
  }
}

// The memory lines of status texts add up; a line that only ends with a name is not it.
TEST(StepWorkload, StatusLinesAddUp) {
  StepWorkload w;
  w.addStatus("Name:\tsh\nVmPeak:\t  3000 kB\nVmSize:\t  2900 kB\nVmHWM:\t  1200 kB\n"
              "VmRSS:\t  1100 kB\nHugetlbPages:\t 2048 kB\n");
  w.addStatus("Name:\tMyVmRSS\nVmPeak:\t100 kB\nVmSize:\t90 kB\nVmHWM:\t20 kB\nVmRSS:\t10 kB\n");
  EXPECT_EQ(w.vpeak_kb, 3100);
  EXPECT_EQ(w.vsize_kb, 2990);
  EXPECT_EQ(w.hwm_kb, 1220);
  EXPECT_EQ(w.rss_kb, 1110);
  EXPECT_EQ(w.hugetlb_kb, 2048);
}

// This process's own group is found and measured; a group that does not exist is not.
TEST(StepWorkload, MeasuresALiveGroup) {
  StepWorkload w;
  ASSERT_TRUE(w.measure(getpgrp()));
  EXPECT_GE(w.processes, 1);
  EXPECT_GT(w.rss_kb, 0);
  EXPECT_GE(w.vpeak_kb, w.vsize_kb);
  EXPECT_FALSE(w.measure(0));
}

}  // namespace
