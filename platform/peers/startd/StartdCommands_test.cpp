#include "peers/startd/StartdCommands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/PeerSupport.h"

namespace {

std::string stanzas() {
  return "SCALE_ACROSS_SCHEDULING = true\n"
         "machine east1 {\n  address = 127.0.0.1\n  schedd_runs_here = true\n}\n"
         "multicluster main {\n  inbound_hosts = main1\n  outbound_hosts = main2\n  main_scale_across_cluster = true\n}\n"
         "multicluster east {\n  inbound_hosts = east1\n  allow_scale_across_jobs = true\n}\n"
         "multicluster west {\n  inbound_hosts = west1\n  allow_scale_across_jobs = true\n}\n";
}

// Another cluster's daemon (PeerCheck's remote-cluster role) orders steps on a startd only as
// a schedd host of the scale-across main cluster, and only on a scale-across local cluster.
TEST(StartdCommands, OnlyTheMainClustersScheddsGiveAnotherClustersStepOrders) {
  struct Case {
    const char* what;
    const char* cluster;   // this cluster
    const char* machine;   // the peer's host
    std::string why;       // empty: taken
  } cases[] = {
      {"main's inbound host, on east", "east", "main1", ""},
      {"main's outbound host, on east", "east", "main2", ""},
      {"west's host, on east", "east", "west1", "its host is no schedd host of the scale-across main cluster"},
      {"a host no stanza names", "east", "north1", "its host is no schedd host of the scale-across main cluster"},
      {"main's host, on main itself", "main", "main1", "this cluster is no scale-across local cluster"},
  };
  for (const Case& c : cases) {
    vt_test::install_config(std::string("CLUSTER_NAME = ") + c.cluster + "\n" + stanzas());
    PeerIdentity peer;
    vt_test::set_tcp_peer(peer, "127.0.0.9", 0, c.machine);
    std::string why;
    int ok = 0;
    {
      ConfigReadGuard g("test");
      ok = StartdCommands::remoteStepOrderSender(peer, why);
    }
    EXPECT_EQ(c.why.empty() ? 1 : 0, ok) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
}

}  // namespace
