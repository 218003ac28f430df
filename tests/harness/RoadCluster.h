// The whole road's cluster on the loopback, for tests of jobs from vtsubmit: a real
// Vantrel_negotiator, Vantrel_schedd and three Vantrel_startd on 127.0.0.1 to 127.0.0.3 in a
// temporary directory. The including test target defines VT_NEGOTIATOR_PATH,
// VT_SCHEDD_PATH, VT_STARTD_PATH, VT_VTSUBMIT_PATH and VT_VTSTEPNOTIFY_PATH.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/Harness.h"

namespace vt_test {

using namespace std::chrono_literals;

inline const std::vector<std::pair<std::string, std::string>> kMachines = {
    {"localhost", "127.0.0.1"}, {"node2", "127.0.0.2"}, {"node3", "127.0.0.3"}};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(make_cluster_dirs(dir_.path()));
    // A port handed out free may be taken by another program before a daemon binds it: the
    // cluster is then started again on other ports.
    std::string why;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      if ((up = start_cluster(why))) break;
      stop_all();
      for (const char* f : {"log/NegotiatorLog", "log/ScheddLog", "log/StartLog"}) unlink(dir_.file(f).c_str());
    }
    ASSERT_TRUE(up) << (why.empty() ? std::string("a port was taken on each attempt") : why);
  }

  // Writes the configuration on fresh ports and starts the daemons: true when every machine
  // is on the server path; else why tells what did not start, empty when a port was taken.
  bool start_cluster(std::string& why) {
    std::string cfg = "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                      "\nLOG = " + dir_.file("log") +
                      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 5"
                      "\nSCHEDD_STEP_STATUS_INTERVAL = 1\nNEGOTIATOR_DEBUG = " + negotiator_debug_ +
                      "\nSTEP_NOTIFY_PROGRAM = " + VT_VTSTEPNOTIFY_PATH +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n" + extra_config_;
    for (const auto& [name, address] : kMachines) {
      cfg += "machine " + name + " {\n  address = " + address + "\n";
      if (name == "localhost") cfg += "  central_manager = true\n  schedd_runs_here = true\n";
      // node3 gives no max_starters: it runs one step per CPU. A keyword the test sets for
      // the machine takes the place of the harness's own.
      std::map<std::string, std::string> keywords;
      keywords[name == "node3" ? "cpus" : "max_starters"] = "2";
      if (auto set = machine_keywords_.find(name); set != machine_keywords_.end())
        for (const auto& [keyword, value] : set->second) keywords[keyword] = value;
      for (const auto& [keyword, value] : keywords) cfg += "  " + keyword + " = " + value + "\n";
      if (auto own = machine_config_.find(name); own != machine_config_.end()) cfg += own->second;
      cfg += "}\n";
    }
    why = "the configuration cannot be written";
    if (!write_file(dir_.file("Vantrel_config"), cfg) ||
        !write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"))
      return false;
    // Waits for the daemon's start line; a daemon that ended on a taken port leaves why empty.
    auto started = [&](const std::string& name, const std::string& log, const std::string& line, int count) {
      Child& c = *children_.back().second;
      if (poll_until([&] { return count_in_file(log, line) == count || !c.running(); }, 60s) &&
          count_in_file(log, line) == count)
        return true;
      why = count_in_file(log, "Address already in use") > 0
                ? ""
                : name + " did not start:\n" + read_file(dir_.file(name + ".out")) + read_file(log);
      return false;
    };
    if (!start("negotiator", VT_NEGOTIATOR_PATH, {}, negotiator_env_) ||
        !started("negotiator", cm_log(), "Vantrel_negotiator: started.", 1))
      return false;
    if (!start("schedd", VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, schedd_env_) ||
        !started("schedd", schedd_log(), "Vantrel_schedd: started.", 1))
      return false;
    why = "the schedd's socket cannot be opened to the owner";
    if (chmod((dir_.file("comm") + "/Vantrel_schedd_stream").c_str(), 0777) != 0) return false;
    int n = 0;
    for (const auto& [name, address] : kMachines) {
      std::string comm = dir_.file("comm_" + name);
      mkdir(comm.c_str(), 0700);
      if (!start("startd_" + name, VT_STARTD_PATH, {"-f", "-c", comm}, {"VANTREL_MACHINE=" + name}) ||
          !started("startd_" + name, dir_.file("log/StartLog"), "Vantrel_startd: started.", ++n))
        return false;
    }
    // Every machine reported a run policy that puts it on the server path.
    auto on_path = [&] {
      return servers_ready_ ? servers_ready_() : count_in_file(cm_log(), "Count of available servers is 3\n") > 0;
    };
    if (!poll_until(on_path, 30s)) {
      why = "the machines did not join the server path:\n" + read_file(cm_log()) + read_file(dir_.file("log/StartLog"));
      return false;
    }
    why.clear();
    return true;
  }

  // SIGTERM to every daemon, startds first; waits for each.
  void stop_all() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it)
      if (it->second->running()) {
        it->second->signal(SIGTERM);
        if (!it->second->wait_exit(30s)) it->second->kill_now();
      }
    children_.clear();
  }

  void TearDown() override {
    // Startds first, then the schedd and the central manager; each ends with 0.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      Child& c = *it->second;
      if (!c.running()) continue;
      EXPECT_TRUE(c.signal(SIGTERM));
      EXPECT_TRUE(c.wait_exit(30s)) << it->first;
      EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0)
          << it->first << " " << c.status() << "\n" << read_file(dir_.file(it->first + ".out"));
    }
  }

  bool start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
             std::vector<std::string> env) {
    env.push_back("VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"));
    children_.emplace_back(name, std::make_unique<Child>());
    return children_.back().second->start(program, args, env, dir_.file(name + ".out"));
  }

  std::string jobs() const { return dir_.file("jobs"); }
  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }

  // Starts vtsubmit (with -s when wait) of a job command file as the jobs' owner.
  pid_t spawn_submit(const std::string& name, const std::string& text, bool wait) {
    std::string file = jobs() + "/" + name;
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return -1;
    std::string out = dir_.file(name + ".out");
    std::string config = "VANTREL_CONFIG=" + dir_.file("Vantrel.cfg");
    std::vector<std::string> argv = {VT_VTSUBMIT_PATH};
    if (wait) argv.push_back("-s");
    argv.push_back(file);
    return start_as_owner(argv, {config}, out, jobs());   // the steps run in jobs()
  }

  // vtsubmit's exit status (-1 when it did not end normally); what it said in said.
  int finish_submit(pid_t pid, const std::string& name, std::string& said) {
    int status = 0;
    bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    said = read_file(dir_.file(name + ".out"));
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The job id vtsubmit named ("" when none).
  static std::string job_of(const std::string& said) {
    size_t b = said.find('"'), e = said.find('"', b + 1);
    return b == std::string::npos || e == std::string::npos ? "" : said.substr(b + 1, e - b - 1);
  }

  std::string extra_config_;   // more cluster settings, set before SetUp
  std::vector<std::string> schedd_env_;   // more of the schedd's environment, set before SetUp
  std::vector<std::string> negotiator_env_;   // more of the central manager's environment, set before SetUp
  std::map<std::string, std::string> machine_config_;   // more lines of a machine's stanza, set before SetUp
  // Keywords of a machine's stanza by machine, each written once in place of the harness's
  // own value (max_starters, cpus); set before SetUp.
  std::map<std::string, std::map<std::string, std::string>> machine_keywords_;
  // Whether every machine is on the server path, where the negotiation cycle's count of
  // available servers does not tell (set before SetUp).
  std::function<bool()> servers_ready_;
  std::string negotiator_debug_ = "D_NEGOTIATE";   // the central manager's debug flags, set before SetUp
  TempDir dir_{"vt_whole_road"};
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> children_;
};

}  // namespace vt_test
