// The transactions of the links on their own: what an answer does on the sending side (the
// poll, the contact) and what the notices' readers refuse (bounded, printable names; a
// sender that is no other cluster's central manager).
#include "cm/multicluster/ClusterLinksTransactions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>

#include "cm/multicluster/ClusterLinks.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "net/TransAction.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Counts the marks the links' worker would make.
class Counter : public ClusterLinks::Work {
 public:
  void markUp(VtMCluster*) override { ++ups; }
  void markDown(VtMCluster*) override { ++downs; }
  std::atomic<int> ups{0}, downs{0};
};

using mc_test::exchange;

void answer_int(VtStream& s, int v) {
  s.route(v);
  s.endofrecord(1);
}

VtMCluster* failed_target = nullptr;
void note_failure(VtMCluster* c) { failed_target = c; }

class LinkTransactionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterLinks::instance().setWork(&counter);
    c = new VtMCluster(string("east"));
    c->get_ref("test");
    failed_target = nullptr;
    RemoteCMContactOutboundTransaction::_failedFcn = &note_failure;
  }
  void TearDown() override {
    EXPECT_TRUE(ClusterLinks::instance().drain(10000));
    ClusterLinks::instance().setWork(nullptr);
    RemoteCMContactOutboundTransaction::_failedFcn = nullptr;
    c->rel_ref("test");
  }
  Counter counter;
  VtMCluster* c = nullptr;
};

// The poll's answer: 1 from a cluster in contact and not up starts its up work; 0, or no
// answer, changes nothing.
TEST_F(LinkTransactionsTest, APollAnsweredOneStartsTheUpWork) {
  c->set_flag(CLUSTER_CM_CONTACT);
  struct {
    const char* what;
    int answer;   // -1: the peer answers nothing
    int status;
    int ups;
  } rows[] = {{"does not allow", 0, 1, 0}, {"no answer", -1, 0, 0}, {"allows", 1, 1, 1}};
  for (const auto& r : rows) {
    auto* tx = new PollingLocalCMOutboundTransaction(c);
    EXPECT_EQ(exchange(tx, [](VtStream&) {}, [&](VtStream& s) { if (r.answer >= 0) answer_int(s, r.answer); }),
              r.status)
        << r.what;
    ASSERT_TRUE(ClusterLinks::instance().drain(10000));
    EXPECT_EQ(counter.ups.load(), r.ups) << r.what;
  }
}

// The contact: its fields as sent; answered 1 it sets CLUSTER_CM_CONTACT, answered 0 it
// reports the failure and sets nothing.
TEST_F(LinkTransactionsTest, TheContactSetsContactOnlyWhenTaken) {
  for (int answer : {0, 1}) {
    failed_target = nullptr;
    string from, reserved;
    int kind = 0, spare = 0;
    auto* tx = new RemoteCMContactOutboundTransaction(c, c->usage(), string("main"));
    exchange(
        tx, [&](VtStream& s) { s.route(from) && s.route(reserved) && s.route(kind) && s.route(spare); },
        [&](VtStream& s) { answer_int(s, answer); });
    EXPECT_EQ(std::string(from.c_str()), "main");
    EXPECT_EQ(reserved.length(), 0);
    EXPECT_EQ(kind, 6);
    EXPECT_EQ(spare, -1);
    EXPECT_EQ(c->flagIsSet(CLUSTER_CM_CONTACT), answer) << answer;
    EXPECT_EQ(failed_target, answer ? nullptr : c) << answer;
  }
}

// The notices' readers: a name that is too long, unprintable or missing is not read; a
// well-formed one from a peer that is no other cluster's central manager is refused; no
// link work starts either way.
TEST_F(LinkTransactionsTest, BadNoticesAreRefusedAndStartNothing) {
  vt_test::PrinterCapture cap;
  const int started = ClusterLinks::instance().threadsStarted();
  struct {
    const char* what;
    std::string name;   // "<none>": an empty record
    const char* logged;
  } rows[] = {
      {"too long", std::string(300, 'e'), "Failed to receive cluster name from (unknown)"},
      {"a newline in it", "east\nforged line", "Failed to receive cluster name from (unknown)"},
      {"no name", "<none>", "Failed to receive cluster name from (unknown)"},
      {"from no other cluster", "east", "Notice from (unknown) refused: it is no daemon of another cluster."},
  };
  for (int code : {185, 186}) {
    for (const auto& r : rows) {
      VtStream out;
      string name(r.name.c_str());
      if (r.name != "<none>") out.route(name);
      out.endofrecord(1);
      std::string bytes(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
      VtStream in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      in.decode();
      ASSERT_TRUE(in.skiprecord());
      cap.clear();
      InboundTransAction* tx = code == 185 ? static_cast<InboundTransAction*>(new LocalCMResetInboundTransaction(in, nullptr))
                                           : new LocalCMShutdownInboundTransaction(in, nullptr);
      tx->get_ref("test");
      tx->do_command();
      EXPECT_EQ(tx->status(), 0) << code << " " << r.what;
      if (cap.printer()) EXPECT_EQ(cap.count_containing(r.logged), 1) << code << " " << r.what;
      tx->rel_ref("test");
    }
  }
  EXPECT_EQ(ClusterLinks::instance().threadsStarted(), started);
}

}  // namespace
