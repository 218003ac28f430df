// A reservation's set-up and end on the whole road's cluster under the backfill scheduler with
// preemption on: at SETUP an invading preemptable step on the reserved machine is preempted
// and no set-up mail goes out (the mailer a stand-in that writes each mail to a file);
// REMOVE_ON_IDLE ends the reservation once it has no bound step left, SHARED gives its machine
// to other steps; a completed reservation is gone after the remove-completed interval; a
// not_shared step bound to it that ends leaves its machine reserved. The commands run as the
// jobs' owner, here an administrator.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "tests/harness/ReservationCluster.h"
#include "tests/harness/StandInMailer.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

std::string owner_name() {
  struct passwd* pw = getpwuid(owner_uid());
  return pw ? pw->pw_name : "nobody";
}

// The first minute at least lead seconds away (a reservation's start is given in minutes).
time_t minute_after(int lead) {
  time_t t = time(nullptr) + lead;
  return t + 60 - t % 60;
}

// The lines of text that contain every one of the parts.
std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
      out.push_back(line);
    at = end + 1;
  }
  return out;
}

class ReservationSetup : public Reservations {
 protected:
  ReservationSetup() {
    extra_config_ =
        "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = 2\nDEFAULT_PREEMPT_METHOD = REMOVE\n"
        "RESERVATION_PRIORITY = HIGH\nRESERVATION_SETUP_TIME = 10\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 10\n"
        "VANTREL_ADMIN = " + owner_name() + "\nMAIL = " + mailer_.path() +
        "\nuser default {\n  max_reservations = 5\n}\n";
  }


  // A step of node2 submitted and running there: its id.
  std::string running_on_node2(const std::string& name, int wall_clock_limit) {
    const std::string step =
        submit(name, "#!/bin/sh\n# @ wall_clock_limit = " + std::to_string(wall_clock_limit) +
                         "\n# @ requirements = (Machine == \"node2\")\n# @ queue\nsleep 600\n") +
        ".0";
    EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": running on all its") > 0; },
                           90s))
        << logs();
    return step;
  }

  // vtmkres of node2 at start for minutes, with the further options; the id ("" on failure).
  std::string reserve_node2(time_t start, int minutes, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-t", time_text(start), "-d", std::to_string(minutes), "-h", "node2"};
    args.insert(args.end(), more.begin(), more.end());
    Said made = command("vtmkres", args);
    EXPECT_EQ(0, made.status) << made.out << logs();
    return made_id(made.out);
  }

  bool cm_says(const std::string& text, std::chrono::milliseconds bound = 150s) {
    return poll_until([&] { return count_in_file(cm_log(), text) > 0; }, bound);
  }

  StandInMailer mailer_{dir_};
};

// At SETUP a preemptable step that runs into the window (which only an administrator may
// reserve) is preempted, removed by the default method, and no set-up mail goes out.
TEST_F(ReservationSetup, AnInvadingPreemptableStepIsPreemptedAtSetup) {
  const std::string step = running_on_node2("preemptable.cmd", 600);
  ASSERT_FALSE(step.empty());
  const std::string id = reserve_node2(minute_after(25), 1);
  ASSERT_FALSE(id.empty()) << logs();
  ASSERT_TRUE(cm_says("setReservationStatus: WAITING (OLD) => SETUP (NEW)")) << logs();
  EXPECT_TRUE(cm_says("RES: Step " + step + " in state ")) << logs();
  EXPECT_TRUE(poll_until([&] {
    return !lines_with(read_file(cm_log()), {"VT: Step " + step + ": state change", "RUNNING(cur)->"}).empty();
  }, 60s)) << logs();
  EXPECT_EQ("", mailer_.mail_with("2544-800")) << logs();
}

// The modes once the reservation is ACTIVE: REMOVE_ON_IDLE ends it (CANCEL) when no bound step
// waits or runs, at once without one, after its step has completed with one; SHARED with no
// step waiting shares the machine (ACTIVE_SHARED).
struct ModeCase {
  const char* name;
  const char* option;
  bool bound_step;
  const char* said;   // the central manager's line
  const char* next;   // the state entered
};

class ActiveMode : public ReservationSetup, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ActiveMode, EndsOrShares) {
  const ModeCase& c = GetParam();
  const std::string id = reserve_node2(minute_after(25), 2, {c.option, "yes"});
  ASSERT_FALSE(id.empty());
  std::string step;
  if (c.bound_step) {
    step = submit("bound.cmd", "#!/bin/sh\n# @ wall_clock_limit = 30\n# @ requirements = (Machine == \"node2\")\n"
                               "# @ queue\nsleep 5\n") +
           ".0";
    Said bound = command("vtbind", {"-R", id, step});
    ASSERT_EQ(0, bound.status) << bound.out << logs();
  }
  const std::string active = "setReservationStatus: SETUP (OLD) => ACTIVE (NEW)";
  const std::string said = "RES: Reservation " + id + " with " + c.said;
  const std::string entered = std::string("(OLD) => ") + c.next + " (NEW)";
  ASSERT_TRUE(cm_says(said, 180s)) << logs();
  EXPECT_TRUE(cm_says(entered, 30s)) << logs();
  const std::string cm = read_file(cm_log());
  EXPECT_LT(cm.find(active), cm.find(said)) << cm;
  if (c.bound_step) {
    const std::vector<std::string> done = lines_with(cm, {"VT: Step " + step + ": state change", "COMPLETED(new)"});
    ASSERT_FALSE(done.empty()) << cm;
    EXPECT_LT(cm.find(done.front()), cm.find(said)) << cm;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reservations, ActiveMode,
    ::testing::Values(
        ModeCase{"RemoveOnIdleWithoutSteps", "-i", false, "REMOVE_ON_IDLE mode set is now idle", "CANCEL"},
        ModeCase{"RemoveOnIdleAfterItsStep", "-i", true, "REMOVE_ON_IDLE mode set is now idle", "CANCEL"},
        ModeCase{"SharedWithoutWaitingSteps", "-s", false, "SHARED mode set has no more schedulable steps",
                 "ACTIVE_SHARED"}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// A completed reservation is listed COMPLETE, then gone once the remove-completed interval (10
// seconds here) has passed since its end.
TEST_F(ReservationSetup, ACompletedReservationIsGoneAfterTheRemoveInterval) {
  const std::string id = reserve_node2(minute_after(25), 1);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(cm_says("setReservationStatus: ACTIVE (OLD) => COMPLETE (NEW)", 180s)) << logs();
  Said l = command("vtqres", {"-l", "-R", id});
  EXPECT_TRUE(field(l.out, "Status") == "COMPLETE" ||
              count_in_file(cm_log(), "Reservation " + id + " has been removed from global_reservation_path") > 0)
      << l.out;
  ASSERT_TRUE(cm_says("Reservation " + id + " has been removed from global_reservation_path", 60s)) << logs();
  const std::string cm = read_file(cm_log());
  EXPECT_LT(cm.find("ACTIVE (OLD) => COMPLETE (NEW)"), cm.find("Reservation " + id + " has reached its remove time"));
  Said q = command("vtqres", {});
  EXPECT_EQ(std::string::npos, q.out.find(id)) << q.out;
}

// A not_shared step bound to an active reservation ends on its machine: the machine stays the
// reservation's, and a step bound to none that asks for it starts only after the end.
TEST_F(ReservationSetup, TheMachineStaysReservedAfterABoundNotSharedStepEnds) {
  const std::string id = reserve_node2(minute_after(25), 2);
  ASSERT_FALSE(id.empty());
  const std::string bound = submit("bound.cmd", "#!/bin/sh\n# @ wall_clock_limit = 30\n# @ node_usage = not_shared\n"
                                                "# @ requirements = (Machine == \"node2\")\n# @ hold = user\n# @ queue\nsleep 2\n") +
                            ".0";
  Said b = command("vtbind", {"-R", id, bound});
  ASSERT_EQ(0, b.status) << b.out << logs();
  Said release = command("vthold", {"-r", bound});
  ASSERT_EQ(0, release.status) << release.out << logs();
  ASSERT_TRUE(poll_until([&] {
    return !lines_with(read_file(cm_log()), {"VT: Step " + bound + ": state change", "COMPLETED(new)"}).empty();
  }, 180s)) << logs();
  ASSERT_EQ(0, count_in_file(cm_log(), "ACTIVE (OLD) => COMPLETE (NEW)")) << logs();
  const std::string other = submit("other.cmd", "#!/bin/sh\n# @ wall_clock_limit = 30\n"
                                                "# @ requirements = (Machine == \"node2\")\n# @ queue\nexit 0\n") +
                            ".0";
  const std::string complete = "setReservationStatus: ACTIVE (OLD) => COMPLETE (NEW)";
  const std::string ordered = "BF PR: dispatching start order for " + other + "\n";
  ASSERT_TRUE(cm_says(ordered, 180s)) << logs();
  const std::string cm = read_file(cm_log());
  ASSERT_NE(std::string::npos, cm.find(complete)) << cm;
  EXPECT_LT(cm.find(complete), cm.find(ordered)) << cm;
}

}  // namespace
