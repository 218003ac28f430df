#include "client/ScheddLists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"

namespace {

std::vector<std::string> names(const SimpleVector<string>& l) {
  std::vector<std::string> out;
  for (int i = 0; i < l.size(); ++i) out.push_back(l[i].c_str());
  return out;
}

// The schedds of a cluster come from its multicluster stanza: the local one's outbound
// hosts, another's inbound hosts; a cluster without a stanza or hosts gives 1 and no host.
TEST(ScheddLists, OutboundAndInboundSchedsFromTheStanzas) {
  vt_test::install_config(
      "CLUSTER_NAME = alpha\n"
      "multicluster alpha {\n  outbound_hosts = a1 a2\n  inbound_hosts = a3\n}\n"
      "multicluster beta {\n  inbound_hosts = b2 b1\n  outbound_hosts = b9\n}\n"
      "multicluster gamma {\n}\n");
  struct Row {
    const char* cluster;
    int rc;
    std::vector<std::string> hosts;
    const char* why;
  } remote[] = {
      {"beta", 0, {"b2", "b1"}, ""},
      {"alpha", 0, {"a3"}, ""},
      {"gamma", 1, {}, "the multicluster stanza of cluster gamma names no inbound_hosts"},
      {"delta", 1, {}, "cluster delta is not configured: there is no multicluster stanza of that name"},
  };
  for (const Row& r : remote) {
    SimpleVector<string> list(0, 5);
    string why;
    EXPECT_EQ(r.rc, getRemoteInboundScheddList(string(r.cluster), list, why)) << r.cluster;
    EXPECT_EQ(r.hosts, names(list)) << r.cluster;
    EXPECT_EQ(std::string(r.why), why.c_str()) << r.cluster;
  }
  SimpleVector<string> out(0, 5);
  EXPECT_EQ(0, getLocalOutboundScheddList(string("alpha"), out));
  EXPECT_EQ((std::vector<std::string>{"a1", "a2"}), names(out));
}

}  // namespace
