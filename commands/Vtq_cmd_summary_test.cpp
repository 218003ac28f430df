/*
 * Checks the order of the listing's lines and the counts behind the summary line. Lines are built
 * from steps through make_status_line, as a listing would do it, and the printed text is captured
 * from stderr to compare the whole order at once.
 */
#include "commands/Vtq_cmd_summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

VTQ_STEP step_in(int state, int flags = 0) {
  VTQ_STEP s;
  s.state = state;
  s.flags = flags;
  return s;
}

// The printed order: by state rank, then falling priority, then rising queue date.
TEST(VtqSummary, StatusLinesSortByStatePriorityAndQueueDate) {
  struct Row {
    int state, prio, date;
    const char* text;
  };
  // The rows are given out of order. The second idle code has priority 10 yet prints after the
  // other idle rows, as rank 11 is below 12; idle high comes before them despite its late date,
  // because priority is compared first.
  const std::vector<Row> rows = {
      {8, 0, 1, "completed"},       {10, 0, 1, "removed"},        {6, 0, 1, "remove pending"},
      {4, 0, 1, "other"},           {19, 0, 1, "not queued"},     {17, 0, 1, "hold"},
      {15, 10, 1, "idle2"},         {0, 5, 30, "idle late"},      {0, 5, 20, "idle early"},
      {0, 9, 99, "idle high"},      {1, 0, 1, "pending"},         {2, 0, 1, "starting"},
      {3, 0, 1, "running"},
  };
  // Sized in advance, because each step points into this vector.
  std::vector<VTQ_JOB> jobs(rows.size());
  std::vector<VTQ_STATUS_LINE> lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    jobs[i].queue_date = rows[i].date;
    VTQ_STEP s = step_in(rows[i].state);
    s.q_sysprio = rows[i].prio;
    s.job_rec = &jobs[i];
    lines.push_back(make_status_line(s, rows[i].text));
  }
  std::vector<VTQ_STATUS_LINE*> ptrs;
  // The addresses are taken once lines is complete, since push_back may move its elements.
  for (VTQ_STATUS_LINE& l : lines) ptrs.push_back(&l);
  testing::internal::CaptureStderr();
  DisplayQueryStatusLines(ptrs);
  EXPECT_EQ("running\nstarting\npending\nidle high\nidle early\nidle late\nidle2\nhold\n"
            "not queued\nother\nremove pending\nremoved\ncompleted\n",
            testing::internal::GetCapturedStderr());
  // Rows 7 and 8 share rank 12 and priority 5, so dates 30 and 20 decide.
  VTQ_STATUS_LINE* a = &lines[7];
  VTQ_STATUS_LINE* b = &lines[8];
  EXPECT_EQ(1, Comp_QS_Lines(&a, &b));
  EXPECT_EQ(-1, Comp_QS_Lines(&b, &a));
  EXPECT_EQ(0, Comp_QS_Lines(&a, &a));
}

TEST(VtqSummary, StepCounts) {
  VtqStepCounts c;
  // These eleven give 2 waiting, 4 pending, 1 running, 3 held and 1 preempted; the two held idle
  // steps below bring held to 5 and total to 13.
  for (int state : {0, 15, 1, 2, 21, 22, 3, 17, 18, 19, 20}) EXPECT_TRUE(c.add(step_in(state)));
  EXPECT_TRUE(c.add(step_in(0, 0x4)));    // an idle step on user hold is held
  EXPECT_TRUE(c.add(step_in(15, 0x8)));
  for (int state : {4, 8, 10, 14, 16}) EXPECT_TRUE(c.add(step_in(state)));   // shown only
  EXPECT_FALSE(c.add(step_in(23)));
  EXPECT_EQ(13, c.total);
  EXPECT_EQ(2, c.waiting);
  EXPECT_EQ(4, c.pending);
  EXPECT_EQ(1, c.running);
  EXPECT_EQ(5, c.held);
  EXPECT_EQ(1, c.preempted);

  VtqStepCounts sum;
  sum += c;
  sum += c;
  EXPECT_EQ(26, sum.total);
  testing::internal::CaptureStderr();
  print_step_summary(c, 0);
  print_step_summary(VtqStepCounts(), 1);
  EXPECT_EQ("\n13 job step(s) in query, 2 waiting, 4 pending, 1 running, 5 held, 1 preempted\n"
            "\n0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n",
            testing::internal::GetCapturedStderr());
}

}  // namespace
