// MetaCmd (172) between real central managers (harness/ClusterSet.h): main (the scale-across
// main cluster) and east (a local cluster). The test speaks as a central manager from its
// host's address with a daemon's credential (this test's user is the daemons').
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "cm/multicluster/MetaData.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class MetaCmdTest : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  MetaCmdTest() { negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG"; }
  int cm_lines(const std::string& cluster, const std::string& text) { return count_in_file(cm_log(cluster), text); }
  std::string logs() { return read_file(cm_log("main")) + "\n---- east\n" + read_file(cm_log("east")); }

  // One MetaCmd with the messages to the central manager of cluster `to`, from address
  // `from` with a credential that speaks for `machine`. The acknowledgement read, or 99
  // when none came.
  int send_meta(const std::string& to, const std::string& from, const std::string& machine,
                const std::vector<MetaData*>& messages) {
    registerMetaCreators();
    ContextList<MetaData> list(0, 0, true);
    for (MetaData* m : messages) {
      ContextList<MetaData>::cursor_t cur = nullptr;
      list.insert_last(m, cur);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(negotiator_port()));
    if (fd < 0 || inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        inet_pton(AF_INET, address(index_of(to)).c_str(), &dst.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      if (fd >= 0) close(fd);
      return 98;
    }
    Socket::setTimeout(fd, 30);
    PeerCredential::configure(PrivateMunged::shared().socket(), "");
    std::string cred, err;
    bool ok = PeerCredential::make(PeerCredential::socketPath(), machine, cred, err) == 0;
    std::string bytes = PeerCredential::openingRecord(cred);
    ok = ok && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    int ack = 99;
    {
      VtStream s(fd, true);
      if (ok) {
        s.encode();
        TransActionHeader h;
        h.route_word = 172;
        h.version = VT_PROTOCOL_VERSION;
        h.origin = 3;
        ok = h.route(s) && list.routeFastPath(s) && s.endofrecord(1);
      }
      int a = 0;
      s.decode();
      if (ok && s.skiprecord() && s.route(a)) ack = a;
    }
    return ack;
  }
  bool east_up_on_main() {
    return poll_until([&] { return cm_lines("main", "Cluster east is marked UP.") >= 1; }, 60s);
  }
};

template <class T>
T* with(T* m, const char* step) {
  m->_step_id = step;
  return m;
}

// Main's central manager orders east to synchronise and to let go: east takes both. East's
// own daemon, a host no stanza names, and an order sent to the main cluster are refused or
// dropped, each as the log says.
TEST_F(MetaCmdTest, OrdersGoFromMainToLocalOnly) {
  ASSERT_TRUE(east_up_on_main()) << logs();
  const std::string main_cm = address(index_of("main")), east_cm = address(index_of("east"));
  EXPECT_EQ(send_meta("east", main_cm, host("main"), {MetaOrderSynchronize::createNew()}), 0) << logs();
  EXPECT_TRUE(poll_until([&] { return cm_lines("east", "SA: synchronization requested on [dispatch cycle]") == 1; }, 60s))
      << logs();
  EXPECT_EQ(send_meta("east", main_cm, host("main"), {MetaOrderUnSynchronize::createNew()}), 0);
  EXPECT_TRUE(poll_until([&] { return cm_lines("east", "SA: unsynchronize the [dispatch cycle]") == 1; }, 60s))
      << logs();

  // East's own central manager host speaks for east, not for another cluster: no role for
  // 172, the record is not read.
  EXPECT_EQ(send_meta("east", east_cm, host("east"), {MetaOrderSynchronize::createNew()}), 99);
  // A host no stanza names.
  EXPECT_EQ(send_meta("east", "127.0.9.1", "rogue1", {MetaOrderSynchronize::createNew()}), 99);
  // An order to the main cluster, from east's central manager: taken and dropped.
  EXPECT_EQ(send_meta("main", east_cm, host("east"), {MetaOrderSynchronize::createNew()}), 0);
  EXPECT_TRUE(poll_until([&] { return cm_lines("main", "ERROR - MAIN does not accept MetaOrders.") == 1; }, 60s))
      << logs();
  // A report of a step main does not hold.
  EXPECT_EQ(send_meta("main", east_cm, host("east"), {with(MetaResponseStepArrived::createNew(), "main1.7.0")}), 0);
  EXPECT_TRUE(poll_until([&] {
    return cm_lines("main", "SA: receive MetaResponseStepArrived for non-existing step main1.7.0 from east") == 1;
  }, 60s)) << logs();
  EXPECT_EQ(cm_lines("east", "SA: synchronization requested on [dispatch cycle]"), 1) << logs();
  EXPECT_EQ(cm_lines("main", "Cluster east is marked DOWN."), 0);
}

}  // namespace
}  // namespace vt_test
