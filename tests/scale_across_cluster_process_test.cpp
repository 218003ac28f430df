// A scale-across job on two clusters of the loopback (tests/harness/ClusterSet.h): main (the
// scale-across main cluster) and east (a local cluster). Submitted with vtsubmit -S on main,
// its central manager orders main's schedd to distribute it (173); the schedd resets itself
// at east's central manager as east's remote schedd (180), answers east's send-all (181)
// with the job and its job maps and east's enable order (182); east takes the copy in and
// reports its arrival to main (172), where the step's arrival state for east is RECEIVED. A
// remote schedd reset sent to the main cluster is logged and ignored there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ScaleAcrossClusters : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  ScaleAcrossClusters() {
    negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG";
    // East forwards the cancel of a distributed copy with RELEASEDIR/bin/vtcancel.
    specs_[index_of("east")].config = "RELEASEDIR = " + release_dir() + "\n";
  }
  void SetUp() override {
    const std::string bin = release_dir() + "/bin";
    ASSERT_TRUE(mkdir(release_dir().c_str(), 0755) == 0 && mkdir(bin.c_str(), 0755) == 0);
    ASSERT_EQ(0, symlink(VT_VTCANCEL_PATH, (bin + "/vtcancel").c_str()));
    ASSERT_EQ(0, symlink(VT_VTHOLD_PATH, (bin + "/vthold").c_str()));
    ClusterSet::SetUp();
  }
  std::string release_dir() const { return dir_.file("release"); }
  // A command of the cluster run as user (the jobs' owner when empty).
  int command(const std::string& cluster, const std::string& user, const std::string& program,
              const std::vector<std::string>& args, std::string& said) {
    return run_as(cluster, user, program, args, said);
  }
  // Main's queue as vtq shows it to the jobs' owner.
  std::string main_queue() {
    std::string said;
    command("main", "", VT_VTQ_PATH, {}, said);
    return said;
  }
  std::string logs() {
    return read_file(cm_log("main")) + "\n---- main's schedd\n" + read_file(schedd_log("main")) +
           "\n---- east\n" + read_file(cm_log("east"));
  }
  bool logged(const std::string& file, const std::string& text) {
    return poll_until([&] { return count_in_file(file, text) >= 1; }, 60s);
  }
  // The remote schedd reset (180, an empty record, no answer) to the central manager of
  // cluster `to`, from address `from` with a daemon's credential that speaks for `machine`.
  bool send_reset(const std::string& to, const std::string& from, const std::string& machine) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(negotiator_port()));
    if (fd < 0 || inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        inet_pton(AF_INET, address(index_of(to)).c_str(), &dst.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    PeerCredential::configure(PrivateMunged::shared().socket(), "");
    std::string cred, err;
    bool ok = PeerCredential::make(PeerCredential::socketPath(), machine, cred, err) == 0;
    std::string bytes = PeerCredential::openingRecord(cred);
    ok = ok && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    VtStream s(fd, true);
    s.encode();
    TransActionHeader h;
    h.route_word = 180;
    h.version = VT_PROTOCOL_VERSION;
    h.origin = 1;
    return ok && h.route(s) && s.endofrecord(1);
  }
};

TEST_F(ScaleAcrossClusters, AJobSubmittedOnMainReachesEastAsADistributedCopy) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  // It runs until the test has seen what it waits for, so that main's schedd holds it.
  const std::string go = file("main", "jobs/go");
  ASSERT_EQ(0, submit("main", "sa.cmd", "#!/bin/sh\n# @ queue\nwhile [ ! -e " + go + " ]; do sleep 0.1; done\n", said,
                      {"-S"}))
      << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);

  // Main's central manager distributes it; its schedd passes it on.
  EXPECT_TRUE(logged(cm_log("main"), "SA: Distribute: job main1.1 to clusters east \n")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "DistributeJob: job main1.1 is passed to cluster(s) east.")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"),
                     "RemoteSendAllJobs: 1 scale-across job(s) sent to the central manager of cluster east."))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteEnableNegotiatorQueue: the central manager of cluster east took the "
                                         "jobs."))
      << logs();
  // East takes the copy in and reports it; main takes the report.
  EXPECT_TRUE(logged(cm_log("east"), "SA: Step main1.1.0 arrived\n")) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "SA: post(), wake up main1.1.0\n")) << logs();
  // East asked in its own name, and main's schedd answered east alone.
  EXPECT_EQ(0, count_in_file(cm_log("east"), "runs no schedd")) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "Unable to find local cluster information")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "DistributeFail")) << logs();
  EXPECT_TRUE(write_file(go, ""));
}

// East's schedd is no remote schedd of the main cluster: main's central manager logs the
// reset and ignores it.
TEST_F(ScaleAcrossClusters, TheMainClusterIgnoresARemoteScheddReset) {
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  ASSERT_TRUE(send_reset("main", address(index_of("east")), host("east")));
  EXPECT_TRUE(logged(cm_log("main"), "The scale-across main CM unexpectedly received the RemoteSendAllJobsCmd command "
                                     "from east1. There is likely to be an error in the VT configuration. The "
                                     "transaction is ignored."))
      << logs();
  EXPECT_EQ(0, count_in_file(cm_log("main"), "Sent SEND_ALL_JOBS (181)")) << logs();
}


// The cancel of the distributed copy on east is not carried out there: east's central
// manager, after its own ownership check, runs vtcancel -X main as the requester, and main
// cancels the job through its schedds. A user who may not cancel the job is refused on
// east and nothing is forwarded.
TEST_F(ScaleAcrossClusters, ACancelOfTheCopyOnEastIsForwardedToMainAsTheRequester) {
  if (getuid() != 0) GTEST_SKIP() << "the commands run as two users";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  const std::string go = file("main", "jobs/go");
  ASSERT_EQ(0, submit("main", "sa.cmd", "#!/bin/sh\n# @ queue\nwhile [ ! -e " + go + " ]; do sleep 0.1; done\n", said,
                      {"-S"}))
      << said;
  ASSERT_TRUE(logged(cm_log("east"), "SA: Step main1.1.0 arrived\n")) << logs();
  ASSERT_NE(std::string::npos, main_queue().find("main1.1.0")) << main_queue();
  const std::string forwarded = "SA: Generated cmd is " + release_dir() + "/bin/vtcancel -X main main1.1.0\n";

  struct {
    const char* user;   // empty: the jobs' owner
    int status;
    const char* said;
    int forwards;       // forwarded commands in east's log after it
  } requests[] = {
      {"daemon", 1, "vtcancel: You are not authorized to issue this command. Only the owner of the job or the "
                    "Vantrel administrator may issue the vtcancel command.\n"
                    "vtcancel: 2512-283 Cancel command has not been sent to the central manager.\n", 0},
      {"", 0, "vtcancel: Cancel command has been sent to the central manager.\n", 1},
  };
  for (const auto& r : requests) {
    EXPECT_EQ(r.status, command("east", r.user, VT_VTCANCEL_PATH, {"main1.1.0"}, said)) << r.user << said;
    EXPECT_EQ(r.said, said) << r.user;
    if (r.forwards > 0) EXPECT_TRUE(logged(cm_log("east"), forwarded)) << logs();
    EXPECT_EQ(r.forwards, count_in_file(cm_log("east"), forwarded)) << r.user << logs();
  }
  // The forwarded command reached main's central manager through the schedds as the owner,
  // and main cancelled the job.
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteRelay: " + owner_name() + " (uid " + std::to_string(owner_uid()) +
                                              ") of cluster east"))
      << read_file(schedd_log("main"));
  EXPECT_TRUE(poll_until([&] { return main_queue().find("main1.1.0") == std::string::npos; }, 60s)) << main_queue()
                                                                                                      << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "command has not been sent to the main central manager")) << logs();
  EXPECT_TRUE(write_file(go, ""));
}

// Main runs the backfill scheduler, whose pass distributes the idle scale-across steps, and
// has a class that allows them.
class ScaleAcrossBackfill : public ScaleAcrossClusters {
 protected:
  ScaleAcrossBackfill() {
    specs_[index_of("main")].config = "SCHEDULER_TYPE = BACKFILL\nclass sa {\n  allow_scale_across = true\n}\n";
  }
};

// On the main cluster vtmodify turns a held job of a class that allows it into a scale-across
// job: answered, and once released the pass distributes it to east. Back to "none" is
// refused there, as the main cluster schedules it.
TEST_F(ScaleAcrossBackfill, AModifiedJobBecomesAScaleAcrossJobOnMain) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  const std::string go = file("main", "jobs/go");
  ASSERT_EQ(0, submit("main", "plain.cmd", "#!/bin/sh\n# @ class = sa\n# @ hold = user\n# @ wall_clock_limit = 600\n# @ queue\n"
                      "while [ ! -e " + go + " ]; do sleep 0.1; done\n", said))
      << said;
  ASSERT_TRUE(poll_until([&] { return main_queue().find("main1.1.0") != std::string::npos; }, 60s)) << main_queue() << logs();
  struct {
    const char* value;
    int status;
    const char* said;   // found in what vtmodify said
  } changes[] = {
      {"scale_across", 0, ""},
      {"SCALE_ACROSS", 0, ""},   // the same option: nothing changes
      {"none", 1, "2512-988 The cluster_option cannot be modified for a scale-across job step when the scheduling "
                  "cluster for the job step is the main cluster."},
  };
  for (const auto& c : changes) {
    EXPECT_EQ(c.status, command("main", "", VT_VTMODIFY_PATH, {"-k", std::string("cluster_option=") + c.value,
                                                                "main1.1.0"}, said))
        << c.value << said << read_file(cm_log("main"));
    EXPECT_NE(std::string::npos, said.find(c.said)) << c.value << said;
  }
  EXPECT_EQ(0, count_in_file(cm_log("main"), "SA: Distribute: job main1.1")) << logs();
  EXPECT_EQ(0, command("main", "", VT_VTHOLD_PATH, {"-r", "main1.1.0"}, said)) << said;
  EXPECT_TRUE(logged(cm_log("main"), "SA: Distribute: job main1.1 to clusters east \n")) << logs();
  EXPECT_TRUE(logged(cm_log("east"), "SA: Step main1.1.0 arrived\n")) << logs();
  EXPECT_TRUE(write_file(go, ""));
}

}  // namespace
}  // namespace vt_test
