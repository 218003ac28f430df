// Several clusters on the loopback, for tests of the links between them: one work directory,
// one munged (PrivateMunged::shared), and per cluster its own configuration, log, spool and
// communication directories, with one Vantrel_master per machine on the cluster's own
// loopback range (cluster i on 127.0.<i+1>.x, its machines named <cluster>1, <cluster>2 ...,
// the first running the central manager, the schedd and a startd, the others a startd).
// Every configuration holds the multicluster stanzas of all clusters (inbound_hosts and
// outbound_hosts: the cluster's first machine), and every daemon finds the other clusters'
// hosts in one hosts file (VANTREL_HOSTS). The central managers share one stream port, each
// on its own host's address, as the links between them expect (docs/config.md); so do the
// startds, which the main cluster's schedd reaches for another cluster's share of a step,
// and the schedds, to which those startds report the share's end.
//
// The includer defines VT_MASTER_PATH, VT_NEGOTIATOR_PATH, VT_SCHEDD_PATH, VT_STARTD_PATH,
// VT_VTSUBMIT_PATH and VT_VTSTEPNOTIFY_PATH.
#pragma once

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
#include <vector>

#include "tests/harness/Harness.h"

namespace vt_test {

using namespace std::chrono_literals;

// One cluster of the set, as the test wants it before SetUp.
struct ClusterSpec {
  std::string name;
  bool main = false;          // main_scale_across_cluster
  bool scale_across = false;  // allow_scale_across_jobs (a local cluster when not main)
  int machines = 1;           // the first runs the central manager and the schedd
  std::string config;         // more lines of the cluster's configuration
  std::string stanza;         // more lines of the cluster's multicluster stanza
};

class ClusterSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(chmod(dir_.path().c_str(), 0711) == 0);
    std::string hosts;
    for (size_t i = 0; i < specs_.size(); ++i)
      for (int m = 1; m <= specs_[i].machines; ++m) hosts += address(i, m) + " " + host(i, m) + "\n";
    ASSERT_TRUE(write_file(hosts_file(), hosts));
    std::string why;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      // A port handed out free may be taken before a daemon binds it: new ports, again.
      if ((up = start_all(why))) break;
      stop_all();
    }
    ASSERT_TRUE(up) << why;
  }

  void TearDown() override {
    for (auto& [name, masters] : masters_)
      for (auto it = masters.rbegin(); it != masters.rend(); ++it) {
        Child& c = **it;
        if (!c.running()) continue;
        EXPECT_TRUE(c.signal(SIGTERM)) << name;
        EXPECT_TRUE(c.wait_exit(60s)) << name;
        EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0) << name << " " << c.status();
      }
  }

  // ---- what the test reads and does

  int index_of(const std::string& cluster) const {
    for (size_t i = 0; i < specs_.size(); ++i)
      if (specs_[i].name == cluster) return static_cast<int>(i);
    return -1;
  }
  // Host m (1 is the central manager's) of cluster i, and its address.
  std::string host(size_t i, int m = 1) const { return specs_[i].name + std::to_string(m); }
  std::string host(const std::string& cluster, int m = 1) const { return host(index_of(cluster), m); }
  static std::string address(size_t i, int m = 1) {
    return "127.0." + std::to_string(i + 1) + "." + std::to_string(m);
  }
  std::string top(const std::string& cluster) const { return dir_.file(cluster); }
  std::string file(const std::string& cluster, const std::string& f) const { return top(cluster) + "/" + f; }
  std::string config_file(const std::string& cluster) const { return file(cluster, "Vantrel.cfg"); }
  std::string cm_log(const std::string& cluster) const { return file(cluster, "log/NegotiatorLog"); }
  std::string schedd_log(const std::string& cluster) const { return file(cluster, "log/ScheddLog"); }
  std::string master_log(const std::string& cluster) const { return file(cluster, "log/MasterLog"); }
  std::string jobs(const std::string& cluster) const { return file(cluster, "jobs"); }
  std::string hosts_file() const { return dir_.file("hosts"); }
  // The environment a command of the cluster runs with.
  std::vector<std::string> command_env(const std::string& cluster) const {
    return {"VANTREL_CONFIG=" + config_file(cluster), "VANTREL_HOSTS=" + hosts_file()};
  }
  int negotiator_port() const { return negotiator_port_; }
  int startd_port() const { return startd_port_; }
  int schedd_port() const { return schedd_port_; }

  // The master of machine m of the cluster.
  Child& master(const std::string& cluster, int m = 1) { return *masters_[cluster][m - 1]; }
  // SIGTERM to the cluster's masters (the last machine's first): each stops its daemons.
  // True when each ended with 0 within the bound.
  bool stop_cluster(const std::string& cluster) {
    bool ok = true;
    auto& masters = masters_[cluster];
    for (auto it = masters.rbegin(); it != masters.rend(); ++it) {
      Child& c = **it;
      if (!c.running()) continue;
      ok = c.signal(SIGTERM) && c.wait_exit(60s) && WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0 && ok;
    }
    return ok;
  }
  // Starts the cluster's masters again on the same configuration; true when its daemons run.
  bool restart_cluster(const std::string& cluster, std::string& why) {
    masters_[cluster].clear();
    return start_cluster(static_cast<size_t>(index_of(cluster)), why);
  }
  // Rewrites the cluster's configuration (its ClusterSpec changed) and has its masters reread it.
  bool reconfigure(const std::string& cluster) {
    int i = index_of(cluster);
    if (i < 0 || !write_config(static_cast<size_t>(i))) return false;
    for (auto& c : masters_[cluster])
      if (!c->signal(SIGHUP)) return false;
    return true;
  }

  // vtsubmit of a job command file on the cluster as the jobs' owner (args before the
  // file); its exit status, what it said in said.
  int submit(const std::string& cluster, const std::string& name, const std::string& text, std::string& said,
             const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
    std::string path = jobs(cluster) + "/" + name;
    if (!write_file(path, text) || chmod(path.c_str(), 0644) != 0) return -1;
    std::vector<std::string> argv = {VT_VTSUBMIT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    std::vector<std::string> e = command_env(cluster);
    e.insert(e.end(), env.begin(), env.end());
    return run_as_owner(cluster, argv, e, name + ".out", said);
  }
  // Runs a program as the jobs' owner in the cluster's jobs directory: exit status (-1 when
  // it did not end in time), its output in said.
  int run_as_owner(const std::string& cluster, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const std::string& out_name, std::string& said) {
    std::string out = file(cluster, out_name);
    pid_t pid = start_as_owner(argv, env, out, jobs(cluster));
    return exit_of(pid, 60s, out, said);
  }

  // A program of the cluster run as the named user (the jobs' owner when empty) in the
  // cluster's jobs directory with the cluster's command environment: its exit status (-1 when
  // it did not end in time) and what it said.
  int run_as(const std::string& cluster, const std::string& user, const std::string& program,
             const std::vector<std::string>& args, std::string& said) {
    struct passwd* pw = user.empty() ? getpwuid(owner_uid()) : getpwnam(user.c_str());
    if (!pw) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    std::string out = file(cluster, "command.said");
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = command_env(cluster);
    env.push_back("PATH=/bin:/usr/bin");
    const std::string dir = jobs(cluster);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> a, e;
      for (std::string& w : argv) a.push_back(w.data());
      a.push_back(nullptr);
      for (std::string& w : env) e.push_back(w.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    return exit_of(pid, 90s, out, said);
  }
  // The exit status of the child pid (-1 when it did not end within bound: it is killed) and
  // its output file's text in said.
  static int exit_of(pid_t pid, std::chrono::milliseconds bound, const std::string& out, std::string& said) {
    int status = 0;
    bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    said = read_file(out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The name of the jobs' owner.
  static std::string owner_name() {
    struct passwd* pw = getpwuid(owner_uid());
    return pw ? pw->pw_name : "";
  }

  // ---- set before SetUp

  std::vector<ClusterSpec> specs_ = {{"main", true, true}, {"east", false, true}};
  std::string negotiator_debug_ = "D_NEGOTIATE D_MUSTER";
  TempDir dir_{"vt_cluster_set"};

 private:
  struct Ports {
    int collector, startd, master, master_dgram;
    int inbound;   // the inbound schedd's, unless the cluster's own stanza lines name one
  };

  bool start_all(std::string& why) {
    negotiator_port_ = free_port();
    startd_port_ = free_port();
    schedd_port_ = free_port();
    ports_.clear();
    masters_.clear();
    for (size_t i = 0; i < specs_.size(); ++i)
      ports_.push_back({free_port(), free_port(), free_port(), free_port(), free_port()});
    for (size_t i = 0; i < specs_.size(); ++i) {
      const std::string& name = specs_[i].name;
      if (!made_[name]) {
        for (const char* d : {"", "/comm", "/spool", "/log", "/jobs"})
          if (mkdir((top(name) + d).c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot make " + top(name) + d;
            return false;
          }
        for (int m = 2; m <= specs_[i].machines; ++m) mkdir(comm_of(i, m).c_str(), 0700);
        chmod(top(name).c_str(), 0711);
        chmod(file(name, "comm").c_str(), 0711);
        chmod(jobs(name).c_str(), 0777);
        made_[name] = true;
      }
      if (!write_config(i)) {
        why = "cannot write the configuration of " + name;
        return false;
      }
    }
    for (size_t i = 0; i < specs_.size(); ++i)
      if (!start_cluster(i, why)) return false;
    return true;
  }

  std::string comm_of(size_t i, int m) const {
    return m == 1 ? file(specs_[i].name, "comm") : file(specs_[i].name, "comm_" + host(i, m));
  }

  std::string stanzas() const {
    std::string s;
    for (size_t i = 0; i < specs_.size(); ++i) {
      const ClusterSpec& c = specs_[i];
      s += "multicluster " + c.name + " {\n  inbound_hosts = " + c.name + "1\n  outbound_hosts = " + c.name + "1\n";
      if (c.main) s += "  main_scale_across_cluster = true\n";
      if (c.scale_across && !c.main) s += "  allow_scale_across_jobs = true\n";
      // A port of the test's own: the default one may be another test's.
      if (c.stanza.find("inbound_schedd_port") == std::string::npos && i < ports_.size())
        s += "  inbound_schedd_port = " + std::to_string(ports_[i].inbound) + "\n";
      s += c.stanza + "}\n";
    }
    return s;
  }

  bool write_config(size_t i) {
    const ClusterSpec& c = specs_[i];
    const Ports& p = ports_[i];
    const std::string t = top(c.name);
    std::string cfg = "CLUSTER_NAME = " + c.name + "\nCOMM = " + t + "/comm\nSPOOL = " + t + "/spool\nLOG = " + t +
                      "/log\nNEGOTIATOR_STREAM_PORT = " + std::to_string(negotiator_port_) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(p.collector) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(startd_port_) +
                      "\nMASTER_STREAM_PORT = " + std::to_string(p.master) +
                      "\nMASTER_DGRAM_PORT = " + std::to_string(p.master_dgram) +
                      "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 2" +
                      // The cluster's own lines may set the schedd's status interval.
                      (c.config.find("SCHEDD_STEP_STATUS_INTERVAL") == std::string::npos
                           ? "\nSCHEDD_STEP_STATUS_INTERVAL = 1"
                           : "") +
                      "\nSCALE_ACROSS_SCHEDULING = true\nLOCAL_CM_POLLING_INTERVAL = 2" +
                      "\nNEGOTIATOR_DEBUG = " + negotiator_debug_ + "\nSTEP_NOTIFY_PROGRAM = " + VT_VTSTEPNOTIFY_PATH +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\nMASTER = " + VT_MASTER_PATH +
                      "\nNEGOTIATOR = " + VT_NEGOTIATOR_PATH + "\nSCHEDD = " + VT_SCHEDD_PATH +
                      "\nSTARTD = " + VT_STARTD_PATH + "\nVANTREL_ADMIN = " + me() +
                      "\nMASTER_SHUTDOWN_WAIT = 30\n" + c.config + stanzas();
    for (int m = 1; m <= c.machines; ++m) {
      cfg += "machine " + host(i, m) + " {\n  address = " + address(i, m) + "\n  max_starters = 2\n";
      if (m == 1) cfg += "  central_manager = true\n  schedd_runs_here = true\n";
      else cfg += "  COMM = " + comm_of(i, m) + "\n";
      cfg += "}\n";
    }
    return write_file(file(c.name, "Vantrel_config.new"), cfg) &&
           rename(file(c.name, "Vantrel_config.new").c_str(), file(c.name, "Vantrel_config").c_str()) == 0 &&
           write_file(config_file(c.name), "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n");
  }

  // Starts the masters of cluster i; true once its central manager, schedd and every startd
  // run and the central manager knows each machine's startd. A taken port leaves why empty.
  bool start_cluster(size_t i, std::string& why) {
    const ClusterSpec& c = specs_[i];
    const int cm_before = count_in_file(cm_log(c.name), "Vantrel_negotiator: started.");
    const int schedd_before = count_in_file(schedd_log(c.name), "Vantrel_schedd: started.");
    const int startd_before = count_in_file(file(c.name, "log/StartLog"), "Vantrel_startd: started.");
    auto& masters = masters_[c.name];
    for (int m = 1; m <= c.machines; ++m) {
      masters.push_back(std::make_unique<Child>());
      if (!masters.back()->start(VT_MASTER_PATH, {"-f"},
                                 {"VANTREL_CONFIG=" + config_file(c.name), "VANTREL_MACHINE=" + host(i, m),
                                  "VANTREL_HOSTS=" + hosts_file()},
                                 file(c.name, "master_" + host(i, m) + ".out"))) {
        why = "cannot start the master of " + host(i, m);
        return false;
      }
    }
    auto running = [&] {
      for (auto& x : masters)
        if (!x->running()) return false;
      return true;
    };
    bool ok = poll_until(
        [&] {
          if (!running()) return true;
          if (count_in_file(cm_log(c.name), "Vantrel_negotiator: started.") <= cm_before) return false;
          if (count_in_file(schedd_log(c.name), "Vantrel_schedd: started.") <= schedd_before) return false;
          if (count_in_file(file(c.name, "log/StartLog"), "Vantrel_startd: started.") < startd_before + c.machines)
            return false;
          for (int m = 1; m <= c.machines; ++m)
            if (count_in_file(cm_log(c.name), "Marking startd available in machine object for " + host(i, m) + "\n") == 0)
              return false;
          return true;
        },
        90s);
    if (ok && running()) {
      chmod((file(c.name, "comm") + "/Vantrel_schedd_stream").c_str(), 0777);
      return true;
    }
    why = count_in_file(cm_log(c.name), "Address already in use") > 0 ||
                  count_in_file(master_log(c.name), "Address already in use") > 0
              ? "a port was taken"
              : "cluster " + c.name + " did not start:\n" + read_file(master_log(c.name)) + read_file(cm_log(c.name));
    return false;
  }

  void stop_all() {
    for (auto& [name, masters] : masters_)
      for (auto it = masters.rbegin(); it != masters.rend(); ++it)
        if ((*it)->running()) {
          (*it)->signal(SIGTERM);
          if (!(*it)->wait_exit(60s)) (*it)->kill_now();
        }
    masters_.clear();
  }

  int negotiator_port_ = 0;
  int startd_port_ = 0;
  int schedd_port_ = 0;
  std::vector<Ports> ports_;
  std::map<std::string, std::vector<std::unique_ptr<Child>>> masters_;
  std::map<std::string, bool> made_;
};

}  // namespace vt_test
