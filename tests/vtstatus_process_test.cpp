// vtstatus as a program against the whole road's cluster (a real Vantrel_negotiator,
// Vantrel_schedd and three Vantrel_startd on localhost, node2 and node3) with a fourth
// machine, node4, in the configuration whose daemons never start: the standard listing and
// its summary (node4 absent), the views of one host, the option refusals, a startd that
// stopped after it reported (listed, Down), and no central manager.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

const char* const kLongJob =
    "#!/bin/sh\n"
    "# @ step_name = a\n"
    "# @ queue\n"
    "# @ step_name = b\n"
    "# @ queue\n"
    "sleep 120\n";

const char* const kUsage = "vtstatus: Usage: vtstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b]";

struct Said {
  int status = -1;
  std::string out;
};

class VtstatusProgram : public Road {
 protected:
  VtstatusProgram() { extra_config_ = "machine node4 {\n  address = 127.0.0.4\n}\n"; }

  Said vtstatus(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VT_VTSTATUS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // A program line as the jobs' owner, with the cluster's configuration.
  Said run(const std::vector<std::string>& argv) {
    const std::string out = dir_.file("vtstatus." + std::to_string(++runs_) + ".out");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  // The rows of the standard listing (the lines between the header and the first empty
  // line), and each row's cells split at blanks.
  static std::vector<std::vector<std::string>> rows(const std::string& out) {
    std::vector<std::vector<std::string>> r;
    std::istringstream lines(out);
    std::string line;
    if (!std::getline(lines, line) || line.rfind("Name ", 0) != 0) return r;
    while (std::getline(lines, line) && !line.empty()) {
      std::istringstream cells(line);
      std::vector<std::string> row;
      for (std::string c; cells >> c;) row.push_back(c);
      r.push_back(row);
    }
    return r;
  }

  // Polls the standard listing until every row has its Arch and OpSys (the startds have
  // reported) and test holds.
  bool listed(Said& s, const std::function<bool(const std::vector<std::vector<std::string>>&)>& test) {
    return poll_until([&] {
      s = vtstatus({});
      const auto r = rows(s.out);
      for (const auto& row : r)
        if (row.size() != 10) return false;
      return test(r);
    }, 60s);
  }

  int runs_ = 0;
};

TEST_F(VtstatusProgram, ListsTheMachinesWithTheSummary) {
  Said s;
  ASSERT_TRUE(listed(s, [](const auto& r) { return r.size() == 3; })) << s.out << read_file(cm_log());
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find("Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"), 0u)
      << s.out;
  // Sorted by architecture, operating system and name; every schedd but localhost's is down.
  const auto r = rows(s.out);
  EXPECT_EQ(r[0][0], "localhost");
  EXPECT_EQ(r[1][0], "node2");
  EXPECT_EQ(r[2][0], "node3");
  EXPECT_EQ(r[0][1], "Avail") << s.out;
  EXPECT_EQ(r[1][1], "Down") << s.out;
  for (const auto& row : r) EXPECT_EQ(row[4], "Idle") << s.out;
  // The summary: the three machines, the central manager and its scheduler, node4 absent.
  EXPECT_NE(s.out.find("\nTotal Machines              3 machines      0  jobs      0  running tasks\n\n"),
            std::string::npos) << s.out;
  EXPECT_NE(s.out.find("\nThe Central Manager is defined on localhost\n\nThe HOLD_AND_DEFER scheduler is in use\n\n"),
            std::string::npos) << s.out;
  EXPECT_NE(s.out.find("\nThe following machine is absent\nnode4\n\n"), std::string::npos) << s.out;

  // Two running steps: the schedd's queue on localhost and the running tasks.
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("long.cmd", kLongJob, false), "long.cmd", said)) << said;
  ASSERT_TRUE(listed(s, [&](const auto&) {
    return s.out.find("Total Machines              3 machines      2  jobs      2  running tasks") != std::string::npos;
  })) << s.out;
  EXPECT_EQ(rows(s.out)[0][2], "2") << s.out;   // InQ of localhost

  // One host: no summary. -R lists its consumable resources ("*": not in
  // SCHEDULE_BY_RESOURCES); -M has no machine with MCM affinity.
  s = vtstatus({"-h", "node2", "-R"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find("Machine                        Consumable Resource(Available, Total)"), 0u) << s.out;
  EXPECT_NE(s.out.find("\nnode2                          ConsumableCpus*("), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("localhost"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"),
            std::string::npos) << s.out;
  s = vtstatus({"-h", "node2"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(rows(s.out).size(), 1u) << s.out;
  EXPECT_EQ(s.out.find("Total Machines"), std::string::npos) << s.out;
  s = vtstatus({"-r", "%n", "%sca", "%sta", "node2", "node3"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "node2!0!1\nnode3!0!1\n");
  s = vtstatus({"-f", "%n", "%cpu", "%mt"});
  EXPECT_EQ(s.status, 0) << s.out;
  // node3: cpus 2 and no max_starters, so one task per CPU.
  EXPECT_NE(s.out.find("\nnode3                     2     2    \n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Total Machines"), std::string::npos) << s.out;

  // An argument that looks like a Ketra option but is none (here the program's own name)
  // still gets the machine query.
  s = run({"/bin/bash", "-c", "exec -a -bstatus \"$0\"", VT_VTSTATUS_PATH});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(rows(s.out).size(), 3u) << s.out;

  // A later option refused against an earlier one; the later display option wins.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-M", "-R"}, 1, "vtstatus: 2512-039 The -R option is not compatible with any of the following options: "
                        "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r.\n"},
      {{"-R", "-M"}, 0, "vtstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n"},
      {{"-b", "-h", "node2"}, 1, "vtstatus: 2512-039 The -h option is not compatible with any of the following "
                                 "options: -b, -B, -P.\n"},
      {{"-l", "-b"}, 0, "vtstatus: 2512-305 Support for Ketra is not enabled.\n"},
      {{"-P"}, 1, "vtstatus: 2512-848 No partition list was specified. A partition list is required with the -P "
                  "option.\n"},
      {{"-f", "n"}, 1, "vtstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n"},
      {{"-f", "%n", "%n"}, 1, "vtstatus: 2512-293 A duplicate category associated with -f or -r option has been "
                              "specified.\n"},
      {{"node2", "-W", "node3"}, 1, std::string(kUsage)},
      {{"-F", "-h", "node2"}, 1, "vtstatus: 2512-299 If -F option is specified then a host list can not be "
                                 "specified.\n"},
      {{"-X", "all"}, 0, "vtstatus: No multicluster environment found.\n"},
      {{"-h", "no_such_machine"}, 0, "vtstatus: There is currently no machine status to report.\n"},
      {{"-Z"}, 1, std::string(kUsage)},
  };
  for (const auto& c : cases) {
    s = vtstatus(c.args);
    EXPECT_EQ(s.status, c.status) << c.args[0] << "\n" << s.out;
    EXPECT_EQ(s.out.substr(0, c.first_line.size()), c.first_line) << c.args[0] << "\n" << s.out;
    // A refusal prints the usage after its message.
    if (c.status == 1 && c.first_line != kUsage) {
      EXPECT_NE(s.out.find(std::string("\n") + kUsage), std::string::npos) << c.args[0] << "\n" << s.out;
    }
  }
}

// A machine whose startd stopped after it reported stays listed, its startd Down; it is not
// absent.
TEST_F(VtstatusProgram, StoppedStartdStaysListedDown) {
  Said s;
  ASSERT_TRUE(listed(s, [](const auto& r) { return r.size() == 3; })) << s.out;
  Child& node3 = *children_.back().second;
  ASSERT_EQ(children_.back().first, "startd_node3");
  ASSERT_TRUE(node3.signal(SIGTERM));
  ASSERT_TRUE(node3.wait_exit(30s));
  ASSERT_TRUE(listed(s, [](const auto& r) { return r.size() == 3 && r[2][0] == "node3" && r[2][4] == "Down"; }))
      << s.out << read_file(cm_log());
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("\nThe following machine is absent\nnode4\n\n"), std::string::npos) << s.out;
  s = vtstatus({"-R"});
  EXPECT_NE(s.out.find("\nnode3#"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Vantrel_startd daemons of machines with \"#\" appended to their names are down.\n"),
            std::string::npos) << s.out;
}

// No central manager listens: 2512-301 naming it, exit status 1.
TEST_F(VtstatusProgram, NoCentralManager) {
  Child& cm = *children_.front().second;
  ASSERT_TRUE(cm.signal(SIGTERM));
  ASSERT_TRUE(cm.wait_exit(30s));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-R"}}) {
    const Said s = vtstatus(args);
    EXPECT_EQ(s.status, 1) << s.out;
    EXPECT_EQ(s.out, "vtstatus: 2512-301 An error occurred while receiving data from the Vantrel_negotiator daemon on "
                     "host localhost.\n");
  }
}

}  // namespace

namespace {

// The cluster with floating resources, a SCHEDULE_BY_RESOURCES list and the multicluster
// stanza of its own name: -l, -F and -C; and -C on the plain cluster.
class VtstatusViews : public VtstatusProgram {
 protected:
  VtstatusViews() {
    extra_config_ +=
        "FLOATING_RESOURCES = zeta_licence(2) alpha_licence(5)\n"
        "SCHEDULE_BY_RESOURCES = ConsumableCpus alpha_licence\n"
        "multicluster vt_cluster {\n  outbound_hosts = localhost\n  exclude_users = mallory\n}\n";
  }
};

TEST_F(VtstatusViews, LongFloatingAndClusterViews) {
  Said s;
  ASSERT_TRUE(listed(s, [](const auto& r) { return r.size() == 3; })) << s.out << read_file(cm_log());

  // -l: one block per machine, each after its separator, with what the startd reported.
  s = vtstatus({"-l", "-h", "node3"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find(std::string(79, '=') + "\nName                = node3\n"), 0u) << s.out;
  for (const char* line : {"\nArch                = x86_64\n", "\nCpus                = 2\n",
                           "\nState               = Idle\n", "\nScheddAvail         = 0\n",
                           "\nConsumableResources = ConsumableCpus(2,2) ConsumableMemory*("})
    EXPECT_NE(s.out.find(line), std::string::npos) << line << s.out;
  EXPECT_EQ(s.out.find("Name                = node2"), std::string::npos) << s.out;

  // -F: sorted by name, "*" on the one not in SCHEDULE_BY_RESOURCES, and its footnote.
  s = vtstatus({"-F"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out,
            "Floating Resource              Available     Total        \n"
            "------------------------------ ------------- -------------\n"
            "alpha_licence                  5             5            \n"
            "zeta_licence*                  2             2            \n"
            "\n"
            "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");

  // -C: the local stanza's outbound host is asked; its schedd lists the record as local.
  s = vtstatus({"-C"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find("vtstatus: Sending request to Schedd \"localhost\" in cluster \"vt_cluster\"\n\n"
                       "vt_cluster: type = cluster\n\tLocal = True\n"),
            0u)
      << s.out;
  EXPECT_NE(s.out.find("\texclude_users = mallory\n"), std::string::npos) << s.out;
  // A -h host where no schedd runs: 2512-302, exit 1; the next host is still asked.
  s = vtstatus({"-C", "-h", "node2", "localhost"});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("vtstatus: 2512-302 Unable to retrieve multicluster information from Schedd \"node2\" in "
                       "cluster \"vt_cluster\".\n"),
            std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("Sending request to Schedd \"localhost\""), std::string::npos) << s.out;
}

// Without the stanza -C finds no multicluster installation and ends well.
TEST_F(VtstatusProgram, ClusterViewWithoutTheStanza) {
  const Said s = vtstatus({"-C"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtstatus: No multicluster environment found.\n");
}

}  // namespace
