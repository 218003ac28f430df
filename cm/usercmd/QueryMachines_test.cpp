// The machine query (32) and the cluster query (18) run the way the listener runs them: a
// QueryParms record written on one end of a socket pair (whose kernel credentials prove
// the requester), the command table's handler on the other, the answer read back with the
// commands' own reader.
#include "cm/usercmd/QueryMachines.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "client/VtQueryMachines.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/QueryClusters.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "cm/usercmd/UserCommands.h"
#include "cm/queues/ClassRec.h"
#include "model/ClusterStatus.h"
#include "model/VtMachineGroup.h"
#include "model/VtClusterResources.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"

namespace {

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

struct Answer {
  std::vector<std::string> names;   // machines in answer order
  std::vector<VtMachine*> machines;
  ClusterStatus* cluster = nullptr;
  int ending = -1;
  bool read = false;                // the record read whole
  ~Answer() {
    for (VtMachine* m : machines) m->rel_ref("VtQueryMachines");
    if (cluster) Context::discard(cluster);
  }
};

class MachineQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  void start(const std::string& extra) {
    static int starts = 0;
    ++starts;
    prefix = "mq" + std::to_string(starts);
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
                            "SCHEDULE_BY_RESOURCES = ConsumableCpus Licenses\n"
                            "FLOATING_RESOURCES = Licenses(8)\n"
                            "SCHEDULER_TYPE = BACKFILL\nSYSPRIO = 0 - QDate\nKETRA_ENABLED = true\n"
                            "machine " + name("a") + " {\n  startd_runs_here = true\n}\n"
                            "machine " + name("b") + " {\n  startd_runs_here = false\n}\n" + extra);
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    VtClusterResources::configure({{"Licenses", 8}});
    a = machine("a", true, true);
    b = machine("b", true, true);
    silent = machine("silent", true, false);    // never reported
    stale = machine("stale", false, true);      // not of the configuration in force
    client = Machine::get_machine("mqclient");
  }
  void TearDown() override {
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
    cap.stop();
  }
  std::string name(const char* n) const { return prefix + n; }
  cmMachine* machine(const char* n, bool current, bool reported) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name(n).c_str()));
    m->setConfigCount(current ? VtConfig::global_config_count.load() : -1);
    if (reported) m->set_flag(cmMachine::REPORTED);
    m->set_startd_state(string("Idle"));
    return m;
  }
  // Only this start's machines (the directory keeps those of earlier tests).
  std::vector<std::string> mine(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const std::string& n : names)
      if (n.compare(0, prefix.size(), prefix) == 0 && n != "mqclient") out.push_back(n.substr(prefix.size()));
    return out;
  }

  static void write_record(VtStream& client, int code, const std::function<void(VtStream&)>& body) {
    vt_test::write_user_command(client, code, body, false);
  }
  static int serve_one(VtStream& daemon, PeerIdentity* peer, Machine* from) {
    return vt_test::serve_user_command(daemon, peer, from);
  }
  // The commands' reader of a machine answer; a cluster answer read element by element.
  static void read_answer(VtStream& client, int code, Answer& out) {
    client.decode();
    if (!client.skiprecord()) return;
    if (code == 32) {
      client.set_route_flag(VT_ROUTE_MACHINE_QUERY);
      SimpleVector<VtMachine*> machines(0, 5);
      int32_t ending = -1;
      out.read = VtQueryMachines::readAnswer(client, machines, ending) == 1;
      out.ending = ending;
      for (int i = 0; i < machines.size(); ++i) {
        out.machines.push_back(machines[i]);
        out.names.push_back(machines[i]->name().c_str());
      }
      return;
    }
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(client, e) || !e) return;
      if (e->type() == VT_TYPE_INT) {
        e->to_int(out.ending);
        e->deallocate();
        out.read = true;
        return;
      }
      ClusterStatus* cs = dynamic_cast<ClusterStatus*>(e);
      if (!cs || out.cluster) {
        Context::discard(e);
        return;
      }
      out.cluster = cs;
    }
  }
  void query(int code, const std::function<void(VtStream&)>& body, Answer& out, int* handler_result = nullptr) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);
    {
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
      write_record(cs, code, body);
      int r = serve_one(daemon, &peer, client);
      if (handler_result) *handler_result = r;
      read_answer(cs, code, out);
    }
    close(fds[0]);
    close(fds[1]);
  }
  void query(int code, QueryParms& q, Answer& out) {
    query(code, [&](VtStream& s) { ASSERT_TRUE(s.route(q)); }, out);
  }
  static void fill(QueryParms& q, int32_t flags, const std::vector<std::string>& hosts = {}) {
    q.flags = flags;
    for (const std::string& h : hosts) q.list(QueryParms::HOSTS).insert(string(h.c_str()));
  }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  std::string prefix;
  cmMachine *a = nullptr, *b = nullptr, *silent = nullptr, *stale = nullptr;
  Machine* client = nullptr;
};

// Each mode selects its machines: the whole cluster and the host list only what has
// reported and is configured; QUERY_ALL with more flags lets the router write all it holds;
// flags naming neither mode write no machine. The ending integer closes every answer.
TEST_F(MachineQueryTest, TheModesSelectTheirMachines) {
  using Q = QueryParms;
  const struct Row {
    const char* what;
    int32_t flags;
    std::vector<std::string> hosts;   // short names; "nope" names no machine
    std::vector<std::string> expected;
    bool unknown_type;
  } rows[] = {
      {"whole cluster", Q::QUERY_ALL, {}, {"a", "b"}, false},
      {"host list, in its order", Q::QUERY_HOST, {"b", "silent", "nope", "stale", "a"}, {"b", "a"}, false},
      {"host list, empty", Q::QUERY_HOST, {}, {}, false},
      {"whole cluster and more: the router decides", Q::QUERY_ALL | Q::QUERY_HOST, {"a"},
       {"a", "b", "silent", "stale"}, false},
      {"no mode", 0, {"a"}, {}, true},
  };
  for (const Row& r : rows) {
    cap.clear();
    std::vector<std::string> hosts;
    for (const std::string& h : r.hosts) hosts.push_back(name(h.c_str()));
    QueryParms q;
    fill(q, r.flags, hosts);
    Answer ans;
    query(32, q, ans);
    EXPECT_TRUE(ans.read) << r.what;
    EXPECT_EQ(mine(ans.names), r.expected) << r.what;
    EXPECT_EQ(ans.ending, 0) << r.what;
    EXPECT_EQ(cap.count_containing("Unknown query machines command type"), r.unknown_type ? 1 : 0) << r.what;
  }
}

// The whole cluster walks the machine groups and then the rest of the directory: a machine
// that two groups' instances name, or that no group files, is written once; a provisioning
// node of the configuration travels before its startd reports (also by name), one that left
// the configuration does not.
TEST_F(MachineQueryTest, TheWholeClusterWritesEachReportableMachineOnce) {
  machine("grouped", true, true);
  machine("twice", true, true);
  machine("provision", true, false)->set_provision_node(1);
  machine("gone", false, false)->set_provision_node(1);
  VtMachineGroup* g1 = VtMachineGroup::add_machine_group(string(name("g1").c_str()));
  VtMachineGroup* g2 = VtMachineGroup::add_machine_group(string(name("g2").c_str()));
  VtMachineGroupInstance* i1 = new VtMachineGroupInstance();
  VtMachineGroupInstance* i2 = new VtMachineGroupInstance();
  for (const char* n : {"twice", "grouped", "silent", "gone"}) i1->add_machine(string(name(n).c_str()));
  i2->add_machine(string(name("twice").c_str()));
  g1->add_machine_group_instance(i1);
  g2->add_machine_group_instance(i2);

  QueryParms all;
  fill(all, QueryParms::QUERY_ALL);
  Answer ans;
  query(32, all, ans);
  EXPECT_TRUE(ans.read);
  // The groups' members in group and name order, then the directory's others.
  EXPECT_EQ(mine(ans.names), (std::vector<std::string>{"grouped", "twice", "a", "b", "provision"}));
  QueryParms hosts;
  fill(hosts, QueryParms::QUERY_HOST, {name("gone"), name("provision")});
  Answer named;
  query(32, hosts, named);
  EXPECT_EQ(mine(named.names), (std::vector<std::string>{"provision"}));

  for (auto [g, i] : {std::make_pair(g1, i1), std::make_pair(g2, i2)}) {
    g->remove_machine_group_instance(i);
    g->rel_ref("test");
  }
}

// A machine carries what its startd reported and what the central manager knows of it:
// whether a startd runs there, the steps running there, the running-step limit, the large
// page size, each adapter's windows in use, its resources with what is used of them.
TEST_F(MachineQueryTest, AMachineCarriesWhatTheAnalysisReads) {
  a->machineLock().p();
  a->set_startd_state(string("Busy"));
  a->set_startd_running(2);
  a->set_swap_space(4096);
  a->set_free_real_memory(1500);
  a->set_disk(777);
  a->set_large_page_size(16 << 20);
  a->set_large_page_free(3);
  a->set_schedd_state(cmMachine::SCHEDD_NOT_AVAILABLE);
  a->steps_running.setReal(2);
  a->zorm_enabled = 1;
  VtRunpolicy* policy = new VtRunpolicy();
  policy->_max_starters = 4;
  VtRunclass* batch = new VtRunclass(string("batch"), 3);
  policy->addRunclass(batch);
  a->set_runpolicy(policy);
  VtResource* cpus = new VtResource(string("ConsumableCpus"), 8);
  cpus->consume(3, string("s.1.0"));
  a->resources().add(cpus);
  VtSwitchAdapter* sw = new VtSwitchAdapter();
  sw->setAdapterName(string("sn0"));
  sw->setNetworkType(string("sn_single"));
  sw->windowIds().setTotalWindows(16);
  sw->windowIds().useWindows(5);
  a->addAdapter(sw);
  a->machineLock().v();

  QueryParms q;
    fill(q, QueryParms::QUERY_HOST, {name("a"), name("b")});
  Answer ans;
  query(32, q, ans);
  ASSERT_TRUE(ans.read);
  ASSERT_EQ(mine(ans.names), (std::vector<std::string>{"a", "b"}));
  VtMachine& m = *ans.machines[0];
  EXPECT_EQ(m.startd_state(), "Busy");
  EXPECT_EQ(m.startd_running(), 2);
  EXPECT_EQ(m.get_swap_space(), 4096);
  EXPECT_EQ(m.free_real_memory(), 1500);
  EXPECT_EQ(m.disk(), 777);
  EXPECT_EQ(m.get_large_page_size(), 16 << 20);
  EXPECT_EQ(m.large_page_free(), 3);
  EXPECT_EQ(m.schedd_state(), cmMachine::SCHEDD_NOT_AVAILABLE);
  EXPECT_EQ(m.queryFacts().startd_runs_here, 1);
  EXPECT_EQ(m.queryFacts().running_steps, 2);
  EXPECT_EQ(m.queryFacts().step_limit, 1);
  EXPECT_EQ(m.get_reservation_list().size(), 0);
  ASSERT_NE(m.runpolicy(), nullptr);
  EXPECT_EQ(m.runpolicy()->_max_starters, 4);
  ASSERT_NE(m.runpolicy()->runclass(string("batch")), nullptr);
  VtResource* r = m.resources().find(string("ConsumableCpus"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->total(), 8u);
  EXPECT_EQ(r->available(), 5u);
  ASSERT_EQ(m.adapterCount(), 1);
  ASSERT_EQ(m.windowsInUse().size(), 1);
  EXPECT_EQ(m.windowsInUse()[0], 5);
  EXPECT_EQ(ans.machines[1]->queryFacts().startd_runs_here, 0);
}

// The query fields are read only from a machine query's answer: the same record read as
// anything else (a startd's report) fails.
TEST_F(MachineQueryTest, TheQueryFieldsAreReadOnlyFromAnAnswer) {
  VtStream out;
  out.encode();
  ASSERT_TRUE(a->routeQueryAnswer(out, VtMachine::QueryFacts()));
  char* bytes = nullptr;
  int len = 0;
  ASSERT_TRUE(out.endofrecord(1));
  out.take_buffer(bytes, len);
  for (int flag : {VT_ROUTE_MACHINE_QUERY, 20}) {
    VtStream in(bytes, static_cast<size_t>(len));
    in.decode();
    ASSERT_TRUE(in.skiprecord());
    in.set_route_flag(flag);
    VtMachine m;
    Element* into = &m;
    EXPECT_EQ(Element::route_decode(in, into), flag == VT_ROUTE_MACHINE_QUERY ? 1 : 0) << flag;
  }
  delete[] bytes;
}

// The steps of the run classes are read within their bounds and only into a run class the
// machine's run policy holds; anything else fails the record.
TEST_F(MachineQueryTest, TheRunClassStepsAreReadWithinBounds) {
  VtRunpolicy* policy = new VtRunpolicy();
  policy->addRunclass(new VtRunclass(string("batch"), 2));
  a->set_runpolicy(policy);
  auto ids = [](int n) {
    SimpleVector<string> v(0, 5);
    for (int i = 0; i < n; ++i) v.insert(string(("h.1." + std::to_string(i)).c_str()));
    return v;
  };
  const struct Row {
    const char* what;
    const char* cls;
    int steps;
    bool read;
  } rows[] = {
      {"a class of the run policy", "batch", 2, true},
      {"a class the run policy does not hold", "other", 1, false},
      {"more steps than a machine may carry", "batch", VtMachine::MAX_CLASS_STEPS + 1, false},
  };
  for (const Row& r : rows) {
    VtMachine::QueryFacts f;
    VtMachine::ClassSteps cs;
    cs.name = r.cls;
    cs.steps = ids(r.steps);
    f.class_steps.push_back(cs);
    VtStream out;
    out.encode();
    ASSERT_TRUE(a->routeQueryAnswer(out, f)) << r.what;
    ASSERT_TRUE(out.endofrecord(1));
    std::vector<char> bytes = out.buffer();
    VtStream in(bytes.data(), bytes.size());
    in.decode();
    ASSERT_TRUE(in.skiprecord());
    in.set_route_flag(VT_ROUTE_MACHINE_QUERY);
    VtMachine m;
    Element* into = &m;
    EXPECT_EQ(Element::route_decode(in, into), r.read ? 1 : 0) << r.what;
    if (r.read) {
      EXPECT_EQ(m.runpolicy()->runclass(string("batch"))->_steps.size(), r.steps) << r.what;
    }
  }
}

// The ending integer tests the connection's proven user.
TEST_F(MachineQueryTest, TheEndingIntegerTestsTheProvenRequester) {
  for (const char* admins : {"daemon", ""}) {
    TearDown();
    start(std::string("VANTREL_ADMIN = ") + (*admins ? admins : me().c_str()) + "\n");
    QueryParms q;
    fill(q, QueryParms::QUERY_ALL);
    q.user_name = "daemon";   // a name the request states decides nothing
    Answer ans;
    query(32, q, ans);
    EXPECT_EQ(ans.ending, *admins ? 0 : 1) << admins;
  }
}

// A request that does not decode is logged in one line and its connection closed: the
// handler ends the connection and nothing is written back.
TEST_F(MachineQueryTest, AnUndecodableRequestIsLoggedAndItsConnectionClosed) {
  const struct Row {
    const char* what;
    std::function<void(VtStream&)> body;
  } rows[] = {
      {"no record", [](VtStream& s) { int t = 9999; s.route(t); }},
      {"an unknown field",
       [](VtStream& s) {
         int v[] = {VT_TYPE_QUERY_PARMS, 58999, VT_TYPE_INT, 1, -1};
         for (int x : v) s.route(x);
       }},
      {"too many names",
       [](VtStream& s) {
         int v[] = {VT_TYPE_QUERY_PARMS, VT_QUERY_HOSTS, VT_TYPE_ARRAY, VT_TYPE_STRING, QueryParms::MAX_NAMES + 1};
         for (int x : v) s.route(x);
       }},
      {"cut short", [](VtStream& s) { int v[] = {VT_TYPE_QUERY_PARMS, VT_QUERY_FLAGS}; for (int x : v) s.route(x); }},
  };
  for (int code : {32, 18}) {
    for (const Row& r : rows) {
      cap.clear();
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      Socket::setTimeout(fds[1], 30);
      {
        VtStream cs(fds[1]), daemon(fds[0]);
        PeerIdentity peer;
        ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
        write_record(cs, code, r.body);
        EXPECT_EQ(serve_one(daemon, &peer, client), 0) << code << " " << r.what;
        EXPECT_EQ(cap.count_containing("the connection is closed"), 1) << code << " " << r.what;
        EXPECT_EQ(cap.count_containing(code == 32 ? "QueryMachines cannot receive QueryParms"
                                                  : "QueryClusters cannot receive QueryParms"),
                  1)
            << code << " " << r.what;
        shutdown(fds[0], SHUT_WR);   // what the listener does with a handler's 0
        Answer bad;
        read_answer(cs, code, bad);
        EXPECT_FALSE(bad.read) << code << " " << r.what;
        EXPECT_TRUE(bad.names.empty() && !bad.cluster) << code << " " << r.what;
      }
      close(fds[0]);
      close(fds[1]);
    }
  }
}

// The data filter: the short form carries the standard listing's fields (states, load,
// memory, disk, CPUs, resources) and the schedd's step counts, without the run policy, the
// adapters and their windows; the full form carries all of it. Both count the schedd's
// steps from its step path: all of them, and those pending, remove-pending, starting or
// running.
TEST_F(MachineQueryTest, BothDataFiltersCarryTheirFields) {
  a->machineLock().p();
  a->set_startd_state(string("Busy"));
  a->set_architecture(string("x86_64"));
  a->set_opsys(string("Linux"));
  a->set_load_average(1.5);
  a->set_cpus(8);
  a->set_real_memory(2048);
  a->set_disk(777);
  VtRunpolicy* policy = new VtRunpolicy();
  policy->_max_starters = 4;
  policy->addRunclass(new VtRunclass(string("batch"), 3));
  a->set_runpolicy(policy);
  a->resources().add(new VtResource(string("ConsumableCpus"), 8));
  VtSwitchAdapter* sw = new VtSwitchAdapter();
  sw->setAdapterName(string("sn0"));
  sw->setNetworkType(string("sn_single"));
  sw->windowIds().setTotalWindows(16);
  a->addAdapter(sw);
  a->machineLock().v();
  std::vector<cmStep*> steps;
  const int states[] = {Step::IDLE, Step::PENDING, Step::RUNNING, Step::STARTING, Step::REMOVE_PENDING, Step::HOLD};
  ClassRec* batch = nullptr;
  {
    ConfigReadGuard cg("test");
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    batch = c->classpath.do_get(const_cast<char*>("batch"));
  }
  for (int i = 0; i < 6; ++i) {
    cmStep* st = new cmStep();
    st->set_id((name("a") + ".1." + std::to_string(i)).c_str());
    st->set_state(states[i]);
    ASSERT_TRUE(a->schedd_steppath.enqueue(st));
    steps.push_back(st);
  }
  // Two of them hold the machine in class batch.
  for (int i : {2, 3}) {
    steps[i]->_class_rec = batch;
    a->machine_steppath.insert(steps[i]);
  }
  for (bool short_form : {true, false}) {
    QueryParms q;
    fill(q, QueryParms::QUERY_HOST, {name("a")});
    if (short_form) q.options |= QueryParms::SHORT_MACHINES;
    Answer ans;
    query(32, q, ans);
    ASSERT_TRUE(ans.read) << short_form;
    ASSERT_EQ(ans.machines.size(), 1u) << short_form;
    VtMachine& m = *ans.machines[0];
    EXPECT_EQ(m.startd_state(), "Busy") << short_form;
    EXPECT_EQ(m.architecture(), "x86_64") << short_form;
    EXPECT_EQ(m.opsys(), "Linux") << short_form;
    EXPECT_DOUBLE_EQ(m.load_average(), 1.5) << short_form;
    EXPECT_EQ(m.cpus(), 8) << short_form;
    EXPECT_EQ(m.real_memory(), 2048) << short_form;
    EXPECT_EQ(m.disk(), 777) << short_form;
    EXPECT_NE(m.resources().find(string("ConsumableCpus")), nullptr) << short_form;
    EXPECT_EQ(m.queryFacts().startd_runs_here, 1) << short_form;
    EXPECT_EQ(m.queryFacts().schedd_total_steps, 6) << short_form;
    EXPECT_EQ(m.queryFacts().schedd_active_steps, 4) << short_form;
    EXPECT_EQ(m.runpolicy() != nullptr, !short_form) << short_form;
    EXPECT_EQ(m.adapterCount(), short_form ? 0 : 1) << short_form;
    EXPECT_EQ(m.windowsInUse().size(), short_form ? 0 : 1) << short_form;
    if (!short_form) {
      VtRunclass* rc = m.runpolicy()->runclass(string("batch"));
      ASSERT_NE(rc, nullptr);
      ASSERT_EQ(rc->_steps.size(), 2);
      EXPECT_EQ(rc->_steps[0], string((name("a") + ".1.2").c_str()));
      EXPECT_EQ(rc->_steps[1], string((name("a") + ".1.3").c_str()));
    }
  }
  for (int i : {2, 3}) {
    a->machine_steppath.remove(steps[i]);
    steps[i]->_class_rec = nullptr;
  }
  for (cmStep* st : steps) a->schedd_steppath.dequeue(st);
}

// The cluster query: with flag bit 1 this cluster's record (the resources the scheduler
// counts, the floating resources with what steps hold of them); without it the ending
// integer alone.
TEST_F(MachineQueryTest, TheClusterQueryAnswersThisClustersRecord) {
  VtClusterResources::floatingResources().find(string("Licenses"))->consume(3, string("s.1.0"));
  for (int32_t flags : {int32_t{QueryParms::QUERY_ALL}, int32_t{0}}) {
    cap.clear();
    QueryParms q;
    fill(q, flags);
    Answer ans;
    query(18, q, ans);
    EXPECT_TRUE(ans.read) << flags;
    EXPECT_EQ(ans.ending, 0) << flags;
    if (!flags) {
      EXPECT_EQ(ans.cluster, nullptr);
      EXPECT_EQ(cap.count_containing("Unknown query machines command type"), 1);
      continue;
    }
    ASSERT_NE(ans.cluster, nullptr);
    ASSERT_EQ(ans.cluster->scheduled_resources.size(), 2);
    EXPECT_EQ(ans.cluster->scheduled_resources[1], "Licenses");
    VtResource* lic = ans.cluster->floating_resources.find(string("Licenses"));
    ASSERT_NE(lic, nullptr);
    EXPECT_EQ(lic->total(), 8u);
    EXPECT_EQ(lic->available(), 5u);
    const ClusterStatus& cs = *ans.cluster;
    EXPECT_EQ(cs.negotiator_interval, 60);
    EXPECT_EQ(cs.scheduler_type, "BACKFILL");
    EXPECT_EQ(cs.sysprio, "0 - QDate");
    EXPECT_EQ(cs.machprio, "");
    EXPECT_EQ(cs.ketra_enabled, 1);
    EXPECT_EQ(cs.ketra_active, 0);
    std::vector<std::string> machines;
    for (int i = 0; i < cs.machines.size(); ++i) machines.push_back(cs.machines[i].c_str());
    EXPECT_EQ(machines, (std::vector<std::string>{name("a"), name("b")}));
  }
  VtClusterResources::releaseFloating(string("s.1.0"));
}

// A client that stops reading: the answer blocks at the full socket with no machine lock
// held, and the transaction fails at the connection's send time-out.
TEST_F(MachineQueryTest, AClientThatStopsReadingHoldsNoMachineLock) {
  std::vector<cmMachine*> many;
  for (int n = 0; n < 60; ++n) {
    cmMachine* m = machine(("many" + std::to_string(n)).c_str(), true, true);
    SimpleVector<string> features(0, 5);
    for (int k = 0; k < 40; ++k) features.insert(string(std::string(100, 'f').c_str()));
    m->set_features(features);
    many.push_back(m);
  }
  vt_test::StalledClient sc(4);
  const int timeout_s = sc.timeout_s;
  ASSERT_TRUE(sc.ok);
  {
    QueryParms q;
    fill(q, QueryParms::QUERY_ALL);
    write_record(*sc.client, 32, [&](VtStream& s) { s.route(q); });
    sc.serve(client);
    ASSERT_FALSE(sc.done.load());
    const auto begin = std::chrono::steady_clock::now();
    for (cmMachine* m : many) {
      m->writeLock("test");
      m->unlock("test");
    }
    {
      SemaphoreGuard g("test", Machine::MachineSync, "MachineSync", SemaphoreGuard::Write);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(timeout_s) / 2)
        << "a lock was held while the answer waited for the client";
    sc.join();
  }
  EXPECT_EQ(sc.result, 0);
}

}  // namespace
