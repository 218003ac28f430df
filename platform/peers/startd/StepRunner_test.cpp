#include "peers/startd/StepRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

// A run of several tasks on the machine: one process a task, each with its own VT_TASK_ID
// and the step's list of machines, one name a task; the run ends with its last task, as
// the first task (in task order) that did not exit 0, else with 0. A task that cannot be
// started fails the run and ends the tasks already started.
TEST(StepRunner, EveryTaskOfTheMachineRunsAndTheRunEndsWithTheLast) {
  vt_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* what;
    const char* script;   // run by /bin/sh -c with the task number as $1's environment
    const char* executable;
    int32_t state, exit_status, signal;
    const char* reason;   // part of the reason of a failed start
  } cases[] = {
      {"all exit 0", "exit 0", "/bin/sh", StepReport::COMPLETED, 0, 0, ""},
      // Task 3 fails at once; task 2 ends last, and the run waits for it.
      {"one fails", "if [ $VT_TASK_ID = 3 ]; then exit 5; fi; if [ $VT_TASK_ID = 2 ]; then sleep 1; echo late; fi",
       "/bin/sh", StepReport::COMPLETED, 5, 0, ""},
      {"one killed", "if [ $VT_TASK_ID = 4 ]; then kill -9 $$; fi; exit 0", "/bin/sh",
       StepReport::COMPLETED, -1, 9, ""},
      {"no program", "", "/no/such/program", StepReport::START_FAILED, -1, 0,
       "cannot execute the program /no/such/program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.file(std::string("out.") + std::to_string(&c - cases));
    StepOrder o;
    o.step_id = "h.5.0";
    o.job_id = "h.5";
    o.executable = c.executable;
    o.arguments = {"-c", std::string("echo $VT_TASK_ID \"$VT_MACHINE_LIST\"; ") + c.script};
    o.output = out;
    o.setMachines({"a", "a", "b", "b", "b"}, "b");
    if (geteuid() == 0) {
      // As root the step runs as its owner, who may not be root.
      struct passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      o.owner = "nobody";
      o.uid = static_cast<int32_t>(nobody->pw_uid);
      o.gid = static_cast<int32_t>(nobody->pw_gid);
      chmod(dir.path().c_str(), 0777);
    }
    ASSERT_EQ(o.task, 2);
    ASSERT_EQ(o.tasks, 3);
    StepRunner r(o);
    const int started = r.start();
    if (c.state == StepReport::START_FAILED) {
      EXPECT_EQ(started, -1);
      StepReport rep = r.report();
      EXPECT_EQ(rep.state, StepReport::START_FAILED);
      EXPECT_NE(rep.reason.find(c.reason), std::string::npos) << rep.reason;
      EXPECT_NE(rep.reason.find("(task 2)"), std::string::npos) << rep.reason;
      continue;
    }
    ASSERT_EQ(started, 0);
    r.wait();
    StepReport rep = r.report();
    EXPECT_EQ(rep.state, c.state);
    EXPECT_EQ(rep.exit_status, c.exit_status);
    EXPECT_EQ(rep.signal, c.signal);
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want{"2 a a b b b", "3 a a b b b", "4 a a b b b"};
    if (std::string(c.script).find("late") != std::string::npos) want.push_back("late");
    EXPECT_EQ(lines, want);
  }
}
