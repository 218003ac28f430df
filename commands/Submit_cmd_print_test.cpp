// The submitted-job dump on a tree built here: banners, nesting, names and addresses.
#include "commands/Submit_cmd_print.h"

#include <gtest/gtest.h>

#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/Credential.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"

namespace {

// Two steps, each one node of two tasks; the second is a Ketra step with two flags set.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = Job::allocate();
    job_->set_id("nightly");
    job_->set_scheddHost("sched.example");
    job_->set_submitHost("login.example");
    // The later test expects uid 0 for this account. If this fails, SetUp stops here and the test
    // body is not run.
    ASSERT_EQ(0, job_->credential().initialize("root"));
    for (int i = 0; i < 2; ++i) {
      Step* s = Step::allocate();
      s->set_id(i == 0 ? "build" : "test");
      s->set_number(i);
      s->set_umask("0022");
      s->set_execSize(1234);
      s->stepVars().set_executable("/opt/tools/run");
      s->stepVars().set_arguments("-v all");
      s->stepVars().set_comment(("step " + std::to_string(i)).c_str());
      // The hard limit comes first and the soft one second: the dump shows these as "S = 30  H =
      // 60".
      s->stepVars().set_limit(StepVars::CPU_LIMIT, 60, 30);
      Node* n = new Node();
      for (int t = 0; t < 2; ++t) {
        Task* task = new Task();
        // One master and one task of type 2, which the dump names PARALLEL, so each step shows
        // MASTER just once.
        task->set_taskType(t == 0 ? Task::MASTER : 2);
        n->addTask(task);
      }
      s->addNode(n);
      job_->addStep(s);
    }
    JobStepList::cursor_t cur = nullptr;
    // The result is dropped, but the call is needed: it sets the cursor so that getNextStep
    // returns the second step.
    job_->getFirstStep(cur);
    Step* second = job_->getNextStep(cur);
    // 4 is the code that the dump names KETRA; the first step keeps its default, which prints as
    // SERIAL.
    second->set_jobType(4);
    // USER_HOLD and NO_ALLOCATE in the dump's flag table.
    second->set_flag(0x10 | 0x20000);
  }
  // Only the job is deleted; the steps, nodes and tasks were handed over in SetUp and are not
  // deleted separately.
  void TearDown() override { delete job_; }

  // Runs the dump with a null JobManagement and returns its output line by line. A wrong return
  // value is only an expectation failure, so the capture is still ended below.
  std::vector<std::string> dump() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, print_job(job_, nullptr));
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    // getline drops the newline but keeps empty lines, which the check of the flag block relies
    // on.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Compares whole lines, so trailing blanks count: "TRUE " and "TRUE" are different. Each match
  // adds 1.
  static int count(const std::vector<std::string>& lines, const std::string& l) {
    int n = 0;
    for (const std::string& x : lines) n += x == l;
    return n;
  }

  Job* job_ = nullptr;
};

// Pads prefix and name to 28 characters before the closing dashes: the prefix is 11 long and
// print_job 9, so 8 blanks follow. print_environment fills the width by itself and is printed with
// a blank and nine dashes, so this helper does not produce its banner.
std::string banner(const char* name) {
  std::string b = std::string("---------- ") + name;
  b.resize(28, ' ');
  return b + "----------";
}

TEST_F(DumpTest, BannersPairAndNestStepNodeTaskAndTaskVariables) {
  std::vector<std::string> lines = dump();
  // The nesting: every routine's banner opens and closes it, inner ones inside outer ones.
  std::vector<std::string> open;
  std::vector<std::string> order;
  for (const std::string& l : lines) {
    if (l.compare(0, 11, "---------- ") != 0) continue;
    // Opening and closing banners are the same text, so a banner equal to the innermost open one
    // closes it, and another one opens a new level. This works because no routine calls itself
    // directly: the second print_task comes after the first has closed.
    if (!open.empty() && open.back() == l) {
      open.pop_back();
    } else {
      open.push_back(l);
      // The name starts after the 11-character prefix and runs to the next blank.
      order.push_back(l.substr(11, l.find(' ', 11) - 11));
    }
  }
  EXPECT_TRUE(open.empty());
  const std::vector<std::string> step = {"print_step", "print_stepvars", "print_envref",
                                         "print_node", "print_task", "print_taskvars",
                                         "print_task", "print_taskvars"};
  std::vector<std::string> want = {"print_job", "print_credential", "print_environment",
                                   "print_steplist"};
  // Appended twice, once for each step.
  want.insert(want.end(), step.begin(), step.end());
  want.insert(want.end(), step.begin(), step.end());
  EXPECT_EQ(want, order);
  // A call prints its banner twice: one job gives 2, two steps give 4, and two steps of two tasks
  // give 8.
  EXPECT_EQ(2, count(lines, banner("print_job")));
  EXPECT_EQ(4, count(lines, banner("print_step")));
  EXPECT_EQ(4, count(lines, banner("print_node")));
  EXPECT_EQ(8, count(lines, banner("print_task")));
  EXPECT_EQ(8, count(lines, banner("print_taskvars")));
  EXPECT_EQ(2, count(lines, "Node::taskCount           :2"));
  EXPECT_EQ(2, count(lines, "Job::Environment          :0"));
  EXPECT_EQ(1, count(lines, "Job::stepCount            :2"));
  EXPECT_EQ(1, count(lines, "Job::submitHost           :login.example"));
  // The completion date was never set, so the dump shows time zero. The first 24 characters are
  // ctime's text without its newline.
  time_t never = 0;
  EXPECT_EQ(1, count(lines, "Job::completed            :" + std::string(ctime(&never)).substr(0, 24)));
  EXPECT_EQ(1, count(lines, "Job::isBatch              :TRUE "));
  // Four lines, one for each task, although the program was set on the two steps.
  EXPECT_EQ(4, count(lines, "TaskVars::execBase        :run"));
  EXPECT_EQ(4, count(lines, "TaskVars::execPath        :/opt/tools"));
  EXPECT_EQ(4, count(lines, "TaskVars::execArgs        :-v all"));
  EXPECT_EQ(4, count(lines, "TaskVars::execSize        :1234"));
  EXPECT_EQ(2, count(lines, "Task::parallelType        :MASTER"));
  EXPECT_EQ(2, count(lines, "StepVars::cpuLimit        : S = 30  H = 60"));
  // A limit that was not set shows -1 on both sides.
  EXPECT_EQ(2, count(lines, "StepVars::coreLimit       : S = -1  H = -1"));
  EXPECT_EQ(1, count(lines, "StepVars::comment         :step 1"));
  EXPECT_EQ(2, count(lines, "Step::umask               :0022"));
}

TEST_F(DumpTest, FlagsModesAndTheCredential) {
  std::vector<std::string> lines = dump();
  // The first step has no flag: two empty lines in a row after its sharing block.
  size_t first = 0;
  while (first < lines.size() && lines[first] != "Step::isSliceNotShared    :FALSE") ++first;
  // An assertion, because the lines up to first + 3 are read next and a missing block would lead
  // past the end.
  ASSERT_LT(first + 3, lines.size());
  EXPECT_EQ("", lines[first + 1]);
  EXPECT_EQ("", lines[first + 2]);
  EXPECT_EQ(banner("print_stepvars"), lines[first + 3]);
  // The second has USER_HOLD and NO_ALLOCATE, in that order, between the empty lines.
  size_t second = first + 1;
  while (second < lines.size() && lines[second] != "Step::isSliceNotShared    :FALSE") ++second;
  // The range below ends before second + 5, so second + 4 is the last line it reads.
  ASSERT_LT(second + 4, lines.size());
  EXPECT_EQ((std::vector<std::string>{"", "Step::flags()             :USER_HOLD",
                                      "Step::flags()             :NO_ALLOCATE", ""}),
            std::vector<std::string>(lines.begin() + second + 1, lines.begin() + second + 5));
  // Mode names, and the Ketra step true on its own line only.
  EXPECT_EQ(1, count(lines, "Step::mode                :SERIAL"));
  EXPECT_EQ(1, count(lines, "Step::mode                :KETRA"));
  EXPECT_EQ(1, count(lines, "Step::isKetra             :TRUE "));
  EXPECT_EQ(1, count(lines, "Step::isSerial            :TRUE "));
  for (const char* other : {"isParallel", "isPVM", "isNQS"}) {
    std::string label = std::string("Step::") + other;
    // Pads the label to 26 characters, the column where the dump puts its colon.
    label.resize(26, ' ');
    EXPECT_EQ(2, count(lines, label + ":FALSE")) << other;
  }
  // The credential: its own address, the account, and the two records as null addresses.
  std::ostringstream addr;
  // Written with the same stream operator as the dump, so both give the address in the same form.
  addr << static_cast<const void*>(&job_->credential());
  EXPECT_EQ(1, count(lines, "Credential::              :" + addr.str()));
  EXPECT_EQ(1, count(lines, "Credential::uname         :root"));
  EXPECT_EQ(1, count(lines, "Credential::uid           :0"));
  EXPECT_EQ(1, count(lines, "Credential::gid           :" +
                                std::to_string(job_->credential().gid())));
  EXPECT_EQ(1, count(lines, "Credential::afsToken      :0"));
  EXPECT_EQ(1, count(lines, "Credential::dce_env       :0"));
}

}  // namespace
