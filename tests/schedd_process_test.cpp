// Vantrel_schedd as a process: vtsubmit to its local socket in a private communication
// directory, its spool across a SIGKILL and a restart, and spool files it cannot read.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/ScheddPeer.h"
#include "tests/harness/StandInMaster.h"
#include "core/Element.h"
#include "client/JobFile.h"
#include "client/JobManagement.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMachine.h"
#include "model/VtMachineGroupInstance.h"
#include "model/VtRunpolicy.h"
#include "net/TransAction.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "log/Printer.h"
#include "peers/schedd/ScheddSpool.h"
#include "peers/schedd/StepNotifier.h"

using namespace vt_test;

namespace {

const char* const kTwoSteps =
    "#!/bin/sh\n"
    "# @ step_name = first\n"
    "# @ comment = kept\n"
    "# @ image_size = 2mb\n"
    "# @ queue\n"
    "# @ step_name = second\n"
    "# @ queue\n"
    "echo hello\n";

std::string host_name() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  return h;
}

std::string account(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : "";
}

// The arguments that run program with args as owner_uid() (Child::start of
// owner_runner(program)): through setpriv when the test is root, since the schedd takes no
// job of root.
std::vector<std::string> as_owner(const std::string& program, std::vector<std::string> args) {
  if (geteuid() != 0) return args;
  struct passwd* pw = getpwuid(owner_uid());
  std::vector<std::string> argv = {"--reuid=" + std::to_string(owner_uid()),
                                   "--regid=" + std::to_string(pw ? pw->pw_gid : owner_uid()),
                                   "--clear-groups", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The program that runs as_owner's command.
std::string owner_runner(const std::string& program) {
  return geteuid() == 0 ? std::string("/usr/bin/setpriv") : program;
}

class ScheddProcessTest : public ::testing::Test {
 protected:
  // Submits f's job, stating owner, over the local socket from a child that takes uid and
  // gid (when root): the child's exit status, 0 when the schedd answered and ok holds of it.
  // alter, when given, changes the built job before it is sent.
  int submit_from_child(uid_t uid, gid_t gid, JobFile& f, const char* owner,
                        const std::function<bool(SubmitJobTransaction&)>& ok,
                        const std::function<void(Job*)>& alter = nullptr) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
      Job* job = f.buildJob(owner);
      if (alter) alter(job);
      string err;
      int fd = Socket::connectUnix((comm_ + "/" + ScheddUnixStreamFileName).c_str(), err);
      if (fd < 0) _exit(3);
      VtStream s(fd, true);
      SubmitJobTransaction* t = new SubmitJobTransaction(job, f, "", "");
      t->get_ref("test");
      _exit(t->executeCommand(&s) == 1 && ok(*t) ? 0 : 4);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    comm_ = dir_.file("comm");
    spool_ = dir_.file("spool");
    ASSERT_EQ(0, mkdir(comm_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(spool_.c_str(), 0700));
    // The jobs' owner (not root) reads the configuration and reaches the schedd's socket.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(comm_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.file("log").c_str(), 0700));
    // Each schedd on a port of its own: tests run side by side.
    port_line_ = "SCHEDD_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), "COMM = " + comm_ + "\nSPOOL = " + spool_ +
                                                            "\nLOG = " + dir_.file("log") + "\n" +
                                                            port_line_));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
    ASSERT_TRUE(write_file(dir_.file("two.cmd"), kTwoSteps));
  }

  std::vector<std::string> env() const { return {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}; }
  std::string log() const { return read_file(dir_.file("log/ScheddLog")); }

  // Starts the schedd as the master does and waits until it serves its socket.
  void start_schedd() {
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", comm_}, env(), dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/ScheddLog"), "Vantrel_schedd: started.") == starts_ + 1;
    })) << read_file(dir_.file("schedd.out"));
    ++starts_;
    ASSERT_EQ(0, chmod((comm_ + "/" + ScheddUnixStreamFileName).c_str(), 0777));
  }

  // vtsubmit of two.cmd as the jobs' owner (as this process with as_root): its exit status,
  // its output in out_.
  int submit(bool as_root = false) {
    Child c;
    bool ok = as_root ? c.start(VT_VTSUBMIT_PATH, {dir_.file("two.cmd")}, env(), dir_.file("out"))
                      : c.start(owner_runner(VT_VTSUBMIT_PATH),
                                as_owner(VT_VTSUBMIT_PATH, {dir_.file("two.cmd")}), env(),
                                dir_.file("out"));
    if (!ok) return -1;
    if (!c.wait_exit(std::chrono::seconds(60))) return -2;
    out_ = read_file(dir_.file("out"));
    return WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -3;
  }

  // The job numbers of the spool's job files.
  std::multiset<int> spooled() {
    std::multiset<int> n;
    UiList<SpooledJob> jobs;
    ScheddSpool(spool_).readAll(jobs);
    while (SpooledJob* j = jobs.delete_first()) {
      n.insert(j->number);
      delete j;
    }
    return n;
  }

  // The job file of that number, read back; null when it cannot be read.
  std::unique_ptr<SpooledJob> read_job(int number) {
    std::string bytes = read_file(spool_ + "/job." + std::to_string(number)), why;
    auto j = std::make_unique<SpooledJob>();
    if (bytes.empty() || !j->decode(bytes.data(), bytes.size(), why)) return nullptr;
    return j;
  }

  TempDir dir_{"vt_schedd"};
  std::string comm_, spool_, out_, port_line_;
  Child schedd_;
  int starts_ = 0;
};

TEST_F(ScheddProcessTest, ASubmittedJobIsSpooledAsItsSubmitter) {
  start_schedd();
  ASSERT_EQ(0, submit()) << out_;
  std::string name = host_name() + ".1";
  EXPECT_EQ("vtsubmit: The job \"" + name + "\" with 2 job steps has been submitted.\n", out_);
  struct stat st;
  ASSERT_EQ(0, lstat((spool_ + "/job.1").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(owner_uid(), st.st_uid);
  auto j = read_job(1);
  ASSERT_TRUE(j);
  EXPECT_EQ(static_cast<int>(owner_uid()), j->uid);
  EXPECT_EQ(account(owner_uid()), j->owner);
  EXPECT_EQ(name, j->job->id().c_str());
  EXPECT_EQ(account(owner_uid()), j->job->owner().c_str());
  EXPECT_EQ(host_name(), j->job->scheddHost().c_str());
  std::vector<std::string> steps;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = j->job->getFirstStep(cur); s; s = j->job->getNextStep(cur))
    steps.push_back(s->id().c_str());
  EXPECT_EQ((std::vector<std::string>{name + ".0", name + ".1"}), steps);
  EXPECT_EQ(kTwoSteps, j->file_text);
  EXPECT_EQ(dir_.file("two.cmd"), j->file_name);
}

// The owner is the uid the kernel names for the connection, whatever the record states
// (the submission comes from a child as the jobs' owner: the schedd takes no job of root).
TEST_F(ScheddProcessTest, TheStatedOwnerIsNotBelieved) {
  start_schedd();
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("forged.cmd", kTwoSteps, errors));
  const char* forged = "root";
  struct passwd* pw = getpwuid(owner_uid());
  ASSERT_NE(nullptr, pw);
  gid_t gid = pw->pw_gid;
  std::string host = host_name();
  ASSERT_EQ(0, submit_from_child(owner_uid(), gid, f, forged, [&](SubmitJobTransaction& t) {
              return t.result() == 0 && t.jobNumber() == 1 && t.stepCount() == 2 &&
                     host == t.scheddHost().c_str();
            }))
      << log();
  auto j = read_job(1);
  ASSERT_TRUE(j);
  EXPECT_EQ(account(owner_uid()), j->job->owner().c_str());
  EXPECT_EQ(static_cast<int>(owner_uid()), j->uid);
}

// The step's flag word is the hold of its step variables, whatever the record states; a
// hold, notification or notify user no job file gives is refused and nothing is spooled.
TEST_F(ScheddProcessTest, TheHoldIsTheStepsFlagWordAndForgedValuesAreRefused) {
  start_schedd();
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("held.cmd", kTwoSteps, errors));
  struct passwd* pw = getpwuid(owner_uid());
  ASSERT_NE(nullptr, pw);
  auto step = [](Job* job, int n) {
    JobStepList::cursor_t cur = nullptr;
    Step* s = job->getFirstStep(cur);
    while (s && n-- > 0) s = job->getNextStep(cur);
    return s;
  };
  ASSERT_EQ(0, submit_from_child(owner_uid(), pw->pw_gid, f, "x",
                                 [](SubmitJobTransaction& t) { return t.result() == 0; },
                                 [&](Job* job) {
                                   step(job, 0)->set_flag_word(0x10000);   // not believed
                                   step(job, 0)->stepVars().set_hold(StepVars::USER_HOLD);
                                   step(job, 1)->stepVars().set_hold(StepVars::USERSYS_HOLD);
                                 }))
      << log();
  auto j = read_job(1);
  ASSERT_TRUE(j);
  EXPECT_EQ(0x10u, step(j->job, 0)->flag_word());
  EXPECT_EQ(0x18u, step(j->job, 1)->flag_word());

  struct Forged {
    std::function<void(StepVars&)> change;
    std::string said;
  } forged[] = {
      // The values the record form has beyond a job file's (others do not decode).
      {[](StepVars& v) { v.set_hold(StepVars::REF_HOLD); }, "step 1 asks for hold 4, which is not known."},
      {[](StepVars& v) { v.set_notification(StepVars::NOTIFY_REF); },
       "step 1 asks for notification 5, which is not known."},
      {[](StepVars& v) { v.set_notify_user("-oQ/tmp"); }, "step 1 names notify_user \"-oQ/tmp\": it is no user name"},
      {[](StepVars& v) { v.set_notify_user("a\nb"); }, "step 1 names notify_user \"a\\nb\": it is no user name"},
  };
  for (const Forged& c : forged) {
    std::string said = c.said;
    EXPECT_EQ(0, submit_from_child(owner_uid(), pw->pw_gid, f, "x",
                                   [&](SubmitJobTransaction& t) {
                                     return t.result() != 0 &&
                                            std::string(t.message().c_str()).find(said) == 0;
                                   },
                                   [&](Job* job) { c.change(step(job, 1)->stepVars()); }))
        << c.said << "\n" << log();
  }
  EXPECT_EQ((std::multiset<int>{1}), spooled());
}

// A job whose proven owner is root is refused at its submission, with the reason a startd
// gives for a step of root, whatever owner the record states; no number is given for it.
TEST_F(ScheddProcessTest, AJobOfRootIsRefusedWithTheStartdsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  start_schedd();
  EXPECT_NE(0, submit(true)) << out_;
  EXPECT_NE(std::string::npos,
            out_.find("vtsubmit: The schedd refused the job: a step may not run as root.\n"))
      << out_;
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("forged.cmd", kTwoSteps, errors));
  Job* job = f.buildJob("daemon");
  string err;
  int fd = Socket::connectUnix((comm_ + "/" + ScheddUnixStreamFileName).c_str(), err);
  ASSERT_GE(fd, 0) << err.c_str();
  {
    VtStream s(fd, true);
    SubmitJobTransaction t(job, f, "", "");
    t.get_ref("test");
    ASSERT_EQ(1, t.executeCommand(&s));
    EXPECT_EQ(1, t.result());
    EXPECT_EQ("a step may not run as root.", std::string(t.message().c_str()));
  }
  delete job;
  EXPECT_TRUE(spooled().empty());
  EXPECT_EQ(2, count_in_file(dir_.file("log/ScheddLog"),
                             "from uid 0 refused: a step may not run as root.")) << log();
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_NE(std::string::npos, out_.find("\"" + host_name() + ".1\"")) << out_;
}

// As root the job file belongs to the submitting user, who connects as itself.
TEST_F(ScheddProcessTest, AsRootTheJobFileBelongsToTheSubmitter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(nullptr, pw);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(comm_.c_str(), 0755));
  start_schedd();
  ASSERT_EQ(0, chmod((comm_ + "/" + ScheddUnixStreamFileName).c_str(), 0777));
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("two.cmd", kTwoSteps, errors));
  ASSERT_EQ(0, submit_from_child(uid, gid, f, "root", [](SubmitJobTransaction& t) { return t.result() == 0; }))
      << log();
  struct stat st;
  ASSERT_EQ(0, lstat((spool_ + "/job.1").c_str(), &st));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  auto j = read_job(1);
  ASSERT_TRUE(j);
  EXPECT_EQ(static_cast<int>(uid), j->uid);
  EXPECT_EQ("nobody", j->owner);
  EXPECT_EQ("nobody", std::string(j->job->owner().c_str()));
}

TEST_F(ScheddProcessTest, KilledWhileHoldingJobsAndRestarted) {
  start_schedd();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, submit()) << out_;
  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(std::chrono::seconds(20)));
  start_schedd();
  EXPECT_NE(std::string::npos, log().find("Vantrel_schedd: 3 jobs read back from the spool " +
                                          spool_ + "; the next job number is 4."))
      << log();
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"),
                               "Job " + host_name() + "." + std::to_string(n) + " of " +
                                   account(owner_uid()) + " (uid " + std::to_string(owner_uid()) +
                                   ") read back from the spool, 2 steps."));
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_NE(std::string::npos, out_.find(host_name() + ".4")) << out_;
  EXPECT_EQ((std::multiset<int>{1, 2, 3, 4}), spooled());
}

// A spool file that cannot be read is moved aside; its number is never given again.
TEST_F(ScheddProcessTest, AnUnreadableSpoolFileIsMovedAside) {
  start_schedd();
  ASSERT_EQ(0, submit()) << out_;
  ASSERT_TRUE(schedd_.signal(SIGTERM));
  ASSERT_TRUE(schedd_.wait_exit(std::chrono::seconds(20)));
  std::string good = read_file(spool_ + "/job.1");
  ASSERT_FALSE(good.empty());
  ASSERT_TRUE(write_file(spool_ + "/job.5", "not a job\n"));
  ASSERT_TRUE(write_file(spool_ + "/job.6", good));   // holds job 1
  ASSERT_TRUE(write_file(spool_ + "/job.7", good.substr(0, good.size() / 2)));
  ASSERT_TRUE(write_file(spool_ + "/job.2.tmp", good));   // never renamed
  start_schedd();
  for (const char* f : {"job.5", "job.6", "job.7"}) {
    EXPECT_EQ(0, access((spool_ + "/bad/" + f).c_str(), F_OK)) << f;
    EXPECT_NE(0, access((spool_ + "/" + f).c_str(), F_OK)) << f;
    EXPECT_NE(std::string::npos, log().find("Spool file " + spool_ + "/" + f + " cannot be read ("))
        << log();
  }
  EXPECT_NE(0, access((spool_ + "/job.2.tmp").c_str(), F_OK));
  EXPECT_NE(std::string::npos, log().find("1 jobs read back from the spool")) << log();
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_NE(std::string::npos, out_.find(host_name() + ".8")) << out_;
  EXPECT_EQ((std::multiset<int>{1, 8}), spooled());
}

// A torn record at the journal's end (a batch that never ended) is logged and dropped at
// the next start; the jobs stay.
TEST_F(ScheddProcessTest, ATornJournalTailIsLoggedAndDropped) {
  start_schedd();
  ASSERT_EQ(0, submit()) << out_;
  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(std::chrono::seconds(20)));
  std::string journal = spool_ + "/" + ScheddSpool::JOURNAL_FILE;
  std::string bytes = read_file(journal);
  ASSERT_FALSE(bytes.empty());   // the next job number is a record
  ASSERT_TRUE(write_file(journal, bytes + bytes.substr(0, bytes.size() - 3)));
  start_schedd();
  EXPECT_NE(std::string::npos, log().find("Spool journal " + journal + ": the record at byte " +
                                          std::to_string(bytes.size()) + " is torn"))
      << log();
  EXPECT_NE(std::string::npos, log().find("1 jobs read back from the spool " + spool_ +
                                          "; the next job number is 2."))
      << log();
  EXPECT_EQ("", read_file(journal));
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_EQ((std::multiset<int>{1, 2}), spooled());
}

// A job whose every step had ended and been delivered when the schedd stopped, but whose
// removal was not yet on disk, leaves the spool at the next start.
TEST_F(ScheddProcessTest, AJobReadBackWithEveryStepDoneLeavesTheSpool) {
  start_schedd();
  ASSERT_EQ(0, submit()) << out_;
  ASSERT_EQ(0, submit()) << out_;
  ASSERT_TRUE(schedd_.signal(SIGTERM));
  ASSERT_TRUE(schedd_.wait_exit(std::chrono::seconds(20)));
  std::unique_ptr<SpooledJob> done = read_job(1);
  ASSERT_NE(nullptr, done);
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = done->job->getFirstStep(cur); s; s = done->job->getNextStep(cur)) {
    SpooledStep run;
    run.id = s->id().c_str();
    run.state = SpooledStep::COMPLETED;
    done->steps.push_back(run);
  }
  std::string error;
  ASSERT_EQ(0, ScheddSpool(spool_).writeJob(*done, error)) << error;
  start_schedd();
  EXPECT_NE(std::string::npos, log().find("Job " + host_name() + ".1: all its steps have ended; "
                                          "it leaves the spool."))
      << log();
  EXPECT_NE(std::string::npos, log().find("1 jobs read back from the spool")) << log();
  ASSERT_TRUE(poll_until([&] { return spooled() == std::multiset<int>{2}; }));
}

// A start that cannot keep its promises fails with 1 and says why; -C with a directory is
// taken as the master passes it.
TEST_F(ScheddProcessTest, AStartWithoutAUsableSpoolFails) {
  const struct {
    const char* what;
    std::string config;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"no spool",
       "COMM = " + comm_ + "\nLOG = " + dir_.file("log") + "\n",
       {},
       "no spool directory is configured (SPOOL)"},
      {"spool is a file",
       "COMM = " + comm_ + "\nSPOOL = " + dir_.file("two.cmd") + "\n",
       {},
       "is not a directory"},
      {"unknown argument",
       "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\n",
       {"-z"},
       "unknown argument -z"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), c.config));
    std::vector<std::string> args = {"-f", "-c", comm_, "-C", dir_.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child d;
    ASSERT_TRUE(d.start(VT_SCHEDD_PATH, args, env(), dir_.file("failed.out")));
    ASSERT_TRUE(d.wait_exit(std::chrono::seconds(20))) << c.what;
    EXPECT_TRUE(WIFEXITED(d.status()) && WEXITSTATUS(d.status()) == 1) << c.what;
    std::string said = read_file(dir_.file("failed.out")) + log();
    EXPECT_NE(std::string::npos, said.find(c.said)) << c.what << "\n" << said;
  }
  // A job number file that cannot be read could give numbers twice: no start.
  ASSERT_TRUE(
      write_file(dir_.file("Vantrel_config"), "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\n"));
  ASSERT_TRUE(write_file(spool_ + "/next_job_number", "seven\n"));
  Child d;
  ASSERT_TRUE(d.start(VT_SCHEDD_PATH, {"-f", "-c", comm_}, env(), dir_.file("failed.out")));
  ASSERT_TRUE(d.wait_exit(std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(d.status()) && WEXITSTATUS(d.status()) == 1);
  EXPECT_NE(std::string::npos, read_file(dir_.file("failed.out")).find("holds no job number"))
      << read_file(dir_.file("failed.out"));
}


// The schedd before a scripted central manager: at start its report (23) and its reset
// (22), then each submitted job (7); after a SIGKILL the same again with the jobs read back
// from the spool, and SendAllJobs (25) answers every held job.
class ScheddWithCentralManager : public ScheddProcessTest {
 protected:
  void SetUp() override {
    ScheddProcessTest::SetUp();
    ASSERT_TRUE(cm_.start());
    cm_.set_reply([](size_t, const StandInMaster::Record& r) {
      if (r.size() >= 4 && (StandInMaster::word(r, 0) & 0xffffff) == 7)
        return StandInMaster::mark_record({0, 0, 0, 1});
      return std::vector<uint8_t>();
    });
    schedd_port_ = free_port();
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                           "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " + dir_.file("log") +
                               "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
                               "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                             "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                               "\nACCT = A_RES" +
                               "\nmachine localhost {\n  central_manager = true\n"
                               "  schedd_runs_here = true\n}\n"));
  }

  // The codes of every record the central manager got, in order, and the bodies; each
  // connection's opening record (the schedd's credential) is checked and left out.
  std::vector<int> codes(std::vector<StandInMaster::Record>* bodies = nullptr) {
    std::vector<int> c;
    for (const auto& conn : cm_.snapshot())
      for (size_t i = 0; i < conn.records.size(); ++i) {
        const auto& r = conn.records[i];
        if (i == 0) {
          EXPECT_EQ(static_cast<int32_t>(PeerCredential::OPENING_MAGIC), StandInMaster::word(r, 0));
          continue;
        }
        c.push_back(r.size() >= 12 ? (StandInMaster::word(r, 0) & 0xffffff) : -1);
        if (bodies) bodies->push_back(r);
      }
    return c;
  }

  // The element after the header of a record, read into target when it is given (as the
  // central manager reads a machine into its own record); null when there is none.
  static Element* element_of(const StandInMaster::Record& r, Element* target = nullptr) {
    std::vector<uint8_t> marked = StandInMaster::mark_record(r);
    VtStream in(marked.data(), marked.size());
    TransActionHeader h;
    Element* e = target;
    if (!in.skiprecord() || !h.route(in) || !Element::route_decode(in, e)) return nullptr;
    return e;
  }

  static std::string job_of(const StandInMaster::Record& r) {
    Element* e = element_of(r);
    Job* j = dynamic_cast<Job*>(e);
    std::string id = j ? j->id().c_str() : "";
    if (e) Context::discard(e);
    return id;
  }

  // Expects the start-up sequence from index from: 23 with this schedd's machine record in
  // state 0 (the central manager knows the machine by the connection), 22 empty, then a 7 for each of jobs.
  void expect_start(size_t from, const std::vector<std::string>& jobs) {
    std::vector<StandInMaster::Record> bodies;
    std::vector<int> got = codes(&bodies);
    std::vector<int> want = {23, 22};
    for (size_t i = 0; i < jobs.size(); ++i) want.push_back(7);
    ASSERT_GE(got.size(), from + want.size()) << log();
    EXPECT_EQ(want, std::vector<int>(got.begin() + from, got.begin() + from + want.size()));
    VtMachine m;
    m.set_schedd_state(7);
    ASSERT_EQ(&m, element_of(bodies[from], &m));
    EXPECT_EQ(0, m.schedd_state());
    EXPECT_EQ(12u, bodies[from + 1].size());   // the header alone
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i], job_of(bodies[from + 2 + i]));
  }

  // SendAllJobs over TCP: the job names of the answer, in order; "!" on a broken answer.
  // With kept, each job's first step's comment and image size as well.
  std::vector<std::string> send_all(std::vector<std::string>* kept = nullptr) {
    std::vector<std::string> ids;
    int fd = connect_loopback(schedd_port_);
    if (fd < 0) return {"!"};
    // The connection opens with this test's credential for the machine localhost.
    std::string cred, err;
    if (PeerCredential::make(PrivateMunged::shared().socket(), "localhost", cred, err) != 0) {
      close(fd);
      return {"! " + err};
    }
    std::string opening = PeerCredential::openingRecord(cred);
    if (write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size())) {
      close(fd);
      return {"!"};
    }
    VtStream s(fd, true);
    s.encode();
    TransActionHeader h;
    h.route_word = 25;
    h.version = VT_PROTOCOL_VERSION;
    h.origin = 3;
    if (!h.route(s) || !s.endofrecord(1)) return {"!"};
    s.decode();
    if (!s.skiprecord()) return {"!"};
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || !e) return {"!"};
      if (e->type() == VT_TYPE_END) {
        e->deallocate();
        return ids;
      }
      Job* j = dynamic_cast<Job*>(e);
      ids.push_back(j ? j->id().c_str() : "?");
      JobStepList::cursor_t cur = nullptr;
      Step* first = j ? j->getFirstStep(cur) : nullptr;
      if (kept && first)
        kept->push_back(std::string(first->stepVars().comment().c_str()) + " " +
                        std::to_string(first->stepVars().image_size()));
      Context::discard(e);
    }
  }

  StandInMaster cm_;
  int schedd_port_ = 0;
};

TEST_F(ScheddWithCentralManager, ReportsItselfAndHandsItsJobsOverAgainAfterARestart) {
  start_schedd();
  ASSERT_TRUE(poll_until([&] { return codes().size() >= 2; })) << log();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(0, submit()) << out_;
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"), "handed to the central manager.") == 2;
  })) << log();
  expect_start(0, {"localhost.1", "localhost.2"});
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"),
                             "ScheddInfo: the report of schedd localhost (Avail) was sent to the "
                             "central manager."));
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"), "ScheddReset: sent to the central manager."));
  EXPECT_EQ((std::vector<std::string>{"localhost.1", "localhost.2"}), send_all());

  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(std::chrono::seconds(20)));
  start_schedd();
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"), "handed to the central manager.") == 4;
  })) << log();
  expect_start(4, {"localhost.1", "localhost.2"});
  EXPECT_EQ(8u, codes().size());
  // The job record is kept whole, the step variables the job command file set with it.
  std::vector<std::string> kept;
  EXPECT_EQ((std::vector<std::string>{"localhost.1", "localhost.2"}), send_all(&kept));
  EXPECT_EQ((std::vector<std::string>{"kept 2048", "kept 2048"}), kept);
  EXPECT_EQ((std::multiset<int>{1, 2}), spooled());
}

// Jobs submitted at once are handed to the central manager in the order of their numbers,
// which is the order they were queued in.
TEST_F(ScheddWithCentralManager, HandsJobsOverInTheOrderTheyWereSubmitted) {
  start_schedd();
  constexpr int kJobs = 24;
  std::vector<std::unique_ptr<Child>> submitters;
  for (int i = 0; i < kJobs; ++i) {
    submitters.push_back(std::make_unique<Child>());
    ASSERT_TRUE(submitters.back()->start(owner_runner(VT_VTSUBMIT_PATH),
                                         as_owner(VT_VTSUBMIT_PATH, {dir_.file("two.cmd")}),
                                         env(), dir_.file("out" + std::to_string(i))));
  }
  for (auto& c : submitters) {
    ASSERT_TRUE(c->wait_exit(std::chrono::seconds(60)));
    EXPECT_TRUE(WIFEXITED(c->status()) && WEXITSTATUS(c->status()) == 0);
  }
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"), "handed to the central manager.") == kJobs;
  })) << log();
  std::vector<StandInMaster::Record> bodies;
  std::vector<int> got = codes(&bodies);
  std::vector<std::string> order, want;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] == 7) order.push_back(job_of(bodies[i]));
  for (int n = 1; n <= kJobs; ++n) want.push_back("localhost." + std::to_string(n));
  EXPECT_EQ(want, order);
}

// A job whose hand-over failed (the central manager refused it) is handed over again
// after a pause, without a restart of the schedd, until it is taken.
TEST_F(ScheddWithCentralManager, AFailedHandOverIsMadeAgainLater) {
  // The hand-overs of each job so far; the stand-in may outlive this body.
  struct Seen {
    std::mutex m;
    std::map<std::string, int> n;
  };
  auto seen_p = std::make_shared<Seen>();
  cm_.set_reply([seen_p](size_t, const StandInMaster::Record& r) {
    if (r.size() < 12 || (StandInMaster::word(r, 0) & 0xffffff) != 7) return std::vector<uint8_t>();
    std::string job = job_of(r);
    std::lock_guard<std::mutex> g(seen_p->m);
    // localhost.1 is refused twice, then taken; localhost.2 at once.
    int n = ++seen_p->n[job];
    return StandInMaster::mark_record({0, 0, 0, static_cast<uint8_t>(job == "localhost.1" && n <= 2 ? 0 : 1)});
  });
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                         read_file(dir_.file("Vantrel_config")) + "SCHEDD_STEP_STATUS_INTERVAL = 1\n"));
  start_schedd();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(0, submit()) << out_;
  const std::string sd_log = dir_.file("log/ScheddLog");
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(sd_log, "JobNew: job localhost.1 handed to the central manager.") == 1;
  }, std::chrono::seconds(30))) << log();
  EXPECT_EQ(2, count_in_file(sd_log, "it did not take the job. The job stays in the spool."));
  EXPECT_EQ(1, count_in_file(sd_log, "JobNew: job localhost.1 is handed to the central manager again in 1 seconds."));
  EXPECT_EQ(1, count_in_file(sd_log, "JobNew: job localhost.1 is handed to the central manager again in 2 seconds."));
  EXPECT_EQ(1, count_in_file(sd_log, "JobNew: job localhost.2 handed to the central manager."));
  {
    std::lock_guard<std::mutex> g(seen_p->m);
    EXPECT_EQ(3, seen_p->n["localhost.1"]);
    EXPECT_EQ(1, seen_p->n["localhost.2"]);
  }
  EXPECT_EQ((std::multiset<int>{1, 2}), spooled());
}

// Over TCP only a central manager of the configuration may ask for the jobs.
TEST_F(ScheddWithCentralManager, SendAllJobsFromAnotherHostIsRefused) {
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                         "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " + dir_.file("log") +
                             "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
                             "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                             "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                             "\nmachine localhost {\n  schedd_runs_here = true\n}\n"
                             "machine cmhost {\n  central_manager = true\n}\n"));
  start_schedd();
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_EQ((std::vector<std::string>{"!"}), send_all());
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"), "not a central manager of the configuration") >= 1;
  })) << log();
}

// Over TCP a submission acts as the uid of the connection's credential, whatever owner the
// record states; a connection without a valid credential is closed before anything is read.
TEST_F(ScheddWithCentralManager, SubmissionsOverTcpActAsTheCredentialsUser) {
  start_schedd();
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("tcp.cmd", kTwoSteps, errors));
  // The credential of the jobs' owner, made by a child as that user.
  std::string cred, err;
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    struct passwd* pw = getpwuid(owner_uid());
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(pw ? pw->pw_gid : owner_uid()) != 0 ||
                           setuid(owner_uid()) != 0))
      _exit(2);
    std::string c, e;
    if (PeerCredential::make(PrivateMunged::shared().socket(), "", c, e) != 0) _exit(3);
    _exit(write(pipe_fds[1], c.data(), c.size()) == static_cast<ssize_t>(c.size()) ? 0 : 4);
  }
  close(pipe_fds[1]);
  char buf[4096];
  for (ssize_t r; (r = read(pipe_fds[0], buf, sizeof buf)) > 0;) cred.append(buf, static_cast<size_t>(r));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const struct {
    const char* what;
    std::string opening;   // empty: none sent
    int answered;
    const char* logged;
  } cases[] = {
      {"credential", PeerCredential::openingRecord(cred), 1, nullptr},
      {"no opening record", "", 0, "refused: "},
      {"garbled credential", PeerCredential::openingRecord("MUNGE:garbage:"), 0, "refused: "},
      {"replayed credential", PeerCredential::openingRecord(cred), 0, "refused: "},
  };
  int refusals = 0;
  for (const auto& c : cases) {
    int fd = connect_loopback(schedd_port_);
    ASSERT_GE(fd, 0) << c.what;
    if (!c.opening.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(c.opening.size()),
                write(fd, c.opening.data(), c.opening.size())) << c.what;
    }
    Job* job = f.buildJob(getuid() == 0 ? "daemon" : "root");
    {
      VtStream s(fd, true);
      SubmitJobTransaction t(job, f, "", "");
      t.get_ref("test");
      EXPECT_EQ(c.answered, t.executeCommand(&s)) << c.what;
      if (c.answered) {
        EXPECT_EQ(0, t.result()) << t.message().c_str();
        EXPECT_EQ(1, t.jobNumber());
      }
    }
    delete job;
    if (c.logged) {
      ++refusals;
      EXPECT_TRUE(poll_until([&] {
        return count_in_file(dir_.file("log/ScheddLog"), c.logged) >= refusals;
      })) << c.what << "\n" << log();
    }
  }
  EXPECT_EQ((std::multiset<int>{1}), spooled());
  auto j = read_job(1);
  ASSERT_TRUE(j);
  EXPECT_EQ(static_cast<int>(owner_uid()), j->uid);
  EXPECT_EQ(account(owner_uid()), j->owner);
  EXPECT_EQ(account(owner_uid()), j->job->owner().c_str());
}

// An order of this machine's master on the schedd's local socket (a daemon of this host: the
// test's uid is the schedd's, or root), with the ints given; as the jobs' owner (not a
// daemon) when as_owner. True when it was written.
static bool master_order(const std::string& socket, int code, const std::vector<int32_t>& ints,
                         bool as_owner = false) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    struct passwd* pw = getpwuid(owner_uid());
    if (as_owner && (setgroups(0, nullptr) != 0 || setgid(pw ? pw->pw_gid : owner_uid()) != 0 ||
                     setuid(owner_uid()) != 0))
      _exit(2);
    int fd = connect_unix(socket);
    if (fd < 0) _exit(3);
    VtStream s(fd, true);
    s.encode();
    TransActionHeader h;
    h.route_word = code;
    h.version = VT_PROTOCOL_VERSION;
    bool ok = h.route(s);
    for (int32_t v : ints) {
      int32_t x = v;
      ok = ok && s.route(x);
    }
    _exit(ok && s.endofrecord(1) ? 0 : 4);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Drain (45) and resume (46) from the master of the schedd's machine, and the accounting
// switches (113, 145): drained, the schedd refuses submissions with its reason and reports
// state 2 while it holds a job, 1 once the central manager's not-run orders ended it, and
// asks for no reset, also after a restart, which finds it drained; a resume reports 0 and
// asks to be reset. The same orders from a user of the host change nothing.
TEST_F(ScheddWithCentralManager, DrainAndResumeFromItsMaster) {
  start_schedd();
  const std::string socket = comm_ + "/" + ScheddUnixStreamFileName;
  const std::string sd_log = dir_.file("log/ScheddLog");
  // The records after the first from, each a code with its schedd state (23) or -1.
  auto reports = [&](size_t from) {
    std::vector<StandInMaster::Record> bodies;
    std::vector<int> got = codes(&bodies);
    std::vector<std::pair<int, int>> out;
    for (size_t i = from; i < got.size(); ++i) {
      int state = -1;
      VtMachine m;
      if (got[i] == 23 && element_of(bodies[i], &m) == &m) state = m.schedd_state();
      out.emplace_back(got[i], state);
    }
    return out;
  };
  using Reports = std::vector<std::pair<int, int>>;
  ASSERT_TRUE(poll_until([&] { return codes().size() >= 2; })) << log();
  EXPECT_EQ((Reports{{23, 0}, {22, -1}}), reports(0));

  // From a user of the host (one who is not the schedd's): refused, nothing changes.
  for (int code : {45, 113}) {
    if (geteuid() != 0) break;
    const std::string refused = "Transaction code " + std::to_string(code) + " from local uid";
    ASSERT_TRUE(master_order(socket, code, code == 113 ? std::vector<int32_t>{1} : std::vector<int32_t>{}, true));
    ASSERT_TRUE(poll_until([&] { return count_in_file(sd_log, refused) == 1; })) << log();
  }
  ASSERT_EQ(0, submit()) << out_;
  ASSERT_TRUE(poll_until([&] { return codes().size() >= 3; })) << log();
  EXPECT_EQ(0, count_in_file(sd_log, "accounting turned"));

  // The switches, which start as ACCT sets them: a value other than 0 or 1, or none,
  // changes nothing.
  constexpr int kNone = -100;
  const struct {
    int code, value;
    const char* logged;
  } switches[] = {
      {113, 2, "Accounting: value 2 is neither 1 (on) nor 0 (off); ignored."},
      {145, kNone, "ReservationAccounting: cannot receive the on/off value from"},
      {113, 1, "Vantrel_schedd: accounting turned on by its master."},
      // ACCT = A_RES: reservation accounting starts on.
      {145, 0, "Vantrel_schedd: reservation accounting turned off by its master."},
      {145, 1, "Vantrel_schedd: reservation accounting turned on by its master."},
      {113, 0, "Vantrel_schedd: accounting turned off by its master."},
  };
  for (const auto& w : switches) {
    ASSERT_TRUE(master_order(socket, w.code, w.value == kNone ? std::vector<int32_t>{} : std::vector<int32_t>{w.value}))
        << w.logged;
    EXPECT_TRUE(poll_until([&] { return count_in_file(sd_log, w.logged) == 1; })) << w.logged << "\n" << log();
  }

  // Drained holding job 1: state 2, no new job, a second drain reports nothing.
  ASSERT_TRUE(master_order(socket, 45, {}));
  ASSERT_TRUE(poll_until([&] { return reports(3).size() >= 1; })) << log();
  EXPECT_EQ((Reports{{23, 2}}), reports(3));
  EXPECT_EQ(1, submit()) << out_;
  EXPECT_EQ("vtsubmit: The schedd refused the job: the schedd on localhost is drained: it takes no new "
            "job until it is resumed.\nvtsubmit: 2512-051 This job has not been submitted to Vantrel.\n",
            out_);
  ASSERT_TRUE(master_order(socket, 45, {}));
  ASSERT_TRUE(poll_until([&] { return count_in_file(sd_log, "drained by its master (it was already)") == 1; }));

  // The central manager's not-run orders end both steps: the job leaves, state 1.
  for (const char* id : {"localhost.1.0", "localhost.1.1"}) {
    int fd = connect_loopback(schedd_port_);
    ASSERT_GE(fd, 0);
    std::string cred, err;
    ASSERT_EQ(0, PeerCredential::make(PrivateMunged::shared().socket(), "localhost", cred, err)) << err;
    std::string opening = PeerCredential::openingRecord(cred);
    ASSERT_EQ(static_cast<ssize_t>(opening.size()), write(fd, opening.data(), opening.size()));
    VtStream s(fd, true);
    s.encode();
    TransActionHeader h;
    h.route_word = 65;
    h.version = VT_PROTOCOL_VERSION;
    h.origin = 3;
    string step(id), why("not wanted");
    ASSERT_TRUE(h.route(s) && s.route(step) && s.route(why) && s.endofrecord(1));
    s.decode();
    int32_t ack = 0;
    ASSERT_TRUE(s.skiprecord() && s.route(ack));
    EXPECT_EQ(1, ack) << id;
  }
  ASSERT_TRUE(poll_until([&] { return reports(3).size() >= 2; })) << log();
  EXPECT_EQ((Reports{{23, 2}, {23, 1}}), reports(3));
  EXPECT_EQ((std::multiset<int>{}), spooled());

  // Restarted: drained still, reported so, no reset asked.
  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(std::chrono::seconds(20)));
  size_t before = codes().size();
  start_schedd();
  ASSERT_TRUE(poll_until([&] { return codes().size() >= before + 1; })) << log();
  EXPECT_EQ(1, count_in_file(sd_log, "the schedd was drained when it stopped and stays drained"));
  EXPECT_EQ(1, submit()) << out_;
  EXPECT_EQ((Reports{{23, 1}}), reports(before));

  // Resumed: state 0 and a reset; jobs are taken again.
  ASSERT_TRUE(master_order(socket, 46, {}));
  ASSERT_TRUE(poll_until([&] { return reports(before).size() >= 3; })) << log();
  EXPECT_EQ(0, submit()) << out_;
  ASSERT_TRUE(poll_until([&] { return reports(before).size() >= 4; })) << log();
  EXPECT_EQ((Reports{{23, 1}, {23, 0}, {22, -1}, {7, -1}}), reports(before));
}

// An end the central manager refused is carried by a send-all; the enable order that follows
// while the schedd is drained delivers nothing (the central manager drops the reply of a
// schedd that went down), so the job stays in the spool; after the resume the next send-all
// and enable order deliver it and the job leaves.
TEST_F(ScheddWithCentralManager, AnEndCarriedWhileDrainedIsDeliveredOnlyAfterTheResume) {
  // Job 1 read back drained, its one step ended with its end still owed.
  {
    SpooledJob j;
    j.number = 1;
    j.uid = static_cast<int32_t>(owner_uid());
    struct passwd* pw = getpwuid(owner_uid());
    j.gid = static_cast<int32_t>(pw ? pw->pw_gid : owner_uid());
    j.owner = account(owner_uid());
    j.job = Job::allocate();
    j.job->get_ref("SpooledJob");
    j.job->set_id("localhost.1");
    j.job->set_owner(j.owner.c_str());
    j.job->set_scheddHost("localhost");
    Step* step = Step::allocate();
    step->set_id("localhost.1.0");
    step->set_state(Step::COMPLETED);
    j.job->addStep(step);
    SpooledStep& run = j.steps.emplace_back();
    run.id = "localhost.1.0";
    run.state = SpooledStep::COMPLETED;
    run.dispatch_time = 1700000000;
    run.machines = {{"localhost", SpooledStep::ENDED, 0}};
    run.report = SpooledStep::COMPLETED_REPORT;
    ScheddSpool spool(spool_);
    std::string error;
    ASSERT_EQ(0, spool.writeJob(j, error)) << error;
    ASSERT_EQ(0, spool.writeDrained(true, error)) << error;
  }
  // The central manager refuses the end report (10), takes anything else it answers.
  cm_.set_reply([](size_t, const StandInMaster::Record& r) {
    if (r.size() < 12) return std::vector<uint8_t>();
    int code = StandInMaster::word(r, 0) & 0xffffff;
    if (code == 10) return StandInMaster::mark_record({0, 0, 0, 0});
    if (code == 7) return StandInMaster::mark_record({0, 0, 0, 1});
    return std::vector<uint8_t>();
  });
  const std::string sd_log = dir_.file("log/ScheddLog");
  start_schedd();
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(sd_log, "Step localhost.1.0: the central manager refused its end report") == 1;
  })) << log();
  // The enable order (118) of the central manager: its answer, -100 when none came.
  auto enable = [&]() {
    int fd = connect_loopback(schedd_port_);
    std::string cred, err;
    if (fd < 0 || PeerCredential::make(PrivateMunged::shared().socket(), "localhost", cred, err) != 0) return -100;
    std::string opening = PeerCredential::openingRecord(cred);
    if (write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size())) return -100;
    VtStream s(fd, true);
    s.encode();
    TransActionHeader h;
    h.route_word = 118;
    h.version = VT_PROTOCOL_VERSION;
    h.origin = 3;
    int32_t ack = -100;
    if (!h.route(s) || !s.endofrecord(1)) return -100;
    s.decode();
    if (!s.skiprecord() || !s.route(ack)) return -100;
    return static_cast<int>(ack);
  };
  EXPECT_EQ((std::vector<std::string>{"localhost.1"}), send_all());
  EXPECT_EQ(1, enable());
  ASSERT_TRUE(poll_until([&] { return count_in_file(sd_log, "EnableNegotiatorQueue: the schedd is drained") == 1; }))
      << log();
  EXPECT_EQ((std::multiset<int>{1}), spooled());

  ASSERT_TRUE(master_order(comm_ + "/" + ScheddUnixStreamFileName, 46, {}));
  ASSERT_TRUE(poll_until([&] { return count_in_file(sd_log, "resumed by its master") == 1; })) << log();
  EXPECT_EQ((std::vector<std::string>{"localhost.1"}), send_all());
  EXPECT_EQ(1, enable());
  ASSERT_TRUE(poll_until([&] { return spooled().empty(); })) << log();
  EXPECT_EQ(1, count_in_file(sd_log, "Step localhost.1.0: its end went to the central manager with the send-all."));
}

#ifdef VT_NEGOTIATOR_PATH
// Beside a real negotiator: the schedd reports itself and hands its job over. Until the
// negotiator takes schedd reports, it refuses the job of a schedd it does not know as up;
// the schedd logs that refusal, never a hand-over. Once it takes them, the job reaches it
// once, and the resend after a SIGKILL and a restart is not a second job.
TEST_F(ScheddWithCentralManager, BesideARealNegotiator) {
  StandInMaster master;
  ASSERT_TRUE(master.start());
  int cm_port = free_port();
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                         "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " + dir_.file("log") +
                             "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_port) +
                             "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                             "\nMASTER_STREAM_PORT = " + std::to_string(master.port()) +
                             "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                             "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                             "\nmachine localhost {\n  central_manager = true\n"
                             "  schedd_runs_here = true\n}\n"));
  std::string cm_log = dir_.file("log/NegotiatorLog");
  Child negotiator;
  ASSERT_TRUE(negotiator.start(VT_NEGOTIATOR_PATH, {}, env(), dir_.file("negotiator.out")));
  ASSERT_TRUE(poll_until([&] {
    int fd = connect_loopback(cm_port);
    if (fd >= 0) close(fd);
    return fd >= 0 && count_in_file(cm_log, "Vantrel_negotiator: started.") > 0;
  })) << read_file(dir_.file("negotiator.out")) << read_file(cm_log);
  start_schedd();
  ASSERT_EQ(0, submit()) << out_;
  std::string sd_log = dir_.file("log/ScheddLog");
  const std::string handed = "JobNew: job localhost.1 handed to the central manager.";
  const std::string refused = "JobNew: the central manager answered 0 for job localhost.1";
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(sd_log, handed) + count_in_file(sd_log, refused) > 0;
  })) << log() << read_file(cm_log);
  EXPECT_EQ(1, count_in_file(sd_log, "ScheddInfo: the report of schedd localhost (Avail) was sent"));
  EXPECT_EQ(1, count_in_file(sd_log, "ScheddReset: sent to the central manager."));
  const std::string put = "Job localhost.1 is to be put in jobpath Btree";
  if (count_in_file(sd_log, refused) > 0) {
    // The negotiator does not take schedd reports yet.
    EXPECT_EQ(0, count_in_file(sd_log, handed)) << log();
  } else {
    EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log, put) == 1; })) << read_file(cm_log);
    // The reset of the schedd: the reservation exchange (the schedd holds none), all its
    // jobs sent again, the queue to the central manager enabled; each answered.
    EXPECT_TRUE(poll_until([&] {
      return count_in_file(cm_log, "RES_SYNC: Received end of reservations from schedd.") >= 1 &&
             count_in_file(cm_log, "Sent SEND_ALL_JOBS (25) to localhost") >= 1 &&
             count_in_file(sd_log, "jobs sent to the central manager") >= 1 &&
             count_in_file(cm_log, "EnableNegotiatorQueueOutboundTransaction::do_command: ") >= 1;
    })) << log() << read_file(cm_log);
    EXPECT_EQ(0, count_in_file(cm_log, "Failed to receive acknowledgement")) << read_file(cm_log);
    EXPECT_EQ(0, count_in_file(cm_log, "Giving up")) << read_file(cm_log);
    ASSERT_TRUE(schedd_.signal(SIGKILL));
    ASSERT_TRUE(schedd_.wait_exit(std::chrono::seconds(20)));
    start_schedd();
    EXPECT_TRUE(poll_until([&] { return count_in_file(sd_log, handed) == 2; })) << log();
    // The resent job is either reconciled with the one the negotiator holds or, when the
    // negotiator had let it go, taken in again: never refused, never lost.
    EXPECT_GE(count_in_file(cm_log, put), 1) << read_file(cm_log);
    EXPECT_EQ(0, count_in_file(sd_log, refused)) << log();
  }
  EXPECT_EQ((std::multiset<int>{1}), spooled());
  ASSERT_TRUE(negotiator.signal(SIGTERM));
  EXPECT_TRUE(negotiator.wait_exit(std::chrono::seconds(60)));
}
#endif

#ifdef VT_NEGOTIATOR_PATH
// The road of a job to its start beside a real negotiator: a startd report (scripted, with a
// run policy of one starter for the job's class) puts the machine on the server path, the
// schedd reports itself and hands a job over, and the negotiation cycle gives the machine to
// the job's first step and sends the schedd the job start order (3).
TEST_F(ScheddWithCentralManager, ASubmittedStepGetsItsJobStartOrder) {
  StandInMaster master;
  ASSERT_TRUE(master.start());
  int cm_port = free_port();
  int collector_port = free_port();
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                         "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " + dir_.file("log") +
                             "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_port) +
                             "\nCOLLECTOR_STREAM_PORT = " + std::to_string(collector_port) +
                             "\nMASTER_STREAM_PORT = " + std::to_string(master.port()) +
                             "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                             "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                             "\nMAX_CM_CYCLE_DELAY = 2\nMIN_CM_CYCLE_DELAY = 0\n"
                             "NEGOTIATOR_DEBUG = D_NEGOTIATE D_CONFIG\n"
                             "machine localhost {\n  central_manager = true\n"
                             "  schedd_runs_here = true\n  startd_runs_here = true\n}\n"
                             "class batch {\n}\n"));
  std::string cm_log = dir_.file("log/NegotiatorLog");
  Child negotiator;
  ASSERT_TRUE(negotiator.start(VT_NEGOTIATOR_PATH, {}, env(), dir_.file("negotiator.out")));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log, "Vantrel_negotiator: started.") > 0; }))
      << read_file(dir_.file("negotiator.out")) << read_file(cm_log);

  // The startd's report of machine localhost: idle, one starter for the class "batch".
  PeerCredential::configure(PrivateMunged::shared().socket(), "localhost");
  vt_test::ScheddPeer startd;
  ASSERT_TRUE(startd.connect(collector_port));
  auto report = [](VtStream& s) {
    VtStream out;
    string name("localhost");
    VtMachine m;
    m.set_startd_state(string("Idle"));
    m.set_disk(1 << 20);
    VtRunpolicy* policy = new VtRunpolicy();
    policy->_max_starters = 1;
    policy->_start_expr = "(1 == 1)";
    policy->addRunclass(new VtRunclass(string("batch"), 1));
    m.set_runpolicy(policy);
    VtMachineGroupInstance instance;
    instance.set_machine_group_name(string("default"));
    if (!out.route(name) || !out.route(static_cast<Element&>(instance)) || !out.route(static_cast<Element&>(m)) ||
        !out.endofrecord(1))
      return false;
    std::string b(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
    datum d;
    d.dptr = b.data();
    d.dsize = static_cast<int>(b.size());
    return s.route(d) != 0;
  };
  EXPECT_TRUE(startd.transact(20, report, 0).empty());
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log, "Marking startd available in machine object for localhost") > 0; }))
      << read_file(cm_log);

  start_schedd();
  ASSERT_TRUE(write_file(dir_.file("two.cmd"), "#!/bin/sh\n# @ class = batch\n# @ queue\necho hello\n"));
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log, "Machine localhost assigned to step localhost.1.0") > 0; }))
      << read_file(cm_log);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(cm_log, "Sent JobStart (3) to schedd on localhost for step localhost.1.0") > 0;
  })) << read_file(cm_log);
  ASSERT_TRUE(negotiator.signal(SIGTERM));
  EXPECT_TRUE(negotiator.wait_exit(std::chrono::seconds(60)));
}
#endif

#ifdef VT_MASTER_PATH
// The master starts the schedd with its arguments; a job submitted then is queued and
// handed to the central manager of the configuration (a stand-in on this host's address
// that takes it).
TEST_F(ScheddProcessTest, StartedByTheMaster) {
  std::string me = account(geteuid());
  StandInMaster cm;
  ASSERT_TRUE(cm.start());
  cm.set_reply([](size_t, const StandInMaster::Record& r) {
    if (r.size() >= 4 && (StandInMaster::word(r, 0) & 0xffffff) == 7)
      return StandInMaster::mark_record({0, 0, 0, 1});
    return std::vector<uint8_t>();
  });
  ASSERT_TRUE(
      write_file(dir_.file("Vantrel_config"),
                 "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " + dir_.file("log") +
                     "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) +
                     "\nMASTER_DGRAM_PORT = " + std::to_string(free_port()) +
                     "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm.port()) +
                     "\nMASTER = " + VT_MASTER_PATH + "\nSCHEDD = " + VT_SCHEDD_PATH +
                     "\nVANTREL_ADMIN = " + me + "\nSCHEDD_COREDUMP_DIR = " + dir_.path() +
                     "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n" + port_line_ +
                     "machine localhost {\n  central_manager = false\n  schedd_runs_here = true\n"
                     "  startd_runs_here = false\n}\n"
                     "machine cmhost {\n  central_manager = true\n  address = 127.0.0.1\n"
                     "  schedd_runs_here = false\n  startd_runs_here = false\n}\n"
                     // A machine that runs a startd, so that vtsubmit sees where the job can run.
                     "machine runner {\n  address = 127.0.0.1\n}\n"));
  ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"),
                         "VantrelUserid = " + me + "\nVantrelConfig = Vantrel_config\n"));
  Child master;
  ASSERT_TRUE(master.start(VT_MASTER_PATH, {"-f"}, env(), dir_.file("master.out")));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"), "Vantrel_schedd: started.") == 1;
  })) << read_file(dir_.file("log/MasterLog"));
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_EQ("vtsubmit: The job \"localhost.1\" with 2 job steps has been submitted.\n", out_);
  EXPECT_EQ((std::multiset<int>{1}), spooled());
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"),
                         "JobNew: job localhost.1 handed to the central manager.") == 1;
  })) << read_file(dir_.file("log/ScheddLog"));
  ASSERT_TRUE(master.signal(SIGTERM));
  ASSERT_TRUE(master.wait_exit(std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(master.status()) && WEXITSTATUS(master.status()) == 0);
  // The schedd stopped in order: its lock and socket are gone.
  EXPECT_NE(0, access((comm_ + "/Vantrel_schedd.lock").c_str(), F_OK));
  EXPECT_NE(0, access((comm_ + "/" + ScheddUnixStreamFileName).c_str(), F_OK));
}
#endif

// A SIGHUP rereads the configuration and logs it; the jobs held stay, and a faulty file
// leaves the configuration in force.
TEST_F(ScheddProcessTest, SighupRereadsTheConfigurationAndKeepsTheJobs) {
  start_schedd();
  ASSERT_EQ(0, submit()) << out_;
  std::string base = "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " + dir_.file("log") +
                     "\n" + port_line_;
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                         base + "STEP_NOTIFY_PROGRAM = /opt/notify\nSPOOL_X = 1\n"));   // unknown keyword
  ASSERT_TRUE(schedd_.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"), "the one in force stays") == 1;
  })) << log();
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                         "COMM = " + comm_ + "\nSPOOL = " + dir_.file("other") + "\nLOG = " +
                             dir_.file("log") + "\n" + port_line_ +
                             "STEP_NOTIFY_PROGRAM = /opt/notify\nSCHEDD_DEBUG = D_FULLDEBUG\n"));
  ASSERT_TRUE(schedd_.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/ScheddLog"), "configuration reread") == 1;
  })) << log();
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"),
                             "configuration reread: SCHEDD_DEBUG \"D_FULLDEBUG\", "
                             "STEP_NOTIFY_PROGRAM \"/opt/notify\""));
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"), "; 1 jobs held."));
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"),
                             "SPOOL is now \"" + dir_.file("other") +
                                 "\"; it is taken at start-up only, \"" + spool_ +
                                 "\" stays in use until a restart."));
  // The schedd goes on with its jobs and its spool.
  ASSERT_EQ(0, submit()) << out_;
  EXPECT_NE(std::string::npos, out_.find(host_name() + ".2")) << out_;
  EXPECT_EQ((std::multiset<int>{1, 2}), spooled());
}

// MAIL empty: the schedd says once that it sends no step mail, not again at a reread that
// leaves it empty; set again and emptied again, it says so again.
TEST_F(ScheddProcessTest, AnUnsetMailerIsSaidOnce) {
  std::string base = "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " + dir_.file("log") +
                     "\n" + port_line_;
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), base + "MAIL =\n"));
  start_schedd();
  const std::string said = "Vantrel_schedd: MAIL is not set; no step mail is sent.";
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"), said)) << log();
  int rereads = 0;
  for (const char* mail : {"MAIL =\n", "MAIL = /bin/true\n", "MAIL =\n"}) {
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), base + mail));
    ASSERT_TRUE(schedd_.signal(SIGHUP));
    ++rereads;
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/ScheddLog"), "configuration reread") == rereads;
    })) << log();
  }
  EXPECT_EQ(2, count_in_file(dir_.file("log/ScheddLog"), said)) << log();
}

#ifdef VT_VTSTEPNOTIFY_PATH
// vtsubmit -s before the real schedd: each end of a step driven through notifyStepEnd runs
// vtstepnotify, which hands vtsubmit the submission's token; a wrong token and a program the
// configuration does not name count nothing.
TEST_F(ScheddProcessTest, StepEndsReachTheWaitingVtsubmit) {
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"),
                         "COMM = " + comm_ + "\nSPOOL = " + spool_ + "\nLOG = " +
                             dir_.file("log") + "\n" + port_line_ +
                             "STEP_NOTIFY_PROGRAM = " + VT_VTSTEPNOTIFY_PATH + "\n"));
  start_schedd();
  Child vtsubmit;
  ASSERT_TRUE(vtsubmit.start(owner_runner(VT_VTSUBMIT_PATH),
                             as_owner(VT_VTSUBMIT_PATH, {"-s", dir_.file("two.cmd")}), env(),
                             dir_.file("out")));
  std::unique_ptr<SpooledJob> job;
  ASSERT_TRUE(poll_until([&] { return (job = read_job(1)) != nullptr; })) << log();
  EXPECT_EQ(VT_VTSTEPNOTIFY_PATH, job->monitor_program);
  std::string arg = job->monitor_argument;
  ASSERT_GT(arg.size(), 33u);

  std::mutex lock;
  std::vector<std::string> lines;
  Printer* printer = Printer::defPrinter();
  ASSERT_NE(nullptr, printer);
  printer->set_capture([&](uint64_t, const char* line) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(line);
  });
  auto said = [&](const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  };
  std::string step0 = host_name() + ".1.0", step1 = host_name() + ".1.1";
  SpooledJob forged;
  forged.uid = job->uid;
  forged.owner = job->owner;
  forged.monitor_program = job->monitor_program;
  forged.monitor_argument = arg.substr(0, arg.size() - 32) + std::string(32, 'a');
  EXPECT_EQ(1, notifyStepEnd(VT_VTSTEPNOTIFY_PATH, forged, step0, 0, 0));
  ASSERT_TRUE(poll_until([&] { return said(step0 + ": the end of the step was notified.") == 1; }));
  forged.monitor_argument = arg;
  forged.monitor_program = "/bin/sh";
  EXPECT_EQ(-1, notifyStepEnd(VT_VTSTEPNOTIFY_PATH, forged, step0, 0, 0));
  EXPECT_EQ(1, said("the job names the program \"/bin/sh\", not the configured"));
  EXPECT_EQ(0, notifyStepEnd(VT_VTSTEPNOTIFY_PATH, SpooledJob(), step0, 0, 0));   // none asked
  EXPECT_TRUE(vtsubmit.running());

  EXPECT_EQ(1, notifyStepEnd(VT_VTSTEPNOTIFY_PATH, *job, step0, 0, 0));
  ASSERT_TRUE(poll_until([&] { return said(step0 + ": the end of the step was notified.") == 2; }));
  // Had the wrong token counted, vtsubmit would be gone and this notice undeliverable.
  EXPECT_EQ(1, notifyStepEnd(VT_VTSTEPNOTIFY_PATH, *job, step1, 3, 0));
  ASSERT_TRUE(poll_until([&] { return said(step1 + ": the end of the step was notified.") == 1; }))
      << said("step-notification program");
  printer->set_capture(nullptr);
  ASSERT_TRUE(vtsubmit.wait_exit(std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(vtsubmit.status()) && WEXITSTATUS(vtsubmit.status()) == 0);
  EXPECT_EQ("vtsubmit: The job \"" + host_name() + ".1\" with 2 job steps has been submitted.\n",
            read_file(dir_.file("out")));
}
#endif

}   // namespace
