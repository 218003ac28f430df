// vtclass as a program against the whole road's cluster (a real Vantrel_negotiator,
// Vantrel_schedd and three Vantrel_startd, jobs from vtsubmit): the free and maximum slots
// follow max_starters and the steps that run; a class list; a class that no machine serves;
// a drained startd.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"
#include "client/VtQueryMachines.h"
#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "process/ApiProcess.h"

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

struct Said {
  int status = -1;
  std::string out;
};

class VtclassProgram : public Road {
 protected:
  VtclassProgram() { extra_config_ = "class limited {\n  maxjobs = 0\n}\n"; }

  Said vtclass(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {VT_VTCLASS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("vtclass." + std::to_string(++runs_) + ".out");
    std::vector<std::string> environment = {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")};
    environment.insert(environment.end(), env.begin(), env.end());
    pid_t pid = start_as_owner(argv, environment, out, jobs());
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  // The Free and Max cells of the row whose name cell is name ("" the unnamed class); -1
  // when there is no such row.
  static std::pair<int, int> slots(const std::string& out, const std::string& name) {
    std::istringstream lines(out);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (++n <= 3 || line.size() < 16) continue;   // the headers and the separator
      std::string cell = line.substr(0, 15);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      if (cell != name) continue;
      std::istringstream rest(line.substr(16));
      std::string job_cpu, proc_cpu;
      int free = -1, max = -1;
      rest >> job_cpu >> proc_cpu >> free >> max;
      return {free, max};
    }
    return {-1, -1};
  }

  int port_of(const char* keyword) {
    std::string cfg = read_file(dir_.file("Vantrel_config"));
    size_t at = cfg.find(std::string(keyword) + " = ");
    return at == std::string::npos ? -1 : atoi(cfg.c_str() + at + strlen(keyword) + 3);
  }

  // The order of machine's master (an empty record of code) to the startd of machine, from
  // the machine's address with a credential that speaks for it.
  bool master_order(int code, const std::string& machine, const std::string& address,
                    const std::vector<std::string>& classes = {}) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &from.sin_addr);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port_of("STARTD_STREAM_PORT")));
    std::string cred, err;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              PeerCredential::make(PrivateMunged::shared().socket(), machine, cred, err) == 0;
    if (ok) {
      std::string opening = PeerCredential::openingRecord(cred);
      ok = write(fd, opening.data(), opening.size()) == static_cast<ssize_t>(opening.size());
    }
    if (ok) {
      VtStream s(fd);
      s.encode();
      TransActionHeader h;
      h.route_word = code;
      h.version = VT_PROTOCOL_VERSION;
      CtlParms request;
      request.operation = code == 85 ? CtlParms::DRAINCLASS : CtlParms::RESUMECLASS;
      request.names = classes;
      ok = h.route(s) && (code != 85 && code != 86 ? true : request.route(s) != 0) && s.endofrecord(1);
    }
    close(fd);
    return ok;
  }

  // The startd state of machine as the central manager's machine query answers it ("" when
  // the machine is not in the answer).
  std::string state_of(const std::string& machine) {
    VtQueryMachines q;
    char name[64];
    snprintf(name, sizeof name, "%s", machine.c_str());
    char* hosts[] = {name, nullptr};
    if (q.setRequest(QueryParms::QUERY_HOST, hosts, 1, 0) != 0) return "";
    int count = 0, error = 0;
    VtMachine* m = q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
    return m ? m->startd_state().c_str() : "";
  }

  int runs_ = 0;
};

TEST_F(VtclassProgram, SlotsFollowTheMachinesAndTheRunningSteps) {
  // Each machine serves the unnamed class and "limited" with its max_starters: 2 on
  // localhost and node2, one per CPU (2) on node3.
  Said s = vtclass({});
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find("Name" + std::string(17, ' ') + "MaxJobCPU     MaxProcCPU  Free   Max Description"), 0u) << s.out;
  EXPECT_EQ(slots(s.out, ""), std::make_pair(6, 6)) << s.out;
  EXPECT_EQ(slots(s.out, "limited"), std::make_pair(0, 6)) << s.out;   // maxjobs 0
  EXPECT_NE(s.out.find(std::string(80, '-') +
                       "\n\"Free Slots\" value of the class \"limited\" is constrained by the MAXJOBS limit.\n"),
            std::string::npos) << s.out;

  // Two steps run: two starters fewer are free, the maximum stays.
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("long.cmd", kLongJob, false), "long.cmd", said)) << said;
  ASSERT_TRUE(poll_until([&] {
    s = vtclass({});
    return slots(s.out, "") == std::make_pair(4, 6);
  }, 60s)) << s.out << read_file(cm_log());

  // A class list shows only those classes; a class no machine serves prints nothing.
  s = vtclass({"-c", "limited"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(slots(s.out, "limited"), std::make_pair(0, 6)) << s.out;
  EXPECT_EQ(slots(s.out, ""), std::make_pair(-1, -1)) << s.out;
  s = vtclass({"no_such_class"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "");

  // Bare words twice without -c: the usage, exit 1; with -c they change nothing. -X
  // without a multicluster record: the message, exit 0.
  s = vtclass({"limited", "-W", "other"});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_EQ(s.out.find("vtclass: Usage: vtclass [-?]"), 0u) << s.out;
  s = vtclass({"-c", "limited", "-W", "no_such_class"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(slots(s.out, "limited"), std::make_pair(0, 6)) << s.out;
  s = vtclass({"-X", "all", "-l"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtclass: No multicluster environment found.\n");

  // -l: one block per class.
  s = vtclass({"-l", "limited"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("=============== Class limited ===============\n                    Name: limited\n"),
            std::string::npos) << s.out;
  EXPECT_NE(s.out.find("                 Maxjobs: 0\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("           Maximum_slots: 6\n"), std::string::npos) << s.out;
}

// A startd its master drains reports Drain: the central manager takes the state, the class
// query counts no free slot of that machine (its maximum stays), the machine query shows
// it Drain. A class drain and a resume follow.
TEST_F(VtclassProgram, ADrainedStartdOffersNoFreeSlot) {
  Said s = vtclass({});
  ASSERT_EQ(slots(s.out, ""), std::make_pair(6, 6)) << s.out;
  ASSERT_TRUE(master_order(45, "node2", "127.0.0.2"));
  ASSERT_TRUE(poll_until([&] {
    s = vtclass({});
    return slots(s.out, "") == std::make_pair(4, 6);
  }, 60s)) << s.out << read_file(cm_log());
  EXPECT_EQ(slots(s.out, "limited"), std::make_pair(0, 6)) << s.out;
  setenv("VANTREL_CONFIG", dir_.file("Vantrel.cfg").c_str(), 1);
  ApiProcess::destroy();
  ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
  EXPECT_EQ(state_of("node2"), "Drain");
  EXPECT_EQ(state_of("node3"), "Idle");

  // Every class of node3 drained: its slots are not free, its state stays Idle, and its own
  // report that follows keeps the marks. node2 resumed: its slots are free again.
  ASSERT_TRUE(master_order(85, "node3", "127.0.0.3", {"allclasses"}));
  ASSERT_TRUE(poll_until([&] {
    s = vtclass({});
    return slots(s.out, "") == std::make_pair(2, 6);
  }, 60s)) << s.out << read_file(cm_log());
  ASSERT_TRUE(master_order(46, "node2", "127.0.0.2"));
  ASSERT_TRUE(poll_until([&] {
    s = vtclass({});
    return slots(s.out, "") == std::make_pair(4, 6) && state_of("node2") == "Idle";
  }, 60s)) << s.out << read_file(cm_log());
  EXPECT_EQ(state_of("node3"), "Idle");
  EXPECT_EQ(count_in_file(dir_.file("log/StartLog"), "Order 85 passed on to the central manager."), 1);
  EXPECT_EQ(count_in_file(dir_.file("log/StartLog"), "Order 46 passed on to the central manager."), 1);
  ApiProcess::destroy();
  unsetenv("VANTREL_CONFIG");
}

// Without a central manager the query fails: 2512-041, exit 1; under an inherited
// VT_CLUSTER_LIST the line names that cluster, and the exit status is 1 as well.
TEST_F(VtclassProgram, NoCentralManager) {
  Child& cm = *children_.front().second;
  ASSERT_TRUE(cm.signal(SIGTERM));
  ASSERT_TRUE(cm.wait_exit(30s));
  Said s = vtclass({});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("vtclass: 2512-041 Failed to connect to Vantrel.\n"), std::string::npos) << s.out;
  s = vtclass({}, {"VT_CLUSTER_LIST=elsewhere"});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("vtclass: Failed to connect to Vantrel in elsewhere.\n"), std::string::npos) << s.out;
}

}  // namespace
