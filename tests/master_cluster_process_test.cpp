// Two simulated hosts on one machine, each run by its own Vantrel_master: localhost on
// 127.0.0.1 (central manager, schedd, startd) and node2 on 127.0.0.2 (startd), with one
// configuration in which both masters and both startds share their ports, each on its
// machine's address, and node2 has a communication directory of its own. node2's master,
// the alternate central manager, gets the primary's heartbeats by datagram; a job over both
// machines runs through the daemons the masters started, and SIGTERM to each master stops
// its daemons. A configured starter that cannot run stops a host with a startd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "client/VtCQuery.h"
#include "client/VtQueryMachines.h"
#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "model/VtRunpolicy.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "process/ApiProcess.h"
#include "tests/harness/ControlRequest.h"
#include "tests/harness/Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// Whether a TCP connection to address:port is taken.
bool reachable(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A TCP listener on address:port, the way another program would hold the port there.
int hold_port(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int control(const char* address, int port, int op, const std::vector<std::string>& names = {}) {
  return control_request(address, port, op, names);
}

class MasterCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "comm_node2", "spool", "log", "jobs"})
      ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_EQ(0, chmod(dir_.file("jobs").c_str(), 0777));
    ASSERT_TRUE(write_file(dir_.file("mailer"), "#!/bin/sh\ncat >> \"" + dir_.file("mailbox") + "\"\n"));
    ASSERT_EQ(0, chmod(dir_.file("mailer").c_str(), 0700));
    write_config("");
  }

  // The configuration of both machines; more is added to its settings, node2 to node2's.
  void write_config(const std::string& more, const std::string& node2 = "") {
    master_port = free_port();
    negotiator_port = free_port();
    collector_port = free_port();
    schedd_port = free_port();
    std::string cfg =
        "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") + "\nLOG = " + dir_.file("log") +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiator_port) +
        "\nCOLLECTOR_STREAM_PORT = " + std::to_string(collector_port) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
        "\nMASTER_DGRAM_PORT = " + std::to_string(free_port()) +
        "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 5\nSCHEDD_STEP_STATUS_INTERVAL = 1" +
        "\nSTEP_NOTIFY_PROGRAM = " + VT_VTSTEPNOTIFY_PATH +
        "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
        "\nMASTER = " + VT_MASTER_PATH + "\nNEGOTIATOR = " + VT_NEGOTIATOR_PATH +
        "\nSCHEDD = " + VT_SCHEDD_PATH + "\nSTARTD = " + VT_STARTD_PATH +
        "\nVANTREL_ADMIN = " + me() + "\nMAIL = " + dir_.file("mailer") +
        "\nMASTER_SHUTDOWN_WAIT = 20\nMASTER_DEBUG = D_CONFIG\n" + more +
        "machine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
        "  address = 127.0.0.1\n  max_starters = 2\n}\n"
        "machine node2 {\n  address = 127.0.0.2\n  max_starters = 2\n  COMM = " +
        dir_.file("comm_node2") + "\n" + node2 + "}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"),
                           "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
  }

  bool start(Child& master, const std::string& machine) {
    return master.start(VT_MASTER_PATH, {"-f"},
                        {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=" + machine},
                        out(machine));
  }
  // The master serves once its log has n start lines; false when it ended before.
  bool serving(Child& master, int n) {
    return poll_until([&] {
      return !master.running() || count_in_file(master_log(), "Vantrel_master: started.") >= n;
    }, 60s) && master.running();
  }
  bool stop(Child& master) {
    return master.signal(SIGTERM) && master.wait_exit(60s) && WIFEXITED(master.status()) &&
           WEXITSTATUS(master.status()) == 0;
  }

  // vtsubmit of a job command file as the jobs' owner: its exit status; its output in said.
  int submit(const std::string& name, const std::string& text, std::string& said) {
    std::string file = dir_.file("jobs/" + name);
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return -1;
    std::string output = dir_.file(name + ".out");
    std::string config = "VANTREL_CONFIG=" + dir_.file("Vantrel.cfg");
    pid_t pid = start_as_owner({VT_VTSUBMIT_PATH, file}, {config}, output, dir_.file("jobs"));
    if (pid < 0) return -1;
    int status = 0;
    bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    said = read_file(output);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out(const std::string& machine) const { return dir_.file("master_" + machine + ".out"); }
  std::string master_log() const { return dir_.file("log/MasterLog"); }
  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }
  std::string startd_log() const { return dir_.file("log/StartLog"); }
  std::string diagnostics() const {
    return "--- masters ---\n" + read_file(master_log()) + read_file(out("localhost")) +
           read_file(out("node2")) + "--- startds ---\n" + read_file(startd_log()) +
           "--- schedd ---\n" + read_file(schedd_log());
  }

  // The central manager's record of a machine: its startd state and the drain flags of its
  // run classes ("" and the state "" when the machine is not in the answer).
  struct Record {
    std::string state;
    std::map<std::string, int> drain;
  };
  Record record_of(const std::string& machine) {
    Record r;
    VtQueryMachines q;
    char name[64];
    snprintf(name, sizeof name, "%s", machine.c_str());
    char* hosts[] = {name, nullptr};
    if (q.setRequest(QueryParms::QUERY_HOST, hosts, 0, 0) != 0) return r;
    int count = 0, error = 0;
    VtMachine* m = q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
    if (!m) return r;
    r.state = m->startd_state().c_str();
    if (VtRunpolicy* p = m->runpolicy()) {
      UiList<VtRunclass>::cursor_t cur = nullptr;
      while (VtRunclass* rc = p->_classes.list().next(cur)) r.drain[rc->_name.c_str()] = rc->_drain;
    }
    return r;
  }
  // The class query's free slots of each class.
  std::map<std::string, int> free_slots() {
    std::map<std::string, int> out;
    void* q = vt_query(VT_QUERY_JOB_CLASSES);
    int count = 0, error = 0;
    if (q && vt_set_request(q, 1, nullptr, 0) == 0) {
      for (void* o = vt_get_objs(q, 2, nullptr, &count, &error); o; o = vt_next_obj(q)) {
        char* name = nullptr;
        int free = -1;
        if (vt_get_data(o, 3700, &name) == 0 && vt_get_data(o, 3735, &free) == 0) out[name] = free;
        free_strings_of(name);
      }
      vt_free_objs(q);
    }
    if (q) vt_deallocate(q);
    return out;
  }
  static void free_strings_of(char* s) { ::free(s); }
  // The count of the central manager's reports from the startd of machine.
  int reports(const std::string& machine) {
    return count_in_file(cm_log(), "STARTD update for \"" + machine + "\"\n");
  }

  TempDir dir_{"vt_master_cluster"};
  int master_port = 0, negotiator_port = 0, collector_port = 0, schedd_port = 0;
};

}  // namespace

TEST_F(MasterCluster, TwoMastersOnTwoAddressesStartTheirDaemonsAndAJobRunsThroughThem) {
  // node2 stands by for the central manager: the heartbeats reach its master by datagram
  // on the port the first master also holds, at node2's address. They come every second;
  // a minute of silence would be a takeover.
  write_config("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 60\n",
               "  central_manager = alt\n");
  Child first, second;
  // The collector's port held on another address does not stop localhost's master: its
  // daemons listen on 127.0.0.1 alone, and that is where the port is looked at.
  int other = hold_port("127.0.0.2", collector_port);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(start(first, "localhost"));
  ASSERT_TRUE(serving(first, 1)) << diagnostics();
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Vantrel_schedd: started.") == 1 &&
           count_in_file(cm_log(), "Vantrel_negotiator: started.") == 1 &&
           count_in_file(startd_log(), "Vantrel_startd: started.") == 1;
  }, 60s)) << diagnostics();
  ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));

  // The central manager and the schedd listen on localhost's address alone, as its startd
  // and master do.
  close(other);
  for (int port : {negotiator_port, collector_port, schedd_port}) {
    EXPECT_TRUE(reachable("127.0.0.1", port)) << port;
    EXPECT_FALSE(reachable("127.0.0.2", port)) << port;
  }

  // The first master holds the masters' port on 127.0.0.1 only. Another program that holds
  // it on node2's address stops node2's master before it starts anything.
  int held = hold_port("127.0.0.2", master_port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(start(second, "node2"));
  ASSERT_TRUE(second.wait_exit(60s)) << diagnostics();
  EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 1) << second.status();
  EXPECT_EQ(1, count_in_file(out("node2"), "\tVantrel_master, port " + std::to_string(master_port) + "\n"))
      << read_file(out("node2"));
  EXPECT_EQ(1, count_in_file(out("node2"), "Vantrel not started."));
  EXPECT_EQ(1, count_in_file(startd_log(), "Vantrel_startd: started."));
  close(held);

  ASSERT_TRUE(start(second, "node2"));
  ASSERT_TRUE(serving(second, 2)) << diagnostics();
  ASSERT_TRUE(poll_until([&] { return count_in_file(startd_log(), "Vantrel_startd: started.") == 2; }, 60s))
      << diagnostics();
  // node2's master and startd keep their locks in node2's own communication directory.
  for (const char* lock : {"comm_node2/Vantrel_master.lock", "comm_node2/Vantrel_startd.lock",
                           "comm/Vantrel_master.lock", "comm/Vantrel_startd.lock"})
    EXPECT_EQ(0, access(dir_.file(lock).c_str(), F_OK)) << lock;
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(master_log(), "Received heartbeat from machine = localhost\n") >= 2;
  }, 30s)) << diagnostics();
  for (const char* m : {"localhost", "node2"})
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(cm_log(), std::string("Marking startd available in machine object for ") + m + "\n") > 0;
    }, 60s)) << m << "\n" << read_file(cm_log());

  // One step on both machines: each master's startd runs a part of it.
  std::string said;
  ASSERT_EQ(0, submit("wide.cmd", "#!/bin/sh\n# @ node = 2\n# @ queue\nexit 4\n", said)) << said;
  size_t b = said.find('"'), e = said.find('"', b + 1);
  ASSERT_NE(e, std::string::npos) << said;
  std::string step = said.substr(b + 1, e - b - 1) + ".0";
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 4).") == 1;
  }, 60s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": running on all its 2 machines."))
      << diagnostics();

  // SIGTERM to each master: it stops its daemons, each of which ends with 0.
  EXPECT_TRUE(stop(second)) << diagnostics();
  EXPECT_TRUE(stop(first)) << diagnostics();
  EXPECT_EQ(4, count_in_file(master_log(), " stopped with exit status 0.\n")) << read_file(master_log());
  EXPECT_EQ(0, count_in_file(master_log(), "will become an active central manager"));
}

// Without STARTER the startd runs its steps itself; a configured starter must be usable.
TEST_F(MasterCluster, AConfiguredStarterThatCannotRunStopsTheHost) {
  std::string starter = dir_.file("no_such_starter");
  write_config("STARTER = " + starter + "\n");
  Child second;
  ASSERT_TRUE(start(second, "node2"));
  ASSERT_TRUE(second.wait_exit(60s)) << diagnostics();
  EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 1) << second.status();
  EXPECT_EQ(1, count_in_file(master_log(), "Vantrel_starter=" + starter + ": cannot execute."))
      << diagnostics();
  EXPECT_EQ(0, count_in_file(startd_log(), "Vantrel_startd: started."));
}

// Drain, class drain, flush and resume through the masters' control requests: each startd
// carries its master's order out and passes it on, the central manager's record follows and
// keeps it over the startd's next reports, and the class query counts no free slot of what
// is drained. A flush vacates the running step; it runs again once the startd is resumed.
TEST_F(MasterCluster, DrainClassDrainFlushAndResumeThroughTheMastersControlRequests) {
  write_config("class short {\n  maxjobs = 10\n}\n");
  Child first, second;
  ASSERT_TRUE(start(first, "localhost"));
  ASSERT_TRUE(serving(first, 1)) << diagnostics();
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Vantrel_schedd: started.") == 1; }, 60s))
      << diagnostics();
  ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));
  ASSERT_TRUE(start(second, "node2"));
  ASSERT_TRUE(serving(second, 2)) << diagnostics();
  for (const char* m : {"localhost", "node2"})
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(cm_log(), std::string("Marking startd available in machine object for ") + m + "\n") > 0;
    }, 60s)) << m << "\n" << read_file(cm_log());
  setenv("VANTREL_CONFIG", dir_.file("Vantrel.cfg").c_str(), 1);
  ApiProcess::destroy();
  ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
  std::map<std::string, int> slots;
  ASSERT_TRUE(poll_until([&] {
    slots = free_slots();
    return slots[""] == 4 && slots["short"] == 4;
  }, 60s)) << slots[""] << " " << slots["short"] << diagnostics();

  // Class drain of short on node2: the mark, 2 free slots fewer; the next report of the
  // startd (the drain that follows) keeps it.
  const int operation_drain = 5, operation_drainclass = 7, operation_flush = 8,
            operation_resume = 12, operation_resumeclass = 14;
  EXPECT_EQ(control("127.0.0.2", master_port, operation_drainclass, {"short"}), 0) << diagnostics();
  Record r;
  ASSERT_TRUE(poll_until([&] {
    r = record_of("node2");
    return r.drain["short"] == VtRunclass::DRAIN_CLASS;
  }, 60s)) << r.state << " " << r.drain.size() << " " << r.drain["short"] << diagnostics();
  EXPECT_EQ(record_of("node2").drain[""], 0);
  EXPECT_EQ(record_of("localhost").drain["short"], 0);
  ASSERT_TRUE(poll_until([&] {
    slots = free_slots();
    return slots["short"] == 2 && slots[""] == 4;
  }, 60s)) << slots["short"];
  int before = reports("node2");
  EXPECT_EQ(control("127.0.0.2", master_port, operation_drain), 0);
  ASSERT_TRUE(poll_until([&] { return record_of("node2").state == "Drain" && reports("node2") > before; }, 60s))
      << diagnostics() << read_file(cm_log());
  r = record_of("node2");
  EXPECT_EQ(r.drain["short"], VtRunclass::DRAIN_CLASS);
  slots = free_slots();
  EXPECT_EQ(slots[""], 2);
  EXPECT_EQ(slots["short"], 2);
  EXPECT_EQ(1, count_in_file(startd_log(), "Order 85 passed on to the central manager."));
  EXPECT_EQ(1, count_in_file(startd_log(), "Order 45 passed on to the central manager."));

  // Resume and class resume on node2: the classes are free again.
  before = reports("node2");
  EXPECT_EQ(control("127.0.0.2", master_port, operation_resume), 0);
  EXPECT_EQ(control("127.0.0.2", master_port, operation_resumeclass, {"short"}), 0);
  ASSERT_TRUE(poll_until([&] {
    r = record_of("node2");
    return r.state == "Idle" && r.drain["short"] == 0 && reports("node2") >= before + 2;
  }, 60s)) << r.state << diagnostics();
  ASSERT_TRUE(poll_until([&] {
    slots = free_slots();
    return slots["short"] == 4 && slots[""] == 4;
  }, 60s)) << slots["short"];

  // A step that can run on node2 alone (localhost is drained) is flushed off it: reported
  // vacated, it waits while node2 is flushed and runs there again once node2 is resumed.
  EXPECT_EQ(control("127.0.0.1", master_port, operation_drain), 0);
  ASSERT_TRUE(poll_until([&] { return record_of("localhost").state == "Drain"; }, 60s)) << diagnostics();
  std::string said;
  ASSERT_EQ(0, submit("long.cmd", "#!/bin/sh\n# @ queue\nsleep 120\n", said)) << said;
  size_t b = said.find('"'), e = said.find('"', b + 1);
  ASSERT_NE(e, std::string::npos) << said;
  const std::string step = said.substr(b + 1, e - b - 1) + ".0";
  const std::string running = "Step " + step + ": running on all its 1 machines.";
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), running) == 1; }, 60s)) << diagnostics();
  EXPECT_EQ(control("127.0.0.2", master_port, operation_flush), 0);
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": vacated on node2: the startd is flushed.") == 1 &&
           count_in_file(schedd_log(), "Step " + step + ": ended (JobVacated") == 1;
  }, 60s)) << diagnostics() << read_file(cm_log());
  ASSERT_TRUE(poll_until([&] { return record_of("node2").state == "Flush"; }, 60s)) << diagnostics();
  EXPECT_EQ(count_in_file(cm_log(), "FlushCommand (47) to the startd of node2 queued."), 1);
  slots = free_slots();
  EXPECT_EQ(slots[""], 0);
  EXPECT_EQ(count_in_file(schedd_log(), running), 1);

  EXPECT_EQ(control("127.0.0.2", master_port, operation_resume), 0);
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), running) == 2; }, 60s))
      << diagnostics() << read_file(cm_log());
  EXPECT_EQ(count_in_file(cm_log(), "ResumeCommand (46) to the startd of node2 queued."), 1);
  // The central manager's resume is not passed back.
  EXPECT_EQ(2, count_in_file(startd_log(), "Order 46 passed on to the central manager."));
  ApiProcess::destroy();
  unsetenv("VANTREL_CONFIG");
  EXPECT_TRUE(stop(second)) << diagnostics();
  EXPECT_TRUE(stop(first)) << diagnostics();
}
