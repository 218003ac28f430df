// A scale-across step's arrival states on the main cluster: the reports and their table of
// transitions, the distribution of a job to the clusters (the order 173 as a stand-in schedd
// reads and answers it over the schedd machine's queue), the wait with its real timer and
// time-out, the schedd's failure report 183 (its sender and its bad forms), and the walks
// done when a cluster is marked up or down with the notice 187 they send.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "cm/multicluster/ScaleAcrossDistribution.h"
#include "cm/multicluster/ScaleAcrossLinks.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "process/VtNetProcess.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n}\n"
    "multicluster north {\n}\n";

using mc_test::DownHook;

// A stand-in schedd on the loopback: every connection's records (credential checked) are
// read by code: 173 job id and cluster array, 187 cluster name and counted step ids; each is
// answered with the configured int.
class StandInSchedd {
 public:
  struct Record {
    int code = 0;
    std::string first;                  // job id or cluster name
    std::vector<std::string> names;     // clusters or step ids
  };
  explicit StandInSchedd(int answer) : answer_(answer) {}
  bool start() {
    return peer_.start("127.0.0.1", [this](int fd) { serve(fd); });
  }
  int port() const { return peer_.port(); }
  std::vector<Record> records() {
    std::lock_guard<std::mutex> g(m_);
    return records_;
  }

 private:
  void serve(int fd) {
    {
      VtStream in(fd, true);
      for (;;) {
        in.decode();
        TransActionHeader h;
        if (!in.skiprecord() || !h.route(in)) break;
        Record r;
        r.code = h.code();
        string first;
        if (!in.route(first)) break;
        r.first = first.c_str();
        if (r.code == 173) {
          ElementArray a;
          if (!in.route(a)) break;
          for (int i = 0; i < a.count(); ++i) r.names.push_back(a.strings()[i].c_str());
        } else {
          Vector<string> v(0, 5);
          if (!v.route(in)) break;
          for (int i = 0; i < v.size(); ++i) r.names.push_back(v[i].c_str());
        }
        {
          std::lock_guard<std::mutex> g(m_);
          records_.push_back(r);
        }
        in.encode();
        int32_t a = answer_;
        if (!in.route(a) || !in.endofrecord(1)) break;
      }
    }
  }
  int answer_;
  std::mutex m_;
  std::vector<Record> records_;
  mc_test::LoopbackPeer peer_;
};

class ScaleAcrossTest : public mc_test::MultiClusterTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS | D_SA_REASONS | D_SA_DISTRIBUTE_FAIL);
    start(600);
  }
  void TearDown() override {
    finish();
    stop();
  }
  void start(int timeout) {
    vt_test::install_config(mc_test::cluster_config("main", kStanzas, timeout));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    take_clusters({"main", "east", "west", "north"}, nullptr);
    if (HasFatalFailure()) return;
    for (const char* n : {"east", "west", "north"}) link(n, true, true);
    hook = std::make_unique<DownHook>();
  }
  void finish() {
    end_steps();
    hook.reset();
    end_model({"main", "east", "west", "north"});
  }
  void restart(int timeout) {
    finish();
    start(timeout);
  }
  void link(const char* n, bool up, bool contact) {
    VtMCluster* r = clusters[n];
    up ? r->set_flag(CLUSTER_UP) : r->clear_flag(CLUSTER_UP);
    contact ? r->set_flag(CLUSTER_CM_CONTACT) : r->clear_flag(CLUSTER_CM_CONTACT);
  }
  cmMachine* machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->rel_ref();   // the directory keeps it
    return m;
  }
  // A scale-across job of one step in the state, from the schedd host, in the step index.
  cmStep* make_step(const std::string& id, int state, const char* schedd,
                    const std::vector<std::string>* requested = nullptr) {
    cmJob* j = new cmJob();
    j->get_ref("test");
    j->set_id(id.c_str());
    j->set_scheddHost(schedd);
    if (requested) {
      j->cluster_info = std::make_unique<std::vector<string>>();
      for (const auto& n : *requested) j->cluster_info->push_back(string(n.c_str()));
    }
    cmStep* s = new cmStep();
    s->get_ref("test");
    s->set_id((id + ".0").c_str());
    s->set_state(state);
    s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS);
    j->addStep(s);
    if (Machine* m = Machine::find_machine(schedd)) {
      s->_schedd_machine = static_cast<cmMachine*>(m);   // the find's reference is the step's
    }
    index_step(j, s);
    return s;
  }
  ScaleAcrossClusterStates& states(cmStep* s) { return s->getScaleAcross().arrivalStates(); }
  ArrivalState state_of(cmStep* s, const char* n) {
    vt_lock_read("test", s->_scale_across_lock, "_scale_across_lock");
    ArrivalState a = states(s).state(clusters[n]);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    return a;
  }
  void set(cmStep* s, std::map<std::string, ArrivalState> to) {
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    for (auto& e : to) states(s).state(clusters[e.first], e.second);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
  }
  std::string all_states(cmStep* s) {
    std::string out;
    for (const char* n : {"east", "west", "north"}) out += std::string(n) + "=" + arrivalStateName(state_of(s, n)) + " ";
    return out;
  }
  // Runs the step's wait on a thread: whether it ended within 10 s. One that did not is
  // released (every entry NOT_SENT, the event posted) so that the test goes on.
  bool wait_ends(cmStep* s) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      s->waitForDistribute();
      done = true;
    });
    const bool ended = vt_test::eventually([&] { return done.load(); }, 10000);
    if (!ended) {
      vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
      for (int i = 0; i < states(s).count(); ++i) states(s).entry(i)->set_state(NOT_SENT);
      states(s).post(nullptr);
      vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    }
    t.join();
    return ended;
  }
  void distribute(cmStep* s) {
    ConfigReadGuard g("test");
    ScaleAcrossDistribution::distribute_job(static_cast<cmJob*>(s->job()));
  }
  // A schedd machine on the loopback whose queue reaches the stand-in.
  void reach(cmMachine* m, StandInSchedd& peer) {
    m->set_address(string("127.0.0.1"));
    m->setOwnDaemonPort(VtMachine::SCHEDD, peer.port());
    m->refreshDestinations();
  }
  bool munge() {
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    if (!munged.running()) return false;
    PeerCredential::configure(munged.socket(), "cm1");
    return true;
  }

  std::unique_ptr<DownHook> hook;
};

// ---- the reports ----

// Each report from each state: the state it leaves, the line it logs and, accepted or not,
// the event posted.
TEST_F(ScaleAcrossTest, ReportsMoveOnlySentAndTimedOutEntries) {
  struct Row {
    const char* op;
    ArrivalState from;   // NOT_FOUND: no entry
    ArrivalState to;
    const char* line;
  };
  const char* refused = "is not STATE_SENT or STATE_TIMEOUT";
  const Row rows[] = {
      {"post", SENT, RECEIVED, "SA: post(), wake up sched1.1.0\n"},
      {"post", TIMEOUT, RECEIVED, "SA: post(), wake up sched1.1.0 after timeout"},
      {"post", RECEIVED, RECEIVED, refused},
      {"post", NOT_SENT, NOT_SENT, refused},
      {"post", NOT_FOUND, NOT_FOUND, "cluster state NOT_FOUND is not"},
      {"postRetry", SENT, NOT_SENT, "SA: postRetry(), wake up sched1.1.0\n"},
      {"postRetry", TIMEOUT, NOT_SENT, "SA: postRetry(), wake up sched1.1.0\n"},
      {"postRetry", RECEIVED, RECEIVED, refused},
      {"postRetry", NOT_SENT, NOT_SENT, refused},
      {"postFailure", SENT, TIMEOUT, "SA: postFailure(), wake up sched1.1.0\n"},
      {"postFailure", TIMEOUT, TIMEOUT, "SA: postFailure(), wake up sched1.1.0\n"},
      {"postFailure", RECEIVED, RECEIVED, refused},
      {"postFailure", NOT_FOUND, NOT_FOUND, refused},
  };
  for (const Row& r : rows) {
    restart(600);
    machine("sched1");
    cmStep* s = make_step("sched1.1", Step::IDLE, "sched1");
    if (r.from != NOT_FOUND) set(s, {{"east", r.from}});
    ScaleAcrossClusterStates& st = states(s);
    st.clearEvent();
    clear();
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    if (std::string(r.op) == "post") st.post(clusters["east"]);
    if (std::string(r.op) == "postRetry") st.postRetry(clusters["east"]);
    if (std::string(r.op) == "postFailure") st.postFailure(clusters["east"]);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    const std::string what = std::string(r.op) + " from " + arrivalStateName(r.from);
    EXPECT_EQ(state_of(s, "east"), r.to) << what;
    EXPECT_EQ(logged(r.line), 1) << what << " " << r.line;
    EXPECT_EQ(st.event().posted(), 1) << what;
    // An accepted report logs its change of state, also from TIMEOUT to TIMEOUT.
    const bool accepted = r.from == SENT || r.from == TIMEOUT;
    EXPECT_EQ(logged(std::string("state(sched1.1.0, east) ") + arrivalStateName(r.from) + "->" +
                     arrivalStateName(r.to)),
              accepted ? 1 : 0)
        << what;
  }
}

// A refused report still wakes a thread blocked in the wait, which holds no lock meanwhile;
// a report without a cluster only wakes.
TEST_F(ScaleAcrossTest, ARefusedReportWakesTheWaiter) {
  machine("sched1");
  cmStep* s = make_step("sched1.2", Step::IDLE, "sched1");
  set(s, {{"east", RECEIVED}});
  ScaleAcrossClusterStates& st = states(s);
  st.clearEvent();
  for (VtMCluster* reported : {clusters["east"], static_cast<VtMCluster*>(nullptr)}) {
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
      st.wait();
      woke = true;
    });
    ASSERT_TRUE(vt_test::eventually([&] { return st.event().waiters() == 1; }, 10000));
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    st.post(reported);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    EXPECT_TRUE(vt_test::eventually([&] { return woke.load(); }, 10000));
    if (!woke) st.event().do_post(0);   // do not leave the thread blocked
    waiter.join();
    EXPECT_EQ(st.event().posted(), 0) << "the wait leaves the event re-armed";
    EXPECT_EQ(state_of(s, "east"), RECEIVED);
  }
  EXPECT_EQ(logged("SA: post(), wake up sched1.2.0\n"), 1);   // the call without a cluster
}

// ---- distribution ----

// "any": every scale-across local cluster that is up and contacted is sent the job (the
// main cluster and one that takes no scale-across job are not); a down one is NOT_SENT with
// its reason, one without contact likewise. The schedd reads the job id and the names.
TEST_F(ScaleAcrossTest, AnyGoesToTheUpLocalClustersThroughTheSchedd) {
  ASSERT_TRUE(munge());
  StandInSchedd peer(0);
  ASSERT_TRUE(peer.start());
  reach(machine("sched1"), peer);
  link("west", false, true);
  for (const auto& requested : {std::vector<std::string>{}, std::vector<std::string>{"any"}}) {
    restart(600);
    link("west", false, true);
    reach(machine("sched1"), peer);
    const size_t before = peer.records().size();
    cmStep* s = make_step("sched1.3", Step::IDLE, "sched1", &requested);
    distribute(s);
    EXPECT_EQ(all_states(s), "east=SENT west=NOT_SENT north=NOT_FOUND ");
    EXPECT_NE(std::string(s->_scale_across_reasons.c_str()).find("Cluster west: cluster is down\n"), std::string::npos);
    EXPECT_TRUE(states(s).timerRunning());
    ASSERT_TRUE(vt_test::eventually([&] { return peer.records().size() == before + 1; }, 10000, 10));
    const StandInSchedd::Record r = peer.records().back();
    EXPECT_EQ(r.code, 173);
    EXPECT_EQ(r.first, "sched1.3");
    EXPECT_EQ(r.names, std::vector<std::string>{"east"});
    // Answered 0: the clusters stay SENT and the wait goes on.
    EXPECT_TRUE(states(s).isPending());
  }
  // A cluster that is up but not yet contacted gets its reason and NOT_SENT.
  restart(600);
  link("east", true, false);
  link("west", false, false);
  const std::vector<std::string> east{"east"};
  cmStep* s = make_step("sched1.4", Step::IDLE, "sched1", &east);
  distribute(s);
  EXPECT_EQ(all_states(s), "east=NOT_SENT west=NOT_FOUND north=NOT_FOUND ");
  EXPECT_STREQ(s->_scale_across_reasons.c_str(), "Cluster east: CM contact is unknown.\n");
  EXPECT_FALSE(states(s).timerRunning());
}

// Two names that cannot be used: two reasons, nothing sent, no entry and no timer.
TEST_F(ScaleAcrossTest, UnusableNamesSendNothing) {
  machine("sched1");
  const std::vector<std::string> names{"nowhere", "main"};
  cmStep* s = make_step("sched1.5", Step::IDLE, "sched1", &names);
  distribute(s);
  EXPECT_STREQ(s->_scale_across_reasons.c_str(), "Cluster nowhere: unknown cluster\nCluster main: the main cluster\n");
  EXPECT_EQ(states(s).count(), 0);
  EXPECT_FALSE(states(s).timerRunning());
  EXPECT_EQ(logged("SA: Distribute: job"), 0);
  const std::vector<std::string> north{"north"};
  cmStep* t = make_step("sched1.6", Step::IDLE, "sched1", &north);
  distribute(t);
  EXPECT_STREQ(t->_scale_across_reasons.c_str(), "Cluster north: does not allow scale-across jobs\n");
  // No cluster information at all: logged, nothing changes.
  cmStep* u = make_step("sched1.7", Step::IDLE, "sched1");
  distribute(u);
  EXPECT_EQ(logged("SA: Distribute: cluster info of job sched1.7 is NULL, cannot distribute."), 1);
  EXPECT_EQ(states(u).count(), 0);
}

// Distributing again sends only the clusters NOT_SENT or new; SENT, RECEIVED and TIMEOUT
// stay as they are. A schedd answering 2 puts every named cluster back to NOT_SENT, and the
// waiter wakes and finds nothing pending.
TEST_F(ScaleAcrossTest, RedistributionAndTheSchedds2) {
  ASSERT_TRUE(munge());
  StandInSchedd peer(2);
  ASSERT_TRUE(peer.start());
  reach(machine("sched1"), peer);
  const std::vector<std::string> names{"east", "west"};
  cmStep* s = make_step("sched1.8", Step::IDLE, "sched1", &names);
  set(s, {{"east", RECEIVED}, {"west", NOT_SENT}});
  distribute(s);
  ASSERT_TRUE(vt_test::eventually([&] { return peer.records().size() == 1; }, 10000, 10));
  EXPECT_EQ(peer.records()[0].names, std::vector<std::string>{"west"});
  EXPECT_TRUE(wait_ends(s));   // woken by the answer's postRetry
  EXPECT_EQ(all_states(s), "east=RECEIVED west=NOT_SENT north=NOT_FOUND ");
  EXPECT_EQ(logged("SA: virtual void DistributeJobOutboundTransaction::do_command():get ack=2"), 1);
  EXPECT_EQ(logged("SA: Distribute: step sched1.8.0 all StepArrived responses received"), 1);
  EXPECT_EQ(logged("SA: Distribute: step sched1.8.0 is ready"), 1);
  EXPECT_FALSE(states(s).timerRunning());
  // SENT and TIMEOUT are not sent again either.
  for (ArrivalState kept : {SENT, TIMEOUT}) {
    set(s, {{"east", kept}, {"west", kept}});
    const size_t before = peer.records().size();
    distribute(s);
    EXPECT_EQ(peer.records().size(), before);
    EXPECT_EQ(state_of(s, "east"), kept);
  }
}

// Without a schedd machine for the job, or with one the queue cannot reach, the clusters
// just marked SENT go back to NOT_SENT with a reason, so the wait returns at once.
TEST_F(ScaleAcrossTest, NoScheddMachineLeavesNothingToWaitFor) {
  VtMachine::setDaemonPort(VtMachine::SCHEDD, 0);
  for (const char* host : {"ghost", "portless"}) {
    restart(600);
    machine("portless");   // known, with no schedd port to queue to
    const std::vector<std::string> names{"east"};
    cmStep* s = make_step(std::string(host) + ".9", Step::IDLE, host, &names);
    distribute(s);
    EXPECT_EQ(state_of(s, "east"), NOT_SENT) << host;
    EXPECT_NE(std::string(s->_scale_across_reasons.c_str()).find(std::string("Cluster east: the job's schedd ") + host),
              std::string::npos)
        << s->_scale_across_reasons.c_str();
    EXPECT_FALSE(states(s).isPending()) << host;
    EXPECT_FALSE(states(s).timerRunning()) << host;
    EXPECT_TRUE(wait_ends(s)) << host;
  }
  EXPECT_EQ(logged("SA: Distribute: schedd_machine(ghost)==NULL"), 1);
}

// The arrival timer runs out (real timer thread): the SENT clusters become TIMEOUT, the
// down thread is asked for each, a RECEIVED one is left alone.
TEST_F(ScaleAcrossTest, TimeOutMarksTheSilentClustersDown) {
  restart(1);
  ASSERT_TRUE(munge());
  StandInSchedd peer(0);
  ASSERT_TRUE(peer.start());
  reach(machine("sched1"), peer);
  const std::vector<std::string> names{"east", "west"};
  cmStep* s = make_step("sched1.10", Step::IDLE, "sched1", &names);
  distribute(s);
  ASSERT_TRUE(states(s).isPending());
  set(s, {{"west", RECEIVED}});
  EXPECT_TRUE(wait_ends(s));
  EXPECT_EQ(all_states(s), "east=TIMEOUT west=RECEIVED north=NOT_FOUND ");
  EXPECT_EQ(hook->marked(), std::vector<std::string>{"east"});
  EXPECT_EQ(logged("SA: Distribute: step sched1.10.0 timeout waiting for StepArrived"), 1);
  EXPECT_EQ(logged("state(sched1.10.0, east) SENT->TIMEOUT"), 1);
  EXPECT_EQ(logged("SA: Timer canceled for sched1.10.0."), 1);
  // A late arrival report moves it to RECEIVED.
  vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
  states(s).post(clusters["east"]);
  vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
  EXPECT_EQ(state_of(s, "east"), RECEIVED);
}

// The queued Meta messages come out oldest first, each with its reference.
TEST_F(ScaleAcrossTest, MetaQueueIsOldestFirst) {
  machine("sched1");
  cmStep* s = make_step("sched1.11", Step::IDLE, "sched1");
  ScaleAcrossStepData& d = s->getScaleAcross();
  VtMCluster* a = new VtMCluster(string("a"));
  VtMCluster* b = new VtMCluster(string("b"));
  a->get_ref("test");
  b->get_ref("test");
  d.queueMetaData(a, d.arrivalStates());
  d.queueMetaData(b, d.arrivalStates());
  EXPECT_EQ(d.queuedMetaData(d.arrivalStates()), 2);
  Context* first = d.popMetaData(d.arrivalStates());
  Context* second = d.popMetaData(d.arrivalStates());
  EXPECT_EQ(first, a);
  EXPECT_EQ(second, b);
  EXPECT_EQ(d.popMetaData(d.arrivalStates()), nullptr);
  first->rel_ref("test");
  second->rel_ref("test");
  // One left in the queue is released with the step's data.
  VtMCluster* left = new VtMCluster(string("left"));
  left->get_ref("test");
  left->get_ref("test");
  d.queueMetaData(left, d.arrivalStates());
  finish();
  start(600);
  EXPECT_EQ(left->display_ref(), 1);
  left->rel_ref("test");
}

// ---- 183 ----

struct Sent183 {
  bool step = true, reason = true, cluster = true;
};

// One 183 record served by the command table's handler as a listener serves it, from the
// machine with the peer's roles; the answer (-1 none).
int serve183(cmMachine* from, uint32_t roles, const std::string& step, int reason, const std::string& cluster,
             Sent183 sent = {}) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket::setTimeout(fds[1], 30);
  int answer = -1;
  {
    VtStream client(fds[1]), daemon(fds[0]);
    client.encode();
    TransActionHeader h;
    h.route_word = 183;
    h.version = VT_PROTOCOL_VERSION;
    EXPECT_TRUE(h.route(client));
    string s = step.c_str(), c = cluster.c_str();
    int32_t r = reason;
    if (sent.step) client.route(s);
    if (sent.reason) client.route(r);
    if (sent.cluster) client.route(c);
    EXPECT_TRUE(client.endofrecord(1));
    daemon.decode();
    EXPECT_TRUE(daemon.skiprecord());
    TransActionHeader in;
    EXPECT_TRUE(in.route(daemon));
    daemon.set_route_flag(in.route_word);
    daemon.set_peer_version(in.version);
    PeerIdentity peer;
    peer.roles = roles;
    CommandHandler handler = ScaleAcrossDistribution::commandHandler(183);
    EXPECT_NE(handler, nullptr);
    if (handler) handler(daemon, from, &peer);
    ::shutdown(fds[0], SHUT_WR);
    client.decode();
    int v = 0;
    if (client.skiprecord() && client.route(v)) answer = v;
  }
  close(fds[0]);
  close(fds[1]);
  return answer;
}

// The report is taken from the schedd of the step's job only: reason 1 puts the cluster
// back to NOT_SENT, another reason to TIMEOUT; another machine, a daemon that is no schedd,
// an unknown cluster or step change nothing. Each sender is answered 1.
TEST_F(ScaleAcrossTest, FailureReportOnlyFromTheStepsSchedd) {
  struct Row {
    const char* from;
    uint32_t roles;
    const char* step;
    int reason;
    const char* cluster;
    ArrivalState east;
    const char* logged;
  };
  const Row rows[] = {
      {"sched1", ROLE_SCHEDD, "sched1.12.0", 1, "east", NOT_SENT, "SA: postRetry(), wake up sched1.12.0"},
      {"sched1", ROLE_SCHEDD, "sched1.12.0", 5, "east", TIMEOUT, "SA: postFailure(), wake up sched1.12.0"},
      {"sched2", ROLE_SCHEDD, "sched1.12.0", 1, "east", SENT, "dropped: the sender is not the schedd of the step's job"},
      {"sched1", ROLE_STARTD | ROLE_MASTER, "sched1.12.0", 1, "east", SENT, "dropped: the sender is not the schedd"},
      {"sched1", ROLE_SCHEDD, "sched1.12.0", 1, "nowhere", SENT, "can not locate cluster with cluster name nowhere"},
      {"sched1", ROLE_SCHEDD, "sched1.99.0", 1, "east", SENT, "for non-existing step sched1.99.0 from east"},
  };
  for (const Row& r : rows) {
    restart(600);
    machine("sched1");
    cmStep* s = make_step("sched1.12", Step::IDLE, "sched1");
    set(s, {{"east", SENT}});
    clear();
    EXPECT_EQ(serve183(machine(r.from), r.roles, r.step, r.reason, r.cluster), 1) << r.logged;
    EXPECT_EQ(state_of(s, "east"), r.east) << r.logged;
    EXPECT_EQ(logged(r.logged), 1) << r.logged;
  }
}

// A record cut short is logged at its first missing field and not answered; nothing changes
// and the next report is served.
TEST_F(ScaleAcrossTest, BadFailureReportsChangeNothing) {
  struct Row {
    Sent183 sent;
    const char* logged;
  };
  const Row rows[] = {
      {{false, false, false}, "can't receive step id"},
      {{true, false, false}, "can't receive failed reason"},
      {{true, true, false}, "can't receive cluster name"},
  };
  cmMachine* schedd = machine("sched1");
  cmStep* s = make_step("sched1.13", Step::IDLE, "sched1");
  set(s, {{"east", SENT}});
  for (const Row& r : rows) {
    EXPECT_EQ(serve183(schedd, ROLE_SCHEDD, "sched1.13.0", 5, "east", r.sent), -1) << r.logged;
    EXPECT_EQ(logged(r.logged), 1) << r.logged;
    EXPECT_EQ(state_of(s, "east"), SENT) << r.logged;
  }
  // A name with a control character is logged on one line.
  EXPECT_EQ(serve183(schedd, ROLE_SCHEDD, "sched1.13.0\nforged", 5, "east"), 1);
  EXPECT_EQ(logged("@@@ DistributeFailCmd stepid sched1.13.0\\nforged"), 1);
  EXPECT_EQ(serve183(schedd, ROLE_SCHEDD, "sched1.13.0", 5, "east"), 1);
  EXPECT_EQ(state_of(s, "east"), TIMEOUT);
}

// ---- the up and down walks ----

// Up with contact: an idle step's SENT, RECEIVED or TIMEOUT entry becomes SENT and its timer
// starts; a running step keeps RECEIVED but its timer starts; NOT_SENT and no entry change
// nothing. Up without contact: idle steps get NOT_SENT (made when missing), others nothing.
TEST_F(ScaleAcrossTest, UpWalk) {
  // A schedd of its own, which takes the orders (173) the idle steps' SENT entries bring.
  ASSERT_TRUE(munge());
  StandInSchedd peer(0);
  ASSERT_TRUE(peer.start());
  reach(machine("sched4"), peer);
  struct Row {
    int step_state;
    ArrivalState from;   // NOT_FOUND: no entry
    bool contact;
    ArrivalState to;
    bool timer;
  };
  const Row rows[] = {
      {Step::IDLE, RECEIVED, true, SENT, true},      {Step::IDLE, TIMEOUT, true, SENT, true},
      {Step::IDLE, SENT, true, SENT, true},          {Step::RUNNING, RECEIVED, true, RECEIVED, true},
      {Step::PENDING, TIMEOUT, true, TIMEOUT, true}, {Step::IDLE, NOT_SENT, true, NOT_SENT, false},
      {Step::IDLE, NOT_FOUND, true, NOT_FOUND, false}, {Step::IDLE, RECEIVED, false, NOT_SENT, false},
      {Step::IDLE, NOT_FOUND, false, NOT_SENT, false}, {Step::RUNNING, RECEIVED, false, RECEIVED, false},
  };
  std::vector<cmStep*> made;
  int n = 0;
  for (const Row& r : rows) {
    cmStep* s = make_step("sched4." + std::to_string(20 + n++), r.step_state, "sched4");
    if (r.from != NOT_FOUND) set(s, {{r.contact ? "east" : "west", r.from}});
    made.push_back(s);
  }
  link("west", true, false);
  ScaleAcrossLinks::clusterMarkedUp(clusters["east"]);
  ScaleAcrossLinks::clusterMarkedUp(clusters["west"]);
  for (size_t i = 0; i < made.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(state_of(made[i], r.contact ? "east" : "west"), r.to) << i;
    EXPECT_EQ(states(made[i]).timerRunning(), r.timer) << i;
  }
  // A step that is no scale-across step is skipped.
  cmStep* plain = make_step("sched4.40", Step::IDLE, "sched4");
  plain->stepVars().set_flags(plain->stepVars().flags() & ~StepVars::SCALE_ACROSS);
  set(plain, {{"east", RECEIVED}});
  ScaleAcrossLinks::clusterMarkedUp(clusters["east"]);
  EXPECT_EQ(state_of(plain, "east"), RECEIVED);
}

// Up with contact: each idle step whose entry became SENT is sent to that cluster at once
// (173 naming it alone, to the step's schedd), since the next distribution skips a SENT
// entry; a running step is not. A step whose schedd machine is unknown goes back to
// NOT_SENT with a reason, leaving nothing to wait for.
TEST_F(ScaleAcrossTest, UpWalkSendsTheIdleStepsJobsAgainAtOnce) {
  ASSERT_TRUE(munge());
  StandInSchedd peer(0);
  ASSERT_TRUE(peer.start());
  // A schedd of its own: the up walk above leaves orders on sched1's queue.
  reach(machine("sched5"), peer);
  cmStep* received = make_step("sched5.70", Step::IDLE, "sched5");
  cmStep* timed_out = make_step("sched5.71", Step::IDLE, "sched5");
  cmStep* running = make_step("sched5.72", Step::RUNNING, "sched5");
  cmStep* unsent = make_step("sched5.73", Step::IDLE, "sched5");
  cmStep* lost = make_step("nowhere1.74", Step::IDLE, "nowhere1");
  set(received, {{"east", RECEIVED}, {"west", RECEIVED}});
  set(timed_out, {{"east", TIMEOUT}});
  set(running, {{"east", RECEIVED}});
  set(unsent, {{"east", NOT_SENT}});
  set(lost, {{"east", TIMEOUT}});
  ScaleAcrossLinks::clusterMarkedUp(clusters["east"]);
  EXPECT_EQ(all_states(received), "east=SENT west=RECEIVED north=NOT_FOUND ");
  EXPECT_EQ(all_states(timed_out), "east=SENT west=NOT_FOUND north=NOT_FOUND ");
  EXPECT_EQ(all_states(running), "east=RECEIVED west=NOT_FOUND north=NOT_FOUND ");
  EXPECT_EQ(all_states(unsent), "east=NOT_SENT west=NOT_FOUND north=NOT_FOUND ");
  EXPECT_EQ(all_states(lost), "east=NOT_SENT west=NOT_FOUND north=NOT_FOUND ");
  EXPECT_NE(std::string(lost->_scale_across_reasons.c_str()).find("Cluster east: the job's schedd nowhere1 cannot be "
                                                                  "reached\n"),
            std::string::npos);
  ASSERT_TRUE(vt_test::eventually([&] { return peer.records().size() == 2; }, 10000, 10));
  std::vector<std::string> jobs;
  for (const StandInSchedd::Record& r : peer.records()) {
    EXPECT_EQ(r.code, 173);
    EXPECT_EQ(r.names, std::vector<std::string>{"east"});
    jobs.push_back(r.first);
  }
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<std::string>{"sched5.70", "sched5.71"}));
  EXPECT_EQ(logged("SA: Distribute: job sched5.70 sent again to cluster east, which came up.\n"), 1);
  // Answered 0: the entries stay SENT and the wait goes on until the arrival reports.
  EXPECT_TRUE(states(received).isPending());
  EXPECT_FALSE(states(lost).isPending());
}

// Down: for an idle or pending step whose entry for the cluster is SENT, RECEIVED or
// TIMEOUT the entry becomes TIMEOUT; a pending step's other RECEIVED clusters become SENT,
// its timer restarts and its schedd gets one notice (187) naming every such step of its,
// in index order. A running step is left alone; a step without such an entry too.
TEST_F(ScaleAcrossTest, DownWalkAndItsNotices) {
  ASSERT_TRUE(munge());
  StandInSchedd one(0), two(0);
  ASSERT_TRUE(one.start());
  ASSERT_TRUE(two.start());
  reach(machine("sched1"), one);
  reach(machine("sched2"), two);
  cmStep* a = make_step("sched1.50", Step::PENDING, "sched1");
  cmStep* b = make_step("sched1.51", Step::PENDING, "sched1");
  cmStep* idle = make_step("sched2.52", Step::IDLE, "sched2");
  cmStep* running = make_step("sched2.53", Step::RUNNING, "sched2");
  cmStep* other = make_step("sched2.54", Step::PENDING, "sched2");
  set(a, {{"east", RECEIVED}, {"west", RECEIVED}, {"north", RECEIVED}});
  set(b, {{"west", RECEIVED}, {"east", SENT}});
  set(idle, {{"east", SENT}, {"west", RECEIVED}});
  set(running, {{"east", RECEIVED}, {"west", RECEIVED}});
  set(other, {{"east", NOT_SENT}, {"west", RECEIVED}});
  ScaleAcrossLinks::clusterMarkedDown(clusters["east"]);
  EXPECT_EQ(all_states(a), "east=TIMEOUT west=SENT north=SENT ");
  EXPECT_EQ(all_states(b), "east=TIMEOUT west=SENT north=NOT_FOUND ");
  EXPECT_EQ(all_states(idle), "east=TIMEOUT west=RECEIVED north=NOT_FOUND ");
  EXPECT_EQ(all_states(running), "east=RECEIVED west=RECEIVED north=NOT_FOUND ");
  EXPECT_EQ(all_states(other), "east=NOT_SENT west=RECEIVED north=NOT_FOUND ");
  EXPECT_TRUE(states(a).timerRunning());
  EXPECT_TRUE(states(b).timerRunning());
  EXPECT_FALSE(states(idle).timerRunning());
  EXPECT_FALSE(states(running).timerRunning());
  ASSERT_TRUE(vt_test::eventually([&] { return one.records().size() == 1; }, 10000, 10));
  const StandInSchedd::Record r = one.records()[0];
  EXPECT_EQ(r.code, 187);
  EXPECT_EQ(r.first, "east");
  EXPECT_EQ(r.names, (std::vector<std::string>{"sched1.50.0", "sched1.51.0"}));
  EXPECT_TRUE(vt_test::eventually([&] { return logged("Received ack=0 from MachineDown for cluster east") == 1; },
                                  10000, 10));
  EXPECT_EQ(logged("Sent ClusterDown transaction for east to sched1."), 1);
  EXPECT_TRUE(two.records().empty());
}

// Neither walk touches a step on a cluster that is not the main cluster.
TEST_F(ScaleAcrossTest, WalksRunOnlyOnTheMainCluster) {
  finish();
  vt_test::install_config(std::string("CLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\n") + kStanzas);
  c = std::make_unique<cmDispatch>();
  configuration_lock().p();
  vt_test::configure_dispatch(c.get());
  configuration_lock().v();
  for (const char* n : {"main", "east", "west", "north"}) {
    clusters[n] = VtMCluster::find(n);
    clusters[n]->rel_ref("test");
  }
  EXPECT_FALSE(c->isScaleAcrossMain());
  EXPECT_TRUE(c->scaleAcrossLocal());
  machine("sched1");
  cmStep* s = make_step("sched1.60", Step::PENDING, "sched1");
  set(s, {{"west", RECEIVED}, {"north", RECEIVED}});
  link("north", true, true);
  ScaleAcrossLinks::clusterMarkedDown(clusters["west"]);
  ScaleAcrossLinks::clusterMarkedUp(clusters["north"]);
  EXPECT_EQ(all_states(s), "east=NOT_FOUND west=RECEIVED north=RECEIVED ");
  EXPECT_FALSE(states(s).timerRunning());
}

// The notice's record on the wire and its answer; an answer that cannot be read is logged.
TEST_F(ScaleAcrossTest, ClusterDownNoticeWireForm) {
  SimpleVector<string> ids(0, 5);
  ids.insert(string("s1.1.0"));
  ids.insert(string("s1.2.0"));
  for (bool answer : {true, false}) {
    ClusterDownOutboundTx& tx = *new ClusterDownOutboundTx(string("east"), ids, string("s1"));
    tx.get_ref("test");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string seen;
    std::thread peer([&] {
      VtStream in(fds[1], true);
      in.decode();
      TransActionHeader h;
      string name;
      Vector<string> v(0, 5);
      if (!in.skiprecord() || !h.route(in) || !in.route(name) || !v.route(in)) return;
      seen = std::to_string(h.code()) + "|" + name.c_str();
      for (int i = 0; i < v.size(); ++i) seen += std::string("|") + v[i].c_str();
      if (!answer) return;
      in.encode();
      int32_t a = 7;
      in.route(a);
      in.endofrecord(1);
    });
    {
      VtStream out(fds[0], true);
      tx.executeCommand(&out);
    }
    peer.join();
    EXPECT_EQ(seen, "187|east|s1.1.0|s1.2.0");
    EXPECT_EQ(tx.ack(), answer ? 7 : -1);
    EXPECT_EQ(tx.status(), answer ? 1 : 0);
    tx.rel_ref("test");
  }
  EXPECT_EQ(logged("Received ack=7 from MachineDown for cluster east"), 1);
  EXPECT_EQ(logged("Error receiving ClusterDown ack from s1"), 1);
}

}  // namespace
