#include "peers/schedd/ScheddScaleAcross.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"

namespace {

// Only a daemon's credential of another cluster's central manager host (the first inbound
// host, else the first outbound one), from an address of that host, speaks for that cluster.
TEST(ScheddScaleAcross, OnlyAnotherClustersCentralManagerHostAsksForItsJobs) {
  vt_test::install_config(
      "CLUSTER_NAME = main\n"
      "machine vm {\n  address = 127.0.0.1\n  schedd_runs_here = true\n}\n"
      "multicluster main {\n  inbound_hosts = vm\n  main_scale_across_cluster = true\n}\n"
      "multicluster east {\n  inbound_hosts = localhost\n  outbound_hosts = 127.0.0.1\n  allow_scale_across_jobs = true\n}\n"
      "multicluster west {\n  outbound_hosts = 127.0.0.1\n}\n");
  struct Case {
    const char* what;
    std::string machine;
    uid_t uid;
    const char* address;
    const char* cluster;   // empty: refused
    std::string why;
  } cases[] = {
      {"east's central manager host", "localhost", 0, "127.0.0.1", "east", ""},
      {"west's, its first outbound host", "127.0.0.1", 0, "127.0.0.1", "west", ""},
      {"a user's credential", "localhost", 65534, "127.0.0.1", "", "its credential is no daemon's of a named machine"},
      {"another address", "localhost", 0, "127.0.0.9", "",
       "it speaks for machine localhost of cluster east, whose addresses do not include 127.0.0.9"},
      {"this cluster's own host", "vm", 0, "127.0.0.1", "",
       "it speaks for machine vm, which is no other cluster's central manager host"},
      {"no machine", "", 0, "127.0.0.1", "", "its credential is no daemon's of a named machine"},
  };
  ConfigReadGuard g("test");
  for (const Case& c : cases) {
    PeerIdentity peer;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, c.address, &a.sin_addr);
    peer.setStreamPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
    PeerCredential::Identity who;
    who.uid = c.uid;
    who.gid = c.uid;
    who.machine = c.machine;
    peer.setCredential(who);
    std::string cluster, why;
    EXPECT_EQ(*c.cluster ? 1 : 0,
              ScheddScaleAcross::centralManagerClusterOfPeer(peer, VtConfig::current(), cluster, why))
        << c.what;
    EXPECT_EQ(c.cluster, cluster) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
}

// The distribute order reads back as written; an order whose names are no cluster names,
// too many, or no string list is refused with nothing kept.
TEST(ScheddScaleAcross, TheDistributeOrderIsReadWithinItsBounds) {
  auto order = [](const std::string& job, const std::vector<std::string>& names, bool strings = true) {
    VtStream out;
    out.encode();
    string id(job.c_str());
    SimpleVector<string> list(0, 5);
    for (const auto& n : names) list.insert(string(n.c_str()));
    SimpleVector<int> ints(0, 5);
    ints.insert(7);
    ElementArray a(list);
    ElementArray b(ints);
    EXPECT_TRUE(out.route(id) && (strings ? out.route(a) : out.route(b)) && out.endofrecord(1));
    const auto& bytes = out.buffer();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> clusters;   // read; empty with why when refused
    std::string why;
  } cases[] = {
      {"two clusters", order("main1.1", {"east", "west"}), {"east", "west"}, ""},
      {"none", order("main1.1", {}), {}, ""},
      {"a blank in a name", order("main1.1", {"east", "we st"}), {}, "it names a cluster \"we st\" that is no cluster name"},
      {"an empty name", order("main1.1", {""}), {}, "it names a cluster \"\" that is no cluster name"},
      {"a name too long", order("main1.1", {std::string(256, 'c')}), {},
       "it names a cluster \"" + std::string(256, 'c') + "\" that is no cluster name"},
      {"too many", order("main1.1", std::vector<std::string>(1025, "east")), {}, "it holds no list of cluster names"},
      {"ints", order("main1.1", {}, false), {}, "it holds no list of cluster names"},
      {"no job id", order("", {"east"}), {}, "the job id cannot be read"},
  };
  for (const Case& c : cases) {
    VtStream in(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(in.skiprecord());
    ScheddScaleAcross::DistributeOrder o;
    std::string why;
    EXPECT_EQ(c.why.empty() ? 1 : 0, ScheddScaleAcross::readDistributeOrder(in, o, why)) << c.what;
    EXPECT_EQ(c.clusters, o.clusters) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
}

}  // namespace
