// Two clusters on one host, main and east, each with its own central manager, schedd and
// startd on 127.0.0.1 (main's machine is localhost, east's vm) and its own ports, one munged:
// vtsubmit -X east on main goes through main's outbound schedd to east's inbound schedd,
// which proves the submitter from the credential the job carries, spools it as that user and
// runs it; east's exclude list refuses a job and nothing is queued; east's inbound schedd
// refuses a request that names the wrong cluster or carries a credential of another use.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/JobFile.h"
#include "client/RemoteCluster.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "peers/schedd/ScheddRemote.h"
#include "tests/harness/Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

struct Cluster {
  std::string name, machine;
  std::string top;
  int inbound_port = 0;
  std::string file(const std::string& f) const { return top + "/" + f; }
  std::string cfg() const { return file("Vantrel.cfg"); }
  std::string schedd_log() const { return file("log/ScheddLog"); }
  std::string cm_log() const { return file("log/NegotiatorLog"); }
};

class TwoClusters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Passable, so that the jobs' owner reaches each cluster's directories.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    main_ = {"main", "localhost", dir_.file("main")};
    east_ = {"east", "vm", dir_.file("east")};
    for (Cluster* c : {&main_, &east_}) {
      ASSERT_EQ(0, mkdir(c->top.c_str(), 0755));
      ASSERT_TRUE(make_cluster_dirs(c->top));
      c->inbound_port = free_port();
    }
    std::string stanzas = "multicluster main {\n  outbound_hosts = localhost\n  inbound_hosts = localhost\n"
                          "  inbound_schedd_port = " + std::to_string(main_.inbound_port) + "\n}\n"
                          "multicluster east {\n  outbound_hosts = vm\n  inbound_hosts = vm\n"
                          "  inbound_schedd_port = " + std::to_string(east_.inbound_port) + "\n" +
                          east_rules_ + "}\nclass forbidden {\n}\n";
    for (Cluster* c : {&main_, &east_}) {
      std::string why;
      ASSERT_TRUE(start_cluster(*c, stanzas, why)) << why;
    }
  }

  void TearDown() override {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      Child& c = *it->second;
      if (!c.running()) continue;
      EXPECT_TRUE(c.signal(SIGTERM));
      EXPECT_TRUE(c.wait_exit(30s)) << it->first;
      EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0) << it->first << " " << c.status();
    }
  }

  bool start(const Cluster& c, const std::string& what, const std::string& program,
             const std::vector<std::string>& args) {
    children_.emplace_back(c.name + " " + what, std::make_unique<Child>());
    return children_.back().second->start(program, args, {"VANTREL_CONFIG=" + c.cfg(), "VANTREL_MACHINE=" + c.machine},
                                          c.file(what + ".out"));
  }

  // The daemon's start line in log, or why it did not come.
  bool started(const Cluster& c, const std::string& what, const std::string& log, const std::string& line,
               std::string& why) {
    Child& child = *children_.back().second;
    if (poll_until([&] { return count_in_file(log, line) == 1 || !child.running(); }, 60s) &&
        count_in_file(log, line) == 1)
      return true;
    why = c.name + " " + what + " did not start:\n" + read_file(c.file(what + ".out")) + read_file(log);
    return false;
  }

  bool start_cluster(const Cluster& c, const std::string& stanzas, std::string& why) {
    std::string cfg = "CLUSTER_NAME = " + c.name + "\nCOMM = " + c.file("comm") + "\nSPOOL = " + c.file("spool") +
                      "\nLOG = " + c.file("log") + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 5\nSCHEDD_STEP_STATUS_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_NEGOTIATE"
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\nmachine " + c.machine +
                      " {\n  address = 127.0.0.1\n  central_manager = true\n  schedd_runs_here = true\n"
                      "  max_starters = 2\n}\n" + stanzas;
    why = "the configuration of " + c.name + " cannot be written";
    if (!write_file(c.file("Vantrel_config"), cfg) || !write_file(c.cfg(), "VantrelConfig = Vantrel_config\n"))
      return false;
    if (!start(c, "negotiator", VT_NEGOTIATOR_PATH, {}) ||
        !started(c, "negotiator", c.cm_log(), "Vantrel_negotiator: started.", why))
      return false;
    if (!start(c, "schedd", VT_SCHEDD_PATH, {"-f", "-c", c.file("comm")}) ||
        !started(c, "schedd", c.schedd_log(), "Vantrel_schedd: started.", why))
      return false;
    why = "the schedd's socket cannot be opened to the owner";
    if (chmod(c.file("comm/Vantrel_schedd_stream").c_str(), 0777) != 0) return false;
    std::string comm = c.file("comm_startd");
    mkdir(comm.c_str(), 0700);
    if (!start(c, "startd", VT_STARTD_PATH, {"-f", "-c", comm}) ||
        !started(c, "startd", c.file("log/StartLog"), "Vantrel_startd: started.", why))
      return false;
    if (!poll_until([&] { return count_in_file(c.cm_log(), "Count of available servers is 1\n") > 0; }, 30s)) {
      why = c.name + "'s machine did not join the server path:\n" + read_file(c.cm_log());
      return false;
    }
    return true;
  }

  // vtsubmit with args and the job file name, as the jobs' owner on main: its exit status
  // (-1 when it did not end) and what it said.
  int submit(const std::vector<std::string>& args, const std::string& name, const std::string& text,
             std::string& said) {
    std::string file = main_.file("jobs/" + name);
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return -1;
    std::vector<std::string> argv = {VT_VTSUBMIT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    std::string out = main_.file(name + ".said");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + main_.cfg()}, out, main_.file("jobs"));
    int status = 0;
    bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s);
    said = read_file(out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A command of main run as the named user (the jobs' owner when empty): its exit status
  // (-1 when it did not end) and what it said.
  int command(const std::string& user, const std::string& program, const std::vector<std::string>& args,
              std::string& said) {
    struct passwd* pw = user.empty() ? getpwuid(owner_uid()) : getpwnam(user.c_str());
    if (!pw) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    std::string out = main_.file("command.said");
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"VANTREL_CONFIG=" + main_.cfg(), "PATH=/bin:/usr/bin"};
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
      if (chdir(main_.file("jobs").c_str()) != 0) _exit(126);
      std::vector<char*> a, e;
      for (std::string& w : argv) a.push_back(w.data());
      a.push_back(nullptr);
      for (std::string& w : env) e.push_back(w.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    int status = 0;
    bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s);
    said = read_file(out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string owner_name() {
    struct passwd* pw = getpwuid(owner_uid());
    return pw ? pw->pw_name : "";
  }

  std::string east_rules_;   // more lines of east's stanza, set before SetUp
  TempDir dir_{"vt_remote_submit"};
  Cluster main_, east_;
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> children_;
};

TEST_F(TwoClusters, ARemoteSubmissionRunsOnTheOtherClusterAsItsSubmitter) {
  std::string said;
  const std::string mark = main_.file("jobs/who");
  ASSERT_EQ(0, submit({"-X", "east"}, "there.cmd", "#!/bin/sh\n# @ queue\nid -un > " + mark + "\nexit 0\n", said))
      << said << read_file(main_.schedd_log()) << read_file(east_.schedd_log());
  EXPECT_EQ("vtsubmit: The job \"vm.1\" has been submitted.\n", said);
  // It ran on east, as the user who submitted it on main.
  EXPECT_TRUE(poll_until([&] { return count_in_file(east_.schedd_log(), "Step vm.1.0: ended (JobCompleted, exit code 0).") == 1; },
                         60s))
      << read_file(east_.schedd_log());
  EXPECT_EQ(owner_name() + "\n", read_file(mark));
  EXPECT_EQ(1, count_in_file(east_.schedd_log(), "RemoteSubmitJob: a job of " + owner_name() + " (uid " +
                                                      std::to_string(owner_uid()) + ") from cluster main"))
      << read_file(east_.schedd_log());
  // Main queued nothing of its own.
  EXPECT_EQ(1, count_in_file(main_.schedd_log(), "RemoteSubmitJob: job for cluster east queued by the inbound schedd vm as vm.1."))
      << read_file(main_.schedd_log());
  EXPECT_EQ(0, count_in_file(main_.cm_log(), "localhost.1")) << read_file(main_.cm_log());
}

TEST_F(TwoClusters, AClusterThatIsNotConfiguredOrSeveralClustersAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"-X", "west"}, "cluster west is not configured (no multicluster stanza names it)."},
      {{"-X", "east", "main"}, "a list of several clusters needs the choice of a cluster (CLUSTER_METRIC), which is "
                               "not available; name one cluster."},
  };
  for (const Case& c : cases) {
    std::string said;
    EXPECT_NE(0, submit(c.args, "nowhere.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", said));
    EXPECT_EQ("vtsubmit: The schedd refused the job: " + c.why + "\n"
              "vtsubmit: 2512-051 This job has not been submitted to Vantrel.\n",
              said);
  }
  EXPECT_EQ(0, count_in_file(east_.schedd_log(), "RemoteSubmitJob")) << read_file(east_.schedd_log());
}

// vtq -X east shows east's job; vtcancel -X east is refused to another user and cancels the
// job for its owner: each acts on east's central manager as the user who runs it on main.
TEST_F(TwoClusters, CommandsActOnTheOtherClusterAsTheirRequester) {
  if (getuid() != 0) GTEST_SKIP() << "the commands run as two users";
  std::string said;
  ASSERT_EQ(0, submit({"-X", "east"}, "held.cmd", "#!/bin/sh\n# @ hold = user\n# @ queue\nexit 0\n", said)) << said;
  ASSERT_EQ("vtsubmit: The job \"vm.1\" has been submitted.\n", said);
  // East's central manager has it once east's schedd has handed it over.
  int rc = -1;
  EXPECT_TRUE(poll_until([&] {
    rc = command("", VT_VTQ_PATH, {"-X", "east"}, said);
    return rc == 0 && said.find("vm.1.0") != std::string::npos;
  }, 60s)) << rc << said << read_file(main_.schedd_log()) << read_file(east_.schedd_log());
  EXPECT_EQ(0u, said.find("===== Cluster east =====\n\n")) << said;
  EXPECT_NE(std::string::npos, said.find(owner_name())) << said;
  // Main's own queue does not hold it.
  EXPECT_EQ(0, command("", VT_VTQ_PATH, {}, said));
  EXPECT_EQ(std::string::npos, said.find("vm.1")) << said;

  EXPECT_EQ(1, command("daemon", VT_VTCANCEL_PATH, {"-X", "east", "vm.1.0"}, said));
  EXPECT_EQ("vtcancel: You are not authorized to issue this command. Only the owner of the job or the Vantrel "
            "administrator may issue the vtcancel command.\n"
            "vtcancel: 2512-283 Cancel command has not been sent to the central manager.\n",
            said);
  EXPECT_EQ(0, command("", VT_VTCANCEL_PATH, {"-X", "east", "vm.1.0"}, said)) << said;
  EXPECT_EQ("vtcancel: Cancel command has been sent to the central manager.\n", said);
  EXPECT_TRUE(poll_until([&] {
    return command("", VT_VTQ_PATH, {"-X", "east"}, said) == 0 && said.find("vm.1.0") == std::string::npos;
  }, 60s)) << said << read_file(east_.cm_log());
  // The requests reached east's central manager through the two schedds, as their users.
  EXPECT_EQ(1, count_in_file(east_.schedd_log(), "RemoteRelay: daemon (uid 1) of cluster main")) << read_file(east_.schedd_log());
  EXPECT_LE(3, count_in_file(east_.schedd_log(), "RemoteRelay: " + owner_name() + " (uid " + std::to_string(owner_uid()) +
                                                      ") of cluster main"));
}

// A cluster that does not answer: the command names it.
TEST_F(TwoClusters, AClusterThatDoesNotAnswerIsNamed) {
  for (auto& [name, child] : children_)
    if (name == "east schedd") {
      ASSERT_TRUE(child->signal(SIGTERM));
      ASSERT_TRUE(child->wait_exit(30s));
    }
  std::string said;
  EXPECT_EQ(1, command("", VT_VTQ_PATH, {"-X", "east"}, said));
  EXPECT_EQ("===== Cluster east =====\n\nvtq: 2512-304 An error occurred while receiving data from the "
            "Vantrel_negotiator daemon in cluster east.\n",
            said);
}

class TwoClustersWithRules : public TwoClusters {
 protected:
  TwoClustersWithRules() { east_rules_ = "  exclude_classes = forbidden\n  exclude_users = daemon\n"; }
};

TEST_F(TwoClustersWithRules, AJobOfAnExcludedClassIsRefusedAndNothingIsQueued) {
  std::string said;
  EXPECT_NE(0, submit({"-X", "east"}, "banned.cmd", "#!/bin/sh\n# @ class = forbidden\n# @ queue\nexit 0\n", said));
  EXPECT_EQ("vtsubmit: The schedd refused the job: cluster east does not take jobs of class forbidden from other "
            "clusters (exclude_classes).\n"
            "vtsubmit: 2512-051 This job has not been submitted to Vantrel.\n",
            said);
  // East numbered nothing: the next job is its first.
  ASSERT_EQ(0, submit({"-X", "east"}, "fine.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", said)) << said;
  EXPECT_EQ("vtsubmit: The job \"vm.1\" has been submitted.\n", said);
  // An excluded user's command does not reach east's central manager.
  EXPECT_EQ(1, command("daemon", VT_VTQ_PATH, {"-X", "east"}, said));
  EXPECT_EQ("===== Cluster east =====\n\nvtq: 2512-304 An error occurred while receiving data from the "
            "Vantrel_negotiator daemon in cluster east.\n",
            said);
  EXPECT_EQ(1, count_in_file(east_.schedd_log(), "RemoteRelay from cluster main refused: cluster east does not take "
                                                 "jobs of user daemon from other clusters (exclude_users)."))
      << read_file(east_.schedd_log());
}

// East's inbound port against a daemon of main's host (this test, as root, with a credential
// for localhost): a request naming another cluster than the sender's, a credential made for
// another cluster and a replayed one are refused, each with its reason; nothing is queued.
TEST_F(TwoClusters, TheInboundScheddChecksTheSenderAndTheCredential) {
  if (getuid() != 0) GTEST_SKIP() << "a daemon's credential needs root or the daemons' user";
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("forged.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", errors));
  Job* job = f.buildJob("root");
  auto ask = [&](const std::string& sender, const std::string& credential, ScheddRemote::ForwardAnswer& a) {
    PeerCredential::configure(PrivateMunged::shared().socket(), "localhost");
    string err;
    int fd = Socket::connectInet("127.0.0.1", east_.inbound_port, 10000, err);
    if (fd < 0) return false;
    std::string why;
    if (PeerCredential::sendOpening(fd, why) != 0) {
      ::close(fd);
      return false;
    }
    VtStream s(fd, true);
    ScheddRemote::RemoteSubmit r;
    r.sender_cluster = sender;
    r.credential = credential;
    r.submit.job = job;
    RemoteSubmitJobOutbound* t = new RemoteSubmitJobOutbound(r);
    t->get_ref("test");
    bool ok = t->executeCommand(&s);
    a = t->answer();
    t->rel_ref("test");
    return ok;
  };
  auto credential = [](const std::string& payload) {
    std::string c, err;
    EXPECT_EQ(0, PeerCredential::make(PrivateMunged::shared().socket(), payload, c, err)) << err;
    return c;
  };
  const std::string good = credential(remoteRequestPayload("east"));
  struct Case {
    const char* what;
    std::string sender, credential;
    std::string message;
  } cases[] = {
      {"another sender cluster", "west", credential(remoteRequestPayload("east")),
       "the request names cluster west, but its sender localhost is an outbound schedd of cluster main."},
      {"a credential for another cluster", "main", credential(remoteRequestPayload("west")),
       "the requester's credential was not made for a request to cluster east."},
      {"a machine credential", "main", credential("localhost"),
       "the requester's credential was not made for a request to cluster east."},
      {"the submitter is root", "main", good, "a step may not run as root."},
      {"a replayed credential", "main", good, "the requester's credential is refused: "},
  };
  for (const Case& c : cases) {
    ScheddRemote::ForwardAnswer a;
    ASSERT_TRUE(ask(c.sender, c.credential, a)) << c.what << read_file(east_.schedd_log());
    EXPECT_EQ(1, a.result) << c.what;
    EXPECT_EQ(0u, a.message.find(c.message)) << c.what << ": " << a.message;
  }
  delete job;
  EXPECT_EQ(0, count_in_file(east_.schedd_log(), "vm.1")) << read_file(east_.schedd_log());
}

}  // namespace
