#include "peers/schedd/ScheddAccounting.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "peers/schedd/ScheddSpool.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

// A job of one step as the schedd holds it, ended on two machines (one named twice).
struct EndedStep {
  EndedStep() {
    job.number = 4;
    job.uid = static_cast<int32_t>(getuid());
    job.gid = static_cast<int32_t>(getgid());
    job.owner = "alice";
    job.job = Job::allocate();
    job.job->get_ref("EndedStep");
    job.job->set_id("host.4");
    job.job->set_queueDate(1000);
    step = Step::allocate();
    step->set_id("host.4.0");
    StepVars& v = step->stepVars();
    v.set_group("staff|a");
    v.set_step_class("small");
    v.set_account("acct,7");
    job.job->addStep(step);
    job.file_name = "nightly.cmd";
    job.file_text = "#!/bin/sh\n# @ job_name = nightly\n# @ queue\ntrue\n";
    run.id = "host.4.0";
    run.state = SpooledStep::COMPLETED;
    run.dispatch_time = 1100;
    run.completion_code = 3 << 8;
    for (const char* m : {"node1", "node2", "node1"}) {
      SpooledStep::Machine x;
      x.name = m;
      x.state = SpooledStep::ENDED;
      run.machines.push_back(x);
    }
    usage.user_usec = 2500000;
    usage.system_usec = 500000;
    usage.maxrss_kb = 4096;
    usage.nvcsw = 12;
  }
  SpooledJob job;
  Step* step = nullptr;
  SpooledStep run;
  StepRusage usage;
};

std::string group_name(gid_t gid) {
  struct group* g = getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

std::vector<HistoryRecord> read_back(const std::string& path) {
  std::vector<HistoryRecord> got;
  std::string error;
  EXPECT_EQ(0, readHistoryFile(path, [&](const HistoryRecord& r) {
              got.push_back(r);
              return true;
            }, error)) << error;
  return got;
}

class ScheddAccountingTest : public ::testing::Test {
 protected:
  void TearDown() override { ScheddAccounting::configure(nullptr); }

  // ACCT and HISTORY as a configuration file gives them.
  void configure(const std::string& acct, const std::string& history) {
    vt_test::install_config("ACCT = " + acct + "\nHISTORY = " + history + "\n");
    ScheddAccounting::configure(VtConfig::this_cluster);
  }

  vt_test::TempDir dir_;
};

// The record holds what the schedd knows of the step: the job command file's job_name, each
// machine once, the CPU time of all machines, the wait status of a completed step.
TEST_F(ScheddAccountingTest, TheRecordHoldsTheStepsAccount) {
  EndedStep e;
  HistoryRecord r = ScheddAccounting::record(e.job, e.run, e.usage, 1200);
  EXPECT_EQ(r.job_id, "host.4");
  EXPECT_EQ(r.step_id, "host.4.0");
  EXPECT_EQ(r.job_name, "nightly");
  EXPECT_EQ(r.owner, "alice");
  EXPECT_EQ(r.group, "staff|a");
  EXPECT_EQ(r.unix_group, group_name(getgid()));
  EXPECT_EQ(r.job_class, "small");
  EXPECT_EQ(r.account, "acct,7");
  EXPECT_EQ(r.queue_time, 1000);
  EXPECT_EQ(r.dispatch_time, 1100);
  EXPECT_EQ(r.completion_time, 1200);
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"node1", "node2"}));
  EXPECT_DOUBLE_EQ(r.cpu_seconds, 3.0);
  EXPECT_EQ(r.exit_status, 3 << 8);

  // Without job_name the job's id names it; a removed step has no exit status.
  EndedStep plain;
  plain.job.file_text = "# @ queue\n";
  plain.job.job->set_id("host.5");
  plain.run.state = SpooledStep::REMOVED;
  r = ScheddAccounting::record(plain.job, plain.run, plain.usage, 1200);
  EXPECT_EQ(r.job_name, "host.5");
  EXPECT_EQ(r.exit_status, -1);
}

// One line a step end while accounting is on and a history file is set; the rusage only
// with A_DETAIL.
TEST_F(ScheddAccountingTest, AnEndedStepAppendsOneLine) {
  struct {
    const char* acct;
    bool on;           // the schedd's switch
    bool history;      // HISTORY names a file (else it is empty)
    int appended;      // what stepEnded answers
    bool rusage;       // the lines carry the rusage
  } cases[] = {
      {"A_ON", true, true, 1, false},
      {"A_ON A_DETAIL", true, true, 1, true},
      {"A_ON A_DETAIL", false, true, 0, false},   // the master turned it off
      {"A_ON", true, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.acct) + (c.on ? " on" : " off") + (c.history ? "" : " no file"));
    const std::string path = dir_.file("history");
    unlink(path.c_str());
    configure(c.acct, c.history ? path : "");
    EXPECT_EQ(ScheddAccounting::detail(), std::string(c.acct).find("A_DETAIL") != std::string::npos);
    EndedStep e;
    EXPECT_EQ(c.appended, ScheddAccounting::stepEnded(c.on, e.job, e.run, e.usage));
    EXPECT_EQ(c.appended, ScheddAccounting::stepEnded(c.on, e.job, e.run, e.usage));
    if (!c.appended) {
      EXPECT_NE(0, access(path.c_str(), F_OK));
      continue;
    }
    std::vector<HistoryRecord> got = read_back(path);
    ASSERT_EQ(got.size(), 2u);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    HistoryRecord want = ScheddAccounting::record(e.job, e.run, e.usage, got[0].completion_time);
    want.has_rusage = c.rusage;
    if (!c.rusage) want.rusage = StepRusage();
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[0].has_rusage, c.rusage);
    EXPECT_GT(got[0].completion_time, 0);
  }
}

// A history file that cannot be written is logged with its path and the system's reason;
// the next step end writes again once the file can be written.
TEST_F(ScheddAccountingTest, AFailedAppendIsLoggedAndTheNextOneWrites) {
  const std::string parent = dir_.file("hist");
  const std::string path = parent + "/history";
  {
    std::ofstream(parent) << "a file, not a directory\n";
  }
  configure("A_ON", path);
  std::vector<std::string> lines;
  Printer::defPrinter()->set_capture([&lines](uint64_t, const char* l) { lines.push_back(l); });
  EndedStep e;
  EXPECT_EQ(-1, ScheddAccounting::stepEnded(true, e.job, e.run, e.usage));
  Printer::defPrinter()->set_capture(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the accounting record of step host.4.0 is not kept"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(strerror(ENOTDIR)), std::string::npos) << lines[0];

  ASSERT_EQ(0, unlink(parent.c_str()));
  ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
  EXPECT_EQ(1, ScheddAccounting::stepEnded(true, e.job, e.run, e.usage));
  EXPECT_EQ(read_back(path).size(), 1u);
}

}  // namespace
