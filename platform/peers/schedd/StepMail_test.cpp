#include "peers/schedd/StepMail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "log/LocalMailer.h"
#include "model/StepVars.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Each notification value against each event: whether a mail goes.
TEST(StepMail, TheNotificationValueNamesTheEvents) {
  using E = StepMail::Event;
  const E events[] = {StepMail::STARTED, StepMail::COMPLETED, StepMail::FAILED, StepMail::REMOVED,
                      StepMail::NOT_RUN};
  struct Row {
    int32_t notification;
    const char* name;
    bool mailed[5];   // started, completed, failed, removed, not run
  } rows[] = {
      {StepVars::NOTIFY_ALWAYS, "always", {true, true, true, true, true}},
      {StepVars::NOTIFY_ERROR, "error", {false, false, true, true, true}},
      {StepVars::NOTIFY_START, "start", {true, false, false, false, false}},
      {StepVars::NOTIFY_NEVER, "never", {false, false, false, false, false}},
      {StepVars::NOTIFY_COMPLETE, "complete", {false, true, true, true, true}},
      // What no job file gives asks for nothing.
      {StepVars::NOTIFY_REF, "ref", {false, false, false, false, false}},
      {-1, "-1", {false, false, false, false, false}},
  };
  for (const Row& r : rows)
    for (int e = 0; e < 5; ++e)
      EXPECT_EQ(r.mailed[e], StepMail::wanted(r.notification, events[e]))
          << r.name << " at " << StepMail::eventName(events[e]);
}

TEST(StepMail, TheMailGoesToTheNotifyUserElseTheOwnerAndSaysTheEvent) {
  StepMail::Mail m;
  std::string why;
  ASSERT_TRUE(StepMail::compose("", "alice", "host.3.0", "/home/alice/job.cmd", StepMail::FAILED,
                                "exit code 3", m, why));
  EXPECT_EQ("alice", m.to);
  EXPECT_EQ("Vantrel step host.3.0 ended with an error", m.subject);
  EXPECT_EQ("Step host.3.0 of alice ended with an error: exit code 3.\n"
            "Job command file: /home/alice/job.cmd\n", m.body);
  ASSERT_TRUE(StepMail::compose("ops@example.org", "alice", "host.3.0", "", StepMail::STARTED,
                                "on node1", m, why));
  EXPECT_EQ("ops@example.org", m.to);
  EXPECT_EQ("Step host.3.0 of alice started: on node1.\n", m.body);
  // A reason with line ends stays on its line.
  ASSERT_TRUE(StepMail::compose("", "alice", "host.3.0", "", StepMail::REMOVED, "by x\nSubject: y",
                                m, why));
  EXPECT_EQ(std::string::npos, m.body.find("\nSubject")) << m.body;
  // A recipient that a mailer could take for an option is refused, and nothing is made.
  EXPECT_FALSE(StepMail::compose("-oQ/tmp", "alice", "host.3.0", "", StepMail::COMPLETED, "", m,
                                 why));
  EXPECT_NE(std::string::npos, why.find("\"-oQ/tmp\" is refused")) << why;
}

// The queued mail reaches a stand-in mailer: its arguments and its input.
TEST(StepMail, AQueuedMailIsSentThroughTheMailer) {
  vt_test::TempDir dir;
  std::string mailer = dir.file("mailer"), box = dir.file("box");
  {
    std::ofstream out(mailer);
    out << "#!/bin/sh\n{ echo \"args: $*\"; cat; } > \"" << box << ".part\"\nmv \"" << box
        << ".part\" \"" << box << "\"\n";
  }
  chmod(mailer.c_str(), 0700);
  LocalMailer::set_program(mailer);
  {
    StepMail mail;
    StepMail::Mail m;
    std::string why;
    ASSERT_TRUE(StepMail::compose("", "alice", "host.1.0", "", StepMail::COMPLETED, "exit code 0",
                                  m, why));
    EXPECT_TRUE(mail.queue(m));
    ASSERT_TRUE(vt_test::eventually([&] { return access(box.c_str(), F_OK) == 0; }, 30000, 10));
  }
  std::ifstream in(box);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ("args: alice\nTo: alice\nSubject: Vantrel step host.1.0 completed\n\n"
            "Step host.1.0 of alice completed: exit code 0.\n", ss.str());
  LocalMailer::set_program("");
}

// While the mailer is busy at most MAX_WAITING mails wait; more are dropped, and those
// still waiting when the mail stops are not sent.
TEST(StepMail, TheWaitingMailsAreBounded) {
  vt_test::TempDir dir;
  std::string mailer = dir.file("mailer");
  {
    std::ofstream out(mailer);
    out << "#!/bin/sh\ntouch \"" << dir.file("started") << "\"\nwhile [ ! -e \"" << dir.file("go")
        << "\" ]; do sleep 0.01; done\ncat > /dev/null\necho sent >> \"" << dir.file("box") << "\"\n";
  }
  chmod(mailer.c_str(), 0700);
  LocalMailer::set_program(mailer);
  StepMail::Mail m;
  std::string why;
  ASSERT_TRUE(StepMail::compose("", "alice", "host.1.0", "", StepMail::COMPLETED, "", m, why));
  {
    StepMail mail;
    ASSERT_TRUE(mail.queue(m));
    // The first is with the mailer; the queue behind it fills.
    ASSERT_TRUE(vt_test::eventually([&] { return access(dir.file("started").c_str(), F_OK) == 0; }, 30000, 10));
    for (size_t i = 0; i < StepMail::MAX_WAITING; ++i) ASSERT_TRUE(mail.queue(m)) << i;
    EXPECT_FALSE(mail.queue(m));
    // Stopped while the mailer still runs: that one ends (and perhaps the one it took
    // before the stop), the waiting ones are dropped.
    size_t dropped = 0;
    std::thread stopper([&] { dropped = mail.stop(); });
    std::ofstream(dir.file("go")) << "";
    stopper.join();
    EXPECT_FALSE(mail.queue(m));
    std::ifstream in(dir.file("box"));
    std::string line;
    size_t sent = 0;
    while (std::getline(in, line)) sent += line == "sent";
    EXPECT_GE(sent, 1u);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(StepMail::MAX_WAITING + 1, sent + dropped);
  }
  LocalMailer::set_program("");
}

}  // namespace
