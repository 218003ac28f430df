/*
 * Checks how configuration text turns into stanzas and how their values are looked up. Most tests
 * install a text, which makes it the configuration in force, and then ask stanzas, the cluster
 * object or the trees for values. Stanzas from the static VtConfig lookups and from the substanza
 * lookups carry a reference that the test must give back, which Held does at the end of a scope;
 * the cluster and the machine list are used without one. Files that must be refused are parsed and
 * built directly, so that the error texts can be read.
 */
#include "config/VtConfig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigFile.h"
#include "config/ConfigKeyword.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "log/Printer.h"
#include "sync/SemaphoreConfig.h"

#include "tests/support/VtConfigSupport.h"

namespace {

// Collects the printer's lines while a test runs, so that a test can look for a message the
// configuration code logged.
class VtConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Printer::defPrinter()->set_capture(
        [this](uint64_t, const char* line) { messages.push_back(line); });
  }
  // The capture holds a pointer to this fixture and would outlive it in the shared default
  // printer, so it has to be removed before the object goes away.
  void TearDown() override { Printer::defPrinter()->set_capture(nullptr); }

  // Reads the text and makes it the configuration in force, the way a reread does.
  void install(const std::string& text) { vt_test::install_config(text); }

  // True when part occurs in any line since the test began; lines of earlier installs in the same
  // test count too.
  bool logged(const std::string& part) const {
    for (const std::string& m : messages)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> messages;
};

// Gives back the caller's reference at the end of a scope.
struct Held {
  // May be null, when the lookup found nothing; the destructor then does nothing. A Held stands
  // for exactly one reference, so it must not be copied.
  VtConfig* s;
  explicit Held(VtConfig* p) : s(p) {}
  ~Held() {
    if (s) s->rel_ref("test");
  }
  VtConfig* operator->() const { return s; }
};

// Built so that each fallback step has its own number. Class short has a substanza for alice but
// no user default, class long has a user default but no maxjobs of its own, and the default
// class's user default sets only maxidle. A value in a test therefore tells which stanza it came
// from.
const char* limits_file =
    "user default {\n"
    "  maxjobs = 5\n"
    "}\n"
    "user alice {\n"
    "  maxqueued = 2\n"
    "}\n"
    "user bob {\n"
    "  maxjobs = 1\n"
    "}\n"
    "class default {\n"
    "  maxjobs = 10\n"
    "  user default {\n"
    "    maxidle = 3\n"
    "  }\n"
    "}\n"
    "class short {\n"
    "  priority = 5\n"
    "  max_top_dogs = 2\n"
    "  user alice {\n"
    "    maxjobs = 1\n"
    "  }\n"
    "}\n"
    "class long {\n"
    "  user default {\n"
    "    maxjobs = 2\n"
    "  }\n"
    "}\n";

TEST_F(VtConfigTest, StanzasInheritTheirTypesDefaultStanza) {
  install(limits_file);
  Held alice(VtConfig::find_stanza("alice", VT_USER_STANZA));
  ASSERT_TRUE(alice.s);
  // alice has a stanza, but it sets only maxqueued; the lookup goes on keyword by keyword, not
  // stanza by stanza.
  EXPECT_EQ(alice->get_int("maxjobs"), 5);        // from user default
  EXPECT_EQ(alice->get_int("maxqueued"), 2);      // own
  EXPECT_EQ(alice->get_int("maxidle"), -1);       // keyword default: no limit
  EXPECT_EQ(alice->get_int("fair_shares"), 0);
  Held bob(VtConfig::get_stanza("bob", VT_USER_STANZA));
  EXPECT_EQ(bob->get_int("maxjobs"), 1);

  // A name without a stanza gets the default stanza; find_stanza does not fall back.
  EXPECT_EQ(VtConfig::find_stanza("carol", VT_USER_STANZA), nullptr);
  // The result is the default stanza itself and carries its name, so a caller can tell from
  // getMyName() that carol has none.
  Held carol(VtConfig::get_stanza("carol", VT_USER_STANZA));
  ASSERT_TRUE(carol.s);
  EXPECT_EQ(carol->getMyName(), "default");
  EXPECT_EQ(carol->get_int("maxjobs"), 5);

  // No group stanza at all: the built-in default stanza with the keyword defaults.
  Held group(VtConfig::get_stanza("staff", VT_GROUP_STANZA));
  // The file has no group stanza, yet the result is not null. Machines are treated differently, as
  // MissingDefaultStanzaGivesNullWithAMessage shows.
  ASSERT_TRUE(group.s);
  EXPECT_EQ(group->get_int("maxjobs"), -1);
  EXPECT_EQ(group->get_int("priority"), 0);

  // The class keyword max_top_dogs is not the cluster's MAX_TOP_DOGS (default 1).
  Held shrt(VtConfig::get_stanza("short", VT_CLASS_STANZA));
  EXPECT_EQ(shrt->get_int("maxjobs"), 10);
  EXPECT_EQ(shrt->get_int("priority"), 5);
  EXPECT_EQ(shrt->get_int("max_top_dogs"), 2);
  Held lng(VtConfig::get_stanza("long", VT_CLASS_STANZA));
  // Neither class long nor class default sets it, so the class keyword's own default of -1 applies
  // and not the cluster's 1.
  EXPECT_EQ(lng->get_int("max_top_dogs"), -1);
  EXPECT_FALSE(lng->get_bool("master_node_requirement"));
}

TEST_F(VtConfigTest, UserSubstanzasFallBackToTheClassesDefaults) {
  install(limits_file);
  Held shrt(VtConfig::get_stanza("short", VT_CLASS_STANZA));
  Held alice(shrt->get_substanza("alice", VT_USER_SUBSTANZA));
  ASSERT_TRUE(alice.s);
  EXPECT_EQ(alice->get_int("maxjobs"), 1);
  // alice's substanza does not set maxidle and class short has no user default, so the search goes
  // on to the user default of class default.
  EXPECT_EQ(alice->get_int("maxidle"), 3);   // the default class's user default
  EXPECT_EQ(shrt->find_substanza("bob", VT_USER_SUBSTANZA), nullptr);
  // "short" has no user default of its own: the default class's one stands in.
  Held bob(shrt->get_substanza("bob", VT_USER_SUBSTANZA));
  ASSERT_TRUE(bob.s);
  EXPECT_EQ(bob->get_int("maxidle"), 3);
  // Neither the class's inherited maxjobs of 10 nor the top-level user stanzas (1 for bob, 5 for
  // default) stand in here: a substanza falls back only to user defaults inside classes, and after
  // them to the keyword default.
  EXPECT_EQ(bob->get_int("maxjobs"), -1);

  Held lng(VtConfig::get_stanza("long", VT_CLASS_STANZA));
  Held in_long(lng->get_substanza("alice", VT_USER_SUBSTANZA));
  // Two levels at work: maxjobs 2 is set in long's user default, while maxidle 3 is missing there
  // and comes from the default class's.
  EXPECT_EQ(in_long->get_int("maxjobs"), 2);   // long's user default
  EXPECT_EQ(in_long->get_int("maxidle"), 3);   // which inherits the default class's

  // A class without a stanza: the default class, and its user default.
  Held other(VtConfig::get_stanza("other", VT_CLASS_STANZA));
  Held u(other->get_substanza("zed", VT_USER_SUBSTANZA));
  ASSERT_TRUE(u.s);
  EXPECT_EQ(u->get_int("maxidle"), 3);
  // A type that is not a substanza type gives null, even though the class has a user default to
  // fall back to.
  EXPECT_EQ(other->get_substanza("zed", VT_MACHINE_STANZA), nullptr);
}

TEST_F(VtConfigTest, MissingDefaultStanzaGivesNullWithAMessage) {
  // The file leaves out the default machine on purpose. No built-in one is supplied for machines,
  // so an unknown name gives null, and the message is the only explanation.
  install("machine node1 {\n}\n");
  Held node1(VtConfig::get_stanza("node1", VT_MACHINE_STANZA));
  EXPECT_TRUE(node1.s);
  EXPECT_EQ(VtConfig::get_stanza("node2", VT_MACHINE_STANZA), nullptr);
  EXPECT_TRUE(logged("There is no machine stanza node2 and no default machine stanza."));

  // With a default machine in the file, the same lookup of node2 now succeeds, and node1 inherits
  // schedd_runs_here from it.
  install("machine node1 {\n}\nmachine default {\n  schedd_runs_here = true\n}\n");
  Held node2(VtConfig::get_stanza("node2", VT_MACHINE_STANZA));
  ASSERT_TRUE(node2.s);
  EXPECT_TRUE(node2->is_default());
  Held again(VtConfig::get_stanza("node1", VT_MACHINE_STANZA));
  EXPECT_TRUE(again->get_bool("schedd_runs_here"));
}

TEST_F(VtConfigTest, AReadPassMakesOlderStanzasNotCurrent) {
  install("user alice {\n  maxjobs = 1\n}\n");
  int pass = VtConfig::global_config_count;
  // Kept as a plain pointer because the reference must last through the next install and is given
  // back by hand at the end.
  VtConfig* old = VtConfig::find_stanza("alice", VT_USER_STANZA);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->isCurrent());
  EXPECT_TRUE(old->inUse());   // the tree and this test hold it
  EXPECT_EQ(old->config_count(), pass);

  install("user alice {\n  maxjobs = 7\n}\n");
  // One install is one read pass and raises the count by one. A stanza belongs to the pass it was
  // read in, which is how old stops being current.
  EXPECT_EQ(VtConfig::global_config_count, pass + 1);
  EXPECT_FALSE(old->isCurrent());
  // The reread dropped the old tree's reference. inUse() asks for a holder besides the caller, so
  // it turns false while old can still be read.
  EXPECT_FALSE(old->inUse());  // only this test holds it now
  EXPECT_EQ(old->get_int("maxjobs"), 1);   // still readable, with the values it was read with
  Held now(VtConfig::find_stanza("alice", VT_USER_STANZA));
  EXPECT_TRUE(now->isCurrent());
  EXPECT_EQ(now->get_int("maxjobs"), 7);
  // Gives back the last reference this test knows of; old must not be touched after this.
  old->rel_ref("test");
}

TEST_F(VtConfigTest, ClusterDefaultsWhenNothingIsConfigured) {
  install("");
  // Fetched after the install, because each install sets up a new cluster object. No reference is
  // taken, so the pointer is good only while this configuration is in force.
  VtCluster* c = VtConfig::this_cluster;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->getMyName(), "vt_cluster");
  EXPECT_EQ(c->negotiator_stream_port(), 9614);
  EXPECT_EQ(c->collector_stream_port(), 9612);
  EXPECT_EQ(c->min_cycle_delay(), 5);
  EXPECT_EQ(c->max_cycle_delay(), 60);
  // Follows the minimum cycle delay of 5: three times it makes 15, and the parallel hold interval
  // below is five times it, 25. The next test repeats this with 30.
  EXPECT_EQ(c->rescan_queue_interval(), 15);
  EXPECT_EQ(c->parallel_hold_interval(), 25);
  EXPECT_EQ(c->remove_completed_interval(), 0);
  EXPECT_EQ(c->reject_defer_interval(), 120);
  EXPECT_DOUBLE_EQ(c->loadavg_increment(), 0.5);
  EXPECT_EQ(c->machine_update_interval(), 300);
  EXPECT_EQ(c->recalculate_sysprio_interval(), 120);
  EXPECT_EQ(c->local_cm_polling_interval(), 300);
  EXPECT_EQ(c->max_top_dogs(), 1);
  EXPECT_FALSE(c->mark_removed_machines_down());
  EXPECT_EQ(c->scheduler_type(), VtCluster::HOLD_AND_DEFER);
  EXPECT_EQ(c->sysprio(), nullptr);
  EXPECT_EQ(c->machprio(), nullptr);
  // An unset expression shows in two ways, a null pointer and a field that is not marked as set.
  EXPECT_FALSE(c->is_field_set(VT_CLUSTER_SYSPRIO));
  EXPECT_FALSE(c->scale_across() || c->ketra_enabled() || c->ketra_active() || c->zorm());
  EXPECT_EQ(c->ketra_bridge_library(), "libvtktbridge.so");
  EXPECT_EQ(c->fair_share_total_shares(), 0);
  EXPECT_EQ(c->fair_share_interval(), 168);
  EXPECT_EQ(c->dstg_time(), VtCluster::DSTG_JIT);
  EXPECT_EQ(c->negotiator_log(), "");
  EXPECT_EQ(c->comm_directory(), "");
  EXPECT_EQ(c->max_negotiator_log(), 67108864);
  EXPECT_TRUE(c->floating_resources().empty());
  EXPECT_TRUE(VtConfig::current()->machine_list().empty());
}

TEST_F(VtConfigTest, ClusterSettingsFromGlobalsAndClusterStanzas) {
  // Three layers are in play: globals, cluster default and cluster alpha. CLUSTER_NAME picks alpha
  // as the local cluster, so beta's settings must not show up in it.
  install("CLUSTER_NAME = alpha\n"
          "MIN_CM_CYCLE_DELAY = 30\n"
          "MAX_CM_CYCLE_DELAY = 0\n"
          "MACHINE_UPDATE_INTERVAL = 1:30\n"
          "NEGOTIATOR_REJECT_DEFER_INTERVAL = 1:00:00\n"
          "SCHEDULER_TYPE = backfill\n"
          "SYSPRIO = UserPrio - QDate\n"
          "LOG = /var/vantrel/log\n"
          "NEGOTIATOR_STREAM_PORT = 19614\n"
          "cluster default {\n"
          "  ZORM = true\n"
          "  MACHPRIO = 0 - LoadAvg\n"
          "}\n"
          "cluster alpha {\n"
          "  COLLECTOR_STREAM_PORT = 19612\n"
          "  FLOATING_RESOURCES = Licenses(8)  scratch_tokens( 0 )\n"
          "  KETRA_ENABLED = true\n"
          "  KETRA_BRIDGE_LIBRARY = /opt/ketra/lib/libbridge.so\n"
          "}\n"
          "cluster beta {\n"
          "  COLLECTOR_STREAM_PORT = 29612\n"
          "}\n");
  VtCluster* c = VtConfig::this_cluster;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->getMyName(), "alpha");
  EXPECT_EQ(c->negotiator_stream_port(), 19614);
  EXPECT_EQ(c->collector_stream_port(), 19612);
  EXPECT_EQ(c->min_cycle_delay(), 30);
  EXPECT_EQ(c->max_cycle_delay(), 0);
  // Derived from the delay of 30 set above: 3 x 30 = 90, and 5 x 30 = 150 for the parallel hold
  // interval.
  EXPECT_EQ(c->rescan_queue_interval(), 90);
  EXPECT_EQ(c->parallel_hold_interval(), 150);
  // Times may be written with colons: 1:30 is one minute and 30 seconds, 90 in all, and 1:00:00
  // below is 3600.
  EXPECT_EQ(c->machine_update_interval(), 90);
  EXPECT_EQ(c->reject_defer_interval(), 3600);
  EXPECT_EQ(c->scheduler_type(), VtCluster::BACKFILL);
  EXPECT_TRUE(c->zorm());
  EXPECT_TRUE(c->ketra_enabled());
  // Enabling the feature in the configuration does not make it active; the two are separate
  // states.
  EXPECT_FALSE(c->ketra_active());
  EXPECT_EQ(c->ketra_bridge_library(), "/opt/ketra/lib/libbridge.so");
  // Only LOG is configured. The log's file name is added to that directory, whereas without LOG
  // the path stays empty, as the test before shows.
  EXPECT_EQ(c->negotiator_log(), "/var/vantrel/log/NegotiatorLog");
  using Items = std::vector<std::pair<std::string, int64_t>>;
  // Items keep their written order. Blanks inside the parentheses are accepted, and so is a count
  // of 0, which still makes an entry.
  EXPECT_EQ(c->floating_resources(), (Items{{"Licenses", 8}, {"scratch_tokens", 0}}));
  ASSERT_TRUE(c->sysprio());
  EXPECT_EQ(c->sysprio()->text(), "UserPrio - QDate");
  EXPECT_TRUE(c->is_field_set(VT_CLUSTER_SYSPRIO));
  ASSERT_TRUE(c->machprio());   // inherited from cluster default
  EXPECT_EQ(c->machprio()->name(), "MACHPRIO");

  // The daemon supplies a default expression when there is none; the old one is freed.
  c->set_machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
  // text() is the part after the equals sign, without the name.
  EXPECT_EQ(c->machprio()->text(), "0 - (LoadAvg)");
  EXPECT_TRUE(c->is_field_set(VT_CLUSTER_MACHPRIO));
  c->mark_field_set(VT_CLUSTER_FIELD_BASE - 1);   // outside the vector: nothing marked
  EXPECT_FALSE(c->is_field_set(VT_CLUSTER_FIELD_BASE - 1));

  Held beta(VtConfig::find_stanza("beta", VT_CLUSTER_STANZA));
  ASSERT_TRUE(beta.s);
  // The lookup returns the base type; stanzas of the cluster type are VtCluster objects, which
  // makes the cast valid.
  EXPECT_EQ(static_cast<VtCluster*>(beta.s)->collector_stream_port(), 29612);
  // The global 19614 applies only to the local cluster. beta takes its values from its own stanza,
  // cluster default and the keyword defaults, so it shows 9614, and alpha's bridge library does
  // not reach it either.
  EXPECT_EQ(static_cast<VtCluster*>(beta.s)->negotiator_stream_port(), 9614);
  EXPECT_EQ(static_cast<VtCluster*>(beta.s)->ketra_bridge_library(), "libvtktbridge.so");
}

// VM_IMAGE_ALGORITHM is read once per configuration: a reread with another value is seen
// at once, also after the configuration before it was asked.
TEST_F(VtConfigTest, ImageAlgorithmIsReadOncePerConfiguration) {
  // The order of the rows matters: the answer changes from false to true and back more than once,
  // so an answer kept from the configuration before would fail the next row.
  struct Row {
    const char* text;
    bool paging_plus_real;
  } rows[] = {
      {"", false},
      {"VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n", true},
      {"VM_IMAGE_ALGORITHM = free_paging_space\n", false},
      {"cluster default {\n  VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n}\n", true},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    install(r.text);
    VtCluster* c = VtConfig::this_cluster;
    ASSERT_TRUE(c);
    EXPECT_EQ(c->vm_image_paging_plus_real(), r.paging_plus_real);
    // Asked again on purpose: the second answer must agree with the first, which was the one that
    // read the keyword.
    EXPECT_EQ(c->vm_image_paging_plus_real(), r.paging_plus_real);
  }
}

TEST_F(VtConfigTest, MachineListKeepsFileOrderAndRoles) {
  install("machine default {\n  schedd_runs_here = yes\n}\n"
          "machine zeta {\n  central_manager = alt\n  startd_runs_here = false\n}\n"
          "machine alpha {\n  max_jobs_scheduled = 8\n}\n"
          "machine mid {\n  central_manager = true\n  provision_node = 2\n}\n"
          "machine beta {\n  central_manager = ALT\n}\n");
  const StanzaTrees* t = VtConfig::current();
  // The file has five machine stanzas, but default is not a machine and stays out of this list.
  // The name index below counts it and has five.
  ASSERT_EQ(t->machine_list().size(), 4u);
  EXPECT_EQ(t->machine_list()[0]->getMyName(), "zeta");
  EXPECT_EQ(t->machine_list()[3]->getMyName(), "beta");
  // The machine with central_manager = true comes first although it is third in the file. The
  // alternates follow in file order, and ALT counts the same as alt.
  EXPECT_EQ(t->central_manager_list(), (std::vector<std::string>{"mid", "zeta", "beta"}));
  VtConfig* zeta = t->machine_list()[0];
  EXPECT_TRUE(zeta->get_bool("schedd_runs_here"));
  EXPECT_FALSE(zeta->get_bool("startd_runs_here"));
  // alpha's 8 is its own setting. zeta inherits only from the default machine, which does not set
  // this keyword.
  EXPECT_EQ(zeta->get_int("max_jobs_scheduled"), -1);
  EXPECT_EQ(t->machine_list()[1]->get_int("max_jobs_scheduled"), 8);
  EXPECT_EQ(t->machine_list()[2]->get_int("provision_node"), 2);
  EXPECT_FALSE(t->machine_list()[2]->get_bool("master_node_exclusive"));
  // The name index is in name order, "default" included.
  EXPECT_EQ(t->tree(VT_MACHINE_STANZA).begin()->first, "alpha");
  EXPECT_EQ(t->tree(VT_MACHINE_STANZA).size(), 5u);
}

TEST_F(VtConfigTest, MachineAddressesAreResolvedWhenTheConfigurationIsRead) {
  install("COMM = /var/vt/comm\n"
          "machine localhost {\n  central_manager = true\n}\n"
          "machine node2 {\n  address = 127.0.0.2\n  MASTER_STREAM_PORT = 19616\n"
          "  COMM = /var/vt/comm_node2\n}\n"
          "machine no-such-name.invalid {\n}\n");
  const StanzaTrees* t = VtConfig::current();
  ASSERT_EQ(t->machine_list().size(), 3u);
  EXPECT_TRUE(t->machine_list()[0]->has_address("127.0.0.1"));   // its name's
  // A written address replaces the lookup of the machine's name, so this is the whole list.
  EXPECT_EQ(t->machine_list()[1]->addresses(), std::vector<std::string>{"127.0.0.2"});
  EXPECT_FALSE(t->machine_list()[1]->has_address("127.0.0.1"));
  EXPECT_EQ(t->machine_list()[1]->get_int("MASTER_STREAM_PORT"), 19616);
  // A machine whose name does not resolve is kept with no addresses and the file is still
  // accepted; an explicit address that does not resolve is refused below. Names under .invalid are
  // reserved and do not resolve.
  EXPECT_TRUE(t->machine_list()[2]->addresses().empty());   // no daemon is accepted for it
  // Only a machine that names its address listens and sends there.
  EXPECT_EQ(t->machine_list()[0]->own_address(), "");
  EXPECT_EQ(t->machine_list()[1]->own_address(), "127.0.0.2");
  // A machine of several on one host may have its own communication directory.
  EXPECT_EQ(t->comm_directory("localhost"), "/var/vt/comm");
  // The machine's own COMM goes before the global one. A host without a stanza gets the global
  // directory as well.
  EXPECT_EQ(t->comm_directory("node2"), "/var/vt/comm_node2");
  EXPECT_EQ(t->comm_directory("unknown"), "/var/vt/comm");

  // An address that does not resolve is an error of the file.
  ConfigFile file;
  // Parsing succeeds because the syntax is right; the address is looked at only when the trees are
  // built.
  ASSERT_TRUE(file.parse("machine node3 {\n  address = no-such-name.invalid\n}\n", "cfg"));
  std::vector<std::string> errors;
  EXPECT_FALSE(StanzaTrees::build(file, errors));
  ASSERT_EQ(errors.size(), 1u);
  // The prefix is the source name given to parse() and the line of the faulty keyword, here the
  // second line, not the line where the stanza opens.
  EXPECT_NE(errors[0].find("cfg:2: machine node3: address no-such-name.invalid does not resolve"),
            std::string::npos)
      << errors[0];
}

// A machine's pools in the order written, duplicates kept; a stanza without its own list
// inherits the default machine's, and without either it has none.
TEST_F(VtConfigTest, PoolListsOfMachines) {
  install("machine default {\n  pool_list = 9\n}\n"
          "machine a {\n  pool_list = 3, 1 3\t0\n}\n"
          "machine b {\n}\n");
  const StanzaTrees* t = VtConfig::current();
  // Commas, blanks and tabs all separate the numbers. The machine's own list replaces the default
  // machine's and does not extend it, so 9 is missing here.
  EXPECT_EQ(t->machine_list()[0]->get_int_list("pool_list"), (std::vector<int32_t>{3, 1, 3, 0}));
  EXPECT_EQ(t->machine_list()[1]->get_int_list("pool_list"), (std::vector<int32_t>{9}));
  install("machine c {\n}\n");
  EXPECT_TRUE(VtConfig::current()->machine_list()[0]->get_int_list("pool_list").empty());
}

// Every machine names a machine group of the file, or belongs to the built-in "default".
TEST_F(VtConfigTest, AMachineNamesADefinedMachineGroup) {
  install("machine_group racks {\n}\nmachine n1 {\n  machine_group = racks\n}\nmachine n2 {\n}\n");
  const StanzaTrees* t = VtConfig::current();
  // The file defines only racks; the default group is there without being written, so n2 has a
  // group to belong to.
  EXPECT_NE(t->find("default", VT_MACHINE_GROUP_STANZA), nullptr);
  EXPECT_EQ(t->machine_list()[0]->get_string("machine_group"), "racks");
  EXPECT_EQ(t->machine_list()[1]->get_string("machine_group"), "default");

  ConfigFile file;
  ASSERT_TRUE(file.parse("machine n1 {\n  machine_group = rack9\n}\n", "cfg"));
  std::vector<std::string> errors;
  EXPECT_FALSE(StanzaTrees::build(file, errors));
  ASSERT_EQ(errors.size(), 1u);
  // Parsing accepts the unknown group name and building refuses it. The reported line is that of
  // the machine_group keyword.
  EXPECT_NE(errors[0].find("cfg:2: machine n1: machine_group rack9 is not defined"), std::string::npos) << errors[0];
}

// The accounting flags and the history files the schedd writes and the master watches.
TEST_F(VtConfigTest, AccountingFlagsAndHistoryFiles) {
  struct Row {
    // The rows cover the fallback for the history files: SPOOL alone places them in that
    // directory, a HISTORY value is used as written and not joined to SPOOL, and an empty HISTORY
    // switches the fallback off. Flag names may be in either case and repeated.
    const char* text;
    int32_t flags;
    const char* history;
    const char* reservation_history;
  } rows[] = {
      {"", 0, "", ""},
      {"SPOOL = /var/vt/spool\n", 0, "/var/vt/spool/history",
       "/var/vt/spool/reservation_history"},
      {"ACCT = A_ON\n", VtCluster::A_ON, "", ""},
      {"ACCT = a_res\n", VtCluster::A_RES, "", ""},
      {"ACCT = A_RES, A_ON A_ON\nSPOOL = /s\nHISTORY = hist\n",
       VtCluster::A_ON | VtCluster::A_RES, "hist", "/s/reservation_history"},
      {"SPOOL = /s\nHISTORY =\nRESERVATION_HISTORY = /r/h\n", 0, "", "/r/h"},
      {"cluster default {\n  ACCT = A_RES\n}\n", VtCluster::A_RES, "", ""},
      {"ACCT = A_ON a_detail\n", VtCluster::A_ON | VtCluster::A_DETAIL, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    install(r.text);
    VtCluster* c = VtConfig::this_cluster;
    ASSERT_TRUE(c);
    EXPECT_EQ(c->accounting_flags(), r.flags);
    // The free function works from the trees and must agree with the cluster object's answer. It
    // also accepts null, for no configuration at all, and then gives 0.
    EXPECT_EQ(accountingFlags(VtConfig::current()), r.flags);
    EXPECT_EQ(c->history_file(), r.history);
    EXPECT_EQ(c->reservation_history_file(), r.reservation_history);
  }
  EXPECT_EQ(accountingFlags(nullptr), 0);
}

TEST_F(VtConfigTest, TypedAccessorsCheckTheCallersRange) {
  install("MAX_TOP_DOGS = 50\nNEGOTIATOR_DEBUG = D_LOCKING, D_CONFIG  D_NEGOTIATE\n");
  VtCluster* c = VtConfig::this_cluster;
  // The value is valid for the keyword but above this caller's limit of 10, so the caller's
  // default of 3 is returned and the message names both. The next call with a limit of 100 gets
  // 50.
  EXPECT_EQ(c->get_int("MAX_TOP_DOGS", 3, 0, 10), 3);
  EXPECT_TRUE(logged("MAX_TOP_DOGS = 50 is out of range [0, 10]; 3 is used instead."));
  EXPECT_EQ(c->get_int("MAX_TOP_DOGS", 3, 0, 100), 50);
  EXPECT_EQ(c->get_int("ZORM", 4), 4);   // unset: the caller's default
  // Commas and runs of blanks both separate items and leave no empty ones behind.
  EXPECT_EQ(c->get_list("NEGOTIATOR_DEBUG"),
            (std::vector<std::string>{"D_LOCKING", "D_CONFIG", "D_NEGOTIATE"}));
  EXPECT_TRUE(c->get_list("LOG").empty());
  EXPECT_EQ(c->get_string("LOG", "none"), "none");
  EXPECT_EQ(c->get_seconds("MAX_TOP_DOGS", 0, 0, 60), 50);
  // Here 50 lies above the limit of 20, so the default of 7 is returned; the call before allows 60
  // and gets the value.
  EXPECT_EQ(c->get_seconds("MAX_TOP_DOGS", 7, 0, 20), 7);
}

TEST_F(VtConfigTest, ValueFormsOfTheAccessors) {
  int64_t v;
  EXPECT_TRUE(ConfigKeyword::parse_seconds("90", v) && v == 90);
  EXPECT_TRUE(ConfigKeyword::parse_seconds("-1", v) && v == -1);
  // Two minutes and five seconds: 2 x 60 + 5 = 125. Next, 100:00:01 is 100 x 3600 + 1 = 360001, so
  // hours may go beyond a day.
  EXPECT_TRUE(ConfigKeyword::parse_seconds("2:05", v) && v == 125);
  EXPECT_TRUE(ConfigKeyword::parse_seconds("100:00:01", v) && v == 360001);
  // After a colon a field must stay below 60. More than three fields, an empty field and a minus
  // sign in the colon form are refused too.
  EXPECT_FALSE(ConfigKeyword::parse_seconds("1:60", v));
  EXPECT_FALSE(ConfigKeyword::parse_seconds("1:2:3:4", v));
  EXPECT_FALSE(ConfigKeyword::parse_seconds("1::3", v));
  EXPECT_FALSE(ConfigKeyword::parse_seconds("-1:00", v));
  // Blanks around the number are ignored, but not between digits.
  EXPECT_TRUE(ConfigKeyword::parse_int(" 12 ", v) && v == 12);
  EXPECT_FALSE(ConfigKeyword::parse_int("1 2", v));
  EXPECT_FALSE(ConfigKeyword::parse_int("-", v));
  // Too large for 64 bits: the parse fails and does not wrap around or stop at the limit.
  EXPECT_FALSE(ConfigKeyword::parse_int("99999999999999999999", v));
  bool b;
  EXPECT_TRUE(ConfigKeyword::parse_bool("YES", b) && b);
  EXPECT_TRUE(ConfigKeyword::parse_bool("False", b) && !b);
  // Only words are accepted, in either case; a digit is not a truth value.
  EXPECT_FALSE(ConfigKeyword::parse_bool("1", b));
  double d;
  // 0.25 has an exact binary form, so comparing with == is sound here.
  EXPECT_TRUE(ConfigKeyword::parse_float("2.5e-1", d) && d == 0.25);
  EXPECT_FALSE(ConfigKeyword::parse_float("nan", d));
  // Beyond the range of a double. Like nan above it, this is refused, so infinity does not come
  // out as a setting.
  EXPECT_FALSE(ConfigKeyword::parse_float("1e999", d));
}

}  // namespace
