// Scale-across steps on arrival: the intake of a local cluster reports a distributed copy
// (and only that) to the main cluster, the main cluster rebuilds a step's arrival states
// from a received cluster list, the job maps of a 181 answer (their reads, bounds and bad
// forms), and the cancel or hold of a distributed copy forwarded by running the user
// command against the main cluster (a stand-in program in a temporary RELEASEDIR).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "cm/queues/QueueTestSupport.h"
#include "core/Specification.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/PrivateMunged.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

using namespace ScaleAcrossArrival;

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n}\n";

class ArrivalTest : public mc_test::MultiClusterTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS | D_SA_JOB_MAPS);
  }
  void TearDown() override {
    finish();
    ScaleAcrossArrival::configure(nullptr);
  }
  // The central manager of cluster `name` with the extra configuration.
  void start(const char* name, const std::string& extra = "") {
    vt_test::install_config(mc_test::cluster_config(name, kStanzas, 600, 60, true, extra));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    ScaleAcrossArrival::configure(VtConfig::this_cluster);
    configuration_lock().v();
    c->installScaleAcrossIntake(&ScaleAcrossArrival::intake());
    take_clusters({"main", "east", "west"}, "");
    if (HasFatalFailure()) return;
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->rel_ref();   // the directory keeps it
  }
  void finish() {
    if (!c) return;
    vt_test::end_all_jobs(c.get());
    c->installScaleAcrossIntake(nullptr);
    end_model({"main", "east", "west"});
  }
  // A job of sched1 with one scale-across step ("<id>.0") carrying the step variables' flags.
  static cmJob* job(const std::string& id, uint32_t vars, int state = Step::IDLE) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("alice");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(state);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(600, -1);
    s->stepVars().set_flags(vars);
    s->addNode(new Node());
    j->addStep(s);
    return j;
  }
  // The job as a send-all answer brings it again (the send-all marks its jobs).
  int resend(cmJob* j) {
    VtStream out;
    EXPECT_TRUE(out.route(*j));
    ElementEnd end;
    EXPECT_TRUE(out.route(end));
    EXPECT_TRUE(out.endofrecord(1));
    Context::discard(j);
    VtStream in(out.buffer().data(), out.buffer().size());
    EXPECT_TRUE(in.skiprecord());
    Vector<cmJob*> got(0, 5);
    const int r = c->receive_steps(in, &got, 25, schedd);
    for (int i = 0; i < got.size(); ++i) got[i]->_job_flags |= cmJob::SCALE_ACROSS_FROM_SEND_ALL;
    c->update_queues_lock.p();
    c->process_received_steps(&got);
    c->update_queues_lock.v();
    for (int i = 0; i < got.size(); ++i) got[i]->rel_ref("test");
    return r;
  }
  cmStep* known(const std::string& id) {
    string key(id.c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  std::string states_of(cmStep* s) {
    ScaleAcrossClusterStates& st = s->getScaleAcross().arrivalStates();
    std::string out;
    vt_lock_read("test", s->_scale_across_lock, "_scale_across_lock");
    for (int i = 0; i < st.count(); ++i)
      out += std::string(st.entry(i)->cluster()->name().c_str()) + "=" + arrivalStateName(st.entry(i)->state()) + " ";
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    return out;
  }

  cmMachine* schedd = nullptr;
};

// A stand-in main central manager on the loopback: reads each 172 record's Meta list and
// answers it with the configured acknowledgement.
class StandInMainCM {
 public:
  struct Report {
    std::string type;
    std::string step;
  };
  explicit StandInMainCM(int ack) : ack_(ack) {}
  bool start() {
    return peer_.start("127.0.0.1", [this](int fd) { serve(fd); });
  }
  int port() const { return peer_.port(); }
  bool wait_reports(size_t n, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return reports_.size() >= n; });
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> g(m_);
    return reports_;
  }

 private:
  void serve(int fd) {
    {
      VtStream in(fd, true);
      for (;;) {
        in.decode();
        TransActionHeader h;
        if (!in.skiprecord() || !h.route(in) || h.code() != 172) break;
        in.set_peer_version(h.version);
        ContextList<MetaData> list(0, 0, true);
        if (!list.routeFastPath(in)) break;
        {
          std::lock_guard<std::mutex> g(m_);
          ContextList<MetaData>::cursor_t cur = nullptr;
          for (MetaData* m = list.list().next(cur); m; m = list.list().next(cur))
            reports_.push_back({m->type_name(), m->_step_id.c_str()});
          cv_.notify_all();
        }
        in.encode();
        int32_t a = ack_;
        if (!in.route(a) || !in.endofrecord(1)) break;
      }
    }
  }
  int ack_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  mc_test::LoopbackPeer peer_;
};

// ---- a local cluster's intake ----

// A new scale-across step is reported to the main cluster only when it is a distributed
// copy; a plain step, scale-across or not, is taken in without a report.
TEST_F(ArrivalTest, LocalClusterReportsOnlyDistributedCopies) {
  vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
  ASSERT_TRUE(munged.running());
  PeerCredential::configure(munged.socket(), "127.0.0.2");
  registerMetaCreators();
  start("east");
  StandInMainCM main_cm(0);
  ASSERT_TRUE(main_cm.start());
  VtMCluster::setCentralManagerPort(main_cm.port());
  struct Row {
    const char* id;
    uint32_t vars;
    bool reported;
  } rows[] = {
      {"sched1.1", StepVars::SCALE_ACROSS, false},
      {"sched1.2", StepVars::SCALE_ACROSS | DISTRIBUTED_COPY, true},
      {"sched1.3", 0, false},
  };
  for (const Row& r : rows) {
    clear();
    ASSERT_EQ(vt_test::take_in(c.get(), {job(r.id, r.vars)}, schedd), 1) << r.id;
    const std::string step = std::string(r.id) + ".0";
    ASSERT_NE(known(step), nullptr) << r.id;
    EXPECT_EQ(count_containing("SA: Step " + step + " arrived\n"), r.reported ? 1 : 0) << r.id;
  }
  // The one distributed copy reached the main cluster's central manager, alone.
  ASSERT_TRUE(main_cm.wait_reports(1, 30000));
  EXPECT_TRUE(vt_test::eventually([&] { return count_containing("SA: MetaOutboundTransaction: sent") == 1; }, 10000));
  const std::vector<StandInMainCM::Report> got = main_cm.reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "MetaResponseStepArrived");
  EXPECT_EQ(got[0].step, "sched1.2.0");
  // Received again (a send-all answer), the copy reports again.
  ASSERT_EQ(resend(job("sched1.2", StepVars::SCALE_ACROSS | DISTRIBUTED_COPY)), 1);
  ASSERT_TRUE(main_cm.wait_reports(2, 30000));
  EXPECT_EQ(main_cm.reports()[1].step, "sched1.2.0");
  clusters["main"]->stopCMQueue();
  VtMCluster::setCentralManagerPort(0);
}

// ---- the main cluster's arrival states ----

// The states rebuilt from a received copy's cluster list: up and contacted clusters SENT
// (the timer started), others TIMEOUT, a cluster named twice once; the entries of clusters
// no longer named are gone.
TEST_F(ArrivalTest, MainClusterRebuildsStatesFromTheReceivedList) {
  start("main");
  clusters["west"]->clear_flag(CLUSTER_CM_CONTACT);
  struct Row {
    const char* what;
    std::vector<const char*> named;
    const char* states;
    bool timer;
  } rows[] = {
      {"both usable", {"east", "west"}, "east=SENT west=TIMEOUT ", true},
      {"only the one out of contact", {"west"}, "west=TIMEOUT ", false},
      {"named twice", {"east", "east"}, "east=SENT ", true},
  };
  int n = 10;
  for (const Row& r : rows) {
    const std::string id = "sched1." + std::to_string(n++);
    ASSERT_EQ(vt_test::take_in(c.get(), {job(id, StepVars::SCALE_ACROSS)}, schedd), 1);
    cmStep* s = known(id + ".0");
    ASSERT_NE(s, nullptr);
    // A stale entry that the received list no longer names.
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    s->getScaleAcross().arrivalStates().state(clusters["west"], RECEIVED);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    s->getScaleAcross().arrivalStates().cancelTimer();
    cmStep received;
    UiList<VtMCluster>::cursor_t cur = nullptr;
    for (const char* name : r.named) received.synchronizedClusters().insert_last(clusters[name], cur);
    reconcileStepClusters(s, &received);
    EXPECT_EQ(states_of(s), r.states) << r.what;
    EXPECT_EQ(s->getScaleAcross().arrivalStates().timerRunning(), r.timer) << r.what;
    s->getScaleAcross().arrivalStates().cancelTimer();
  }
}

// A received copy naming no cluster puts every entry back to NOT_SENT and distributes the
// job again, unless the step is held (being moved counts as held).
TEST_F(ArrivalTest, MainClusterDistributesAgainUnlessHeld) {
  start("main");
  struct Row {
    const char* id;
    uint32_t flags;
    bool distributed;
  } rows[] = {
      {"sched1.20", 0, true},
      {"sched1.21", cmStep::USER_HOLD, false},
      {"sched1.22", cmStep::HOLD, false},   // being moved
  };
  for (const Row& r : rows) {
    ASSERT_EQ(vt_test::take_in(c.get(), {job(r.id, StepVars::SCALE_ACROSS)}, schedd), 1);
    cmStep* s = known(std::string(r.id) + ".0");
    ASSERT_NE(s, nullptr);
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    s->getScaleAcross().arrivalStates().state(clusters["east"], RECEIVED);
    s->getScaleAcross().arrivalStates().state(clusters["west"], TIMEOUT);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    s->set_flag_word(s->flag_word() | r.flags);
    static_cast<cmJob*>(s->job())->cluster_info = std::make_unique<std::vector<string>>();
    clear();
    cmStep received;
    {
      ConfigReadGuard g("test");
      reconcileStepClusters(s, &received);
    }
    // The order cannot reach this schedd, so a distribution ends NOT_SENT again too.
    EXPECT_EQ(states_of(s), "east=NOT_SENT west=NOT_SENT ") << r.id;
    EXPECT_EQ(count_containing("SA: Distribute: job " + std::string(r.id) + " to clusters east west \n"),
              r.distributed ? 1 : 0)
        << r.id;
    s->set_flag_word(s->flag_word() & ~r.flags);
    s->getScaleAcross().arrivalStates().cancelTimer();
  }
}

// A job query answer of the main cluster names the clusters a scale-across step has arrived
// at (field 40120), and they become its synchronised clusters. Read back into a received
// copy they are this central manager's own records, and the arrival states are rebuilt
// from them instead of the job being distributed again; the core library's step reads
// the field too. Other answers, or no arrival, write none.
TEST_F(ArrivalTest, TheArrivedClustersTravelInAJobQueryAnswerBackIntoTheStates) {
  start("main");
  struct Row {
    const char* what;
    int route_flag;
    std::vector<const char*> arrived;
    const char* named;     // the clusters the decoded copies name
    const char* states;    // the states rebuilt from the received copy
  } rows[] = {
      {"query answer", VT_ROUTE_QUERY_ANSWER, {"east", "west"}, "east west ", "east=SENT west=SENT "},
      {"nothing arrived", VT_ROUTE_QUERY_ANSWER, {}, "", "east=NOT_SENT west=NOT_SENT "},
      {"a send-all answer", cmStep::VT_ROUTE_SEND_ALL_JOBS, {"east"}, "", "east=NOT_SENT west=NOT_SENT "},
  };
  auto names = [](ContextList<VtMCluster>& l, std::vector<VtMCluster*>* records) {
    std::string out;
    UiList<VtMCluster>::cursor_t cur = nullptr;
    for (VtMCluster* m = l.list().next(cur); m != nullptr; m = l.list().next(cur)) {
      out += std::string(m->name().c_str()) + " ";
      if (records) records->push_back(m);
    }
    return out;
  };
  int n = 30;
  for (const Row& r : rows) {
    const std::string id = "sched1." + std::to_string(n++);
    ASSERT_EQ(vt_test::take_in(c.get(), {job(id, StepVars::SCALE_ACROSS)}, schedd), 1);
    cmStep* s = known(id + ".0");
    ASSERT_NE(s, nullptr);
    static_cast<cmJob*>(s->job())->cluster_info = std::make_unique<std::vector<string>>();
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    s->getScaleAcross().arrivalStates().state(clusters["east"], TIMEOUT);
    s->getScaleAcross().arrivalStates().state(clusters["west"], TIMEOUT);
    for (const char* a : r.arrived) s->getScaleAcross().arrivalStates().state(clusters[a], RECEIVED);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    s->getScaleAcross().arrivalStates().cancelTimer();

    VtStream out;
    out.set_route_flag(r.route_flag);
    ASSERT_TRUE(s->route(out) && out.endofrecord(1)) << r.what;
    EXPECT_EQ(names(s->synchronizedClusters(), nullptr), r.arrived.empty() || r.route_flag != VT_ROUTE_QUERY_ANSWER
                                                             ? std::string()
                                                             : std::string(r.named))
        << r.what;
    auto decoded = [&](Step& into) {
      VtStream in(out.buffer().data(), out.buffer().size());
      in.set_route_flag(r.route_flag);
      return in.skiprecord() && into.route(in);
    };
    Step core;
    ASSERT_TRUE(decoded(core)) << r.what;
    EXPECT_EQ(names(core.synchronizedClusters(), nullptr), r.named) << r.what;
    // The core step (a schedd's copy) writes them on in its own records, once.
    VtStream again;
    again.set_route_flag(cmStep::VT_ROUTE_SEND_ALL_JOBS);
    ASSERT_TRUE(core.route(again) && again.endofrecord(1)) << r.what;
    {
      VtStream in(again.buffer().data(), again.buffer().size());
      in.set_route_flag(cmStep::VT_ROUTE_SEND_ALL_JOBS);
      cmStep onward;
      ASSERT_TRUE(in.skiprecord() && onward.route(in)) << r.what;
      EXPECT_EQ(names(onward.synchronizedClusters(), nullptr), r.named) << r.what;
    }
    cmStep received;
    ASSERT_TRUE(decoded(received)) << r.what;
    std::vector<VtMCluster*> records;
    EXPECT_EQ(names(received.synchronizedClusters(), &records), r.named) << r.what;
    for (VtMCluster* m : records) EXPECT_EQ(m, clusters[m->name().c_str()]) << r.what;
    {
      ConfigReadGuard g("test");
      reconcileStepClusters(s, &received);
    }
    EXPECT_EQ(states_of(s), r.states) << r.what;
    s->getScaleAcross().arrivalStates().cancelTimer();
  }
}

// ---- job maps ----

// A stream of ints and buffers: code, then (unless 0) the XDR bytes; a trailing sentinel.
struct MapStream {
  VtStream out;
  void code(int v) { EXPECT_TRUE(out.route(v)); }
  void bytes(const std::string& b) {
    datum d;
    d.dptr = const_cast<char*>(b.data());
    d.dsize = static_cast<int>(b.size());
    EXPECT_TRUE(out.route(d));
  }
  void raw_length(uint32_t n) {
    int v = static_cast<int>(n);
    EXPECT_TRUE(out.route(v));
  }
  std::unique_ptr<VtStream> reader() {
    EXPECT_TRUE(out.endofrecord(1));
    buffer.assign(out.buffer().begin(), out.buffer().end());
    auto in = std::make_unique<VtStream>(buffer.data(), buffer.size());
    EXPECT_TRUE(in->skiprecord());
    in->decode();
    return in;
  }
  std::vector<char> buffer;
};

// The encoding of a job (as a schedd routes it into a map buffer).
std::string job_buffer(cmJob* j) {
  std::unique_ptr<datum> d(j->prepareMap(0xb5));
  EXPECT_NE(d, nullptr);
  std::string b(d->dptr, static_cast<size_t>(d->dsize));
  delete[] d->dptr;
  return b;
}

bool distributed_copy(cmJob* j) {
  JobStepList::cursor_t cur = nullptr;
  Step* s = j->getFirstStep(cur);
  return s && (s->stepVars().flags() & DISTRIBUTED_COPY);
}

// The schedd of an idle scale-across step goes down: under the backfill scheduler the step
// is queued again and the start coordinator hears that it ended (the frame's hook), with
// "JobStartPreemptCollection" and the step's lock held; a plain step of that schedd is
// only queued again.
std::vector<std::string> ended_steps;
TEST_F(ArrivalTest, AScaleAcrossStepsScheddDownReleasesItAtTheCoordinator) {
  start("main", "SCHEDULER_TYPE = BACKFILL\n");
  ASSERT_TRUE(c->scheduler && c->scheduler->kind() == SchedulerBase::BACKFILL);
  ended_steps.clear();
  setStepEndedHook([](cmStep* step) { ended_steps.push_back(step->id().c_str()); });
  ASSERT_EQ(vt_test::take_in(c.get(), {job("sched1.60", StepVars::SCALE_ACROSS), job("sched1.61", 0)}, schedd), 1);
  ended_steps.clear();   // the intake's own calls, if any
  schedd->writeLock("test");
  schedd->schedd_down();
  schedd->unlock("test");
  setStepEndedHook(nullptr);
  EXPECT_EQ(ended_steps, std::vector<std::string>{"sched1.60.0"});
  EXPECT_EQ(logged("Release resources held for scale-across step sched1.60.0\n"), 1);
  EXPECT_EQ(logged("Release resources held for scale-across step sched1.61.0"), 0);
  EXPECT_EQ(logged("Moving step sched1.61.0 because schedd is down."), 1);
  EXPECT_EQ(logged("not available"), 0);
}

TEST_F(ArrivalTest, JobMapsAreReadAndBoundedAndApplied) {
  start("east");
  const int kSentinel = 4711;
  struct Row {
    const char* what;
    std::function<void(MapStream&)> write;
    int result;
    bool sentinel_next;   // the next int on the stream is the sentinel
    const char* line;
  };
  cmJob* other = job("sched9.1", 0);
  const std::string other_buffer = job_buffer(other);
  Context::discard(other);
  std::vector<Row> rows = {
      {"both absent", [](MapStream& m) { m.code(0), m.code(0); }, 1, true, nullptr},
      {"no first code", [](MapStream&) {}, 0, false, "Error encountered routing mapping buffer for job sched1.30"},
      {"no second code", [](MapStream& m) { m.code(0); }, 0, false, "Error encountered routing mapping buffer"},
      {"a truncated buffer", [](MapStream& m) { m.code(40001), m.raw_length(100), m.code(1); }, 0, false,
       "Error encountered routing"},
      {"a buffer over the bound", [](MapStream& m) { m.code(40001), m.bytes(std::string(MAX_JOB_MAP_BYTES + 1, 'x')), m.code(0); },
       0, false, "Error encountered routing StepId buffer for job sched1.30"},
      {"a length claim over the bound", [](MapStream& m) { m.code(40001), m.raw_length(0x7fffffff); }, 0, false,
       "Error encountered routing"},
      {"a buffer that is no job", [](MapStream& m) { m.code(40001), m.bytes("garbage!"), m.code(0); }, 1, true,
       "Cannot apply"},
      {"another job's buffer", [&](MapStream& m) { m.code(40001), m.bytes(other_buffer), m.code(0); }, 0, false,
       "names another job"},
  };
  for (const Row& r : rows) {
    clear();
    cmJob* j = job("sched1.30", StepVars::SCALE_ACROSS);
    MapStream m;
    r.write(m);
    if (r.sentinel_next) m.code(kSentinel);
    auto in = m.reader();
    EXPECT_EQ(receiveJobMaps(*in, j), r.result) << r.what;
    if (r.result == 1) EXPECT_TRUE(distributed_copy(j)) << r.what;
    if (r.sentinel_next) {
      int next = 0;
      EXPECT_TRUE(in->route(next)) << r.what;
      EXPECT_EQ(next, kSentinel) << r.what;
    }
    if (r.line) EXPECT_EQ(count_containing(r.line), 1) << r.what;
    Context::discard(j);
  }
}

// A job's own buffer is applied (its fields read into the job) and the answer goes on.
TEST_F(ArrivalTest, OwnJobMapIsApplied) {
  start("east");
  cmJob* source = job("sched1.31", StepVars::SCALE_ACROSS);
  source->set_owner("bob");
  const std::string b = job_buffer(source);
  Context::discard(source);
  cmJob* j = job("sched1.31", StepVars::SCALE_ACROSS);
  MapStream m;
  m.code(40001);
  m.bytes(b);
  m.code(0);
  auto in = m.reader();
  EXPECT_EQ(receiveJobMaps(*in, j), 1);
  EXPECT_STREQ(j->owner().c_str(), "bob");
  EXPECT_TRUE(distributed_copy(j));
  EXPECT_EQ(count_containing("Applying " + std::string(specification_name(40001)) + " buffer to scale across job "
                             "sched1.31"), 1);
  EXPECT_EQ(count_containing("Cannot apply"), 0);
  Context::discard(j);
}

// ---- the forwarded cancel and hold ----

class ForwardTest : public ArrivalTest {
 protected:
  void SetUp() override {
    ArrivalTest::SetUp();
    dir = std::make_unique<vt_test::TempDir>();
    ASSERT_EQ(::mkdir(dir->file("bin").c_str(), 0755), 0);
  }
  // RELEASEDIR/bin/<name>: writes its arguments, one a line, into the file args, then
  // runs the rest of the script.
  void stand_in(const char* name, const std::string& then = "exit 0") {
    const std::string path = dir->file("bin/" + std::string(name));
    std::ofstream f(path);
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir->file("args") << ".tmp\nmv "
      << dir->file("args") << ".tmp " << dir->file("args") << "\n" << then << "\n";
    f.close();
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::vector<std::string> args() {
    std::ifstream f(dir->file("args"));
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  bool ran() { return ::access(dir->file("args").c_str(), F_OK) == 0; }
  Requester me() {
    Requester r;
    r.uid = ::getuid();
    r.name = "me";
    return r;
  }
  std::unique_ptr<vt_test::TempDir> dir;
};

// Each argument reaches the child as one, whatever characters the main cluster's name holds.
TEST_F(ForwardTest, MainClusterNameReachesTheCommandAsOneArgument) {
  stand_in("vtcancel");
  const std::string name = "ma in;$(touch x)'`|&>\"*";
  EXPECT_EQ(forward_command(dir->path(), "vtcancel", name, "host.example.7.0", me()), FORWARDED);
  EXPECT_EQ(args(), (std::vector<std::string>{"-X", name, "host.example.7.0"}));
  EXPECT_EQ(::access(dir->file("x").c_str(), F_OK), -1);
  EXPECT_EQ(count_containing("SA: Generated cmd is " + dir->path() + "/bin/vtcancel -X "), 1);
}

// Only a host.job.step identifier is forwarded; nothing is run for any other.
TEST_F(ForwardTest, BadStepIdentifiersAreRefused) {
  stand_in("vthold");
  for (const char* id : {"-x.1.0", "--help", "host.1", "host..1.0", ".1.0", "host.1.0;rm", "a b.1.0", "host.1.x",
                         "host.1.0.", ""}) {
    EXPECT_EQ(forward_command(dir->path(), "vthold", "main", id, me()), BAD_STEP_ID) << id;
    EXPECT_FALSE(ran()) << id;
  }
  EXPECT_TRUE(valid_step_id("node-1.example.com.12.3"));
}

// Failures are told apart and logged; an overrunning command is killed within the wait.
TEST_F(ForwardTest, FailuresOfTheCommandAreLogged) {
  stand_in("vtcancel", "exit 3");
  EXPECT_EQ(forward_command(dir->path(), "vtcancel", "main", "h.1.0", me()), FAILED);
  EXPECT_EQ(count_containing("SA: vtcancel command has not been sent to the main central manager.\n"), 1);
  EXPECT_EQ(forward_command(dir->path(), "vthold", "main", "h.1.0", me()), NOT_STARTED);   // no such program
  EXPECT_EQ(count_containing("SA: popen() error! Error in starting the child vthold process.\n"), 1);
  stand_in("vtcancel", "exec sleep 600");
  setForwardWait(300);
  EXPECT_EQ(forward_command(dir->path(), "vtcancel", "main", "h.1.0", me()), KILLED);
  setForwardWait(60000);
  EXPECT_EQ(count_containing("did not end within 300 ms; it is killed"), 1);
  Requester nobody;
  nobody.uid = ::getuid() + 1;
  nobody.name = "no-such-account-here";
  EXPECT_EQ(forward_command(dir->path(), "vtcancel", "main", "h.1.0", nobody), BAD_REQUESTER);
}

// From the step: with RELEASEDIR set, the command goes to the configured main cluster;
// with an empty RELEASEDIR nothing is forwarded and the step is left as it was.
TEST_F(ForwardTest, StepIsForwardedToTheConfiguredMainCluster) {
  stand_in("vtcancel");
  for (bool release : {false, true}) {
    finish();
    start("east", release ? "RELEASEDIR = " + dir->path() + "\n" : "");
    ASSERT_EQ(vt_test::take_in(c.get(), {job("sched1.40", StepVars::SCALE_ACROSS | DISTRIBUTED_COPY)}, schedd), 1);
    cmStep* s = known("sched1.40.0");
    ASSERT_NE(s, nullptr);
    clear();
    EXPECT_EQ(process_scale_across_step(s, "vtcancel", me()), release ? FORWARDED : NO_RELEASE_DIR);
    EXPECT_EQ(ran(), release);
    EXPECT_EQ(count_containing("RELEASEDIR is empty.\n"), release ? 0 : 1);
    EXPECT_EQ(s->state(), Step::IDLE);
  }
  EXPECT_EQ(args(), (std::vector<std::string>{"-X", "main", "sched1.40.0"}));
}

}  // namespace
