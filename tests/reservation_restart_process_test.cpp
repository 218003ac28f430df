// Reservations across a central manager restart on one master's host: the negotiator is
// killed with SIGKILL, its master starts it again, and the schedd's reset brings the
// reservations back (131) before its jobs (25). A reservation in SETUP is set up again and
// loses the SHARED and REMOVE_ON_IDLE modes (mail 2544-808); one whose set-up is ahead keeps
// them; a step bound to a reservation is bound to it again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/harness/ReservationCluster.h"
#include "tests/harness/StandInMailer.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// A set-up of a minute, so that a reservation stays in SETUP while the central manager is
// killed; a mailer that keeps each mail as a file.
class SetupRestart : public ReservationRestart {
 protected:
  SetupRestart() {
    reservation_config_ =
        "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 60\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        "user default {\n  max_reservations = 5\n}\n";
    extra_config_ = "MAIL = " + mailer_.path() + "\n";
  }


  // Kills the central manager and waits until its master has started it again.
  void restart_central_manager() {
    const pid_t cm = static_cast<pid_t>(std::atoi(read_file(dir_.file("comm/Vantrel_negotiator.lock")).c_str()));
    ASSERT_GT(cm, 0);
    starts_ = count_in_file(cm_log(), "Vantrel_negotiator: started.");
    ASSERT_EQ(0, kill(cm, SIGKILL));
    ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Vantrel_negotiator: started.") > starts_; }, 60s))
        << logs();
  }

  // The central manager's log since its last start.
  std::string since_restart() const {
    const std::string log = read_file(cm_log());
    size_t at = log.rfind("Vantrel_negotiator: started.");
    return at == std::string::npos ? "" : log.substr(at);
  }

  // The long listing without the lines named.
  static std::string without(const std::string& listing, const std::vector<std::string>& labels) {
    std::string out;
    size_t at = 0;
    while (at < listing.size()) {
      size_t end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      const std::string line = listing.substr(at, end - at);
      bool drop = false;
      for (const std::string& l : labels) drop = drop || line.find(" " + l + ": ") != std::string::npos;
      if (!drop) out += line + "\n";
      at = end + 1;
    }
    return out;
  }

  int starts_ = 0;

  StandInMailer mailer_{dir_};
};

// A reservation in SETUP when the central manager is killed is set up again and, its set-up
// under way, loses SHARED and REMOVE_ON_IDLE (mail 2544-808) and nothing else; one whose
// set-up is hours ahead keeps both and lists as before.
TEST_F(SetupRestart, ASetupReservationIsSetUpAgainAndLosesTheModesItCannotKeep) {
  // The next minute whose set-up (a minute before) is at least 20 seconds away.
  time_t t = time(nullptr) + 80;
  t += 60 - t % 60;
  Said soon = command("vtmkres", {"-t", time_text(t), "-d", "30", "-n", "1", "-s", "yes", "-i", "yes"});
  ASSERT_EQ(0, soon.status) << soon.out << logs();
  const std::string setup_id = made_id(soon.out);
  Said later = command("vtmkres", {"-t", time_text(time(nullptr) + 5 * 3600), "-d", "30", "-n", "1", "-s", "yes",
                                   "-i", "yes"});
  ASSERT_EQ(0, later.status) << later.out << logs();
  const std::string waiting_id = made_id(later.out);
  ASSERT_FALSE(setup_id.empty() || waiting_id.empty()) << soon.out << later.out;

  Said waiting_before;
  ASSERT_TRUE(qres_until({"-l", "-R", waiting_id},
                         [&](const std::string& o) { return field(o, "SHARED") == "yes"; }, waiting_before))
      << waiting_before.out << logs();
  EXPECT_EQ("yes", field(waiting_before.out, "REMOVE_ON_IDLE")) << waiting_before.out;
  Said setup_before;
  ASSERT_TRUE(qres_until({"-l", "-R", setup_id}, [&](const std::string& o) { return field(o, "Status") == "SETUP"; },
                         setup_before, 150s))
      << setup_before.out << logs();
  EXPECT_EQ("yes", field(setup_before.out, "SHARED")) << setup_before.out;
  EXPECT_EQ("yes", field(setup_before.out, "REMOVE_ON_IDLE")) << setup_before.out;
  restart_central_manager();

  Said setup_after;
  ASSERT_TRUE(qres_until({"-l", "-R", setup_id}, [&](const std::string& o) { return field(o, "SHARED") == "no"; },
                         setup_after, 120s))
      << setup_after.out << logs();
  EXPECT_EQ("no", field(setup_after.out, "REMOVE_ON_IDLE")) << setup_after.out;
  // Its window may have begun by now; everything else lists as before.
  const std::string status = field(setup_after.out, "Status");
  EXPECT_TRUE(status == "SETUP" || status == "ACTIVE") << setup_after.out;
  EXPECT_EQ(without(setup_before.out, {"SHARED", "REMOVE_ON_IDLE", "Status"}),
            without(setup_after.out, {"SHARED", "REMOVE_ON_IDLE", "Status"}));

  // Set up again: its machine checked once more by the new central manager.
  const std::string again = since_restart();
  // The schedd stores the state the central manager sends it, and a reservation entering
  // SETUP is not sent: it comes back WAITING with its set-up time passed, and its set-up
  // queue acts at once.
  const std::string reset = "Resetting reservation mode to DEFAULT for reservation " + setup_id + " in ";
  EXPECT_TRUE(again.find(reset + "WAITING state whose setup time has already passed.") != std::string::npos ||
              again.find(reset + "SETUP state.") != std::string::npos)
      << again;
  EXPECT_NE(std::string::npos,
            again.find("ReservationSetupQueue::process: Reservation " + setup_id + " has reached its setup begin time."))
      << again;
  EXPECT_NE(std::string::npos,
            again.find("ReservationSetupQueue::process: the state of Reservation " + setup_id + " has been changed to SETUP."))
      << again;
  EXPECT_TRUE(poll_until([&] { return mailer_.mails_with("2544-808") == 1; }, 60s)) << logs();

  Said waiting_after;
  ASSERT_TRUE(qres_until({"-l", "-R", waiting_id}, [](const std::string& o) { return !o.empty(); }, waiting_after))
      << logs();
  EXPECT_EQ(waiting_before.out, waiting_after.out);
}

// A step bound to a reservation is bound to it again after the restart: the reservations
// come back first (131 before 25 for a schedd of this protocol), and the step that arrives
// bound is bound again at once, not parked for a reservation the central manager does not
// know. (The order where the steps come first: cmReservationBinding_test.cpp.)
TEST_F(SetupRestart, ABoundStepIsBoundAgain) {
  Said made = command("vtmkres", {"-t", time_text(time(nullptr) + 3 * 3600), "-d", "45", "-n", "1"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  const std::string step = submit("nowhere.cmd", kNowhereJob) + ".0";
  Said bound = command("vtbind", {"-R", id, step});
  ASSERT_EQ(0, bound.status) << bound.out << logs();
  const std::string waits = "The reservation ID of this job step is " + id +
                            ". The job step can not start since the reservation is not active yet.";
  Said s;
  ASSERT_TRUE(poll_until([&] {
    s = command("vtq", {"-s", step});
    return s.out.find(waits) != std::string::npos;
  }, 60s)) << s.out << logs();

  restart_central_manager();

  // The step comes back bound (not asking for a reservation the central manager does not
  // know): its reservation id is set and it waits for the reservation to be active.
  const std::string bound_line = "The step can only start after the reservation becomes active.";
  EXPECT_TRUE(poll_until([&] {
    s = command("vtq", {"-s", step});
    return s.out.find(bound_line) != std::string::npos;
  }, 120s)) << s.out << logs();
  EXPECT_NE(std::string::npos, line_of(s.out, "Reservation ID").find(id)) << s.out;
  const std::string again = since_restart();
  const size_t reservations = again.find("RES_SYNC: Received reservation " + id + " from schedd.");
  const size_t rebound = again.find("cmReservation::bind_step: Bind step " + step + " to reservation " + id + ".");
  ASSERT_NE(std::string::npos, reservations) << again;
  ASSERT_NE(std::string::npos, rebound) << again;
  EXPECT_LT(reservations, rebound);
  EXPECT_EQ(std::string::npos, again.find("Step " + step + " has been added to the orphanpath")) << again;
  Said l;
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [&](const std::string& o) { return field(o, "Job Steps") == "1"; }, l))
      << l.out << logs();
}

}  // namespace
