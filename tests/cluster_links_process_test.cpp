// The links between two clusters' central managers on real processes (harness/ClusterSet.h):
// main (the scale-across main cluster) and east (a local cluster), each with its own master,
// central manager, schedd and startd.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "core/VtStream.h"
#include "core/string.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ClusterLinksTest : public ClusterSet {
 protected:
  // D_CONFIG: the poll's answers.
  ClusterLinksTest() { negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG"; }
  // Lines of the central manager's log of the cluster that hold text.
  int cm_lines(const std::string& cluster, const std::string& text) { return count_in_file(cm_log(cluster), text); }
  bool east_up_on_main(int times = 1) {
    return poll_until([&] { return cm_lines("main", "Cluster east is marked UP.") >= times; }, 60s);
  }
  std::string logs() { return read_file(cm_log("main")) + "\n---- east\n" + read_file(cm_log("east")); }

  // A shutdown notice naming cluster `name`, sent to main's central manager from address
  // `from` with a daemon's credential (this test's user is the daemons') that speaks for
  // `machine`. True when it was written.
  bool forge_shutdown_notice(const std::string& from, const std::string& machine, const std::string& name) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(negotiator_port()));
    if (fd < 0 || inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        inet_pton(AF_INET, address(0).c_str(), &dst.sin_addr) != 1 ||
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
    if (ok) {
      VtStream s(fd);
      s.encode();
      TransActionHeader h;
      h.route_word = 186;
      h.version = VT_PROTOCOL_VERSION;
      h.origin = 3;
      string n(name.c_str());
      ok = h.route(s) && s.route(n) && s.endofrecord(1);
    }
    close(fd);
    return ok;
  }
};

// East contacts main at its start; main takes the contact and, on the reset notice that
// follows it, marks east up (down first only when it was up) and asks for contact back.
TEST_F(ClusterLinksTest, FirstContactMarksTheLocalClusterUp) {
  ASSERT_TRUE(east_up_on_main()) << read_file(cm_log("main")) << read_file(cm_log("east"));
  EXPECT_GE(cm_lines("main", "Contact from the central manager of cluster east"), 1);
  EXPECT_GE(cm_lines("east", "Contact with the central manager of cluster main is established."), 1);
  EXPECT_GE(cm_lines("main", "SA: Starting thread to reset cluster east state."), 1);
  EXPECT_EQ(cm_lines("main", "Cluster east is marked DOWN."), 0);
  EXPECT_TRUE(poll_until([&] { return cm_lines("main", "Contact with the central manager of cluster east is established.") >= 1; }, 60s));
  EXPECT_EQ(cm_lines("main", "Notice from"), 0) << read_file(cm_log("main"));
}

// East's central manager, stopped by its master, tells main before it exits: main marks
// east down and polls it while it is down; east started again makes contact anew and is
// marked up again.
TEST_F(ClusterLinksTest, AStoppedLocalClusterIsMarkedDownThenUpWhenItReturns) {
  ASSERT_TRUE(east_up_on_main()) << logs();
  ASSERT_TRUE(stop_cluster("east"));
  // The notice went out before east's central manager ended (its log says so, and main got it).
  EXPECT_TRUE(poll_until([&] { return cm_lines("main", "Cluster east is marked DOWN.") >= 1; }, 60s)) << logs();
  EXPECT_EQ(cm_lines("main", "SA: Starting thread to mark cluster east to DOWN state."), 1) << logs();
  EXPECT_EQ(cm_lines("east", "Failed to send LocalCMShutdownCmd"), 0) << logs();
  const int polls = cm_lines("main", "SA: queue polling request for local CM, east.");
  EXPECT_TRUE(poll_until([&] { return cm_lines("main", "SA: queue polling request for local CM, east.") > polls; }, 60s))
      << logs();
  std::string why;
  ASSERT_TRUE(restart_cluster("east", why)) << why;
  EXPECT_TRUE(east_up_on_main(2)) << logs();
}

// A shutdown notice from an address no stanza names for its host, or from a host no
// stanza names, is refused before it is read; east stays up.
TEST_F(ClusterLinksTest, AForgedShutdownNoticeIsRefused) {
  ASSERT_TRUE(east_up_on_main()) << logs();
  struct {
    const char* from;
    const char* machine;
    const char* refusal;
  } forged[] = {
      {"127.0.3.9", "east1", "refused: it speaks for host east1 of cluster east, whose addresses do not include 127.0.3.9"},
      {"127.0.3.9", "rogue1", "refused: it speaks for machine rogue1, which is not configured"},
      {"127.0.2.1", "rogue1", "refused: it speaks for machine rogue1, which is not configured"},
  };
  for (const auto& f : forged) {
    ASSERT_TRUE(forge_shutdown_notice(f.from, f.machine, "east")) << f.from << " " << f.machine;
    EXPECT_TRUE(poll_until([&] {
      return cm_lines("main", std::string("Connection from [") + f.from + "] uid " + std::to_string(getuid()) + " machine " + f.machine) >= 1 &&
             cm_lines("main", f.refusal) >= 1;
    })) << f.from << " " << f.machine << "\n" << read_file(cm_log("main"));
  }
  // East's own host, but a notice naming another cluster: read, and refused by name.
  ASSERT_TRUE(forge_shutdown_notice("127.0.2.1", "east1", "main"));
  EXPECT_TRUE(poll_until([&] { return cm_lines("main", "Notice from east1 (127.0.2.1) refused") >= 1; }))
      << read_file(cm_log("main"));
  EXPECT_EQ(cm_lines("main", "Cluster east is marked DOWN."), 0) << read_file(cm_log("main"));
  EXPECT_EQ(cm_lines("main", "Cluster main is marked DOWN."), 0);
}

// East leaving scale-across at a reconfiguration sends the shutdown notice with its name
// (main marks it down); joining again sends the reset notice (main marks it up).
TEST_F(ClusterLinksTest, LeavingAndJoiningAtReconfigurationSendTheNotices) {
  ASSERT_TRUE(east_up_on_main()) << logs();
  specs_[index_of("east")].scale_across = false;
  ASSERT_TRUE(reconfigure("east"));
  EXPECT_TRUE(poll_until([&] { return cm_lines("main", "Cluster east is marked DOWN.") >= 1; }, 60s)) << logs();
  // Polled while down, it now answers that it takes no scale-across jobs and stays down.
  EXPECT_TRUE(poll_until([&] {
    return cm_lines("main", "SA: Received polling response from cm of local cluster, east. Cluster does not allow") >= 1;
  }, 60s)) << logs();
  EXPECT_EQ(cm_lines("main", "Cluster east is marked UP."), 1);
  specs_[index_of("east")].scale_across = true;
  ASSERT_TRUE(reconfigure("east"));
  EXPECT_TRUE(east_up_on_main(2)) << logs();
  EXPECT_GE(cm_lines("main", "SA: Starting thread to reset cluster east state."), 2) << logs();
}

}  // namespace
}  // namespace vt_test
