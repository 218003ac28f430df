// Job accounting on the whole road's cluster: with ACCT = A_ON A_DETAIL the schedd appends
// one history record per ended step, with the step's rusage; a history file that cannot be
// written is logged and the schedd runs on.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "model/HistoryRecord.h"
#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class Accounting : public Road {
 protected:
  Accounting() {
    // The history directory is at first a plain file: no record can be written there.
    extra_config_ = "ACCT = A_ON A_DETAIL\nHISTORY = " + history() + "\n";
  }

  std::string history_dir() const { return dir_.file("hist"); }
  std::string history() const { return history_dir() + "/history"; }

  std::vector<HistoryRecord> records(std::string& error) {
    std::vector<HistoryRecord> got;
    error.clear();
    if (readHistoryFile(history(), [&](const HistoryRecord& r) {
          got.push_back(r);
          return true;
        }, error) != 0)
      got.clear();
    return got;
  }

  // Submits the job and waits for each of its steps' ends in the schedd's log: its job id.
  std::string run_job(const std::string& name, const std::string& text, int steps) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    std::string job = job_of(said);
    for (int i = 0; i < steps; ++i) {
      std::string line = "Step " + job + "." + std::to_string(i) + ": ended (JobCompleted";
      EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), line) == 1; }, 60s))
          << line << "\n" << read_file(schedd_log());
    }
    return job;
  }
};

TEST_F(Accounting, EachEndedStepAppendsItsRecordAndAFailedAppendIsLoggedOnly) {
  ASSERT_TRUE(write_file(history_dir(), "not a directory\n"));
  std::string first = run_job("first.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", 1);
  const std::string failed = "Vantrel_schedd: the accounting record of step " + first +
                             ".0 is not kept: " + history();
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), failed) == 1; }))
      << read_file(schedd_log());
  EXPECT_EQ(1, count_in_file(schedd_log(), strerror(ENOTDIR))) << read_file(schedd_log());

  // The schedd runs on: the next job runs, and its steps' records land once the directory is
  // there.
  ASSERT_EQ(0, unlink(history_dir().c_str()));
  ASSERT_EQ(0, mkdir(history_dir().c_str(), 0700));
  const time_t before = time(nullptr);
  std::string job = run_job("two.cmd",
                            "#!/bin/sh\n# @ job_name = nightly\n# @ step_name = a\n# @ queue\n"
                            "# @ step_name = b\n# @ queue\n"
                            "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; exit 3\n",
                            2);
  std::string error;
  std::vector<HistoryRecord> got;
  ASSERT_TRUE(poll_until([&] { return (got = records(error)).size() == 2; }))
      << error << read_file(history()) << read_file(schedd_log());
  std::map<std::string, HistoryRecord> by_step;
  for (const HistoryRecord& r : got) by_step[r.step_id] = r;
  struct passwd* pw = getpwuid(owner_uid());
  ASSERT_NE(pw, nullptr);
  struct group* gr = getgrgid(pw->pw_gid);
  for (int i = 0; i < 2; ++i) {
    std::string step = job + "." + std::to_string(i);
    SCOPED_TRACE(step);
    ASSERT_EQ(by_step.count(step), 1u);
    const HistoryRecord& r = by_step[step];
    EXPECT_EQ(r.job_id, job);
    EXPECT_EQ(r.job_name, "nightly");
    EXPECT_EQ(r.owner, pw->pw_name);
    EXPECT_EQ(r.unix_group, gr ? std::string(gr->gr_name) : std::to_string(pw->pw_gid));
    EXPECT_EQ(r.hosts.size(), 1u);
    EXPECT_GE(r.dispatch_time, r.queue_time);
    EXPECT_GE(r.completion_time, r.dispatch_time);
    EXPECT_GE(r.completion_time, before);
    EXPECT_EQ(r.exit_status, 3 << 8);
    EXPECT_TRUE(r.has_rusage);
    EXPECT_GT(r.rusage.user_usec + r.rusage.system_usec, 0);
    EXPECT_NEAR(r.cpu_seconds, (r.rusage.user_usec + r.rusage.system_usec) / 1e6, 1e-6);
  }
  EXPECT_EQ(1, count_in_file(schedd_log(), "is not kept"));
}

}  // namespace
