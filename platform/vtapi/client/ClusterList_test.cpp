/*
 * Checks how GetClusters turns a null-terminated array of words into a list of cluster names,
 * covering repeated names, surrounding blanks and the words "all" and "any". The call takes the
 * address of a cursor, so a test can also see where it stopped. Tests that need a configuration
 * install it first and hold a ConfigReadGuard while VtConfig::this_cluster is in use.
 */
#include "client/ClusterList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/VtCluster.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"

namespace {

TEST(ClusterList, DistinctStrippedNamesInOrderUpToTheNextOption) {
  // The four c1 and c2 words give two names, and upper-case "ALL" is kept as an ordinary name,
  // unlike the lower-case word in the next test.
  std::vector<std::string> w = {"c1", " c2 ", "c1", "c2", "ALL", "-q"};
  std::vector<char*> p;
  for (std::string& s : w) p.push_back(s.data());
  p.push_back(nullptr);
  char** cur = p.data();
  SimpleVector<string> names;
  GetClusters(&cur, nullptr, names);
  ASSERT_EQ(3, names.size());
  EXPECT_STREQ("c1", names[0].c_str());
  EXPECT_STREQ("c2", names[1].c_str());
  EXPECT_STREQ("ALL", names[2].c_str());
  EXPECT_STREQ("-q", *cur);
}

TEST(ClusterList, AllWithoutAMulticlusterConfigurationAddsNothing) {
  std::string all = "all";
  char* p[] = {all.data(), nullptr};
  char** cur = p;
  SimpleVector<string> names;
  GetClusters(&cur, nullptr, names);
  EXPECT_EQ(0, names.size());
}

// With the stanza named after the local cluster, "all" is that cluster.
TEST(ClusterList, AllIsTheLocalMulticlusterRecord) {
  vt_test::install_config("CLUSTER_NAME = alpha\nmulticluster alpha {\n}\nmulticluster beta {\n}\n");
  std::vector<std::string> w = {"beta", "all", "alpha"};
  std::vector<char*> p;
  for (std::string& s : w) p.push_back(s.data());
  p.push_back(nullptr);
  char** cur = p.data();
  SimpleVector<string> names;
  {
    // The guard's block ends right after the call; names is declared outside it and is checked
    // without the guard.
    ConfigReadGuard g("test");
    GetClusters(&cur, VtConfig::this_cluster, names);
  }
  ASSERT_EQ(2, names.size());
  EXPECT_STREQ("beta", names[0].c_str());
  EXPECT_STREQ("alpha", names[1].c_str());
}

// "all" adds every other cluster reached through both schedd lists, in name order.
TEST(ClusterList, AllAddsTheClustersWithBothScheddLists) {
  vt_test::install_config(
      "CLUSTER_NAME = beta\nmulticluster beta {\n}\n"
      "multicluster gamma {\n  inbound_hosts = g1\n  outbound_hosts = g1\n}\n"
      "multicluster alpha {\n  inbound_hosts = a1\n  outbound_hosts = a2\n}\n"
      "multicluster delta {\n  inbound_hosts = d1\n}\n"
      "multicluster omega {\n  outbound_hosts = o1\n}\n");
  // beta comes first although it has no lists, alpha precedes gamma although it is written later,
  // and delta and omega have one list each and are left out.
  std::string all = "all";
  char* p[] = {all.data(), nullptr};
  char** cur = p;
  SimpleVector<string> names;
  {
    ConfigReadGuard g("test");
    GetClusters(&cur, VtConfig::this_cluster, names);
  }
  ASSERT_EQ(3, names.size());
  EXPECT_STREQ("beta", names[0].c_str());
  EXPECT_STREQ("alpha", names[1].c_str());
  EXPECT_STREQ("gamma", names[2].c_str());
}

TEST(ClusterList, AnyIsRefused) {
  std::string any = "any";
  char* p[] = {any.data(), nullptr};
  char** cur = p;
  SimpleVector<string> names;
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test run.
  EXPECT_EXIT(GetClusters(&cur, nullptr, names), ::testing::ExitedWithCode(1),
              "");
}

}  // namespace
