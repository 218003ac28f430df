// vtctl on a cluster of masters: localhost (127.0.0.1, central manager, schedd, startd),
// node2 (127.0.0.2, startd) and node3 (127.0.0.3), a configured machine where nothing
// runs and which the remote shell cannot reach. The remote shell is a stand-in that runs
// the command line as the named simulated host (VANTREL_MACHINE) and refuses node3; BIN
// holds a stand-in vtrctl that starts its host's master and records every call.
// VtctlDatabase: the same commands in database mode, the hosts those a database registers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/MasterRunCluster.h"
#ifdef VT_CONFIGURATOR_PATH
#include "config/VtConfigDB.h"
#include "tests/support/OdbcSupport.h"
#include "tests/support/PrivateMunged.h"
#endif

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class VtctlCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The caller's locale, which version and ckconfig pass on.
    setenv("LANG", "C.UTF-8", 1);
    const std::string bin = dir_.file("bin");
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    // The remote shell: "<host> -n <words>", the words joined into one command line for sh,
    // as a remote shell does.
    ASSERT_TRUE(write_file(dir_.file("rsh"),
                           "#!/bin/sh\nhost=$1\nshift\n[ \"$1\" = -n ] && shift\n"
                           "printf '%s|%s\\n' \"$host\" \"$*\" >> " + dir_.file("rsh.log") + "\n"
                           "case $host in localhost|node2) ;; *) echo \"$host: unknown host\" >&2; exit 1;; esac\n"
                           "VANTREL_MACHINE=$host exec /bin/sh -c \"$*\"\n"));
    ASSERT_TRUE(write_file(bin + "/vtrctl",
                           "#!/bin/sh\nprintf '%s|%s\\n' \"$VANTREL_MACHINE\" \"$*\" >> " +
                               dir_.file("vtrctl.log") + "\n"
                           "case \"$*\" in *start*) exec " VT_MASTER_PATH " ;; esac\nexit 0\n"));
    for (const std::string& f : {dir_.file("rsh"), bin + "/vtrctl"})
      ASSERT_EQ(0, chmod(f.c_str(), 0700));
    for (const char* d : {"comm_node2", "comm_node3"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_TRUE(write_master_run_cluster(
        dir_, free_port(),
        "BIN = " + bin + "\nVT_RSH_COMMAND = " + dir_.file("rsh") +
            "\nMASTER_DEBUG = D_CONFIG\nclass short {\n  maxjobs = 10\n}\n"
            "machine node2 {\n  address = 127.0.0.2\n  COMM = " + dir_.file("comm_node2") + "\n}\n"
            "machine node3 {\n  address = 127.0.0.3\n  COMM = " + dir_.file("comm_node3") + "\n}\n",
        ""));
  }

  void TearDown() override {
    // The masters vtctl started run detached: each is stopped by the pid in its lock file.
    for (const char* lock : {"comm/Vantrel_master.lock", "comm_node2/Vantrel_master.lock"}) {
      pid_t pid = atoi(read_file(dir_.file(lock)).c_str());
      if (pid <= 1 || kill(pid, 0) != 0) continue;
      kill(pid, SIGTERM);
      if (!poll_until([&] { return kill(pid, 0) != 0; }, 60s)) kill(pid, SIGKILL);
    }
  }

  // vtctl with args as the test user on localhost: its exit status, its output in said.
  int vtctl(const std::vector<std::string>& args, std::string& said) {
    const std::string out = dir_.file("vtctl.out");
    Child c;
    if (!c.start(VT_VTCTL_PATH, args,
                 {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost"},
                 out))
      return -1;
    if (!c.wait_exit(120s)) return -2;
    said = read_file(out);
    return WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -3;
  }

  int started() { return count_in_file(master_log(), "Vantrel_master: started."); }
  int got(const std::string& what) { return count_in_file(master_log(), "Got " + what + " command from"); }
  bool master_runs(const char* lock) {
    pid_t pid = atoi(read_file(dir_.file(lock)).c_str());
    return pid > 1 && kill(pid, 0) == 0;
  }
  std::string master_log() const { return dir_.file("log/MasterLog"); }
  std::string diagnostics() const {
    return "--- rsh ---\n" + read_file(dir_.file("rsh.log")) + "--- vtrctl ---\n" +
           read_file(dir_.file("vtrctl.log")) + "--- masters ---\n" + read_file(master_log());
  }

  TempDir dir_{"vt_vtctl"};
};

}  // namespace

TEST_F(VtctlCluster, StartThroughTheRemoteShellThenEveryKeywordReachesTheMastersAndAFailingHostCounts) {
  std::string said;
  // This host's master is started directly; it detaches once it serves.
  ASSERT_EQ(0, vtctl({"start"}, said)) << said << diagnostics();
  EXPECT_NE(said.find("vtctl: Attempting to start Vantrel on host localhost\n"), std::string::npos) << said;
  ASSERT_TRUE(poll_until([&] { return started() == 1; }, 60s)) << diagnostics();

  // node2's through the remote shell and its own vtrctl: -h and its host are not passed on,
  // -q and the keyword's words are, each word quoted for the remote shell.
  ASSERT_EQ(0, vtctl({"-q", "-h", "node2", "start"}, said)) << said << diagnostics();
  EXPECT_EQ(std::string::npos, said.find("vtctl:")) << said;
  ASSERT_TRUE(poll_until([&] { return started() == 2; }, 60s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("rsh.log"), "node2|" + dir_.file("bin") + "/vtrctl -q start\n"))
      << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "node2|-q start\n")) << diagnostics();
  EXPECT_TRUE(master_runs("comm_node2/Vantrel_master.lock"));

  // ckconfig runs the master's check on the host with the caller's LANG, an assignment word
  // the remote shell reads as such.
  EXPECT_EQ(0, vtctl({"-h", "node2", "ckconfig"}, said)) << said;
  EXPECT_EQ(1, count_in_file(dir_.file("rsh.log"), std::string("node2|LANG=C.UTF-8 ") + VT_MASTER_PATH + " -c\n"))
      << diagnostics();

  // node3 cannot be reached: not started, and the run says so in its status.
  EXPECT_EQ(1, vtctl({"-h", "node3", "start"}, said)) << said;
  EXPECT_NE(said.find("vtctl: Not starting Vantrel on node3.\n"), std::string::npos) << said;

  // -g asks the central manager for the cluster's machines: those whose startds report,
  // not node3. Drain: this host's vtrctl first (-g drain), then each master.
  for (const char* m : {"localhost", "node2"})
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/NegotiatorLog"),
                           std::string("Marking startd available in machine object for ") + m + "\n") > 0;
    }, 60s)) << m << "\n" << diagnostics();
  EXPECT_EQ(0, vtctl({"-g", "drain"}, said)) << said;
  for (const char* h : {"localhost", "node2"})
    EXPECT_NE(said.find(std::string("vtctl: Sent drain command to host ") + h + "\n"), std::string::npos) << said;
  // node3's master does not answer: the run fails, after the hosts before it.
  EXPECT_EQ(1, vtctl({"-h", "node3", "drain"}, said)) << said;
  EXPECT_NE(said.find("vtctl: 2512-183 Error occurred sending drain command to node3\n"), std::string::npos)
      << said;
  EXPECT_TRUE(poll_until([&] { return got("DRAIN") == 2; }, 30s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|-g drain\n")) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|-h node3 drain\n")) << diagnostics();

  // A class drain of one host, then its resume; a class the configuration does not name is
  // refused with 22 before anything is sent.
  EXPECT_EQ(22, vtctl({"-h", "node2", "drain", "startd", "long"}, said)) << said;
  EXPECT_NE(said.find("class long is not a class of the configuration"), std::string::npos) << said;
  EXPECT_EQ(0, vtctl({"-h", "node2", "drain", "startd", "short"}, said)) << said;
  EXPECT_EQ(0, vtctl({"-h", "node2", "resume", "startd", "short"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return got("DRAINCLASS") == 1 && got("RESUMECLASS") == 1; }, 30s))
      << diagnostics();

  // Resume and reconfig on every host; drain schedd sends no control request at all.
  EXPECT_EQ(0, vtctl({"-g", "resume"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return got("RESUME") == 2; }, 30s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|-g resume\n")) << diagnostics();
  EXPECT_EQ(0, vtctl({"drain", "schedd"}, said)) << said;
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|drain\n")) << diagnostics();
  EXPECT_EQ(0, vtctl({"-g", "reconfig"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return got("RECONFIG") == 2; }, 30s)) << diagnostics();
  EXPECT_EQ(0, got("DRAINSCHEDD"));

  // Stop: both masters end.
  EXPECT_EQ(0, vtctl({"-g", "stop"}, said)) << said;
  EXPECT_TRUE(poll_until([&] {
    return !master_runs("comm/Vantrel_master.lock") && !master_runs("comm_node2/Vantrel_master.lock");
  }, 90s)) << diagnostics();
  EXPECT_EQ(2, got("SHUTDOWN")) << diagnostics();
}

// Without a vtrctl in BIN, drain and resume go to the masters alone, with a line that says
// the resource manager was skipped; a master that is not running fails the run.
TEST_F(VtctlCluster, DrainWithoutVtrctlSkipsItAndAStoppedMasterFails) {
  ASSERT_EQ(0, unlink(dir_.file("bin/vtrctl").c_str()));
  std::string said;
  EXPECT_EQ(1, vtctl({"drain"}, said)) << said;
  EXPECT_NE(said.find("vtrctl is not found: the resource manager is not sent drain."), std::string::npos)
      << said;
  EXPECT_NE(said.find("vtctl: 2512-183 Error occurred sending drain command to localhost\n"),
            std::string::npos) << said;
}

#ifdef VT_CONFIGURATOR_PATH
namespace {

// Database mode: the configuration comes from a private SQLite database that localhost's
// master serves (127.0.0.1); node2 (127.0.0.2) takes its configuration from localhost by 79
// and so is registered; node3 is registered but the remote shell cannot reach it. The
// masters run with -n (the daemons are checked, never started) and share LOG.
class VtctlDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"comm", "comm_node2", "comm_node3", "spool", "log"})
      ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    // A data source name of its own for each test: in one process a name reused on a new
    // database file fails to connect.
    static int tests = 0;
    dsn_ = odbc_.add_sqlite("vtdb" + std::to_string(++tests));
    const std::string common = "VantrelUserid = " + me() + "\nVantrelConfigurator = " VT_CONFIGURATOR_PATH
                               "\nVantrelConfigPort = " + std::to_string(free_port()) + "\n";
    ASSERT_TRUE(write_file(master_file("database"), common + "VantrelDB = " + dsn_ + "\n"));
    ASSERT_TRUE(write_file(master_file("client"), common + "VantrelConfigHosts = localhost\n"));
    // The remote shell runs the line as the named host, with that host's master file.
    ASSERT_TRUE(write_file(dir_.file("rsh"),
                           "#!/bin/sh\nhost=$1\nshift\n[ \"$1\" = -n ] && shift\n"
                           "printf '%s|%s\\n' \"$host\" \"$*\" >> " + dir_.file("rsh.log") + "\n"
                           "case $host in\n"
                           "  node2) VANTREL_CONFIG=" + master_file("client") +
                               "; VANTREL_MACHINE_ADDRESS=127.0.0.2;"
                               " export VANTREL_CONFIG VANTREL_MACHINE_ADDRESS ;;\n"
                           "  *) echo \"$host: unknown host\" >&2; exit 1 ;;\n"
                           "esac\n"
                           "VANTREL_MACHINE=$host exec /bin/sh -c \"$*\"\n"));
    ASSERT_EQ(0, chmod(dir_.file("rsh").c_str(), 0700));
    const std::string cfg =
        "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") + "\nLOG = " + dir_.file("log") +
        "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMASTER_DGRAM_PORT = " + std::to_string(free_port()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\nMASTER = " VT_MASTER_PATH +
        "\nVANTREL_ADMIN = " + me() + "\nVT_RSH_COMMAND = " + dir_.file("rsh") +
        "\nNEGOTIATOR = /bin/true\nSTARTD = /bin/true\nSCHEDD = /bin/true"
        "\nMASTER_SHUTDOWN_WAIT = 20\nMASTER_DEBUG = D_CONFIG\n"
        "machine localhost {\n  central_manager = true\n  address = 127.0.0.1\n}\n"
        "machine node2 {\n  address = 127.0.0.2\n  COMM = " + dir_.file("comm_node2") + "\n}\n"
        "machine node3 {\n  address = 127.0.0.3\n  COMM = " + dir_.file("comm_node3") + "\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    // The database gets the configuration of the file, as vtconfig -i gives it.
    setenv("VANTREL_CONFIG", master_file("database").c_str(), 1);
    std::string path = dir_.file("Vantrel_config");
    char* list[] = {path.data(), nullptr};
    VtConfigError* error = nullptr;
    int rc = vt_config(410, 0, list, nullptr, nullptr, &error);
    vt_error(error, 1);
    unsetenv("VANTREL_CONFIG");
    ASSERT_EQ(0, rc) << "vt_config -i";
    std::string why;
    ASSERT_NE(0, VtConfigDB::initDBConnectionPool(dsn_, 1, 2, &why)) << why;
    pool_ = true;
  }

  void TearDown() override {
    for (Child* c : {&node2_, &primary_})
      if (c->running()) {
        c->signal(SIGTERM);
        if (!c->wait_exit(30s)) c->kill_now();
      }
    if (pool_) VtConfigDB::terminateDBConnectionPool();
    for (const char* f : {"database", "client"}) {
      Child d;
      if (d.start(VT_CONFIGURATOR_PATH, {"-d"},
                  {"VANTREL_CONFIG=" + master_file(f), "VANTREL_MUNGE_SOCKET=" + PrivateMunged::shared().socket()},
                  dir_.file("cleanup.out")))
        d.wait_exit(30s);
    }
  }

  std::string master_file(const std::string& name) { return dir_.file(name + ".cfg"); }
  std::vector<std::string> host_env(const std::string& machine, const std::string& file) {
    return {"VANTREL_CONFIG=" + master_file(file), "VANTREL_MACHINE=" + machine,
            "VANTREL_MUNGE_SOCKET=" + PrivateMunged::shared().socket(),
            std::string("VANTREL_MACHINE_ADDRESS=") + (machine == "node2" ? "127.0.0.2" : "127.0.0.1")};
  }
  bool start(Child& c, const std::string& machine, const std::string& file, int nth) {
    return c.start(VT_MASTER_PATH, {"-f", "-n"}, host_env(machine, file), dir_.file(machine + ".out")) &&
           poll_until([&] { return !c.running() || count_in_file(log(), "Vantrel_master: started.") >= nth; },
                      90s) &&
           c.running();
  }
  // vtctl as the administrator on localhost, configured from the database.
  int vtctl(const std::vector<std::string>& args, std::string& said) {
    const std::string out = dir_.file("vtctl.out");
    Child c;
    if (!c.start(VT_VTCTL_PATH, args, host_env("localhost", "database"), out)) return -1;
    if (!c.wait_exit(120s)) return -2;
    said = read_file(out);
    return WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -3;
  }
  std::vector<std::string> registered() {
    std::vector<std::string> names;
    VtConfigDB::getRegisteredHostNames(names);
    return names;
  }
  bool is_registered(const std::string& host) {
    std::vector<std::string> names = registered();
    return std::find(names.begin(), names.end(), host) != names.end();
  }
  int hangups() { return count_in_file(log(), "Received SIGHUP. Rereading configuration files"); }
  std::string log() const { return dir_.file("log/MasterLog"); }
  std::string diagnostics() {
    return "--- rsh ---\n" + read_file(dir_.file("rsh.log")) + "--- master log ---\n" + read_file(log()) +
           "--- localhost ---\n" + read_file(dir_.file("localhost.out")) + "--- node2 ---\n" +
           read_file(dir_.file("node2.out"));
  }

  TempDir dir_{"vt_vtctl_db"};
  PrivateOdbc odbc_;
  std::string dsn_;
  bool pool_ = false;
  Child primary_, node2_;
};

}  // namespace

// -g reconfig, stop and rmshm run the configurator on every registered host: here directly,
// on node2 through the remote shell, where its -u signals node2's master; node3 is not
// reached, which each run names and counts in its exit status.
TEST_F(VtctlDatabase, EveryRegisteredHostRunsTheConfiguratorAndAnUnreachableHostFailsTheRun) {
  ASSERT_TRUE(start(primary_, "localhost", "database", 1)) << diagnostics();
  ASSERT_TRUE(start(node2_, "node2", "client", 2)) << diagnostics();
  ASSERT_TRUE(poll_until([&] { return is_registered("localhost") && is_registered("node2"); }, 30s))
      << diagnostics();
  std::string why;
  ASSERT_LE(0, VtConfigDB::registerHost("node3", "localhost", &why)) << why;

  std::string said;
  EXPECT_EQ(1, vtctl({"-g", "reconfig"}, said)) << said << diagnostics();
  for (const char* h : {"localhost", "node2"})
    EXPECT_NE(said.find(std::string("vtctl: Sent reconfig command to host ") + h + "\n"), std::string::npos)
        << said;
  EXPECT_NE(said.find("vtctl: Unable to reach host node3.\n"), std::string::npos) << said;
  EXPECT_EQ(1, count_in_file(dir_.file("rsh.log"), "node2|" VT_CONFIGURATOR_PATH " -u reconfig\n"))
      << diagnostics();
  EXPECT_TRUE(poll_until([&] { return hangups() == 2; }, 60s)) << diagnostics();
  EXPECT_TRUE(primary_.running() && node2_.running()) << diagnostics();

  EXPECT_EQ(1, vtctl({"-g", "stop"}, said)) << said << diagnostics();
  EXPECT_NE(said.find("vtctl: Unable to reach host node3.\n"), std::string::npos) << said;
  EXPECT_TRUE(primary_.wait_exit(90s)) << diagnostics();
  EXPECT_TRUE(node2_.wait_exit(90s)) << diagnostics();

  // rmshm: each reached host removes its master file's segment; localhost leaves the
  // database's registered hosts.
  EXPECT_EQ(1, vtctl({"-g", "rmshm"}, said)) << said << diagnostics();
  size_t removed = 0;
  for (size_t at = said.find("1 Vantrel shared memory segments have been removed"); at != std::string::npos;
       at = said.find("1 Vantrel shared memory segments have been removed", at + 1))
    ++removed;
  EXPECT_EQ(2u, removed) << said;
  EXPECT_NE(said.find("vtctl: Unable to reach host node3.\n"), std::string::npos) << said;
  EXPECT_FALSE(is_registered("localhost")) << said;
  EXPECT_TRUE(is_registered("node3"));
}

// rmshm on one host while its master runs: the host leaves the registered hosts (its -d
// sends 224), and a stop after it still finds and ends that master, the configurator
// reading the configuration again where no segment is left.
TEST_F(VtctlDatabase, AHostWithoutItsSegmentIsStillStopped) {
  ASSERT_TRUE(start(primary_, "localhost", "database", 1)) << diagnostics();
  ASSERT_TRUE(start(node2_, "node2", "client", 2)) << diagnostics();
  ASSERT_TRUE(poll_until([&] { return is_registered("node2"); }, 30s)) << diagnostics();

  std::string said;
  EXPECT_EQ(0, vtctl({"-h", "node2", "rmshm"}, said)) << said << diagnostics();
  EXPECT_NE(said.find("1 Vantrel shared memory segments have been removed"), std::string::npos) << said;
  EXPECT_TRUE(poll_until([&] { return !is_registered("node2"); }, 30s)) << said << diagnostics();

  EXPECT_EQ(0, vtctl({"-h", "node2", "stop"}, said)) << said << diagnostics();
  EXPECT_NE(said.find("vtctl: Sent stop command to host node2\n"), std::string::npos) << said;
  EXPECT_TRUE(node2_.wait_exit(90s)) << said << diagnostics();
  EXPECT_TRUE(primary_.running()) << diagnostics();
}
#endif
