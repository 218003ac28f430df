// The schedd's answer to the central manager's distribute order (173) on the loopback with a
// scripted central manager: the schedd does not pass jobs to other clusters, so it answers
// 2 ("try later") and says so in its log, to the central manager and to any other peer; an
// order it cannot read is logged and the schedd serves the next one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "tests/harness/Harness.h"
#include "tests/harness/ScriptedCentralManager.h"

using namespace vt_test;

namespace {

class ScheddDistribute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "spool", "log"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_TRUE(cm_.start());
    ASSERT_TRUE(other_.start());
    schedd_port_ = free_port();
    const std::string cfg = "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                            "\nLOG = " + dir_.file("log") + "\nNEGOTIATOR_STREAM_PORT = " +
                            std::to_string(cm_.port()) + "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                            "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                            "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                            "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                            "\nmachine localhost {\n  central_manager = true\n  schedd_runs_here = true\n}\n"
                            "machine elsewhere {\n  address = 127.0.0.1\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")},
                              {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] { return count_in_file(log(), "Vantrel_schedd: started.") == 1; }))
        << read_file(dir_.file("schedd.out"));
  }
  std::string log() const { return dir_.file("log/ScheddLog"); }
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

  TempDir dir_{"vt_dist"};
  ScriptedCentralManager cm_{"localhost", PrivateMunged::shared().socket()};
  ScriptedCentralManager other_{"elsewhere", PrivateMunged::shared().socket()};
  int schedd_port_ = 0;
  Child schedd_;
};

TEST_F(ScheddDistribute, TheOrderIsAnsweredNotAvailable) {
  EXPECT_EQ(2, distribute(cm_, "localhost.4", {"east", "west"})) << read_file(log());
  EXPECT_EQ(1, count_in_file(log(), "DistributeJob: job localhost.4 is not passed to cluster(s) east west: passing a "
                                    "job to another cluster is not available; answered 2 (try later)."))
      << read_file(log());
  // Any other peer is refused, and answered the same, so it never counts on the job.
  EXPECT_EQ(2, distribute(other_, "localhost.5", {"east"}));
  EXPECT_TRUE(poll_until([&] { return count_in_file(log(), "DistributeJob from") == 1; })) << read_file(log());
  EXPECT_EQ(0, count_in_file(log(), "job localhost.5 is not passed"));
  // An order whose list is not a list of names is logged and not answered; the next is served.
  EXPECT_EQ(ScriptedCentralManager::CLOSED, cm_.send(schedd_port_, 173, [](VtStream& s) {
    string id("localhost.6");
    int32_t not_a_list = 7;
    return s.route(id) && s.route(not_a_list);
  }));
  EXPECT_TRUE(poll_until([&] { return count_in_file(log(), "DistributeJob: the order cannot be read.") +
                                          count_in_file(log(), "holds no list of cluster names") ==
                                      1; }))
      << read_file(log());
  EXPECT_EQ(2, distribute(cm_, "localhost.7", {"east"}));
}

}  // namespace
