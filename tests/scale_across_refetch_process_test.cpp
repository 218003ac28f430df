// A scale-across local cluster that stops and comes back, on two clusters of the loopback
// (tests/harness/ClusterSet.h): main (the scale-across main cluster) and east (a local
// cluster). Stopped by its master, east tells main (186) and main marks it down; started
// again it makes contact, main marks it up and asks its schedd to fetch the jobs again for
// east (116): the schedd makes itself known to east's central manager again (180), which
// takes the copies in (181) and reports their arrival (172).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/VtStream.h"
#include "core/string.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "tests/harness/ClusterSet.h"
#include "util/Vector.h"

namespace vt_test {
namespace {

class ScaleAcrossRefetch : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  ScaleAcrossRefetch() { negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG"; }
  std::string logs() {
    std::string s;
    for (const char* c : {"main", "east"})
      s += std::string("---- ") + c + "'s central manager\n" + read_file(cm_log(c)) + "\n---- " + c +
           "'s schedd\n" + read_file(schedd_log(c)) + "\n";
    return s;
  }
  bool logged(const std::string& f, const std::string& text, int times = 1) {
    return poll_until([&] { return count_in_file(f, text) >= times; }, 120s);
  }
  // Stops east (its notice marks it down on main) and starts it again; true once main
  // marked it up again (the times-th time).
  bool bounce_east(int times_up) {
    if (!stop_cluster("east")) return false;
    if (!logged(cm_log("main"), "Cluster east is marked DOWN.")) return false;
    std::string why;
    if (!restart_cluster("east", why)) {
      ADD_FAILURE() << why;
      return false;
    }
    return logged(cm_log("main"), "Cluster east is marked UP.", times_up);
  }
  const std::string arrived = "SA: Step main1.1.0 arrived\n";
};

// The copy on east of a running job (main's default scheduler runs it on main's machine):
// east's central manager loses it when it stops. Main's central manager sends a running step
// nowhere again; the refetch order it sends when east returns (116) is what brings the copy
// back: main's schedd answers it and resets itself at east's new central manager, which
// takes the copy in again and reports it.
TEST_F(ScaleAcrossRefetch, TheRefetchOrderBringsTheCopyBackToAReturningCluster) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit("main", "sa.cmd", "#!/bin/sh\n# @ queue\nsleep 600\n", said, {"-S"})) << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);
  ASSERT_TRUE(logged(cm_log("east"), arrived)) << logs();
  ASSERT_TRUE(logged(cm_log("main"), "VT: Step main1.1.0: STARTING from Schedd")) << logs();

  ASSERT_TRUE(bounce_east(2)) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RefetchJobs: the central manager asks for the jobs of cluster(s) east "
                                         "again.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RefetchJobs: schedd reset (180) queued to the central manager of cluster "
                                         "east.\n"))
      << logs();
  // East's new central manager holds the copy again and reports it.
  EXPECT_TRUE(logged(cm_log("east"), arrived, 2)) << logs();
  EXPECT_EQ(1, count_in_file(schedd_log("main"), "DistributeJob: job main1.1 is passed to cluster(s) east."))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "Transaction code 116")) << logs();
}

// Three clusters: the job goes to east and west.
class ScaleAcrossClusterDown : public ScaleAcrossRefetch {
 protected:
  ScaleAcrossClusterDown() { specs_ = {{"main", true, true}, {"east", false, true}, {"west", false, true}}; }
  // The port main's schedd listens on, as its configuration gives it.
  int main_schedd_port() {
    const std::string cfg = read_file(file("main", "Vantrel_config"));
    const std::string key = "SCHEDD_STREAM_PORT = ";
    const size_t at = cfg.find(key);
    return at == std::string::npos ? -1 : std::stoi(cfg.substr(at + key.size()));
  }
  // A cluster-down notice (187) naming cluster `down` and the steps, sent to main's schedd
  // from address `from` with a daemon's credential (this test's user is the daemons') that
  // speaks for `machine`. The schedd's answer, -1 when none came.
  int notice(const std::string& from, const std::string& machine, const std::string& down,
             const std::vector<std::string>& steps) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(main_schedd_port()));
    if (fd < 0 || inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        inet_pton(AF_INET, address(0).c_str(), &dst.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    PeerCredential::configure(PrivateMunged::shared().socket(), "");
    std::string cred, err;
    bool ok = PeerCredential::make(PeerCredential::socketPath(), machine, cred, err) == 0;
    std::string bytes = PeerCredential::openingRecord(cred);
    ok = ok && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    int32_t answer = -1;
    {
      VtStream s(fd, true);
      s.encode();
      TransActionHeader h;
      h.route_word = 187;
      h.version = VT_PROTOCOL_VERSION;
      h.origin = 3;
      string name(down.c_str());
      Vector<string> ids(0, 5);
      for (const std::string& id : steps) ids.insert(string(id.c_str()));
      if (ok && h.route(s) && s.route(name) && ids.route(s) && s.endofrecord(1)) {
        s.decode();
        if (!s.skiprecord() || !s.route(answer)) answer = -1;
      }
    }
    return answer;
  }
};

// The notice from main's central manager (its host, its address) that west is down: main's
// schedd resets itself again at the central manager of east, the job's other cluster, which
// takes the copy in again and reports it; west is sent nothing. The same notice from east's
// host is refused and changes nothing.
TEST_F(ScaleAcrossClusterDown, TheClusterDownNoticeHasTheJobsOtherClustersFetchItAgain) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  ASSERT_TRUE(logged(cm_log("main"), "Cluster west is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit("main", "sa.cmd", "#!/bin/sh\n# @ queue\nsleep 600\n", said, {"-S"})) << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);
  ASSERT_TRUE(logged(cm_log("east"), arrived)) << logs();
  ASSERT_TRUE(logged(cm_log("west"), arrived)) << logs();
  ASSERT_TRUE(logged(schedd_log("main"), "RemoteEnableNegotiatorQueue: the central manager of cluster west took")
              && logged(schedd_log("main"), "RemoteEnableNegotiatorQueue: the central manager of cluster east took"))
      << logs();

  // From east's host: not a central manager of main's configuration.
  EXPECT_EQ(-1, notice(address(1), host("east"), "west", {"main1.1.0"}));
  EXPECT_TRUE(logged(schedd_log("main"), "Transaction ClusterDown (187) from [" + address(1) + "] uid " +
                                             std::to_string(getuid()) + " machine east1 refused"))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "ClusterDown: cluster west is down")) << logs();

  EXPECT_EQ(1, notice(address(0), host("main"), "west", {"main1.1.0", "main1.9.0"}));
  EXPECT_TRUE(logged(schedd_log("main"), "ClusterDown: cluster west is down; 2 step(s) are to be passed to their "
                                         "other clusters again.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "ClusterDown: step main1.9.0 is no scale-across step held here; skipped.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "ClusterDown: schedd reset (180) queued to the central manager of cluster "
                                         "east.\n"))
      << logs();
  EXPECT_TRUE(logged(cm_log("east"), arrived, 2)) << logs();
  EXPECT_EQ(1, count_in_file(cm_log("west"), arrived)) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "ClusterDown: schedd reset (180) queued to the central manager of cluster west"))
      << logs();
}

// Both clusters run the backfill scheduler, whose pass distributes the idle scale-across
// steps.
class ScaleAcrossReturn : public ScaleAcrossRefetch {
 protected:
  ScaleAcrossReturn() {
    const std::string backfill = "SCHEDULER_TYPE = BACKFILL\n";
    specs_ = {{"main", true, true, 1, backfill, ""}, {"east", false, true, 2, backfill, ""}};
  }
};

// A job submitted while east is down is not sent there; once east is back it is
// distributed to east, whose central manager takes the copy in and reports it.
TEST_F(ScaleAcrossReturn, AJobSubmittedWhileEastIsDownReachesEastWhenItReturns) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  ASSERT_TRUE(stop_cluster("east"));
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked DOWN.")) << logs();
  std::string said;
  // More nodes than main has machines: only east can give them.
  ASSERT_EQ(0, submit("main", "sa.cmd",
                      "#!/bin/sh\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                      "# @ wall_clock_limit = 600\n# @ queue\nsleep 600\n",
                      said, {"-S"}))
      << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);
  // Main's passes see the step and send it nowhere while east is down.
  const int passes = count_in_file(cm_log("main"), "SA: Distribute: step main1.1.0 is ready");
  ASSERT_TRUE(logged(cm_log("main"), "SA: Distribute: step main1.1.0 is ready", passes + 2)) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("main"), "SA: Distribute: job main1.1 to clusters")) << logs();

  std::string why;
  ASSERT_TRUE(restart_cluster("east", why)) << why;
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.", 2)) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "SA: Distribute: job main1.1 to clusters east \n")) << logs();
  EXPECT_TRUE(logged(cm_log("east"), arrived)) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "SA: post(), wake up main1.1.0\n")) << logs();
  // The refetch order that came with east's return was taken (no job was meant for east yet).
  EXPECT_TRUE(logged(schedd_log("main"), "RefetchJobs: the central manager asks for the jobs of cluster(s) east "
                                         "again.\n"))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "Transaction code 116")) << logs();
}

}  // namespace
}  // namespace vt_test
