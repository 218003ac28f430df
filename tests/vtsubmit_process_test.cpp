// vtsubmit as a process against the stand-in schedd on the schedd's local socket in a
// private communication directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/StandInSchedd.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "client/JobFile.h"
#include "client/JobManagement.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/Socket.h"
#include "net/TransAction.h"

using namespace vt_test;

namespace {

// The second step states only a name and a dependency, so its class, output, requirements and
// environment must come over from the first; the dump test counts these lines twice because of
// that. The class must stay "short", the one class that write_config defines, or a submission of
// this text is refused.
const char* const kTwoSteps =
    "#!/bin/sh\n"
    "# @ step_name = first\n"
    "# @ class = short\n"
    "# @ output = first.out\n"
    "# @ requirements = (Arch == \"x86_64\")\n"
    "# @ environment = LANG=C; $HOME\n"
    "# @ queue\n"
    "# @ step_name = second\n"
    "# @ dependency = (first == 0)\n"
    "# @ queue\n"
    "echo hello\n";

// It names no class, which the configuration accepts without a stanza for it, and it gives no step
// name.
const char* const kOneStep = "# @ queue\necho one\n";

class VtsubmitTest : public ::testing::Test {
 protected:
  // The schedd is not started here, so that a test can change the configuration first or leave the
  // schedd out. A fatal failure in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    comm_ = dir_.file("comm");
    ASSERT_EQ(0, mkdir(comm_.c_str(), 0700));
    write_config("");
  }

  // The test's configuration: its class short and, unless machine is false, one machine
  // that runs a startd, so that the jobs can run.
  void write_config(const std::string& more, bool machine = true) {
    // Vantrel.cfg is the file vtsubmit is pointed at, and it names Vantrel_config by a name
    // without a directory, so both must lie in dir_. The text in more comes last; a test that
    // describes localhost itself passes machine as false, so that the stanza does not appear
    // twice.
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                           "COMM = " + comm_ + "\nclass short {\n}\n" +
                               (machine ? "machine localhost {\n}\n" : "") + more));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
  }

  // EXPECT is used since gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  std::string job(const std::string& name, const std::string& text) {
    std::string p = dir_.file(name);
    EXPECT_TRUE(write_file(p, text));
    return p;
  }

  // The socket must lie in the directory that the configuration gives as COMM, under the name that
  // vtsubmit looks for.
  bool start_schedd() { return schedd_.start(comm_ + "/" + ScheddUnixStreamFileName); }

  // Runs vtsubmit to its end: the exit status, the output in out_.
  int submit(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // The negative results cannot be mistaken for an exit status, which lies between 0 and 255: -1
    // means the child did not start, -2 that it had not ended after 60 seconds, -3 that it ended
    // other than by exiting. For -1 and -2 out_ still holds the output of the run before.
    Child c;
    if (!start(c, args, env)) return -1;
    if (!c.wait_exit(std::chrono::seconds(60))) return -2;
    out_ = read_file(dir_.file("out"));
    return WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -3;
  }

  // vtsubmit runs in cwd_ (the test's directory unless set).
  bool start(Child& c, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // env is taken by value so that these entries can be added to it. TMPDIR puts the temporary
    // file of a job read from standard input inside the test's directory, where the tests look for
    // it.
    env.push_back("VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"));
    env.push_back("TMPDIR=" + dir_.path());
    return c.start(VT_VTSUBMIT_PATH, args, env, dir_.file("out"), cwd_.empty() ? dir_.path() : cwd_);
  }

  // Members are destroyed in reverse order, so the directory, being declared first, outlives the
  // schedd whose socket lies in it.
  TempDir dir_;
  std::string cwd_;
  std::string comm_;
  StandInSchedd schedd_;
  std::string out_;
};

TEST_F(VtsubmitTest, AJobOfTwoStepsIsSubmittedAsItsUser) {
  ASSERT_TRUE(start_schedd());
  // What is streamed after an EXPECT is evaluated only on failure and after the comparison, so
  // out_ here is the output of this very run.
  EXPECT_EQ(0, submit({job("two.cmd", kTwoSteps)})) << out_;
  // The job's name is the schedd's host name, standin.host, followed by the job number, 1 for the
  // first submission.
  EXPECT_EQ("vtsubmit: The job \"standin.host.1\" with 2 job steps has been submitted.\n", out_);
  auto subs = schedd_.submissions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(getuid(), subs[0].uid);
  EXPECT_EQ(2, subs[0].steps);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), subs[0].step_names);
  // The whole file travels unchanged, with the directives and the script line after the last
  // queue.
  EXPECT_EQ(kTwoSteps, subs[0].text);
  // Without -s no notification is asked for, so no program is named to the schedd.
  EXPECT_EQ("", subs[0].monitor_program);
}

TEST_F(VtsubmitTest, AOneStepJobAndTheClusterList) {
  ASSERT_TRUE(start_schedd());
  EXPECT_EQ(0, submit({"-X", "c1", "c2", job("one.cmd", kOneStep)})) << out_;
  // The count of steps is left out of the message when there is just one.
  EXPECT_EQ("vtsubmit: The job \"standin.host.1\" has been submitted.\n", out_);
  EXPECT_EQ(0, submit({"-q", "-S", job("one.cmd", kOneStep)}));
  EXPECT_EQ("", out_);
  auto subs = schedd_.submissions();
  ASSERT_EQ(2u, subs.size());
  // The clusters travel as one string with a blank after each name, the last one included.
  EXPECT_EQ("c1 c2 ", subs[0].clusters);
  EXPECT_EQ("", subs[0].option);
  EXPECT_EQ("", subs[1].clusters);
  EXPECT_EQ("scale_across", subs[1].option);
}

// The schedd acts as the uid the kernel names, whatever owner the request states.
TEST_F(VtsubmitTest, TheRequesterIsTheSocketsUidNotTheStatedOwner) {
  // vtsubmit is not run here. The test does the client's part in its own process, as this lets it
  // state "root" as the owner while the socket still belongs to the user running the test.
  ASSERT_TRUE(start_schedd());
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("forged.cmd", kOneStep, errors));
  Job* j = f.buildJob("root");
  string err;
  int fd = Socket::connectUnix((comm_ + "/" + ScheddUnixStreamFileName).c_str(), err);
  ASSERT_GE(fd, 0) << err.c_str();
  {
    // The inner block ends the transaction and then the stream before the job is deleted, since
    // the transaction was built on the job and the file.
    VtStream s(fd, true);
    SubmitJobTransaction t(j, f, "", "");
    t.get_ref("test");
    // The two calls report success differently: executeCommand gives 1, result gives 0.
    EXPECT_EQ(1, t.executeCommand(&s));
    EXPECT_EQ(0, t.result());
  }
  delete j;
  auto subs = schedd_.submissions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ("root", subs[0].stated_owner);
  EXPECT_EQ(getuid(), subs[0].uid);
}

TEST_F(VtsubmitTest, ARefusedJobIsNotReportedAsSubmitted) {
  ASSERT_TRUE(start_schedd());
  // The reason is plain text that must reach the user word for word after the command's own
  // prefix, ahead of the general message 2512-051.
  schedd_.refuse("the class short is not known.");
  EXPECT_EQ(1, submit({job("one.cmd", kOneStep)}));
  EXPECT_EQ("vtsubmit: The schedd refused the job: the class short is not known.\n"
            "vtsubmit: 2512-051 This job has not been submitted to Vantrel.\n", out_);
}

TEST_F(VtsubmitTest, NoScheddIsSaidAndFails) {
  // The schedd is deliberately not started, so there is no socket at the configured path. The
  // message has to name that path, which tells the user which communication directory was tried.
  EXPECT_EQ(1, submit({job("one.cmd", kOneStep)}));
  EXPECT_NE(std::string::npos, out_.find("vtsubmit: The schedd of this host cannot be reached at " +
                                         comm_ + "/Vantrel_schedd_stream"))
      << out_;
  EXPECT_NE(std::string::npos, out_.find("2512-051")) << out_;
  EXPECT_EQ(std::string::npos, out_.find("has been submitted")) << out_;
}

// One of several machines on a host reaches the schedd in its own communication directory.
TEST_F(VtsubmitTest, TheScheddIsThatOfTheMachinesOwnCommunicationDirectory) {
  std::string own = dir_.file("comm_node2");
  ASSERT_EQ(0, mkdir(own.c_str(), 0700));
  // The COMM inside the node2 stanza takes precedence over the cluster-wide one for that machine,
  // and VANTREL_MACHINE chooses which machine vtsubmit takes itself to be.
  write_config("machine localhost {\n  central_manager = true\n}\n"
               "machine node2 {\n  address = 127.0.0.2\n  COMM = " + own + "\n}\n", false);
  ASSERT_TRUE(schedd_.start(own + "/" + ScheddUnixStreamFileName));
  EXPECT_EQ(0, submit({job("one.cmd", kOneStep)}, {"VANTREL_MACHINE=node2"})) << out_;
  EXPECT_EQ(1u, schedd_.submissions().size());
  // The cluster's directory is the other machine's.
  EXPECT_EQ(1, submit({job("one.cmd", kOneStep)}, {"VANTREL_MACHINE=localhost"}));
  EXPECT_NE(std::string::npos, out_.find("cannot be reached at " + comm_ + "/")) << out_;
}

TEST_F(VtsubmitTest, ABadJobFileSubmitsNothing) {
  ASSERT_TRUE(start_schedd());
  // The value is a least and a largest count, so 3,1 asks for at least 3 and at most 1 machines.
  std::string p = job("bad.cmd", "# @ node = 3,1\n# @ queue\n");
  EXPECT_EQ(1, submit({p}));
  EXPECT_EQ("vtsubmit: " + p + ": line 1: keyword \"node\": the least node count is above the "
            "largest.\nvtsubmit: 2512-051 This job has not been submitted to Vantrel.\n", out_);
  p = job("hold.cmd", "# @ hold = later\n# @ queue\n");
  EXPECT_EQ(1, submit({"-P", p}));
  // The comparison is exact, so it also shows that -P prints no dump for a job that fails to
  // parse.
  EXPECT_EQ("vtsubmit: " + p + ": line 1: keyword \"hold\": \"later\" is not user, system or "
            "usersys.\nvtsubmit: 2512-051 This job has not been submitted to Vantrel.\n", out_);
  // A good step beside a bad layout is not sent either.
  p = job("layout.cmd", "# @ queue\n# @ node = 3\n# @ host_list = n1 n2\n# @ queue\n");
  EXPECT_EQ(1, submit({p}));
  EXPECT_EQ("vtsubmit: " + p + ": line 3: keyword \"host_list\": the host list names 2 machines, "
            "the step needs 3.\nvtsubmit: 2512-051 This job has not been submitted to Vantrel.\n", out_);
  // The schedd was listening throughout, so an empty list means that vtsubmit held the jobs back.
  EXPECT_TRUE(schedd_.submissions().empty());
}

TEST_F(VtsubmitTest, NoConfigurationSubmitsNothing) {
  ASSERT_TRUE(start_schedd());
  // Vantrel.cfg stays in place and still names the removed file, so it is the second of the two
  // files that cannot be read.
  ASSERT_EQ(0, unlink(dir_.file("Vantrel_config").c_str()));
  EXPECT_EQ(1, submit({job("one.cmd", kOneStep)}));
  EXPECT_NE(std::string::npos, out_.find("vtsubmit: 2512-023 Could not obtain configuration "
                                         "data.\n")) << out_;
  EXPECT_TRUE(schedd_.submissions().empty());
}

// The job typed on standard input goes through a private temporary file that is removed.
TEST_F(VtsubmitTest, StandardInputGoesThroughAPrivateTemporaryFile) {
  ASSERT_TRUE(start_schedd());
  std::string input = job("input.cmd", kTwoSteps);
  Child c;
  // The shell supplies the redirection. With sh -c the words after the script become $0 and $1,
  // here vtsubmit and the input file, and exec replaces the shell, so the status waited for is
  // vtsubmit's own. The fixture's start always runs vtsubmit directly, hence the environment is
  // repeated here.
  ASSERT_TRUE(c.start("/bin/sh", {"-c", "exec \"$0\" - < \"$1\"", VT_VTSUBMIT_PATH, input},
                      {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "TMPDIR=" + dir_.path()},
                      dir_.file("out")));
  ASSERT_TRUE(c.wait_exit(std::chrono::seconds(60)));
  out_ = read_file(dir_.file("out"));
  EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0) << out_;
  auto subs = schedd_.submissions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(0600, subs[0].path_mode);
  // A find result of 0 means that the path begins with this text; the rest of the name varies.
  EXPECT_EQ(0u, subs[0].path.find(dir_.path() + "/vtsubmit."));
  EXPECT_NE(0, access(subs[0].path.c_str(), F_OK));   // removed
  EXPECT_EQ(kTwoSteps, subs[0].text);
  EXPECT_EQ("vtsubmit: Stdin job command file written to \"" + subs[0].path + "\".\n"
            "vtsubmit: The job \"standin.host.1\" with 2 job steps has been submitted.\n", out_);
}

// -s waits for one notification per step carrying this submission's token; other data on
// the notification port counts nothing.
TEST_F(VtsubmitTest, WaitCountsOnlyItsOwnNotifications) {
  write_config("STEP_NOTIFY_PROGRAM = /usr/libexec/vantrel/vtstepnotify\n");
  ASSERT_TRUE(start_schedd());
  Child c;
  ASSERT_TRUE(start(c, {"-s", "-q", job("two.cmd", kTwoSteps)}));
  // vtsubmit keeps running after it has submitted, so the test must wait for the submission to
  // arrive before it can read the monitor argument.
  ASSERT_TRUE(poll_until([&] { return !schedd_.submissions().empty(); }));
  StandInSchedd::Submission sub = schedd_.submissions()[0];
  EXPECT_EQ("/usr/libexec/vantrel/vtstepnotify", sub.monitor_program);
  std::string token = StandInSchedd::token_of(sub.monitor_argument);
  // The length is checked so that the 32 zeros sent below are as long as a real token and differ
  // from it in content alone.
  ASSERT_EQ(32u, token.size());
  ASSERT_TRUE(StandInSchedd::notify(sub.monitor_argument, "FOOBAR"));
  ASSERT_TRUE(StandInSchedd::notify(sub.monitor_argument, std::string(32, '0')));
  ASSERT_TRUE(StandInSchedd::notify(sub.monitor_argument, token));
  // Two steps need two notifications. Had either of the wrong ones been counted, this first right
  // one would have made two and vtsubmit would be ending.
  EXPECT_TRUE(c.running());   // each notification has been read and closed by now
  // The same token is sent again and counts again: it stands for the submission, not for one step.
  ASSERT_TRUE(StandInSchedd::notify(sub.monitor_argument, token));
  ASSERT_TRUE(c.wait_exit(std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0);
  EXPECT_EQ("", read_file(dir_.file("out")));
}

TEST_F(VtsubmitTest, WaitWithoutANotificationProgramSubmitsNothing) {
  ASSERT_TRUE(start_schedd());
  // The configuration from SetUp names no notification program. The status is 255, unlike the 1 of
  // a refused job, and it cannot be confused with the helper's -1 for a child that did not start.
  EXPECT_EQ(255, submit({"-s", job("one.cmd", kOneStep)}));
  EXPECT_NE(std::string::npos, out_.find("STEP_NOTIFY_PROGRAM")) << out_;
  EXPECT_TRUE(schedd_.submissions().empty());
}

}  // namespace

namespace {

TEST_F(VtsubmitTest, ARefusedWaitingSubmissionDoesNotWaitOrDump) {
  write_config("STEP_NOTIFY_PROGRAM = /usr/libexec/vantrel/vtstepnotify\n");
  ASSERT_TRUE(start_schedd());
  schedd_.refuse("no.");
  // No notification will ever come for a refused job, so a vtsubmit that waited regardless would
  // run into the helper's 60 seconds and give -2 instead of 1.
  EXPECT_EQ(1, submit({"-s", "-P", job("one.cmd", kOneStep)}));
  EXPECT_EQ(std::string::npos, out_.find("print_job")) << out_;
  EXPECT_NE(std::string::npos, out_.find("2512-051")) << out_;
}

// -P dumps the job as submitted before the success message.
TEST_F(VtsubmitTest, TheDumpShowsTheSubmittedTree) {
  ASSERT_TRUE(start_schedd());
  EXPECT_EQ(0, submit({"-P", job("two.cmd", kTwoSteps)})) << out_;
  // It searches out_ as it is at the time of the call, and goes on one character after each match.
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (size_t at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + 1))
      ++n;
    return n;
  };
  // Each object's banner appears twice in the dump: one job gives 2, two steps give 4, and one
  // node and one task in each step give 4 of each as well.
  EXPECT_EQ(2, count("---------- print_job        ----------"));
  EXPECT_EQ(4, count("---------- print_step       ----------"));
  EXPECT_EQ(4, count("---------- print_node       ----------"));
  // The number and the host come from the schedd's answer, so the dump has to be made after the
  // submission.
  EXPECT_NE(std::string::npos, out_.find("Job::number               :1\n"));
  EXPECT_NE(std::string::npos, out_.find("Job::scheddHost           :standin.host\n"));
  EXPECT_NE(std::string::npos, out_.find("Step::name                :second\n"));
  EXPECT_NE(std::string::npos, out_.find("Step::dependency          :(first == 0)\n"));
  EXPECT_NE(std::string::npos, out_.find("StepVars::jobClass        :short\n"));
  EXPECT_NE(std::string::npos, out_.find("Step::mode                :SERIAL\n"));
  EXPECT_EQ(4, count("---------- print_task       ----------"));
  EXPECT_EQ(4, count("---------- print_taskvars   ----------"));
  EXPECT_EQ(2, count("StepVars::outputFile      :first.out\n"));   // the second takes it over
  // Neither step states an error file, so both show the default.
  EXPECT_EQ(2, count("StepVars::errorFile       :/dev/null\n"));
  EXPECT_EQ(2, count("Node::requirements        :(Arch == \"x86_64\")\n"));
  EXPECT_EQ(2, count("EnvRef::LANG=C\n"));
  // $HOME in the job is replaced by its value in the environment, so the check applies only where
  // HOME is set.
  if (const char* home = getenv("HOME")) {
    EXPECT_EQ(2, count(std::string("EnvRef::HOME=") + home + "\n"));
  }
  EXPECT_EQ(2, count("Task::numTasks            :1\n"));
  EXPECT_EQ(2, count("Step::isShared            :TRUE \n"));
  EXPECT_LT(out_.find("print_job"), out_.find("has been submitted"));
}

// What the command knows of itself and the run keywords, as the dump shows them.
TEST_F(VtsubmitTest, TheDumpShowsTheSubmitterAndTheRunKeywords) {
  ASSERT_TRUE(start_schedd());
  const std::string text =
      "# @ comment = for the dump\n"
      "# @ hold = user\n"
      "# @ notification = never\n"
      "# @ cpu_limit = 2:00,1:00\n"
      "# @ image_size = 1mb\n"
      "# @ ckpt_time_limit = 1:00\n"
      "# @ queue\n";
  std::string path = job("run.cmd", text);
  // umask can be read only by setting it, so it is put back at once. The child inherits the
  // restored mask, shown as four octal digits: 022 becomes 0022.
  mode_t mask = umask(0);
  umask(mask);
  char mask_text[8];
  snprintf(mask_text, sizeof mask_text, "%04o", static_cast<unsigned>(mask));
  // gethostname need not end a name it cuts short, so the last byte is kept out of its reach and
  // stays zero.
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(0, submit({"-P", "-S", path})) << out_;
  // A line break is added to each text before the search, so the value has to end there and a
  // longer one does not match. The limit 2:00,1:00 is hard then soft, giving H = 120 and S = 60
  // seconds; 1mb becomes 1024. No executable is named, so the job file itself is the program and
  // execSize is its length in bytes.
  for (const std::string& l : {
           std::string("Job::submitHost           :") + host,
           std::string("Credential::uname         :") + pw->pw_name,
           "Credential::uid           :" + std::to_string(getuid()),
           std::string("Step::umask               :") + mask_text,
           std::string("StepVars::comment         :for the dump"),
           std::string("StepVars::hold            :USER_HOLD"),
           std::string("StepVars::notification    :NOTIFY_NEVER"),
           std::string("StepVars::cpuLimit        : S = 60  H = 120"),
           std::string("StepVars::imageSize       :1024"),
           std::string("StepVars::cluster_option  :scale_across"),
           "TaskVars::execSize        :" + std::to_string(text.size()),
       })
    EXPECT_NE(std::string::npos, out_.find(l + "\n")) << l << "\n" << out_;
  EXPECT_NE(std::string::npos, out_.find("Credential::afsToken      :0\n")) << out_;
  // What the daemons do not act on yet is said before the dump, and not under -q; the hold
  // and the notification are acted on.
  size_t said = out_.find("vtsubmit: " + path + ": line 6: keyword \"ckpt_time_limit\": kept with "
                          "the job, but not acted on yet.\n");
  EXPECT_NE(std::string::npos, said) << out_;
  EXPECT_EQ(std::string::npos, out_.find("keyword \"hold\"")) << out_;
  EXPECT_EQ(std::string::npos, out_.find("keyword \"notification\"")) << out_;
  EXPECT_LT(said, out_.find("print_job"));
  // The same file is sent once more with -q, which must silence the notice as well as the success
  // message.
  EXPECT_EQ(0, submit({"-q", path}));
  EXPECT_EQ("", out_);
}

}  // namespace

namespace {

// A connection that sends nothing holds the wait only for the bounded read of one
// connection; the notification behind it still counts.
TEST_F(VtsubmitTest, ASilentConnectionDoesNotStopTheWait) {
  write_config("STEP_NOTIFY_PROGRAM = /usr/libexec/vantrel/vtstepnotify\n");
  ASSERT_TRUE(start_schedd());
  Child c;
  ASSERT_TRUE(start(c, {"-s", "-q", job("one.cmd", kOneStep)}));
  ASSERT_TRUE(poll_until([&] { return !schedd_.submissions().empty(); }));
  std::string arg = schedd_.submissions()[0].monitor_argument;
  // The port is the field between the last two colons. For "host:4000:abcd" last is 9 and prev is
  // 4, so substr(5, 4) gives "4000".
  size_t last = arg.rfind(':'), prev = arg.rfind(':', last - 1);
  // This connection is opened before the notification is sent, so it stands ahead of it in the
  // queue of the notification port.
  int silent = connect_loopback(atoi(arg.substr(prev + 1, last - prev - 1).c_str()));
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(StandInSchedd::notify(arg, StandInSchedd::token_of(arg)));
  // The limit has to be longer than the time vtsubmit allows for reading one connection, or the
  // test would fail while the silent one is still being read.
  ASSERT_TRUE(c.wait_exit(std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0);
  // It is closed only after vtsubmit has ended; closing it sooner would end the read by end of
  // file, and the time limit would go untested.
  close(silent);
}

}  // namespace

namespace {

// What the configuration or this host shows can never run is refused before anything is
// sent: each fault names the file, the line and the keyword.
TEST_F(VtsubmitTest, JobsThatCanNeverRunAreRefusedByName) {
  ASSERT_TRUE(start_schedd());
  // sub/plain exists but is no program, which separates the fault "is not executable" from "cannot
  // be found".
  ASSERT_EQ(0, mkdir(dir_.file("sub").c_str(), 0700));
  ASSERT_TRUE(write_file(dir_.file("sub/plain"), "x\n"));
  // Each row holds the file's name, its text and the one fault expected. Lines are counted from
  // the top of the file: in class.cmd the shell line is 1, so the class is at 2. Relative names
  // are reported in full, taken from dir_, where vtsubmit runs. In req.cmd the first step is good,
  // yet the job is refused.
  struct Case {
    std::string name, text, fault;
  } cases[] = {
      {"class.cmd", "#!/bin/sh\n# @ class = nightly\n# @ queue\n",
       "line 2: keyword \"class\": \"nightly\" is not a class of the configuration."},
      {"node.cmd", "# @ node = 2\n# @ queue\n",
       "line 1: keyword \"node\": the step needs 2 machines, the configuration has 1 that runs "
       "a startd."},
      {"req.cmd", "# @ queue\n# @ requirements = (Memory > 1)\n# @ queue\n",
       "line 2: keyword \"requirements\": \"Memory\" is not a variable a machine reports."},
      {"exe.cmd", "# @ executable = no_such_program\n# @ queue\n",
       "line 1: keyword \"executable\": \"" + dir_.file("no_such_program") +
       "\" cannot be found: No such file or directory."},
      {"plain.cmd", "# @ executable = sub/plain\n# @ queue\n",
       "line 1: keyword \"executable\": \"" + dir_.file("sub/plain") + "\" is not executable."},
      {"input.cmd", "# @ input = in.txt\n# @ queue\n",
       "line 1: keyword \"input\": \"" + dir_.file("in.txt") +
       "\" cannot be found: No such file or directory."},
      {"dir.cmd", "# @ initialdir = nowhere\n# @ queue\n",
       "line 1: keyword \"initialdir\": the directory \"" + dir_.file("nowhere") +
       "\" cannot be found: No such file or directory."},
      {"empty.cmd", "echo no directives\n",
       "the job command file has no queue directive, so it holds no step."},
  };
  for (const Case& c : cases) {
    std::string p = job(c.name, c.text);
    EXPECT_EQ(1, submit({p})) << c.name;
    // The whole output is compared, so a second fault or a missing closing message would fail the
    // case too.
    EXPECT_EQ("vtsubmit: " + p + ": " + c.fault +
                  "\nvtsubmit: 2512-051 This job has not been submitted to Vantrel.\n", out_);
  }
  EXPECT_EQ(1, submit({dir_.file("absent.cmd")}));
  EXPECT_EQ("vtsubmit: " + dir_.file("absent.cmd") + ": the job command file cannot be opened: "
            "No such file or directory.\nvtsubmit: 2512-051 This job has not been submitted to "
            "Vantrel.\n", out_);
  EXPECT_TRUE(schedd_.submissions().empty());
  // Arch is a machine variable; the unnamed class and a configured one are served.
  EXPECT_EQ(0, submit({job("ok.cmd", "# @ requirements = (Arch == \"x86_64\")\n# @ queue\n"
                                    "# @ class = short\n# @ queue\n")})) << out_;
  // This also shows that the schedd was reachable all along, so the empty list before it was due
  // to the refusals.
  EXPECT_EQ(1u, schedd_.submissions().size());
}

// The environment keyword travels expanded from vtsubmit's environment, in the same field.
TEST_F(VtsubmitTest, TheEnvironmentTravelsExpanded) {
  ASSERT_TRUE(start_schedd());
  // VT_T_COLORS holds a semicolon, the character that separates the items of the field, so its
  // value cannot be sent in that form.
  const std::vector<std::string> env = {"VT_T_GREETING=hello there", "VT_T_DROP=1",
                                        "VT_T_COLORS=di=01;34"};
  // Items apply in the order written. In the second row COPY_ALL brings VT_T_DROP in and the next
  // item takes it out, while the plain value replaces the one that cannot travel. In the third row
  // COPY_ALL comes last and turns the 0 back into the environment's 1.
  struct Case {
    std::string items;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"$VT_T_GREETING; X=1", {"VT_T_GREETING=hello there", "X=1"}, {"VT_T_DROP"}},
      {"COPY_ALL; !VT_T_DROP; VT_T_COLORS=plain",
       {"VT_T_GREETING=hello there", "VT_T_COLORS=plain"}, {"VT_T_DROP"}},
      {"VT_T_DROP=0; COPY_ALL", {"VT_T_DROP=1"}, {"VT_T_DROP=0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, submit({"-q", job("env.cmd", "# @ environment = " + c.items + "\n# @ queue\n")},
                        env)) << out_;
    auto subs = schedd_.submissions();
    ASSERT_FALSE(subs.empty());
    // The added semicolons let the first and last items be searched like the others: ";X=1;"
    // matches the item X=1 but not X=10. The absent texts are searched without a closing
    // semicolon, so a bare name matches with whatever value it has.
    std::string sent = ";" + subs.back().environments.at(0) + ";";
    for (const std::string& p : c.present)
      EXPECT_NE(std::string::npos, sent.find(";" + p + ";")) << c.items << "\n" << sent;
    for (const std::string& a : c.absent)
      EXPECT_EQ(std::string::npos, sent.find(";" + a)) << c.items << "\n" << sent;
  }
  // COPY_ALL leaves out, and says so, what the item form cannot carry.
  EXPECT_EQ(0, submit({job("all.cmd", "# @ environment = COPY_ALL\n# @ queue\n")}, env));
  std::string p = dir_.file("all.cmd");
  EXPECT_NE(std::string::npos,
            out_.find("vtsubmit: " + p + ": line 1: keyword \"environment\": not passed, as a "
                      "value holding \";\" or beginning or ending with a blank cannot travel: "))
      << out_;
  EXPECT_NE(std::string::npos, out_.find("VT_T_COLORS")) << out_;
  // The submission itself succeeds: the variable is dropped from the copy and the rest is sent.
  EXPECT_EQ(std::string::npos, schedd_.submissions().back().environments.at(0).find("VT_T_COLORS"));
  // Named on its own, such a variable is a fault.
  EXPECT_EQ(1, submit({job("colors.cmd", "# @ environment = $VT_T_COLORS\n# @ queue\n")}, env));
  EXPECT_NE(std::string::npos, out_.find("line 1: keyword \"environment\": the value of "
                                         "VT_T_COLORS cannot travel")) << out_;
}

// The step's directory is the one vtsubmit runs in, wherever the job file is named from,
// and for a job on standard input too; a relative initialdir is taken from it.
TEST_F(VtsubmitTest, TheStepsDirectoryIsWhereVtsubmitRuns) {
  ASSERT_TRUE(start_schedd());
  // start uses this directory for each later run. It is neither the job file's directory nor
  // TMPDIR, so a path taken from either of those would show up in the result.
  cwd_ = dir_.file("work");
  ASSERT_EQ(0, mkdir(cwd_.c_str(), 0700));
  ASSERT_EQ(0, mkdir((cwd_ + "/sub").c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir_.file("jobs").c_str(), 0700));
  // The first step has no initialdir and gets the working directory; the second gets sub beneath
  // it. There is no jobs/sub, so resolving against the job file's directory would fail.
  ASSERT_TRUE(write_file(dir_.file("jobs/a.cmd"), "# @ queue\n# @ initialdir = sub\n# @ queue\n"));
  EXPECT_EQ(0, submit({"-q", dir_.file("jobs/a.cmd")})) << out_;
  EXPECT_EQ(0, submit({"-q", "../jobs/a.cmd"})) << out_;
  Child c;
  // vtsubmit sees no file name here, only the text on standard input, which it copies to a
  // temporary file outside cwd_.
  ASSERT_TRUE(c.start("/bin/sh", {"-c", "exec \"$0\" -q - < \"$1\"", VT_VTSUBMIT_PATH,
                                  dir_.file("jobs/a.cmd")},
                      {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "TMPDIR=" + dir_.path()},
                      dir_.file("out"), cwd_));
  ASSERT_TRUE(c.wait_exit(std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0) << read_file(dir_.file("out"));
  auto subs = schedd_.submissions();
  // The three runs name the same job by a full path, by a relative path and by standard input, and
  // must all give the same two directories.
  ASSERT_EQ(3u, subs.size());
  for (const auto& sub : subs)
    EXPECT_EQ((std::vector<std::string>{cwd_, cwd_ + "/sub"}), sub.initial_dirs) << sub.path;
  EXPECT_EQ(0u, subs[2].path.find(dir_.path() + "/vtsubmit."));   // from standard input
}

}  // namespace
