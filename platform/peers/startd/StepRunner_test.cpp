#include "peers/startd/StepRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/VtTestSupport.h"

// The step's files: a link as the last component and anything but a regular file or a
// character device are refused.
TEST(StepRunner, StepFilesRefuseLinksAndDirectories) {
  vt_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  int fd = ::open(dir.file("plain").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(symlink(dir.file("plain").c_str(), dir.file("link").c_str()), 0);
  mkdir(dir.file("sub").c_str(), 0700);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int flags;
    int result;   // 0: opened, else -errno
  } cases[] = {{dir.file("plain"), O_WRONLY, 0},
               {dir.file("new"), O_WRONLY | O_CREAT, 0},
               {"/dev/null", O_RDONLY, 0},
               {dir.file("link"), O_WRONLY, -ELOOP},
               {dir.file("sub"), O_RDONLY, -EINVAL},
               {dir.file("fifo"), O_RDONLY, -EINVAL},   // refused without waiting for a writer
               {dir.file("missing"), O_RDONLY, -ENOENT}};
  for (const Case& c : cases) {
    int rc = StepRunner::openStepFile(c.path.c_str(), c.flags);
    if (c.result == 0) {
      EXPECT_GE(rc, 0) << c.path;
      if (rc >= 0) {
        EXPECT_NE(fcntl(rc, F_GETFD) & FD_CLOEXEC, 0) << c.path;
        EXPECT_EQ(fcntl(rc, F_GETFL) & O_NONBLOCK, 0) << c.path;
        ::close(rc);
      }
    } else {
      EXPECT_EQ(rc, c.result) << c.path;
    }
  }
}

TEST(StepRunner, ReasonsNameTheStageAndTheError) {
  EXPECT_EQ(StepRunner::stageReason(StepRunner::ST_EXEC, ENOENT, "/x"),
            "cannot execute the program /x: No such file or directory");
  EXPECT_EQ(StepRunner::stageReason(StepRunner::ST_IDENTITY, Credential::SETUID_FAILED, ""),
            "cannot take the owner's identity: setuid failed");
}

// The account's variables and the default PATH give way to the job's items of the same name;
// the ids come last and no item replaces them.
TEST(StepRunner, EnvironmentHoldsTheAccountTheJobsItemsAndTheIds) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  Credential account;
  ASSERT_EQ(account.initialize(pw->pw_name), 0);
  std::string shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  StepOrder o;
  o.job_id = "h.4";
  o.step_id = "h.4.1";
  o.setMachines({"node1", "node2"}, "node2");
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> env;
  } cases[] = {
      {{},
       {std::string("HOME=") + pw->pw_dir, std::string("USER=") + pw->pw_name,
        std::string("LOGNAME=") + pw->pw_name, "SHELL=" + shell,
        "PATH=/usr/local/bin:/usr/bin:/bin", "VT_JOB_ID=h.4", "VT_STEP_ID=h.4.1", "VT_TASK_ID=1",
        "VT_MACHINE_LIST=node1 node2"}},
      {{"PATH=/opt/bin", "A=1", "HOME=/scratch", "VT_TASK_ID=7", "A=2", "EMPTY="},
       {"HOME=/scratch", std::string("USER=") + pw->pw_name, std::string("LOGNAME=") + pw->pw_name,
        "SHELL=" + shell, "PATH=/opt/bin", "A=2", "VT_TASK_ID=1", "EMPTY=", "VT_JOB_ID=h.4",
        "VT_STEP_ID=h.4.1", "VT_MACHINE_LIST=node1 node2"}},
  };
  for (const Case& c : cases) {
    o.environment = c.items;
    EXPECT_EQ(StepRunner::environmentFor(o, account), c.env);
  }
  // Without an account entry: the order's owner, the root directory and /bin/sh.
  o.environment.clear();
  o.owner = "someone";
  std::vector<std::string> env = StepRunner::environmentFor(o, Credential());
  EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + 4),
            (std::vector<std::string>{"HOME=/", "USER=someone", "LOGNAME=someone", "SHELL=/bin/sh"}));
}

// The order's texts come from the job file: a name with a newline stays on its log line.
TEST(StepRunner, AFailedStartLogsTheOrdersTextOnOneLine) {
  StepOrder order;
  order.step_id = "node1.7.0";
  order.executable = "bin/prog\nStep node1.8.0: started /bin/sh as pid 1.";
  vt_test::PrinterCapture log;
  StepRunner runner(order);
  EXPECT_EQ(runner.start(), -1);
  log.stop();
  std::string all;
  for (const std::string& l : log.snapshot()) all += l;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_NE(all.find("\"bin/prog\\nStep node1.8.0: started"), std::string::npos) << all;
}

// The run's high water marks take the larger figure and never fall, each mark on its own.
TEST(StepRunner, HighWaterMarksNeverFall) {
  StepOrder o;
  o.step_id = "h.1.0";
  o.executable = "/bin/true";
  StepRunner r(o);
  struct Query {
    int64_t real, virt, want_real, want_virt;
  } queries[] = {{100, 900, 100, 900}, {50, 1000, 100, 1000}, {300, 10, 300, 1000}};
  for (const Query& s : queries) {
    int64_t real = s.real, virt = s.virt;
    r.keepHighWater(real, virt);
    EXPECT_EQ(real, s.want_real);
    EXPECT_EQ(virt, s.want_virt);
  }
}
