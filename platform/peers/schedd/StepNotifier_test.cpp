#include "peers/schedd/StepNotifier.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"
#include "peers/schedd/ScheddSpool.h"

namespace {

const std::string kArgument = "node1:4711:0123456789abcdef0123456789abcdef";

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program that writes its uid, its arguments and its environment to a file.
class Recorder {
 public:
  Recorder() {
    // Reachable by the account a root test runs it as.
    chmod(dir.path().c_str(), 0777);
    program = dir.file("record");
    std::ofstream(program) << "#!/bin/sh\n"
                              "{ id -u; for a in \"$@\"; do echo \"[$a]\"; done; env; } > "
                           << dir.file("out.tmp") << " && mv " << dir.file("out.tmp") << " "
                           << dir.file("out") << "\n";
    chmod(program.c_str(), 0755);
  }
  std::string output() {
    std::string out;
    vt_test::eventually([&] { return !(out = read_all(dir.file("out"))).empty(); }, 20000, 10);
    return out;
  }

  vt_test::TempDir dir;
  std::string program;
};

void fill(SpooledJob& job, const std::string& program, const std::string& argument) {
  bool root = geteuid() == 0;
  struct passwd* pw = getpwuid(root ? 65534 : geteuid());
  job.owner = pw ? pw->pw_name : "";
  job.uid = root ? 65534 : static_cast<int32_t>(geteuid());
  job.monitor_program = program;
  job.monitor_argument = argument;
}

// Only the configured program, for a well-formed destination and step id; nothing for a job
// that asked for no notification.
TEST(StepNotifier, WhatIsRefused) {
  const struct {
    const char* what;
    std::string configured, program, argument, step;
    int result;
  } cases[] = {
      {"nothing asked", "/p", "", "", "a.1.0", 0},
      {"no program configured", "", "/p", kArgument, "a.1.0", -1},
      {"another program", "/p", "/bin/sh", kArgument, "a.1.0", -1},
      {"no token", "/p", "/p", "node1:4711", "a.1.0", -1},
      {"a shell word as host", "/p", "/p", "$(reboot):4711:0123456789abcdef0123456789abcdef",
       "a.1.0", -1},
      {"a blank in the step id", "/p", "/p", kArgument, "a 1", -1},
  };
  for (const auto& c : cases) {
    SpooledJob job;
    fill(job, c.program, c.argument);
    EXPECT_EQ(c.result, notifyStepEnd(c.configured, job, c.step, 0, 0)) << c.what;
  }
}

// The program runs directly with its five arguments and a fixed environment, as the job's
// owner when the schedd is root.
TEST(StepNotifier, RunsAsTheOwnerWithAFixedEnvironment) {
  Recorder r;
  setenv("VT_NOTIFIER_TEST_SECRET", "kept out", 1);
  SpooledJob job;
  fill(job, r.program, kArgument);
  std::atomic<int> ended{0};
  Printer* printer = Printer::defPrinter();
  ASSERT_NE(nullptr, printer);
  printer->set_capture([&](uint64_t, const char* line) {
    if (strstr(line, "node1.3.0: the end of the step was notified.")) ++ended;
  });
  ASSERT_EQ(1, notifyStepEnd(r.program, job, "node1.3.0", 3, 0));
  std::string out = r.output();
  unsetenv("VT_NOTIFIER_TEST_SECRET");
  // The waiting thread is done before the test ends and the process exits under it.
  EXPECT_TRUE(vt_test::eventually([&] { return ended.load() == 1; }, 20000, 10));
  printer->set_capture(nullptr);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(0u, out.find(std::to_string(job.uid) + "\n[" + kArgument + "]\n[node1.3.0]\n[3]\n[0]\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("PATH=/bin:/usr/bin\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("VT_NOTIFIER_TEST_SECRET")) << out;
  if (geteuid() == 0) {
    EXPECT_NE(std::string::npos, out.find("USER=" + job.owner + "\n")) << out;
  }
}

}  // namespace
