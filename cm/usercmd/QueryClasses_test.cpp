// The class query (119) the way the listener runs it: a QueryParms record written on one end
// of a socket pair, the command table's handler on the other, the four lists read back with
// the client's reader of class objects.
#include "cm/usercmd/QueryClasses.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/VtClassObject.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "model/QueryParms.h"
#include "model/VtMCluster.h"
#include "model/VtRunpolicy.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

struct Slots {
  int free, max, constraints;
  bool operator==(const Slots& o) const { return free == o.free && max == o.max && constraints == o.constraints; }
};
std::ostream& operator<<(std::ostream& os, const Slots& s) {
  return os << "{free " << s.free << ", max " << s.max << ", bits " << s.constraints << "}";
}

struct Answer {
  bool read = false;
  int handler = -1;
  int32_t ending = -1;
  std::vector<std::string> order;
  std::map<std::string, Slots> classes;
  std::vector<VtClassObject*> objects;
  ~Answer() {
    for (VtClassObject* o : objects) delete o;
  }
};

class ClassQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  void start(const std::string& extra) {
    static int starts = 0;
    prefix = "cq" + std::to_string(++starts);
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n" + extra +
                            "class " + name("nojobs") + " {\n  maxjobs = 0\n}\n"
                            "class " + name("two") + " {\n  maxjobs = 2\n  priority = 7\n}\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    client = Machine::get_machine("cqclient");
  }
  void TearDown() override {
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }
  std::string name(const std::string& n) const { return prefix + n; }

  struct Class {
    std::string name;
    int initiators;
    bool drained;
  };
  cmMachine* machine(const std::string& n, const char* state, int max_starters, const std::vector<Class>& classes,
                     bool current = true, bool reported = true, int running = 0) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name(n).c_str()));
    m->setConfigCount(current ? VtConfig::global_config_count.load() : -1);
    if (reported) m->set_flag(cmMachine::REPORTED);
    m->machineLock().p();
    m->set_startd_state(string(state));
    m->steps_running.setReal(running);
    VtRunpolicy* policy = new VtRunpolicy();
    policy->_max_starters = max_starters;
    policy->_max_dstg_starters = -1;
    for (const Class& k : classes) {
      VtRunclass* rc = new VtRunclass(string(name(k.name).c_str()), k.initiators);
      if (k.drained) rc->_drain = VtRunclass::DRAIN_CLASS;
      policy->addRunclass(rc);
    }
    m->set_runpolicy(policy);
    m->machineLock().v();
    return m;
  }
  ClassRec* class_rec(const std::string& n) {
    ConfigReadGuard cg("test");
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>(name(n).c_str()));
  }

  void query(const std::function<void(VtStream&)>& body, Answer& out) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);
    {
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
      vt_test::write_user_command(cs, 119, body, false);
      out.handler = vt_test::serve_user_command(daemon, &peer, client);
      shutdown(fds[0], SHUT_WR);
      cs.decode();
      if (cs.skiprecord()) out.read = VtClassObject::readAnswer(cs, out.objects, out.ending) == 1;
    }
    close(fds[0]);
    close(fds[1]);
    for (VtClassObject* o : out.objects) {
      if (o->name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string n = o->name.substr(prefix.size());
      out.order.push_back(n);
      out.classes[n] = {o->free_slots, o->maximum_slots, o->constraints};
    }
  }
  void query(int32_t flags, const std::vector<std::string>& classes, Answer& out) {
    QueryParms q;
    q.flags = flags;
    for (const std::string& k : classes) q.list(QueryParms::CLASSES).insert(string(name(k).c_str()));
    query([&](VtStream& s) { ASSERT_TRUE(s.route(q)); }, out);
  }

  std::unique_ptr<cmStatus> c;
  std::string prefix;
  Machine* client = nullptr;
};

// Each machine adds its run classes by its state, its MAX_STARTERS, its running steps, the
// drained mark and the class's maxjobs; the numbers of a class sum over the machines.
TEST_F(ClassQueryTest, TheListsFollowTheMachines) {
  machine("idle", "Idle", 4, {{"plain", 2, false}, {"drained", 2, true}, {"shared", 2, false}});
  machine("down", "Down", 4, {{"down", 2, false}});
  machine("drain", "Drain", 4, {{"drain", 3, false}});
  machine("suspend", "Suspend", 4, {{"suspend", 3, false}});
  machine("flush", "Flush", 4, {{"flush", 3, false}, {"shared", 3, false}});
  machine("narrow", "Idle", 2, {{"narrow", 4, false}});
  machine("full", "Busy", 2, {{"full", 2, false}}, true, true, 2);
  machine("room", "Running", 3, {{"room", 3, false}}, true, true, 2);
  machine("unlimited", "Idle", -1, {{"unlimited", 3, false}});
  machine("limited", "Idle", 4, {{"nojobs", 2, false}, {"two", 2, false}});
  machine("silent", "Idle", 4, {{"silent", 2, false}}, true, false);
  machine("stale", "Idle", 4, {{"stale", 2, false}}, false, true);
  class_rec("nojobs");
  class_rec("two")->steps_running.setReal(2);

  Answer ans;
  query(QueryParms::QUERY_ALL, {}, ans);
  ASSERT_TRUE(ans.read);
  EXPECT_EQ(ans.ending, 0);
  const std::map<std::string, Slots> expected = {
      {"plain", {2, 2, 0}},
      {"drained", {0, 2, 0}},        // drained here: no free slot, its maximum kept
      {"shared", {2, 5, 0}},         // 2 + 3 slots, the flushed machine frees none
      {"drain", {0, 3, 0}},
      {"suspend", {0, 3, 0}},
      {"flush", {0, 3, 0}},
      {"narrow", {2, 2, 3}},         // 4 initiators under MAX_STARTERS 2
      {"full", {0, 2, 1}},           // the starters all in use
      {"room", {1, 3, 1}},           // one starter left for three initiators
      {"unlimited", {3, 3, 0}},      // a negative MAX_STARTERS limits nothing
      {"nojobs", {0, 2, 4}},         // maxjobs 0
      {"two", {0, 2, 4}},            // maxjobs reached
  };
  EXPECT_EQ(ans.classes, expected);
}

// The slots in use come from each machine's run-class records, whatever order its run
// policy lists the classes in.
TEST_F(ClassQueryTest, TheSlotsInUseComeFromTheRunClassRecords) {
  const struct {
    const char* machine;
    std::vector<Class> classes;
    std::map<std::string, int> in_use;
  } machines[] = {
      {"unsorted", {{"zeta", 3, false}, {"alpha", 3, false}, {"mid", 3, false}}, {{"alpha", 1}, {"zeta", 2}}},
      {"sorted", {{"alpha", 3, false}, {"mid", 3, false}, {"zeta", 3, false}}, {{"alpha", 2}, {"mid", 3}}},
      {"partial", {{"zeta", 3, false}}, {{"zeta", 1}}},
  };
  for (const auto& m : machines) {
    cmMachine* cm = machine(m.machine, "Idle", 9, m.classes);
    for (const auto& [cls, used] : m.in_use) cm->get_runclass(class_rec(cls))->tasks_running.setReal(used);
  }
  Answer ans;
  query(QueryParms::QUERY_ALL, {}, ans);
  ASSERT_TRUE(ans.read);
  const std::map<std::string, Slots> expected = {
      {"alpha", {2 + 1, 6, 0}},
      {"mid", {3 + 0, 6, 0}},
      {"zeta", {1 + 3 + 2, 9, 0}},
  };
  EXPECT_EQ(ans.classes, expected);
}

// The class filter selects by exact name; a class no current, reported machine serves
// does not appear.
TEST_F(ClassQueryTest, TheClassFilterSelectsByName) {
  machine("a", "Idle", 4, {{"x", 1, false}, {"y", 1, false}, {"z", 1, false}});
  Answer ans;
  query(QueryParms::QUERY_CLASS, {"z", "x", "X", "nope"}, ans);
  ASSERT_TRUE(ans.read);
  EXPECT_EQ(ans.order, (std::vector<std::string>{"x", "z"}));   // the machine's order
  Answer none;
  query(QueryParms::QUERY_CLASS, {"nope"}, none);
  ASSERT_TRUE(none.read);
  EXPECT_TRUE(none.order.empty());
}

// On the main cluster of a scale-across installation the class records give the numbers:
// an unlimited max_total_tasks travels as the negative value it is, maxjobs 0 frees none.
TEST_F(ClassQueryTest, TheScaleAcrossMainClusterAnswersFromTheClassRecords) {
  machine("a", "Idle", 4, {{"plain", 2, false}});
  class_rec("plain")->cur_total_tasks.setReal(0);
  class_rec("nojobs");
  std::string cluster;
  {
    ConfigReadGuard g("test");
    cluster = VtConfig::this_cluster->name().c_str();
  }
  VtMCluster* mc = new VtMCluster(string(cluster.c_str()));
  mc->set_flag(CLUSTER_SCALE_ACROSS_MAIN);
  ASSERT_EQ(VtMCluster::add(mc), 1);
  Answer ans;
  query(QueryParms::QUERY_CLASS, {"plain", "nojobs"}, ans);
  VtMCluster::remove(mc);
  ASSERT_TRUE(ans.read);
  EXPECT_EQ(ans.classes.at("plain"), (Slots{-1, -1, 0}));
  EXPECT_EQ(ans.classes.at("nojobs"), (Slots{0, -1, 4}));
}

// The ending integer tests the connection's proven user, never a name the request states.
TEST_F(ClassQueryTest, TheEndingIntegerTestsTheProvenRequester) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  for (const std::string& admins : {std::string("daemon"), std::string(pw->pw_name)}) {
    TearDown();
    start("VANTREL_ADMIN = " + admins + "\n");
    QueryParms q;
    q.flags = QueryParms::QUERY_ALL;
    q.user_name = "daemon";
    Answer ans;
    query([&](VtStream& s) { ASSERT_TRUE(s.route(q)); }, ans);
    ASSERT_TRUE(ans.read) << admins;
    EXPECT_EQ(ans.ending, admins == "daemon" ? 0 : 1) << admins;
  }
}

// A request that does not decode is logged in one line and its connection closed: nothing
// is answered.
TEST_F(ClassQueryTest, AnUndecodableRequestClosesTheConnection) {
  vt_test::PrinterCapture cap;
  Answer ans;
  query([](VtStream& s) { int v[] = {VT_TYPE_QUERY_PARMS, 58999, VT_TYPE_INT, 1, -1}; for (int x : v) s.route(x); },
        ans);
  EXPECT_EQ(ans.handler, 0);
  EXPECT_FALSE(ans.read);
  EXPECT_EQ(cap.count_containing("QueryClasses cannot receive QueryParms"), 1);
}

// The class object joins the answer's numbers with the class stanza: its own, else the
// default class stanza's values.
TEST_F(ClassQueryTest, AClassObjectCarriesItsStanza) {
  machine("a", "Idle", 4, {{"two", 1, false}, {"bare", 1, false}});
  Answer ans;
  query(QueryParms::QUERY_ALL, {}, ans);
  ASSERT_TRUE(ans.read);
  std::map<std::string, VtClassObject*> by;
  for (VtClassObject* o : ans.objects) by[o->name] = o;
  ASSERT_TRUE(by.count(name("two")) && by.count(name("bare")));
  EXPECT_EQ(by[name("two")]->priority, 7);
  EXPECT_EQ(by[name("two")]->maxjobs, 2);
  EXPECT_EQ(by[name("bare")]->priority, 0);
  EXPECT_EQ(by[name("bare")]->maxjobs, -1);
  EXPECT_EQ(by[name("bare")]->wall_clock.hard, -1);
}

}  // namespace
