// The advance-reservation commands as programs against a real cluster: the fixtures of the
// reservation road tests (the whole road's cluster under the backfill scheduler, and one host
// run by its master whose central manager can be killed and started again).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

namespace vt_test {

using namespace std::chrono_literals;

struct Said {
  int status = -1;   // the exit status; -1 when the program did not end normally
  std::string out;
};

// The local time text "mm/dd/yyyy HH:MM" of t.
inline std::string time_text(time_t t) {
  char text[64];
  strftime(text, sizeof text, "%m/%d/%Y %H:%M", localtime(&t));
  return text;
}

// The line of text that begins with head ("" when none).
inline std::string line_of(const std::string& text, const std::string& head) {
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
    if (at == 0 || text[at - 1] == '\n') return text.substr(at, text.find('\n', at) - at);
  return "";
}

// The long listing's value of a label ("" when the label is not there).
inline std::string field(const std::string& listing, const std::string& label) {
  size_t at = listing.find(" " + label + ": ");
  if (at == std::string::npos) return "";
  at += label.size() + 3;
  return listing.substr(at, listing.find('\n', at) - at);
}

// The commands as programs run as the jobs' owner in jobs, with the configuration of top.
class Commands {
 public:
  explicit Commands(const TempDir& top) : top_(top) {}

  Said command(const std::string& name, const std::vector<std::string>& args) {
    return command_at(std::string(VT_COMMANDS_DIR) + "/" + name, args, name);
  }

  // Polls vtqres with args until its output satisfies pred; the last output in last.
  bool qres_until(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& pred,
                  Said& last, std::chrono::milliseconds bound = 60s) {
    return poll_until([&] {
      last = command("vtqres", args);
      return last.status == 0 && pred(last.out);
    }, bound);
  }

  // vtsubmit of a job command file; the job id ("" when none).
  std::string submit(const std::string& name, const std::string& text) {
    const std::string file = top_.file("jobs/" + name);
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return "";
    Said s = command_at(VT_VTSUBMIT_PATH, {file}, name);
    EXPECT_EQ(0, s.status) << s.out;
    size_t b = s.out.find('"'), e = s.out.find('"', b + 1);
    return b == std::string::npos || e == std::string::npos ? "" : s.out.substr(b + 1, e - b - 1);
  }

  // The reservation id vtmkres named ("" when none).
  static std::string made_id(const std::string& said) {
    const std::string head = "vtmkres: The reservation ";
    size_t at = said.find(head);
    if (at == std::string::npos) return "";
    at += head.size();
    return said.substr(at, said.find(' ', at) - at);
  }

 private:
  Said command_at(const std::string& path, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = top_.file(name + "." + std::to_string(++runs_) + ".out");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + top_.file("Vantrel.cfg")}, out, top_.file("jobs"));
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  const TempDir& top_;
  int runs_ = 0;
};

inline const char* const kReservationConfig =
    "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 10\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
    "user default {\n  max_reservations = 5\n}\n";

class Reservations : public Road, public Commands {
 protected:
  Reservations() : Commands(dir_) {
    extra_config_ = kReservationConfig;
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG D_RESERVATION";
    servers_ready_ = [this] {
      for (const auto& machine : kMachines)
        if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
      return true;
    };
  }
  std::string logs() const { return read_file(schedd_log()) + read_file(cm_log()); }
};

// A step no machine takes: it stays Idle, and may be bound.
inline const char* const kNowhereJob =
    "#!/bin/sh\n# @ requirements = (Machine == \"no_such_machine\")\n# @ wall_clock_limit = 60\n"
    "# @ queue\nexit 0\n";


// One host run by its master: the master starts a central manager killed with SIGKILL again
// and tells the schedd, whose reset brings its reservations back (131).
class ReservationRestart : public ::testing::Test, public Commands {
 protected:
  ReservationRestart() : Commands(dir_) {}
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(make_cluster_dirs(dir_.path()));
    std::string cfg =
        "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") + "\nLOG = " + dir_.file("log") +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
        "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMASTER_DGRAM_PORT = " + std::to_string(free_port()) +
        "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 2\nSCHEDD_STEP_STATUS_INTERVAL = 1" +
        "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\nMASTER = " + VT_MASTER_PATH +
        "\nNEGOTIATOR = " + VT_NEGOTIATOR_PATH + "\nSCHEDD = " + VT_SCHEDD_PATH + "\nSTARTD = " + VT_STARTD_PATH +
        "\nNEGOTIATOR_DEBUG = D_RESERVATION\nMASTER_SHUTDOWN_WAIT = 20\nVANTREL_ADMIN = " + me() + "\n" +
        reservation_config_ + extra_config_ +
        "machine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
        "  address = 127.0.0.1\n  max_starters = 2\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
    ASSERT_TRUE(master_.start(VT_MASTER_PATH, {"-f"}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                              dir_.file("master.out")));
    ASSERT_TRUE(poll_until([&] {
      return !master_.running() || (count_in_file(schedd_log(), "Vantrel_schedd: started.") == 1 &&
                                    count_in_file(cm_log(), "Marking startd available in machine object for localhost") > 0);
    }, 60s) && master_.running()) << logs();
    ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));
  }
  void TearDown() override {
    if (!master_.running()) return;
    EXPECT_TRUE(master_.signal(SIGTERM));
    EXPECT_TRUE(master_.wait_exit(60s)) << logs();
  }
  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }
  std::string logs() const {
    return read_file(dir_.file("log/MasterLog")) + read_file(schedd_log()) + read_file(cm_log());
  }

  TempDir dir_{"vt_res_restart"};
  Child master_;
  // Set by a derived fixture's constructor: the reservation keywords in place of
  // kReservationConfig, and global keywords added to the configuration.
  std::string reservation_config_ = kReservationConfig;
  std::string extra_config_;
};

}  // namespace vt_test
