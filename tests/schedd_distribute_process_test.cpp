// The schedd's side of the central manager's distribute order (173) on the loopback with a
// scripted central manager: the schedd of the scale-across main cluster passes a held
// scale-across job to the named local clusters by resetting itself at each one's central
// manager (180); a cluster it cannot reach, or one that is no scale-across local cluster,
// is reported back with DistributeFail (183) naming it. Orders it cannot take are answered
// 1, from any other peer too, and an order it cannot read is logged while the schedd serves
// the next one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "net/TransAction.h"
#include "tests/harness/Harness.h"
#include "tests/harness/ScriptedCentralManager.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class ScheddDistribute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "spool", "log", "jobs"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_EQ(0, chmod(dir_.file("jobs").c_str(), 0777));
    ASSERT_TRUE(cm_.start());
    ASSERT_TRUE(other_.start());
    schedd_port_ = free_port();
    // east's central manager host is an address nothing listens on; west takes no
    // scale-across jobs.
    ASSERT_TRUE(write_file(dir_.file("hosts"), "127.0.0.1 localhost\n127.0.0.1 elsewhere\n127.0.9.1 eastcm\n"
                                               "127.0.9.2 westcm\n"));
    const std::string cfg =
        "CLUSTER_NAME = main\nCOMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") + "\nLOG = " +
        dir_.file("log") + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
        "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) + "\nSCHEDD_STREAM_PORT = " +
        std::to_string(schedd_port_) + "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\nSCALE_ACROSS_SCHEDULING = true\n" +
        "machine localhost {\n  central_manager = true\n  schedd_runs_here = true\n}\n"
        "machine elsewhere {\n  address = 127.0.0.1\n}\n"
        "multicluster main {\n  inbound_hosts = localhost\n  outbound_hosts = localhost\n"
        "  main_scale_across_cluster = true\n  inbound_schedd_port = " + std::to_string(free_port()) + "\n}\n"
        "multicluster east {\n  inbound_hosts = eastcm\n  allow_scale_across_jobs = true\n  inbound_schedd_port = " +
        std::to_string(free_port()) + "\n}\n"
        "multicluster west {\n  inbound_hosts = westcm\n  inbound_schedd_port = " + std::to_string(free_port()) +
        "\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")},
                              {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_HOSTS=" + dir_.file("hosts")},
                              dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] { return count_in_file(log(), "Vantrel_schedd: started.") == 1; }))
        << read_file(dir_.file("schedd.out"));
    chmod((dir_.file("comm") + "/Vantrel_schedd_stream").c_str(), 0777);
  }
  std::string log() const { return dir_.file("log/ScheddLog"); }
  // vtsubmit (with args) of a job that does nothing: the job's name, empty when refused.
  std::string submit(const std::string& name, const std::vector<std::string>& args) {
    std::string file = dir_.file("jobs/" + name);
    if (!write_file(file, "#!/bin/sh\n# @ queue\nexit 0\n") || chmod(file.c_str(), 0644) != 0) return "";
    std::vector<std::string> argv = {VT_VTSUBMIT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, dir_.file(name + ".out"),
                               dir_.file("jobs"));
    int status = 0;
    if (pid < 0 || !poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) return "";
    std::string said = read_file(dir_.file(name + ".out"));
    size_t b = said.find('"'), e = said.find('"', b + 1);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && e != std::string::npos ? said.substr(b + 1, e - b - 1)
                                                                                      : "";
  }
  // 173 from peer for job, naming the clusters; its answer.
  int distribute(ScriptedCentralManager& peer, const std::string& job, const std::vector<std::string>& clusters) {
    return peer.send(schedd_port_, 173, [&](VtStream& s) {
      string id(job.c_str());
      SimpleVector<string> names(0, 5);
      for (const auto& c : clusters) names.insert(string(c.c_str()));
      ElementArray a(names);
      return s.route(id) && s.route(a);
    });
  }
  // The DistributeFail reports the scripted central manager received: step, reason, cluster.
  std::vector<std::tuple<std::string, int, std::string>> failures() {
    std::vector<std::tuple<std::string, int, std::string>> out;
    for (const auto& r : cm_.records_of(183)) {
      VtStream in(r.data(), r.size());
      TransActionHeader h;
      string step, cluster;
      int reason = 0;
      if (in.skiprecord() && h.route(in) && in.route(step) && in.route(reason) && in.route(cluster))
        out.emplace_back(step.c_str(), reason, cluster.c_str());
    }
    return out;
  }

  TempDir dir_{"vt_dist"};
  ScriptedCentralManager cm_{"localhost", PrivateMunged::shared().socket()};
  ScriptedCentralManager other_{"elsewhere", PrivateMunged::shared().socket()};
  int schedd_port_ = 0;
  Child schedd_;
};

TEST_F(ScheddDistribute, AScaleAcrossJobGoesToEachLocalClusterAndEachOneNotReachedIsReported) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  const std::string sa = submit("sa.cmd", {"-S"});
  const std::string plain = submit("plain.cmd", {});
  ASSERT_FALSE(sa.empty()) << read_file(log());
  ASSERT_FALSE(plain.empty()) << read_file(log());

  // The orders and their answers: 0 taken, 1 refused (the job stays here, not passed).
  struct Case {
    std::string job;
    std::vector<std::string> clusters;
    int answer;
    std::string logged;
  } cases[] = {
      {sa, {"east", "west", "nowhere"}, 0, "DistributeJob: job " + sa + " is passed to cluster(s) east west nowhere."},
      {plain, {"east"}, 1, "is not passed to cluster(s) east: it is no scale-across job; answered 1."},
      {"localhost.99", {"east"}, 1, "is not passed to cluster(s) east: no such job is held here; answered 1."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer, distribute(cm_, c.job, c.clusters)) << c.job;
    EXPECT_EQ(1, count_in_file(log(), c.logged)) << c.job << "\n" << read_file(log());
  }
  // east's central manager cannot be reached: reported once the reset is given up; west and
  // an unknown cluster at once, as no scale-across local clusters.
  ASSERT_TRUE(poll_until([&] { return failures().size() >= 3; }, 90s)) << read_file(log());
  auto got = failures();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
  const std::string step = sa + ".0";
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int, std::string>>{
                     {step, 2, "east"}, {step, 3, "nowhere"}, {step, 3, "west"}}));
  EXPECT_EQ(1, count_in_file(log(), "RemoteScheddReset: the central manager of cluster east cannot be reached"))
      << read_file(log());

  // Any other peer is refused and answered 1, so it never counts on the job.
  EXPECT_EQ(1, distribute(other_, sa, {"east"}));
  EXPECT_TRUE(poll_until([&] { return count_in_file(log(), "DistributeJob from") == 1; })) << read_file(log());
  // An order whose list is not a list of names is logged and not answered; the next is served.
  EXPECT_EQ(ScriptedCentralManager::CLOSED, cm_.send(schedd_port_, 173, [](VtStream& s) {
    string id("localhost.6");
    int32_t not_a_list = 7;
    return s.route(id) && s.route(not_a_list);
  }));
  EXPECT_TRUE(poll_until([&] { return count_in_file(log(), "DistributeJob: the order cannot be read") == 1; }))
      << read_file(log());
  EXPECT_EQ(1, distribute(cm_, "localhost.7", {"east"}));
}

}  // namespace
