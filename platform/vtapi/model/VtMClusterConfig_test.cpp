// The cluster records made from the multicluster stanzas of a configuration file: their
// flags, their look-ups, rereads, the routed flag word, and the refused second main cluster.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The default stanza gives port 9700. West is empty, so its port can come only from there, while
// east puts its own 9800 over it.
const char* const kStanzas =
    "multicluster default {\n"
    "  inbound_schedd_port = 9700\n"
    "}\n"
    "multicluster main {\n"
    "  main_scale_across_cluster = true\n"
    "  outbound_hosts = m1 m2\n"
    "  inbound_hosts = m3\n"
    "}\n"
    "multicluster east {\n"
    "  allow_scale_across_jobs = true\n"
    "  inbound_hosts = e1\n"
    "  outbound_hosts = e2\n"
    "  inbound_schedd_port = 9800\n"
    "}\n"
    "multicluster west {\n"
    "}\n";

// Records live in a table shared by the whole program, so each test of this fixture has to take
// out again what its stanzas put in.
class VtMClusterConfig : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave no configured record behind for the other tests of the program.
    for (const char* n : {"main", "east", "west"}) {
      // find hands out a reference of its own. remove takes the record out of the table while that
      // reference still holds it, and rel_ref gives it up last.
      if (VtMCluster* c = VtMCluster::find(n)) {
        VtMCluster::remove(c);
        c->rel_ref("test");
      }
    }
  }

  // The counter gives each text a new file, vt.cfg.1, then vt.cfg.2, so a second install in one
  // test reads another path. The stream is a temporary, closed at the end of its statement, so the
  // text is on disk before the path is returned.
  std::string write(const std::string& text) {
    const std::string path = dir_.file("vt.cfg." + std::to_string(++files_));
    std::ofstream(path) << text;
    return path;
  }

  // Reads the file and installs it as the configuration in force; false with the faults.
  bool install(const std::string& text, std::vector<std::string>& errors) {
    // Faults of the reading are kept by the ConfigFile and copied out, whereas faults of the
    // building go straight into errors.
    ConfigFile file;
    if (!file.read(write(text))) {
      errors = file.errors();
      return false;
    }
    std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
    if (!trees) return false;
    // The trees are complete before the lock is taken, so a refused file leaves the configuration
    // in force as it was, and no return lies between p and v.
    configuration_lock().p("test");
    VtConfig::install(std::move(trees));
    configuration_lock().v("test");
    return true;
  }
  // ASSERT_TRUE can stand only in a function that returns void, so this form reports the first
  // fault itself and the other one returns it.
  void install(const std::string& text) {
    std::vector<std::string> errors;
    ASSERT_TRUE(install(text, errors)) << (errors.empty() ? "" : errors[0]);
  }

  vt_test::TempDir dir_;
  int files_ = 0;
};

// Uses up the caller's reference: the name is copied first, because the release may be the last
// one. A null record becomes "(none)", so a failed look-up can be compared as text.
std::string name_of(VtMCluster* c) {
  if (!c) return "(none)";
  std::string n = c->name().c_str();
  c->rel_ref("test");
  return n;
}

TEST_F(VtMClusterConfig, StanzasMakeRecordsFlagsAndLookUps) {
  install(std::string("CLUSTER_NAME = main\nSCALE_ACROSS_SCHEDULING = true\n") + kStanzas);
  ConfigReadGuard g("test");
  VtCluster* local = VtConfig::this_cluster;
  ASSERT_NE(nullptr, local);

  VtMCluster* own = local->getMCluster();
  ASSERT_NE(nullptr, own);
  EXPECT_EQ("main", std::string(own->name().c_str()));
  std::vector<std::string> names;
  // The records of clusters() each come with a reference, which name_of gives back. The expected
  // order is by name, although the file has main before east.
  for (VtMCluster* c : own->clusters()) names.push_back(name_of(c));
  EXPECT_EQ((std::vector<std::string>{"east", "main", "west"}), names);   // no "default"
  own->rel_ref("test");

  // Main's stanza sets only main_scale_across_cluster, yet the record is expected to carry the
  // plain scale-across bit as well; east has the plain bit alone.
  struct Row {
    const char* name;
    int32_t flags;
    std::vector<std::string> inbound, outbound;
    int32_t port;
  } rows[] = {
      {"main", CLUSTER_SCALE_ACROSS_MAIN | CLUSTER_SCALE_ACROSS, {"m3"}, {"m1", "m2"}, 9700},
      {"east", CLUSTER_SCALE_ACROSS, {"e1"}, {"e2"}, 9800},
      {"west", 0, {}, {}, 9700},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    VtMCluster* c = local->getRemoteCluster(string(r.name));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(r.flags, c->flags());
    EXPECT_EQ(r.inbound, c->inbound_schedds());
    EXPECT_EQ(r.outbound, c->outbound_schedds());
    EXPECT_EQ(r.port, c->usage().inbound_schedd_port);
    // Flags that come from a stanza do not count as a change; only the setters used at run time
    // mark the flag word.
    EXPECT_EQ(0, c->field_changed(VT_MCLUSTER_FLAGS));
    c->rel_ref("test");
  }
  EXPECT_EQ(nullptr, local->getRemoteCluster(string("nowhere")));
  EXPECT_EQ(nullptr, local->getRemoteCluster(string("default")));
  EXPECT_EQ("main", name_of(local->getMainCluster()));

  // By machine: another cluster whose stanza names the host, never this cluster.
  struct HostRow {
    const char* host;
    const char* cluster;
  } hosts[] = {{"e1", "east"}, {"e2", "east"}, {"m1", "(none)"}, {"m3", "(none)"}, {"x9", "(none)"},
               {"", "(none)"}};
  // m1 and m3 do stand in a stanza, but in that of main, which is the local cluster here, so they
  // end like the unknown x9 and the empty name.
  for (const HostRow& h : hosts) EXPECT_EQ(h.cluster, name_of(local->getRemoteClusterOfHost(h.host))) << h.host;
}

TEST_F(VtMClusterConfig, ScaleAcrossRolesFollowTheLocalRecordAndTheSetting) {
  // The two roles exclude each other: main carries the plain scale-across bit too, but answers
  // only to isScaleAcrossMain. With the setting off, neither role is held, whatever the stanza
  // says.
  struct Row {
    const char* cluster;
    bool scale_across;
    bool main, local;
  } rows[] = {
      {"main", true, true, false}, {"east", true, false, true}, {"west", true, false, false},
      {"main", false, false, false}, {"east", false, false, false},
      {"south", true, false, false},   // no stanza of its own: no multicluster environment
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cluster) + (r.scale_across ? " on" : " off"));
    install(std::string("CLUSTER_NAME = ") + r.cluster + "\nSCALE_ACROSS_SCHEDULING = " +
            (r.scale_across ? "true" : "false") + "\n" + kStanzas);
    // The guard opens after install and closes at the end of the pass, so no install runs inside
    // it. this_cluster is fetched anew for each row because the install has replaced the
    // configuration.
    ConfigReadGuard g("test");
    VtCluster* local = VtConfig::this_cluster;
    EXPECT_EQ(r.main, local->isScaleAcrossMain());
    EXPECT_EQ(r.local, local->isScaleAcrossLocal());
    VtMCluster* own = local->getMCluster();
    EXPECT_EQ(std::string(r.cluster) != "south", own != nullptr);
    if (own) own->rel_ref("test");
  }
}

TEST_F(VtMClusterConfig, RereadKeepsLinkFlagsAndDropsStanzasGone) {
  install(std::string("CLUSTER_NAME = main\nSCALE_ACROSS_SCHEDULING = true\n") + kStanzas);
  VtMCluster* east = nullptr;
  {
    // The block ends the read guard before the second install. The reference in east outlives it
    // and keeps the record valid through the reread.
    ConfigReadGuard g("test");
    east = VtConfig::this_cluster->getRemoteCluster(string("east"));
  }
  ASSERT_NE(nullptr, east);
  east->set_cluster_up(1);
  east->set_flag(CLUSTER_CM_CONTACT);

  // East loses allow_scale_across_jobs and its outbound host and gets a new inbound one; west is
  // left out altogether.
  install(
      "CLUSTER_NAME = main\nSCALE_ACROSS_SCHEDULING = true\n"
      "multicluster main {\n  main_scale_across_cluster = true\n}\n"
      "multicluster east {\n  inbound_hosts = e7\n}\n");
  ConfigReadGuard g("test");
  VtCluster* local = VtConfig::this_cluster;
  VtMCluster* again = local->getRemoteCluster(string("east"));
  EXPECT_EQ(east, again);   // the same record, its links kept, its stanza values new
  // Exactly the two link bits set above remain. The scale-across bit came from the old stanza and
  // goes with it.
  EXPECT_EQ(CLUSTER_UP | CLUSTER_CM_CONTACT, east->flags());
  EXPECT_EQ((std::vector<std::string>{"e7"}), east->inbound_schedds());
  if (again) again->rel_ref("test");
  EXPECT_EQ(nullptr, local->getRemoteCluster(string("west")));
  // West has left the shared table too, not just the look-up through the local cluster.
  EXPECT_EQ(nullptr, VtMCluster::find("west"));
  EXPECT_EQ("(none)", name_of(local->getRemoteClusterOfHost("e1")));
  EXPECT_EQ("east", name_of(local->getRemoteClusterOfHost("e7")));
  // Gives back the reference taken before the reread; the one in again was released separately.
  east->rel_ref("test");
}

// set_cluster_up answers whether the bit changed and marks 76010 either way; the flag word
// travels once marked, and a received one never sets the flags of the record it reaches.
TEST_F(VtMClusterConfig, FlagWordTravelsButNeverSetsTheReceiversFlags) {
  // This record is never added to the shared table, so TearDown need not know the name north.
  VtMCluster sender("north");
  VtStream plain;
  ASSERT_TRUE(sender.route(plain));
  EXPECT_EQ(0, sender.field_changed(VT_MCLUSTER_FLAGS));

  sender.set_flag(CLUSTER_SCALE_ACROSS | CLUSTER_CM_CONTACT);
  EXPECT_EQ(0, sender.set_cluster_up(0));   // already clear
  EXPECT_EQ(1, sender.field_changed(VT_MCLUSTER_FLAGS));
  EXPECT_EQ(1, sender.set_cluster_up(1));
  EXPECT_EQ(0, sender.set_cluster_up(1));
  EXPECT_EQ(CLUSTER_SCALE_ACROSS | CLUSTER_CM_CONTACT | CLUSTER_UP, sender.flags());
  EXPECT_EQ(1, sender.set_cluster_up(0));
  EXPECT_EQ(CLUSTER_SCALE_ACROSS | CLUSTER_CM_CONTACT, sender.flags());
  // Sets the bit once more, so that the word sent below holds all three flags.
  sender.set_cluster_up(1);

  VtStream out;
  ASSERT_TRUE(sender.route(out));
  // Closes the record, so that skiprecord on the reading side finds a complete one.
  ASSERT_TRUE(out.endofrecord(1));
  EXPECT_GT(out.buffer().size(), plain.buffer().size());   // the flag word went along

  // Into a fresh record and into one whose flags this process keeps.
  VtMCluster fresh;
  VtMCluster kept("north");
  kept.set_flag(CLUSTER_SCALE_ACROSS_MAIN);
  // Each pass reads the same bytes through a stream of its own, since reading uses a stream up.
  // The received word lands in received_flags, while flags() stays what it was: zero bits gained
  // in fresh, the main bit kept in kept.
  for (VtMCluster* into : {&fresh, &kept}) {
    const int32_t before = into->flags();
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    ASSERT_TRUE(into->route(in));
    EXPECT_EQ(std::string("north"), into->name().c_str());
    EXPECT_EQ(before, into->flags());
    EXPECT_EQ(CLUSTER_SCALE_ACROSS | CLUSTER_CM_CONTACT | CLUSTER_UP, into->received_flags());
  }
  sender.clear_changed();
  EXPECT_EQ(0, sender.field_changed(VT_MCLUSTER_FLAGS));
}

TEST_F(VtMClusterConfig, SecondMainClusterIsRefusedWithFileLineAndKeyword) {
  struct Row {
    const char* what;
    const char* text;
    const char* error;   // after "<file>:"; empty: accepted
  } rows[] = {
      {"one main", "multicluster a {\n  main_scale_across_cluster = true\n}\nmulticluster b {\n}\n", ""},
      {"main false twice",
       "multicluster a {\n  main_scale_across_cluster = false\n}\nmulticluster b {\n"
       "  main_scale_across_cluster = no\n}\n",
       ""},
      {"two mains",
       "multicluster a {\n  main_scale_across_cluster = true\n}\nmulticluster b {\n"
       "  allow_scale_across_jobs = true\n  main_scale_across_cluster = yes\n}\n",
       "6: main_scale_across_cluster = yes: multicluster b is a second main scale-across cluster "
       "(the first is a)"},
      {"both from the default stanza",
       "multicluster default {\n  main_scale_across_cluster = true\n}\nmulticluster x {\n}\n"
       "multicluster y {\n}\n",
       "2: main_scale_across_cluster = true: multicluster y is a second main scale-across cluster "
       "(the first is x)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = write(r.text);
    ConfigFile file;
    ASSERT_TRUE(file.read(path));
    std::vector<std::string> errors;
    std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
    if (!*r.error) {
      EXPECT_TRUE(trees) << (errors.empty() ? "" : errors[0]);
      continue;
    }
    EXPECT_FALSE(trees);
    // Stops the test here if there is no error, since errors[0] is read next.
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(path + ":" + r.error, errors[0]);
  }
}

}  // namespace
