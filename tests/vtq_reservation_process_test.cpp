// vtq -s on the whole road's cluster under the backfill scheduler: the machine-by-machine
// analysis reads the central manager's reservations (query 127) and each machine's
// reservation ids (the machine query), and says why a step's reservation keeps it waiting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/harness/ReservationCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// A step no machine takes whose wall clock limit of five hours runs into a reservation
// three hours ahead.
const char* const kLongNowhereJob =
    "#!/bin/sh\n# @ requirements = (Machine == \"no_such_machine\")\n# @ wall_clock_limit = 18000\n"
    "# @ queue\nexit 0\n";

class VtqReservations : public Reservations {
 protected:
  VtqReservations() { extra_config_ += "SCHEDD_DEBUG = D_RESERVATION\n"; }
  Child* child(const std::string& name) {
    for (auto& [n, c] : children_)
      if (n == name) return c.get();
    return nullptr;
  }
  // vtq -s until its output holds text; the last output in last.
  bool analysis_until(const std::vector<std::string>& args, const std::string& text, Said& last) {
    return poll_until([&] {
      last = command("vtq", args);
      return last.out.find(text) != std::string::npos;
    }, 90s);
  }
};

// Two reservations three hours ahead, on node2 and on node3. A step bound to the one on
// node2 while it may run only on node3 waits for its reservation's state; an unbound step
// whose wall clock runs into node3's reservation finds every machine of the host list
// taken, and on the whole cluster the machine without a reservation passes.
TEST_F(VtqReservations, AStepBoundToAWaitingReservationAndMachinesReservedAhead) {
  const std::string start = time_text(time(nullptr) + 3 * 3600);
  Said made = command("vtmkres", {"-t", start, "-d", "60", "-h", "node2"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string on_node2 = made_id(made.out);
  made = command("vtmkres", {"-t", start, "-d", "60", "-h", "node3"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string on_node3 = made_id(made.out);
  ASSERT_FALSE(on_node2.empty() || on_node3.empty()) << made.out;

  const std::string bound =
      submit("bound.cmd", "#!/bin/sh\n# @ requirements = (Machine == \"node3\")\n# @ wall_clock_limit = 18000\n"
                          "# @ queue\nexit 0\n") +
      ".0";
  Said said = command("vtbind", {"-m", "firm", "-R", on_node2, bound});
  ASSERT_EQ(0, said.status) << said.out << logs();
  Said l;
  ASSERT_TRUE(qres_until({"-l", "-R", on_node2}, [&](const std::string& o) { return field(o, "Job Steps") == "1"; },
                         l))
      << l.out << logs();
  EXPECT_TRUE(analysis_until({"-s", bound},
                             "The reservation ID of this job step is " + on_node2 +
                                 ". The job step can not start since the state of this reservation is: WAITING.\n",
                             said))
      << said.out << logs();
  EXPECT_EQ(0, said.status) << said.out;

  const std::string ahead = submit("ahead.cmd", kLongNowhereJob) + ".0";
  EXPECT_TRUE(analysis_until({"-s", ahead, "-h", "node3"},
                             "All machines in the specified host list have one or more job reservations that are "
                             "incompatible with this job step.\n\nnode3 : Machine has a waiting reservation (" +
                                 on_node3 + ") that is incompatible with this job step.\n",
                             said))
      << said.out << logs();
  EXPECT_EQ(0, said.status) << said.out;
  // The whole cluster: localhost holds no reservation, so the reservations decide nothing.
  said = command("vtq", {"-s", ahead});
  EXPECT_EQ(0, said.status) << said.out;
  EXPECT_EQ(std::string::npos, said.out.find("job reservations that are incompatible")) << said.out;
  EXPECT_NE(std::string::npos,
            said.out.find("localhost : The requirements expression of the job step evaluates to FALSE."))
      << said.out;
}

// Two reservations active now, on node2 and on node3: a step bound to the one on node2
// that may run only on node3 finds node3 held by the other.
TEST_F(VtqReservations, AStepBoundToAnActiveReservationWhoseMachinesExcludeWhereItCouldRun) {
  // The next minute whose set-up (10 seconds before) is at least 15 seconds away.
  time_t t = time(nullptr) + 25;
  t += 60 - t % 60;
  Said made = command("vtmkres", {"-t", time_text(t), "-d", "10", "-h", "node2"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string on_node2 = made_id(made.out);
  made = command("vtmkres", {"-t", time_text(t), "-d", "10", "-h", "node3"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string on_node3 = made_id(made.out);
  ASSERT_FALSE(on_node2.empty() || on_node3.empty()) << made.out;
  const std::string step =
      submit("node3.cmd", "#!/bin/sh\n# @ requirements = (Machine == \"node3\")\n# @ wall_clock_limit = 60\n"
                          "# @ hold = user\n# @ queue\nexit 0\n") +
      ".0";
  Said said = command("vtbind", {"-m", "firm", "-R", on_node2, step});
  ASSERT_EQ(0, said.status) << said.out << logs();
  Said l;
  for (const std::string& id : {on_node2, on_node3})
    ASSERT_TRUE(qres_until({"-l", "-R", id}, [](const std::string& o) { return field(o, "Status") == "ACTIVE"; }, l,
                           150s))
        << id << "\n" << l.out << logs();
  // Released only now: node3 takes no step that is not bound to its reservation.
  said = command("vthold", {"-r", step});
  ASSERT_EQ(0, said.status) << said.out << logs();

  EXPECT_TRUE(analysis_until({"-s", step, "-h", "node3"},
                             "All machines in the specified host list have one or more job reservations that are "
                             "incompatible with this job step.\n\nnode3 : Machine has an active not shared "
                             "reservation (" +
                                 on_node3 + "). Job step has a different reservation (" + on_node2 + ").\n",
                             said))
      << said.out << logs();
  EXPECT_EQ(0, said.status) << said.out;
}

// A step bound to a reservation the central manager no longer knows: the schedd kept the
// binding of its step, the reservation is gone when both start again, and the step asks
// for it from the orphans.
TEST_F(VtqReservations, AStepAskingForAnUnknownReservation) {
  Said made = command("vtmkres", {"-t", time_text(time(nullptr) + 3 * 3600), "-d", "60", "-n", "1"});
  ASSERT_EQ(0, made.status) << made.out << logs();
  const std::string id = made_id(made.out);
  ASSERT_EQ("localhost.1.r", id) << made.out;
  const std::string step = submit("nowhere.cmd", kNowhereJob) + ".0";
  Said said = command("vtbind", {"-m", "firm", "-R", id, step});
  ASSERT_EQ(0, said.status) << said.out << logs();
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "RES: Step " + step + ": its reservation id \"" + id + "\"") > 0;
  }, 60s)) << logs();

  // The schedd and the central manager stop; the reservation's file goes; both start again.
  for (const char* name : {"schedd", "negotiator"}) {
    Child* c = child(name);
    ASSERT_TRUE(c && c->signal(SIGTERM)) << name;
    ASSERT_TRUE(c->wait_exit(60s)) << name << logs();
  }
  ASSERT_EQ(0, unlink(dir_.file("spool/reservation.1").c_str())) << logs();
  std::vector<int> joined;
  for (const auto& machine : kMachines)
    joined.push_back(count_in_file(cm_log(), "Adding machine " + machine.first + " to server list"));
  ASSERT_TRUE(start("negotiator_again", VT_NEGOTIATOR_PATH, {}, {}));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Vantrel_negotiator: started.") == 2; }, 60s)) << logs();
  ASSERT_TRUE(start("schedd_again", VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, schedd_env_));
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Vantrel_schedd: started.") == 2; }, 60s)) << logs();
  ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));
  // Without a master to tell them, the startds report their machines to the new central
  // manager when they reread their configuration.
  for (const auto& machine : kMachines) {
    Child* c = child("startd_" + machine.first);
    ASSERT_TRUE(c && c->signal(SIGHUP)) << machine.first;
  }
  ASSERT_TRUE(poll_until([&] {
    for (size_t i = 0; i < kMachines.size(); ++i)
      if (count_in_file(cm_log(), "Adding machine " + kMachines[i].first + " to server list") <= joined[i])
        return false;
    return true;
  }, 90s)) << logs();

  EXPECT_TRUE(analysis_until({"-s", step},
                             "The requested reservation ID of this job step is " + id +
                                 ". This reservation is not known to the Central Manager at the present time.\n",
                             said))
      << said.out << logs();
  EXPECT_EQ(0, said.status) << said.out;
  EXPECT_NE(std::string::npos, said.out.find("===== EVALUATIONS FOR JOB STEP " + step + " =====")) << said.out;
}

}  // namespace
