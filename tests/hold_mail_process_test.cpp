// A job file's hold and notification on the whole road's cluster (a real Vantrel_negotiator,
// Vantrel_schedd and three Vantrel_startd, jobs from vtsubmit as their owner): held steps are
// queued held and stay so while the machines are free, as vtq and the schedd show; the
// notification's events reach the owner through the configured mailer, a stand-in that
// writes each mail (its arguments, then its input) to a file of its own; a step cancelled
// by vtcancel is mailed removed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"
#include "tests/harness/StandInMailer.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

struct Said {
  int status = -1;
  std::string out;
};

class HoldAndMail : public Road {
 protected:
  HoldAndMail() {
    extra_config_ = "MAIL = " + mailer_.path() + "\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n";
  }

  Said vtq(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VT_VTQ_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("vtq." + std::to_string(++runs_) + ".out");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  std::string submit(const std::string& name, const std::string& text, std::string* said_out = nullptr) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    if (said_out) *said_out = said;
    return job_of(said);
  }


  std::string owner() {
    struct passwd* pw = getpwuid(owner_uid());
    return pw ? pw->pw_name : "";
  }

  std::vector<std::string> mails() { return mailer_.mails(); }
  int mails_with(const std::string& text) { return mailer_.mails_with(text); }

  StandInMailer mailer_{dir_};
  int runs_ = 0;
};

std::string short_id(const std::string& id) { return id.substr(id.find('.')); }

// Each hold of the job file queues its step held: vtq shows the hold of each, and they stay
// held while the free step of the same job runs to its end on the free machines.
TEST_F(HoldAndMail, HeldStepsAreQueuedHeld) {
  std::string said;
  const std::string job = submit("held.cmd",
                                 "#!/bin/sh\n"
                                 "# @ notification = never\n"
                                 "# @ hold = user\n# @ queue\n"
                                 "# @ hold = system\n# @ queue\n"
                                 "# @ hold = usersys\n# @ queue\n",
                                 &said);
  ASSERT_FALSE(job.empty()) << said;
  const std::string free_job = submit("free.cmd", "#!/bin/sh\n# @ notification = never\n# @ queue\nexit 0\n");
  ASSERT_FALSE(free_job.empty());
  // vtsubmit no longer says the hold is not acted on.
  EXPECT_EQ(said.find("not acted on"), std::string::npos) << said;
  Said s;
  ASSERT_TRUE(poll_until([&] {
    s = vtq({});
    return s.out.find("3 held") != std::string::npos;
  }, 60s)) << s.out << read_file(cm_log());
  EXPECT_EQ(s.status, 0) << s.out;
  // The states: H, S, HS.
  for (const auto& [step, st] : std::vector<std::pair<std::string, std::string>>{
           {".0", " H "}, {".1", " S "}, {".2", " HS "}}) {
    size_t row = s.out.find("localhost" + short_id(job) + step + " ");
    ASSERT_NE(row, std::string::npos) << step << "\n" << s.out;
    std::string line = s.out.substr(row, s.out.find('\n', row) - row);
    EXPECT_NE(line.find(st), std::string::npos) << step << ": " << line;
  }
  // The free job ran to its end meanwhile; the held ones are still held, not scheduled.
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + free_job + ".0: ended (JobCompleted") == 1; },
                         60s)) << read_file(schedd_log());
  s = vtq({"-l", job + ".0"});
  EXPECT_NE(s.out.find("Status: User Hold"), std::string::npos) << s.out;
  s = vtq({});
  EXPECT_NE(s.out.find("0 running, 3 held"), std::string::npos) << s.out;
  // Only the free step was ordered to start.
  EXPECT_EQ(count_in_file(schedd_log(), ": start order dispatched"), 1) << read_file(schedd_log());
}

// The mails of each notification value: always mails the start and the end, error the
// failed ends only, never nothing, the default (complete) the end, to notify_user when named.
TEST_F(HoldAndMail, TheNotificationEventsAreMailed) {
  const std::string always = submit("always.cmd", "#!/bin/sh\n# @ notification = always\n# @ queue\nexit 0\n");
  const std::string error = submit("error.cmd",
                                   "#!/bin/sh\n# @ notification = error\n# @ queue\n# @ queue\nexit 3\n");
  const std::string never = submit("never.cmd", "#!/bin/sh\n# @ notification = never\n# @ queue\nexit 3\n");
  const std::string plain = submit("plain.cmd", "#!/bin/sh\n# @ notify_user = ops@example.org\n# @ queue\nexit 0\n");
  const std::string clean = submit("clean.cmd", "#!/bin/sh\n# @ notification = error\n# @ queue\nexit 0\n");
  ASSERT_FALSE(always.empty() || error.empty() || never.empty() || plain.empty() || clean.empty());
  const std::string me = owner();
  ASSERT_FALSE(me.empty());
  // Five mails: the start and end of always, both failed steps of error, the end of plain.
  ASSERT_TRUE(poll_until([&] { return mails().size() >= 5; }, 90s))
      << read_file(schedd_log()) << mails().size();
  ASSERT_TRUE(poll_until([&] {
    return mails_with("Subject: Vantrel step " + always + ".0 completed") == 1 &&
           mails_with("Subject: Vantrel step " + error + ".1 ended with an error") == 1 &&
           mails_with("Subject: Vantrel step " + plain + ".0 completed") == 1;
  }, 90s)) << read_file(schedd_log());
  EXPECT_EQ(1, mails_with("args: " + me + "\nTo: " + me + "\nSubject: Vantrel step " + always + ".0 started\n\n"
                          "Step " + always + ".0 of " + me + " started: on "));
  EXPECT_EQ(1, mails_with("args: " + me + "\nTo: " + me + "\nSubject: Vantrel step " + always + ".0 completed\n\n"
                          "Step " + always + ".0 of " + me + " completed: exit code 0.\n"));
  EXPECT_EQ(1, mails_with("Subject: Vantrel step " + error + ".0 ended with an error\n\n"
                          "Step " + error + ".0 of " + me + " ended with an error: exit code 3.\n"));
  EXPECT_EQ(1, mails_with("args: ops@example.org\nTo: ops@example.org\nSubject: Vantrel step " + plain +
                          ".0 completed"));
  // never, and error of a clean end: the steps ended, and nothing was mailed of them.
  for (const std::string& quiet : {never, clean}) {
    ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + quiet + ".0: ended (JobCompleted") == 1; },
                           60s)) << quiet;
    EXPECT_EQ(0, mails_with(quiet)) << quiet;
  }
  EXPECT_EQ(0, mails_with("Vantrel step " + error + ".0 started"));
  EXPECT_EQ(5u, mails().size());
}

// A cancelled step is mailed "removed" under always and error; under never it is not.
TEST_F(HoldAndMail, ACancelledStepIsMailedRemoved) {
  const std::string me = owner();
  ASSERT_FALSE(me.empty());
  std::vector<std::string> steps;
  for (const char* n : {"always", "error", "never"}) {
    const std::string name = std::string("cancel_") + n + ".cmd";
    steps.push_back(submit(name, std::string("#!/bin/sh\n# @ notification = ") + n +
                                     "\n# @ queue\nwhile [ ! -f " + jobs() + "/" + name + ".stop ]; do sleep 0.1; done\n") +
                    ".0");
  }
  for (const std::string& step : steps)
    ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": running on all its") == 1; },
                           60s)) << read_file(schedd_log());
  std::vector<std::string> argv = {std::string(VT_COMMANDS_DIR) + "/vtcancel"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  const std::string out = dir_.file("vtcancel.out");
  pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
  int status = -1;
  ASSERT_TRUE(pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
  for (const std::string& step : steps)
    ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": ended (JobRemoved") == 1; },
                           60s)) << read_file(schedd_log());
  ASSERT_TRUE(poll_until([&] { return mails_with(" removed") >= 2; }, 60s)) << read_file(schedd_log());
  for (const std::string& step : {steps[0], steps[1]})
    EXPECT_EQ(1, mails_with("args: " + me + "\nTo: " + me + "\nSubject: Vantrel step " + step + " removed\n\n"
                            "Step " + step + " of " + me + " removed"))
        << step;
  // The removal of never's step ended it: nothing was mailed of it, nor of the others' ends.
  EXPECT_EQ(0, mails_with(steps[2]));
  EXPECT_EQ(0, mails_with(" completed"));
}

}  // namespace
