// Advance reservations on the whole road's cluster under the backfill scheduler: vtmkres,
// vtqres, vtchres, vtbind and vtrmres as programs, run as the jobs' owner against a real
// Vantrel_negotiator, Vantrel_schedd and three Vantrel_startd; a reservation the schedd stored
// comes back to a central manager killed with SIGKILL and started again by its master; a short reservation
// goes WAITING, SETUP and ACTIVE, and only then does its bound step start, on its machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/harness/ReservationCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// Make by node count, list, change the duration, bind and unbind a step, remove; a request
// the central manager refuses exits 1 with its text.
TEST_F(Reservations, MakeListChangeBindAndRemove) {
  const std::string start = time_text(time(nullptr) + 3 * 3600);
  Said made = command("vtmkres", {"-t", start, "-d", "60", "-n", "2"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  EXPECT_EQ("vtmkres: The reservation localhost.1.r has been successfully made.\n", made.out);
  const std::string id = "localhost.1.r";

  Said q = command("vtqres", {});
  ASSERT_EQ(0, q.status) << q.out;
  const std::string head = line_of(q.out, "ID");
  for (const char* column : {"ID", "Owner", "ST", "Start Time", "Duration", "#Nodes"})
    EXPECT_NE(std::string::npos, head.find(column)) << column << "\n" << q.out;
  const std::string row = line_of(q.out, id);
  ASSERT_FALSE(row.empty()) << q.out;
  EXPECT_NE(std::string::npos, row.find(" W ")) << row;
  EXPECT_NE(std::string::npos, row.find(" 60 ")) << row;
  EXPECT_EQ(' ', row[row.find_last_not_of(' ') - 1]) << row;
  EXPECT_EQ('2', row[row.find_last_not_of(' ')]) << row;

  Said l = command("vtqres", {"-l", "-R", id});
  ASSERT_EQ(0, l.status) << l.out;
  EXPECT_EQ("60 minutes", field(l.out, "Duration")) << l.out;
  EXPECT_EQ("WAITING", field(l.out, "Status")) << l.out;
  EXPECT_EQ("2", field(l.out, "Nodes")) << l.out;

  // The duration grows by 30 minutes.
  Said changed = command("vtchres", {"-R", id, "-d", "+30"});
  EXPECT_EQ(0, changed.status) << changed.out << logs();
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [](const std::string& o) { return field(o, "Duration") == "90 minutes"; }, l))
      << l.out << logs();

  // A waiting step bound, then unbound.
  const std::string step = submit("nowhere.cmd", kNowhereJob) + ".0";
  Said bound = command("vtbind", {"-R", id, step});
  EXPECT_EQ(0, bound.status) << bound.out << logs();
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [&](const std::string& o) {
    return field(o, "Job Steps") == "1" && o.find(step) != std::string::npos;
  }, l)) << l.out << logs();
  Said unbound = command("vtbind", {"-r", step});
  EXPECT_EQ(0, unbound.status) << unbound.out << logs();
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [](const std::string& o) { return field(o, "Job Steps") == "0"; }, l))
      << l.out << logs();

  // More nodes than the cluster has: refused, nothing made.
  Said refused = command("vtmkres", {"-t", start, "-d", "60", "-n", "5"});
  EXPECT_EQ(1, refused.status) << refused.out;
  EXPECT_NE(std::string::npos,
            refused.out.find("vtmkres: 2512-876 The reservation has not been created. vt_make_reservation() returns "
                             "Not enough resources are available for the reservation."))
      << refused.out << logs();

  // Removed, it is listed cancelled until the remove-completed interval has passed; its
  // machines are free again.
  Said removed = command("vtrmres", {"-R", id});
  EXPECT_EQ(0, removed.status) << removed.out << logs();
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [](const std::string& o) { return field(o, "Status") == "CANCEL"; }, l))
      << l.out << logs();
  EXPECT_EQ(0, count_in_file(cm_log(), "RES: ATTENTION:")) << read_file(cm_log());
}


// A reservation and its bound step, once the schedd stored the reservation, come back to a
// central manager killed with SIGKILL: the long listing is as before.
TEST_F(ReservationRestart, AReservationSurvivesTheCentralManagersRestart) {
  const std::string start = time_text(time(nullptr) + 3 * 3600);
  Said made = command("vtmkres", {"-t", start, "-d", "45", "-n", "1"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  ASSERT_EQ("localhost.1.r", id) << made.out;
  const std::string step = submit("nowhere.cmd", kNowhereJob) + ".0";
  Said bound = command("vtbind", {"-R", id, step});
  ASSERT_EQ(0, bound.status) << bound.out << logs();
  Said before;
  ASSERT_TRUE(qres_until({"-l", "-R", id}, [&](const std::string& o) { return field(o, "Job Steps") == "1"; }, before))
      << before.out << logs();
  // The schedd holds it on disk.
  ASSERT_TRUE(poll_until([&] { return !read_file(dir_.file("spool/reservation.1")).empty(); })) << logs();

  const pid_t cm = static_cast<pid_t>(std::atoi(read_file(dir_.file("comm/Vantrel_negotiator.lock")).c_str()));
  ASSERT_GT(cm, 0);
  const int sent = count_in_file(schedd_log(), "RES_SYNC: Sent 1 reservations to the central manager");
  ASSERT_EQ(0, kill(cm, SIGKILL));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Vantrel_negotiator: started.") == 2; }, 60s)) << logs();

  Said after;
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [&](const std::string& o) { return field(o, "Job Steps") == "1"; }, after,
                         120s))
      << after.out << logs();
  EXPECT_GT(count_in_file(schedd_log(), "RES_SYNC: Sent 1 reservations to the central manager"), sent) << logs();
  EXPECT_EQ(before.out, after.out);
}

// A reservation of node2 starting soon: a step bound to it waits while the reservation is
// WAITING and SETUP and is started on node2 once it is ACTIVE, the reservation's own hold on
// the machine given back to it. The order is read from the central manager's log: the
// step's start order comes after the change to ACTIVE.
TEST_F(Reservations, ABoundStepStartsOnlyWhenItsReservationIsActive) {
  // The next minute whose set-up (10 seconds before) is at least 15 seconds away; two
  // minutes long, so that the step's 30 seconds fit in the window whenever the pass comes.
  time_t t = time(nullptr) + 25;
  t += 60 - t % 60;
  Said made = command("vtmkres", {"-t", time_text(t), "-d", "2", "-h", "node2"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  ASSERT_FALSE(id.empty()) << made.out;
  const std::string step =
      submit("bound.cmd", "#!/bin/sh\n# @ wall_clock_limit = 30\n# @ requirements = (Machine == \"node2\")\n"
                          "# @ hold = user\n# @ queue\nexit 0\n") +
      ".0";
  Said bound = command("vtbind", {"-R", id, step});
  ASSERT_EQ(0, bound.status) << bound.out << logs();
  Said release = command("vthold", {"-r", step});
  ASSERT_EQ(0, release.status) << release.out << logs();
  Said l = command("vtqres", {"-l", "-R", id});
  EXPECT_EQ("WAITING", field(l.out, "Status")) << l.out;

  const std::string setup = "setReservationStatus: WAITING (OLD) => SETUP (NEW)";
  const std::string active = "setReservationStatus: SETUP (OLD) => ACTIVE (NEW)";
  const std::string ordered = "BF PR: dispatching start order for " + step + "\n";
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), ordered) > 0; }, 180s)) << logs();
  const std::string cm = read_file(cm_log());
  ASSERT_NE(std::string::npos, cm.find(setup)) << cm;
  EXPECT_LT(cm.find(setup), cm.find(active)) << cm;
  EXPECT_LT(cm.find(active), cm.find(ordered)) << cm;
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": running on all its") > 0; },
                         60s))
      << logs();
  EXPECT_EQ(0, count_in_file(cm_log(), "Step " + step + ": Machine node2 is being used exclusively")) << cm;
  EXPECT_TRUE(qres_until({"-l", "-R", id}, [](const std::string& o) { return field(o, "Status") == "ACTIVE"; }, l))
      << l.out;
}

}  // namespace
