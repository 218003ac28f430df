#include "peers/schedd/ScheddScaleAcross.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "core/ValueElement.h"
#include "model/Machine.h"
#include "model/MachineList.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "core/VtStream.h"
#include "core/string.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/PeerSupport.h"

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
    vt_test::set_tcp_peer(peer, c.address, c.uid, c.machine);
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

// Another cluster's central manager starts its share (109): only the central manager of a
// scale-across local cluster, naming its own cluster, is believed; and only a share on
// machines none of which is this cluster's is taken.
TEST(ScheddScaleAcross, OnlyALocalClustersCentralManagerStartsItsShare) {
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
    const char* named;
    std::string why;   // empty: believed
  } cases[] = {
      {"east's central manager naming east", "localhost", 0, "127.0.0.1", "east", ""},
      {"east's central manager naming west", "localhost", 0, "127.0.0.1", "west",
       "it names cluster \"west\" but comes from the central manager of cluster east"},
      {"west's central manager: no scale-across local cluster", "127.0.0.1", 0, "127.0.0.1", "west",
       "cluster west is no scale-across local cluster here"},
      {"a user's credential", "localhost", 65534, "127.0.0.1", "east", "its credential is no daemon's of a named machine"},
      {"east's host from another address", "localhost", 0, "127.0.0.9", "east",
       "it speaks for machine localhost of cluster east, whose addresses do not include 127.0.0.9"},
      {"this cluster's own schedd host", "vm", 0, "127.0.0.1", "east",
       "it speaks for machine vm, which is no other cluster's central manager host"},
  };
  ConfigReadGuard g("test");
  for (const Case& c : cases) {
    PeerIdentity peer;
    vt_test::set_tcp_peer(peer, c.address, c.uid, c.machine);
    std::string cluster, why;
    EXPECT_EQ(c.why.empty() ? 1 : 0,
              ScheddScaleAcross::remoteShareSender(peer, VtConfig::current(), c.named, cluster, why))
        << c.what;
    EXPECT_EQ(c.why.empty() ? std::string("east") : std::string(), cluster) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
  std::string why;
  EXPECT_EQ(1, ScheddScaleAcross::foreignMachines({"east1", "east2"}, VtConfig::current(), why)) << why;
  EXPECT_EQ(0, ScheddScaleAcross::foreignMachines({"east1", "vm"}, VtConfig::current(), why));
  EXPECT_EQ("its machine vm is a machine of this cluster", why);
}

// A local cluster's central manager tells the eligibility of its copy (235): believed only
// from the central manager of a scale-across local cluster, for a step of a job passed to
// that cluster.
TEST(ScheddScaleAcross, OnlyALocalClustersCentralManagerTellsTheEligibilityOfItsCopy) {
  vt_test::install_config(
      "CLUSTER_NAME = main\n"
      "machine vm {\n  address = 127.0.0.1\n  schedd_runs_here = true\n}\n"
      "multicluster main {\n  inbound_hosts = vm\n  main_scale_across_cluster = true\n}\n"
      "multicluster east {\n  inbound_hosts = localhost\n  outbound_hosts = 127.0.0.1\n  allow_scale_across_jobs = true\n}\n"
      "multicluster west {\n  outbound_hosts = 127.0.0.1\n}\n");
  ScheddScaleAcross::Registry::instance().clear();
  ScheddScaleAcross::Registry::instance().add("main1.1", "east");
  ScheddScaleAcross::Registry::instance().add("main1.2", "west");
  struct Case {
    const char* what;
    std::string machine;
    uid_t uid;
    const char* step;
    std::string why;   // empty: believed
  } cases[] = {
      {"east's central manager, a step of a job passed to east", "localhost", 0, "main1.1.0", ""},
      {"east's central manager, a job passed to another cluster", "localhost", 0, "main1.2.0",
       "step main1.2.0 is of no job passed to cluster east"},
      {"east's central manager, a job passed nowhere", "localhost", 0, "main1.3.0",
       "step main1.3.0 is of no job passed to cluster east"},
      {"east's central manager, an id that names no job", "localhost", 0, "main1",
       "step main1 is of no job passed to cluster east"},
      {"west's central manager: no scale-across local cluster", "127.0.0.1", 0, "main1.2.0",
       "cluster west is no scale-across local cluster here"},
      {"a user's credential", "localhost", 65534, "main1.1.0", "its credential is no daemon's of a named machine"},
      {"this cluster's own schedd host", "vm", 0, "main1.1.0",
       "it speaks for machine vm, which is no other cluster's central manager host"},
  };
  ConfigReadGuard g("test");
  for (const Case& c : cases) {
    PeerIdentity peer;
    vt_test::set_tcp_peer(peer, "127.0.0.1", c.uid, c.machine);
    std::string cluster, why;
    EXPECT_EQ(c.why.empty() ? 1 : 0, ScheddScaleAcross::eligibleSender(peer, VtConfig::current(), c.step, cluster, why))
        << c.what;
    EXPECT_EQ(c.why.empty() ? std::string("east") : std::string(), cluster) << c.what;
    EXPECT_EQ(c.why, why) << c.what;
  }
  ScheddScaleAcross::Registry::instance().clear();
}

// The step record of a 109, written as the central manager writes it (step id, cluster name,
// dispatch time, then the step under the route word of the order), reads back with the
// other cluster's machines, which this schedd's directory does not know until then, and the
// tasks each runs. The same record under a plain start order's route word is refused.
TEST(ScheddScaleAcross, ARemoteStartsStepRecordReadsBackWithTheOtherClustersMachines) {
  if (!Machine::_allocFcn) Machine::_allocFcn = [] { return static_cast<Machine*>(new VtMachine()); };
  const std::vector<std::string> names = {"rs-east1", "rs-east2"};
  for (const std::string& n : names) ASSERT_EQ(nullptr, Machine::find_machine(n.c_str())) << n;
  std::string bytes;
  {
    Step step;
    step.set_id("main1.1.0");
    Node* node = new Node();
    node->set_initiatorCount(2);
    step.addNode(node);
    for (const std::string& n : names) {
      // Machines of the writer's own directory, not of this one.
      VtMachine* m = new VtMachine();
      m->get_ref("test");
      m->set_name(string(n.c_str()));
      step.addMachine(m);
      node->addMachine(m, 1);
      m->rel_ref("test");
    }
    VtStream out;
    out.encode();
    string id("main1.1.0"), cluster("east");
    int32_t dispatch = 1798500000;
    ASSERT_TRUE(out.route(id) && out.route(cluster) && out.route(dispatch));
    out.set_route_flag(0x32000000 | VT_ROUTE_REMOTE_START_CODE);
    ASSERT_TRUE(out.route(step));
    out.set_route_flag(0);
    ASSERT_TRUE(out.endofrecord(1));
    bytes.assign(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
  }
  auto header = [&](VtStream& in) {
    string id, cluster;
    int32_t dispatch = 0;
    EXPECT_TRUE(in.skiprecord() && in.route(id) && in.route(cluster) && in.route(dispatch));
    EXPECT_EQ("main1.1.0", std::string(id.c_str()));
    EXPECT_EQ("east", std::string(cluster.c_str()));
    EXPECT_EQ(1798500000, dispatch);
  };
  {
    VtStream in(bytes.data(), bytes.size());
    header(in);
    in.set_route_flag(0x32000003);
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(in, e) && e);
    Context::discard(e);
    for (const std::string& n : names) EXPECT_EQ(nullptr, Machine::find_machine(n.c_str())) << n;
  }
  VtStream in(bytes.data(), bytes.size());
  header(in);
  ScheddScaleAcross::RemoteShareOrder share;
  std::string why;
  ASSERT_EQ(1, ScheddScaleAcross::readRemoteShare(in, share, why)) << why;
  EXPECT_EQ(names, share.machines);
  EXPECT_EQ((std::vector<std::string>{"rs-east1", "rs-east1", "rs-east2", "rs-east2"}), share.tasks);
  // The other cluster's node placement is kept, so that the share can be shown as placed there.
  using Placed = std::vector<std::vector<std::pair<std::string, int32_t>>>;
  EXPECT_EQ((Placed{{{"rs-east1", 1}, {"rs-east2", 1}}}), share.placement);
  for (const std::string& n : names) {
    Machine* m = Machine::find_machine(n.c_str());
    EXPECT_NE(nullptr, dynamic_cast<VtMachine*>(m)) << n;
    if (m) m->rel_ref("test");
  }
}

}  // namespace

namespace {

// The task list of a share's start orders: whichever of the two start orders (the step's own,
// the other cluster's share) comes first, the share's tasks are numbered after the own
// share's, every task number once; a share taken first waits for the own share's tasks.
TEST(ScheddScaleAcross, AShareIsNumberedAfterTheOwnShareWhicheverStartComesFirst) {
  using namespace ScheddScaleAcross;
  struct Case {
    const char* name;
    std::vector<std::string> own, share;
    size_t max;
    int ready;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"one own task, three of the share", {"main1"}, {"east1", "east2", "east3"}, 4096, SHARE_READY,
       {"main1", "east1", "east2", "east3"}},
      {"two tasks on one own machine", {"main1", "main1"}, {"east1", "east1"}, 4096, SHARE_READY,
       {"main1", "main1", "east1", "east1"}},
      {"exactly the bound", {"main1"}, {"east1"}, 2, SHARE_READY, {"main1", "east1"}},
      {"one above the bound", {"main1", "main2"}, {"east1"}, 2, SHARE_TOO_MANY, {}},
      {"the own share alone above the bound", {"main1", "main2", "main3"}, {"east1"}, 2, SHARE_TOO_MANY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The share's start first: it waits, nothing numbered yet.
    std::vector<std::string> first, second;
    std::string why;
    EXPECT_EQ(SHARE_WAITS, shareTaskList(nullptr, c.share, c.max, first, why));
    EXPECT_TRUE(first.empty());
    // Then the own share's start (or the own share first, then the share's): the same list.
    EXPECT_EQ(c.ready, shareTaskList(&c.own, c.share, c.max, second, why));
    EXPECT_EQ(c.out, second);
    if (c.ready == SHARE_TOO_MANY) {
      EXPECT_NE(std::string::npos, why.find("more than " + std::to_string(c.max) + " tasks")) << why;
      continue;
    }
    // Task k runs on out[k]: the share's first task is numbered after the own share's last,
    // so no number is given twice.
    ASSERT_EQ(c.own.size() + c.share.size(), second.size());
    for (size_t k = 0; k < c.share.size(); ++k) EXPECT_EQ(c.share[k], second[c.own.size() + k]);
    for (size_t k = 0; k < c.own.size(); ++k) EXPECT_EQ(c.own[k], second[k]);
  }
}

// The shares' spool file reads back what was written, and refuses a file of another form,
// a cut one, and one whose share holds a value no share can hold; nothing of a refused
// file is kept.
TEST(ScheddScaleAcross, TheSharesFileReadsBackAndRefusesWhatIsNoShare) {
  using namespace ScheddScaleAcross;
  auto share = [](const std::string& id, int32_t state) {
    SpooledShare sh;
    sh.cluster = "east";
    sh.run.id = id;
    sh.run.state = state;
    sh.run.dispatch_time = 1700000000;
    sh.run.terminate_mode = 1;
    sh.run.reason = "machine east3 is down";
    sh.tasks = {"east1", "east1", "east2"};
    sh.waiting = true;
    for (const char* m : {"east1", "east2"}) {
      SpooledStep::Machine x;
      x.name = m;
      sh.run.machines.push_back(x);
    }
    sh.run.machines[0].state = SpooledStep::ENDED;
    sh.run.machines[0].wait_status = 3 << 8;
    sh.run.machines[0].rusage.user_usec = 1234;
    sh.run.machines[1].state = SpooledStep::STARTED;
    sh.placement = {{{"east1", 2}}, {{"east2", 1}}};
    return sh;
  };
  const std::vector<SpooledShare> written = {share("main1.4.0", SpooledStep::RUNNING),
                                             share("main1.4.1", SpooledStep::STARTING)};
  std::string bytes, why;
  ASSERT_EQ(1, encodeShares(written, bytes));
  std::vector<SpooledShare> read;
  ASSERT_EQ(1, decodeShares(bytes, read, why)) << why;
  ASSERT_EQ(2u, read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    const SpooledShare &a = written[i], &b = read[i];
    EXPECT_EQ(a.cluster, b.cluster);
    EXPECT_EQ(a.run.id, b.run.id);
    EXPECT_EQ(a.run.state, b.run.state);
    EXPECT_EQ(a.run.dispatch_time, b.run.dispatch_time);
    EXPECT_EQ(a.run.terminate_mode, b.run.terminate_mode);
    EXPECT_EQ(a.run.reason, b.run.reason);
    EXPECT_EQ(a.tasks, b.tasks);
    EXPECT_EQ(a.waiting, b.waiting);
    EXPECT_EQ(a.placement, b.placement);
    ASSERT_EQ(a.run.machines.size(), b.run.machines.size());
    for (size_t k = 0; k < a.run.machines.size(); ++k) {
      EXPECT_EQ(a.run.machines[k].name, b.run.machines[k].name);
      EXPECT_EQ(a.run.machines[k].state, b.run.machines[k].state);
      EXPECT_EQ(a.run.machines[k].wait_status, b.run.machines[k].wait_status);
      EXPECT_EQ(a.run.machines[k].rusage, b.run.machines[k].rusage);
    }
  }

  // Refused.
  std::string other_form;
  {
    VtStream out;
    out.encode();
    int32_t form = 2, count = 0;
    ASSERT_TRUE(out.route(form) && out.route(count) && out.endofrecord(1));
    other_form.assign(out.buffer().data(), out.buffer().size());
  }
  SpooledShare ended = share("main1.4.0", SpooledStep::COMPLETED);
  SpooledShare bad_machine = share("main1.4.0", SpooledStep::RUNNING);
  bad_machine.run.machines[1].state = 9;
  SpooledShare no_cluster = share("main1.4.0", SpooledStep::RUNNING);
  no_cluster.cluster.clear();
  auto encoded = [](const SpooledShare& sh) {
    std::string b;
    EXPECT_EQ(1, encodeShares({sh}, b));
    return b;
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* why;
  } refused[] = {
      {"another form", other_form, "its form 2 is not known"},
      {"cut short", bytes.substr(0, bytes.size() - 12), "its share 2 cannot be read"},
      {"empty", std::string(), "it holds no record"},
      {"an ended run", encoded(ended), "its share 1 cannot be read"},
      {"a machine in no known state", encoded(bad_machine), "its share 1 cannot be read"},
      {"no cluster", encoded(no_cluster), "its share 1 cannot be read"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    read = written;
    why.clear();
    EXPECT_EQ(0, decodeShares(c.bytes, read, why));
    EXPECT_EQ(c.why, why);
    EXPECT_TRUE(read.empty());
  }
}

}  // namespace
