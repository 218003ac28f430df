// vtstatus -C's view (ProcessClusterInfo) and the C query of kind 8 against a real
// Vantrel_schedd on 127.0.0.1: the multicluster records of its configuration, a -h host where
// no schedd runs (127.0.0.2), the outbound schedds of the local stanza, and a configuration
// without the stanza.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/CmFile.h"
#include "client/VtCQuery.h"
#include "commands/Vtstatus_cmd_cluster.h"
#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "process/ApiProcess.h"
#include "tests/harness/Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// The local cluster's inbound schedd port: one of this test's own, the default being another's.
int alpha_port() {
  static const int port = free_port();
  return port;
}

const std::string kStanzas =
    "multicluster alpha {\n"
    "  outbound_hosts = node2 localhost\n"
    "  inbound_hosts = localhost\n"
    "  inbound_schedd_port = " + std::to_string(alpha_port()) + "\n"
    "  exclude_users = mallory\n"
    "  main_scale_across_cluster = true\n"
    "}\n"
    "multicluster beta {\n"
    "  inbound_schedd_port = 19605\n"
    "  ssl_cipher_list = HIGH\n"
    "}\n";

// What alpha's and beta's records print, in order.
const std::string kListing =
    "alpha: type = cluster\n"
    "\tLocal = True\n"
    "\tinbound_schedd_port = " + std::to_string(alpha_port()) + "\n"
    "\tsecure_schedd_port = 0\n"
    "\tmulticluster_security = \n"
    "\tssl_cipher_list = \n"
    "\tinbound_hosts = localhost\n"
    "\toutbound_hosts = node2 localhost\n"
    "\texclude_users = mallory\n"
    "\tmain_scale_across_cluster  = True\n"
    "\tallow_scale_across_jobs = False\n"
    "\n"
    "beta: type = cluster\n"
    "\tLocal = False\n"
    "\tinbound_schedd_port = 19605\n"
    "\tsecure_schedd_port = 0\n"
    "\tmulticluster_security = \n"
    "\tssl_cipher_list = HIGH\n"
    "\tmain_scale_across_cluster  = False\n"
    "\tallow_scale_across_jobs = False\n"
    "\n";

class MClusterQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"comm", "spool", "log"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    MyName = "vtstatus";
    unsetenv("VT_CLUSTER_LIST");
  }
  void TearDown() override {
    if (schedd_.running()) {
      EXPECT_TRUE(schedd_.signal(SIGTERM));
      EXPECT_TRUE(schedd_.wait_exit(30s));
    }
    ApiProcess::destroy();
    unsetenv("VANTREL_CONFIG");
  }

  // The configuration, with the stanzas when given, read by this process too.
  void configure(const std::string& stanzas) {
    std::string cfg = "CLUSTER_NAME = alpha\nCOMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                      "\nLOG = " + dir_.file("log") + "\nSCHEDD_STREAM_PORT = " + std::to_string(port_ = free_port()) +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                      "\nmachine localhost {\n  address = 127.0.0.1\n  central_manager = true\n"
                      "  schedd_runs_here = true\n}\n"
                      "machine node2 {\n  address = 127.0.0.2\n  schedd_runs_here = true\n}\n" +
                      stanzas;
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
    setenv("VANTREL_CONFIG", dir_.file("Vantrel.cfg").c_str(), 1);
    ApiProcess::destroy();
    ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
  }

  // The schedd of localhost, serving its stream port.
  void start_schedd() {
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")},
                              {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost"},
                              dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Vantrel_schedd: started.") == 1; }, 60s))
        << read_file(dir_.file("schedd.out")) << read_file(schedd_log());
  }

  // ProcessClusterInfo's output and exit code.
  std::string run(std::vector<const char*> hosts, int& rc) {
    PrinterCapture cap;
    set_rc(0);
    if (hosts.empty()) {
      ProcessClusterInfo(nullptr);
    } else {
      hosts.push_back(nullptr);
      ProcessClusterInfo(const_cast<char**>(hosts.data()));
    }
    rc = get_rc();
    std::string out;
    for (const std::string& l : cap.lines) out += l;
    return out;
  }

  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }

  TempDir dir_{"vt_mcluster"};
  Child schedd_;
  int port_ = 0;
};

TEST_F(MClusterQuery, WithoutTheStanzaNoScheddIsAsked) {
  configure("multicluster beta {\n}\n");   // another cluster's stanza marks nothing
  int rc = -1;
  EXPECT_EQ(run({"localhost"}, rc), "vtstatus: No multicluster environment found.\n");
  EXPECT_EQ(rc, 0);
}

// Two hosts, the first where no schedd runs: 2512-302 for it, the second's records listed,
// exit code 1. Without hosts the outbound schedds are asked in order and the first that
// answers is the last.
TEST_F(MClusterQuery, HostsInOrderAndTheOutboundScheddsUntilOneAnswers) {
  configure(kStanzas);
  start_schedd();
  const std::string unreachable =
      "vtstatus: Sending request to Schedd \"node2\" in cluster \"alpha\"\n\n"
      "vtstatus: 2512-302 Unable to retrieve multicluster information from Schedd \"node2\" in cluster \"alpha\".\n";
  const std::string asked_local = "vtstatus: Sending request to Schedd \"localhost\" in cluster \"alpha\"\n\n";
  int rc = -1;
  EXPECT_EQ(run({"node2", "localhost"}, rc), unreachable + asked_local + kListing);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(run({}, rc), unreachable + asked_local + kListing);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(run({"localhost"}, rc), asked_local + kListing);
  EXPECT_EQ(rc, 0);

  // The C query itself: this schedd's version text, and a request without flag 1 refused
  // before anything is sent.
  void* q = vt_query(VT_QUERY_MCLUSTERS);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(vt_set_request(q, 2, nullptr, 0), 0);
  ASSERT_EQ(vt_set_request(q, 1, nullptr, 0), 0);
  int count = 0, error = 0;
  EXPECT_EQ(vt_get_objs(q, 2, nullptr, &count, &error), nullptr);   // the central manager is not asked
  EXPECT_EQ(error, -1);
  ASSERT_NE(vt_get_objs(q, 1, "localhost", &count, &error), nullptr) << error;
  EXPECT_EQ(count, 2);
  char* version = nullptr;
  ASSERT_EQ(vt_get_version(q, &version), 0);
  EXPECT_NE(std::string(version).find("Vantrel_schedd"), std::string::npos) << version;
  free(version);
  EXPECT_EQ(vt_deallocate(q), 0);
}

// Without outbound hosts the local machine's schedd is asked; a request that does not decode
// is logged, its connection closed, and the schedd answers the next one.
TEST_F(MClusterQuery, TheLocalScheddWithoutOutboundHostsAndABadRequest) {
  configure("multicluster alpha {\n}\n");
  start_schedd();
  {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string err;
    PeerCredential::configure(PrivateMunged::shared().socket(), "");   // a command speaks for no machine
    ASSERT_GE(PeerCredential::sendOpening(fd, err), 0) << err;
    VtStream s(fd, true);
    s.encode();
    TransActionHeader h;
    h.route_word = 241;
    h.version = VT_PROTOCOL_VERSION;
    int32_t not_a_type = 12345;
    ASSERT_TRUE(h.route(s) && xdr_int(s.xdr(), &not_a_type) && s.endofrecord(1));
    s.decode();
    int32_t answered = 0;
    EXPECT_FALSE(s.skiprecord() && xdr_int(s.xdr(), &answered));   // closed, nothing answered
  }
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "cannot be read; the connection is closed.") == 1; },
                         30s))
      << read_file(schedd_log());
  setenv("VANTREL_MACHINE", "localhost", 1);
  int rc = -1;
  std::string out = run({}, rc);
  unsetenv("VANTREL_MACHINE");
  EXPECT_EQ(out, "vtstatus: Sending request to Schedd \"localhost\" in cluster \"alpha\"\n\n"
                 "alpha: type = cluster\n\tLocal = True\n\tinbound_schedd_port = 9605\n\tsecure_schedd_port = 0\n"
                 "\tmulticluster_security = \n\tssl_cipher_list = \n\tmain_scale_across_cluster  = False\n"
                 "\tallow_scale_across_jobs = False\n\n");
  EXPECT_EQ(rc, 0);
}

}  // namespace
