/*
 * Tests the record from two sides: built from installed configuration text, sent through a stream
 * and compared after decoding, and filled directly through do_insert with lists that must be
 * refused or accepted. round_trip does the sending and joined flattens a list so it can be
 * compared as one text.
 */
#include "model/MClusterStatus.h"

#include <memory>

#include <gtest/gtest.h>

#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

#include "tests/support/VtConfigSupport.h"

namespace {

// Encodes into one stream, closes the record, then decodes from a second stream over the same
// bytes, where skiprecord must come before the element. Gives null when decoding fails, so callers
// have to check.
std::unique_ptr<Element> round_trip(Element& e) {
  VtStream out;
  EXPECT_TRUE(out.route(e));
  EXPECT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  EXPECT_TRUE(in.skiprecord());
  Element* got = nullptr;
  if (!Element::route_decode(in, got)) return nullptr;
  return std::unique_ptr<Element>(got);
}

std::string joined(const SimpleVector<string>& l) {
  std::string s;
  for (int i = 0; i < l.size(); ++i) s += (i ? " " : "") + std::string(l[i].c_str());
  return s;
}

// The stanza named after the local cluster marks the installation and gives the record;
// a stanza's values come from it, then from `multicluster default`, then the defaults, and
// travel whole.
TEST(MClusterStatus, StanzaMarksTheInstallationAndItsRecordTravels) {
  // Without a multicluster stanza the cluster is not marked and has no record.
  vt_test::install_config("CLUSTER_NAME = alpha\n");
  {
    ConfigReadGuard g("test");
    EXPECT_FALSE(VtConfig::this_cluster->multicluster());
    EXPECT_EQ(VtConfig::this_cluster->getMCluster(), nullptr);
  }
  // beta stands before alpha, so the local stanza has to be found by its name and not by its
  // position.
  vt_test::install_config(
      "CLUSTER_NAME = alpha\n"
      "multicluster default {\n  secure_schedd_port = 9700\n  exclude_users = mallory\n}\n"
      "multicluster beta {\n  inbound_hosts = b1, b2\n}\n"
      "multicluster alpha {\n  inbound_schedd_port = 19605\n  multicluster_security = ssl\n"
      "  outbound_hosts = node1 node2\n  include_classes = short long\n"
      "  main_scale_across_cluster = true\n}\n");
  // The earlier guard ended with its block, before the second install; this one lasts to the end
  // of the test, while stanza pointers are in use.
  ConfigReadGuard g("test");
  VtCluster* c = VtConfig::this_cluster;
  ASSERT_TRUE(c->multicluster());
  VtMCluster* mc = c->getMCluster();
  ASSERT_NE(mc, nullptr);
  EXPECT_EQ(mc->name(), "alpha");
  mc->rel_ref("test");

  MClusterStatus* a = MClusterStatus::fromStanza(*c->multicluster_stanza(), true);
  // Keeps the record alive through the round trip; a is not used after the matching release.
  a->get_ref("test");
  std::unique_ptr<Element> e = round_trip(*a);
  a->rel_ref("test");
  MClusterStatus* got = dynamic_cast<MClusterStatus*>(e.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, "alpha");
  EXPECT_EQ(got->local, 1);
  EXPECT_EQ(got->inbound_schedd_port, 19605);
  EXPECT_EQ(got->secure_schedd_port, 9700);   // inherited
  EXPECT_EQ(got->security, "ssl");
  EXPECT_EQ(got->ciphers, "");
  EXPECT_EQ(joined(got->lists[MClusterStatus::OUTBOUND_HOSTS]), "node1 node2");
  EXPECT_EQ(joined(got->lists[MClusterStatus::INCLUDE_CLASSES]), "short long");
  EXPECT_EQ(joined(got->lists[MClusterStatus::EXCLUDE_USERS]), "mallory");
  EXPECT_EQ(got->lists[MClusterStatus::INBOUND_HOSTS].size(), 0);
  EXPECT_EQ(got->main_scale_across, 1);
  EXPECT_EQ(got->allow_scale_across, 0);

  VtConfig* beta = VtConfig::current()->find("beta", VT_MCLUSTER_STANZA);
  ASSERT_NE(beta, nullptr);
  // No reference is taken on this record, so the unique_ptr deletes it directly.
  std::unique_ptr<MClusterStatus> b(MClusterStatus::fromStanza(*beta, false));
  EXPECT_EQ(b->local, 0);
  EXPECT_EQ(b->inbound_schedd_port, 9605);   // the keyword's default
  EXPECT_EQ(joined(b->lists[MClusterStatus::INBOUND_HOSTS]), "b1 b2");
}

// A list past its bound, of another kind, or an unknown code fails the record.
TEST(MClusterStatus, AListPastItsBoundFailsTheRecord) {
  MClusterStatus r;
  ElementArray big;
  // The <= makes 65537 names, one more than the bound.
  for (int i = 0; i <= MClusterStatus::MAX_NAMES; ++i) big.strings().insert(string("h"));
  EXPECT_EQ(r.do_insert(VT_MCLUSTER_STATUS_INBOUND_HOSTS, &big), 0);
  big.strings().clear();
  big.strings().insert(string("h"));
  EXPECT_EQ(r.do_insert(VT_MCLUSTER_STATUS_INBOUND_HOSTS, &big), 1);
  // This array is empty, so only its element type can be the cause of the refusal.
  ElementArray numbers(VT_TYPE_INT);
  EXPECT_EQ(r.do_insert(VT_MCLUSTER_STATUS_OUTBOUND_HOSTS, &numbers), 0);
  // A field code far below the lists' (as a peer may send) is no list and fails the record.
  EXPECT_EQ(r.do_insert(-2147483632, &big), 0);
}

}  // namespace
