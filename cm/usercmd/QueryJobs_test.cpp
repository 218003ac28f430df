// The job query runs the way the listener runs it: a QueryParms record written by a client
// on one end of a socket pair (whose kernel credentials prove the requester), the command
// table's handler on the other, the answer (jobs, then the ending integer) read back.
#include "cm/usercmd/QueryJobs.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "cm/usercmd/UserCommands.h"
#include "model/Node.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "process/CommandDriver.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"

namespace {

using Jobs = std::map<std::string, std::vector<std::string>>;   // job id: the step ids carried

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// The query-only values of a step as the answer carried them.
struct Carried {
  std::string messages;
  int considered_at = 0, user_hold_time = 0, hold_type = 0, eligibility = 0, queue_id = 0, queue_position = 0;
  int q_sysprio = 0, wait_list = 0;
  uint32_t query_flags = 0;
  int owner_uid = -2, owner_gid = -2;
  std::string owner_group;
  std::string cls, group;   // of the step variables
  int nodes = -1;
  std::string kt_partition;   // the Ketra partition the step holds
  int kt_partition_state = -1, kt_job_state = -1, kt_size = -1, kt_bps = -1;
};

struct Answer {
  Jobs jobs;
  std::map<std::string, Carried> carried;      // step id: its query-only values
  std::map<std::string, std::string> owners;   // job id: owner as carried
  int ending = -1;                             // -1: no ending integer read
  int handler_result = -1;
};

// What a query asks: its flags and name lists.
struct Spec {
  int32_t flags = 0;
  std::vector<std::pair<QueryParms::List, std::vector<std::string>>> lists;
};

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  void start(const std::string& extra) {
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n" + extra);
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    // Machines outlive a test's central manager: each start has schedds of its own.
    static int starts = 0;
    ++starts;
    name1 = "q" + std::to_string(starts) + "a";
    name2 = "q" + std::to_string(starts) + "b";
    schedd1 = machine(name1.c_str());
    schedd2 = machine(name2.c_str());
    requester_machine = static_cast<cmMachine*>(Machine::get_machine("client1"));
    take_in(schedd1, make_job("sched1", "sched1.1", "erin", "staff", "batch", 3));
    take_in(schedd1, make_job("sched1", "sched1.2", "fred", "dev", "short", 1));
    take_in(schedd2, make_job("sched2", "sched2.1", "erin", "staff", "batch", 1));
  }
  void TearDown() override {
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
    cap.stop();
  }
  static cmMachine* machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->set_flag(cmMachine::SCHEDD_UP);
    m->set_connected(1);
    return m;
  }
  // The names of the tests ("sched1", "sched2.1.0") and those of this start's schedds.
  std::string real(const std::string& name) const {
    for (auto [canon, own] : {std::pair{"sched1", &name1}, std::pair{"sched2", &name2}})
      if (name.compare(0, 6, canon) == 0) return *own + name.substr(6);
    return name;
  }
  std::string canon(const std::string& name) const {
    for (auto [canon, own] : {std::pair{"sched1", &name1}, std::pair{"sched2", &name2}})
      if (name.compare(0, own->size(), *own) == 0 && (name.size() == own->size() || name[own->size()] == '.'))
        return canon + name.substr(own->size());
    return name;
  }
  void fill(QueryParms& q, const Spec& spec) const {
    q.flags = spec.flags;
    for (auto& l : spec.lists)
      for (auto& name : l.second) q.list(l.first).insert(string(real(name).c_str()));
  }
  cmJob* make_job(const char* schedd, const std::string& canon_id, const char* owner, const char* group,
                  const char* cls, int steps) {
    const std::string id = real(canon_id);
    schedd = real(schedd) == name1 ? name1.c_str() : name2.c_str();
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(owner);
    j->set_queueDate(1700000000);
    j->set_scheddHost(schedd);
    for (int n = 0; n < steps; ++n) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(n);
      s->set_state(Step::IDLE);
      s->stepVars().set_group(group);
      s->stepVars().set_step_class(cls);
      s->addNode(new Node());
      j->addStep(s);
    }
    return j;
  }
  // The schedd's job intake (7), then the negotiation thread's taking in.
  void take_in(cmMachine* from, cmJob* job) {
    vt_test::intake_job(from, job);
    c->processPendingWork();
  }
  cmStep* step(const std::string& id) {
    string key(real(id).c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }

  static void write_query(VtStream& client, int code, const std::function<void(VtStream&)>& body) {
    vt_test::write_user_command(client, code, body, true);
  }
  static int serve_one(VtStream& daemon, PeerIdentity* peer, Machine* from) {
    return vt_test::serve_user_command(daemon, peer, from);
  }
  // The client's side of one answer.
  Answer read_answer(VtStream& client) const {
    Answer a;
    client.decode();
    if (!client.skiprecord()) return a;
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(client, e) || !e) break;
      if (e->type() == VT_TYPE_INT) {
        e->to_int(a.ending);
        e->deallocate();
        break;
      }
      if (Job* j = dynamic_cast<Job*>(e)) {
        std::vector<std::string>& ids = a.jobs[canon(j->id().c_str())];
        a.owners[canon(j->id().c_str())] = j->owner().c_str();
        JobStepList::cursor_t cur = nullptr;
        for (Step* s = j->getFirstStep(cur); s; s = j->getNextStep(cur)) {
          ids.push_back(canon(s->id().c_str()));
          Carried& c = a.carried[canon(s->id().c_str())];
          string m;
          c.messages = s->getMessages(m).c_str();
          c.considered_at = s->consideredAt();
          c.user_hold_time = s->userHoldTime();
          c.hold_type = s->holdType();
          c.eligibility = s->eligibilityTime();
          c.queue_id = s->queueId();
          c.queue_position = s->queuePosition();
          c.q_sysprio = s->sysprio();
          c.wait_list = s->preemptWaitList().size();
          c.query_flags = s->queryFlags();
          c.owner_uid = j->ownerUid();
          c.owner_gid = j->ownerGid();
          c.owner_group = j->ownerGroup().c_str();
          c.cls = s->stepVars().step_class().c_str();
          c.group = s->stepVars().group().c_str();
          c.nodes = s->nodes().count();
          c.kt_partition = s->ktPartitionId().c_str();
          c.kt_partition_state = s->ktPartitionState();
          c.kt_job_state = s->ktJobState();
          c.kt_size = s->ktSize();
          c.kt_bps = s->ktBPList().size();
        }
      }
      Context::discard(e);
    }
    return a;
  }
  // One query from a client proven by its kernel credentials (with_peer), or from a
  // connection that proved nobody.
  Answer query(QueryParms& q, int code = 31, bool with_peer = true) {
    return raw_query([&](VtStream& s) { ASSERT_TRUE(s.route(q)); }, code, with_peer);
  }
  Answer raw_query(const std::function<void(VtStream&)>& body, int code = 31, bool with_peer = true) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);   // an answer that never comes fails the read
    Answer a;
    {
      VtStream client(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
      write_query(client, code, body);
      a.handler_result = serve_one(daemon, with_peer ? &peer : nullptr, client_machine());
      int result = a.handler_result;
      a = read_answer(client);
      a.handler_result = result;
    }
    close(fds[0]);
    close(fds[1]);
    return a;
  }
  Machine* client_machine() { return requester_machine; }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  std::string name1, name2;
  cmMachine* schedd1 = nullptr;
  cmMachine* schedd2 = nullptr;
  cmMachine* requester_machine = nullptr;
};


const std::vector<std::string> ALL_1_1 = {"sched1.1.0", "sched1.1.1", "sched1.1.2"};

// Each mode and filter selects its steps; only the selected steps of a job travel, except
// in the whole-queue mode.
TEST_F(QueryTest, TheModesAndFiltersSelectTheirSteps) {
  step("sched1.2.0")->set_jobType(4);   // the one Ketra step
  step("sched1.1.1")->set_reservationId(string(real("sched1.4.r").c_str()));   // the one bound step
  using Q = QueryParms;
  const struct Row {
    const char* what;
    int code;
    Spec q;
    Jobs expected;
  } rows[] = {
      {"whole queue", 31, Spec{Q::QUERY_ALL, {}},
       {{"sched1.1", ALL_1_1}, {"sched1.2", {"sched1.2.0"}}, {"sched2.1", {"sched2.1.0"}}}},
      {"whole queue before top dogs", 31, Spec{Q::QUERY_ALL | Q::QUERY_TOP_DOG, {}},
       {{"sched1.1", ALL_1_1}, {"sched1.2", {"sched1.2.0"}}, {"sched2.1", {"sched2.1.0"}}}},
      {"whole queue, schedd form", 147, Spec{Q::QUERY_ALL, {}},
       {{"sched1.1", ALL_1_1}, {"sched1.2", {"sched1.2.0"}}, {"sched2.1", {"sched2.1.0"}}}},
      {"top dogs: none kept", 31, Spec{Q::QUERY_TOP_DOG, {}}, {}},
      {"user", 31, Spec{Q::QUERY_USER, {{Q::USERS, {"erin"}}}},
       {{"sched1.1", ALL_1_1}, {"sched2.1", {"sched2.1.0"}}}},
      {"user, empty list", 31, Spec{Q::QUERY_USER, {}}, {}},
      {"host", 31, Spec{Q::QUERY_HOST, {{Q::HOSTS, {"sched2"}}}}, {{"sched2.1", {"sched2.1.0"}}}},
      {"class", 31, Spec{Q::QUERY_CLASS, {{Q::CLASSES, {"short"}}}}, {{"sched1.2", {"sched1.2.0"}}}},
      {"group", 31, Spec{Q::QUERY_GROUP, {{Q::GROUPS, {"dev", "staff"}}}},
       {{"sched1.1", ALL_1_1}, {"sched1.2", {"sched1.2.0"}}, {"sched2.1", {"sched2.1.0"}}}},
      {"host and user", 31, Spec{Q::QUERY_HOST | Q::QUERY_USER, {{Q::HOSTS, {"sched1"}}, {Q::USERS, {"erin"}}}},
       {{"sched1.1", ALL_1_1}}},
      {"reservation: the bound step", 31, Spec{Q::QUERY_RESERVATION, {{Q::RESERVATIONS, {"sched1.4.r"}}}},
       {{"sched1.1", {"sched1.1.1"}}}},
      {"reservation: none bound to it", 31, Spec{Q::QUERY_RESERVATION, {{Q::RESERVATIONS, {"r1"}}}}, {}},
      {"Ketra jobs", 31, Spec{Q::QUERY_KETRA_JOBS, {}}, {{"sched1.2", {"sched1.2.0"}}}},
      {"no filter: every step", 31, Spec{0, {}},
       {{"sched1.1", ALL_1_1}, {"sched1.2", {"sched1.2.0"}}, {"sched2.1", {"sched2.1.0"}}}},
      {"a job by name, the filters ignored", 31,
       Spec{Q::QUERY_USER | Q::QUERY_HOST, {{Q::JOBS, {"sched1.2"}}, {Q::USERS, {"erin"}}}},
       {{"sched1.2", {"sched1.2.0"}}}},
      {"a step by name: only it travels", 31, Spec{0, {{Q::STEPS, {"sched1.1.1"}}}},
       {{"sched1.1", {"sched1.1.1"}}}},
      {"two steps of one job: one job", 31, Spec{0, {{Q::STEPS, {"sched1.1.2", "sched1.1.0"}}}},
       {{"sched1.1", {"sched1.1.0", "sched1.1.2"}}}},
      {"jobs, then steps", 31, Spec{0, {{Q::JOBS, {"sched2.1"}}, {Q::STEPS, {"sched1.1.0"}}}},
       {{"sched2.1", {"sched2.1.0"}}, {"sched1.1", {"sched1.1.0"}}}},
      {"names that do not exist", 31, Spec{0, {{Q::JOBS, {"nope.1"}}, {Q::STEPS, {"nope.1.0"}}}}, {}},
  };
  for (const Row& r : rows) {
    QueryParms q;
    fill(q, r.q);
    Answer a = query(q, r.code);
    EXPECT_EQ(a.jobs, r.expected) << r.what;
    EXPECT_EQ(a.ending, 0) << r.what;
    EXPECT_EQ(a.handler_result, 1) << r.what;
  }
  EXPECT_EQ(cap.count_containing("Job nope.1 does not exist"), 1);
  EXPECT_EQ(cap.count_containing("Step nope.1.0 does not exist"), 1);
}

// A scheduler that keeps top dogs: the steps of one job; whether the step index was locked
// while the answer was written.
std::vector<std::string> g_top_dogs;
std::atomic<int> g_index_readers_while_writing{0};

class TopDogQuery : public QueryJobs {
 public:
  using QueryJobs::QueryJobs;
  int enableRoute(Element* member) override {
    g_index_readers_while_writing = std::max(g_index_readers_while_writing.load(),
                                             cmModel::themodel->global_steppath.shared_count());
    return QueryJobs::enableRoute(member);
  }

 protected:
  void collectTopDogs(Vector<cmStep*>* steps) override {
    for (const std::string& id : g_top_dogs) {
      string key(id.c_str());
      if (cmStep* s = cmModel::themodel->global_steppath.do_find(&key)) steps->insert(s);
    }
  }
};

// Top-dog mode: the top dogs' jobs carry only the top dogs; the step index is locked only
// while they are collected, never while the answer is written.
TEST_F(QueryTest, TopDogsAreCollectedUnderTheIndexLockAndWrittenWithoutIt) {
  g_top_dogs = {real("sched1.1.2"), real("sched2.1.0")};
  g_index_readers_while_writing = 0;
  cap.printer()->add_flags(0x20000);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket::setTimeout(fds[1], 30);
  {
    VtStream client(fds[1]), daemon(fds[0]);
    PeerIdentity peer;
    ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
    QueryParms q;
    q.flags = QueryParms::QUERY_TOP_DOG;
    write_query(client, 31, [&](VtStream& s) { s.route(q); });
    daemon.decode();
    ASSERT_TRUE(daemon.skiprecord());
    TransActionHeader in;
    ASSERT_TRUE(in.route(daemon));
    daemon.set_route_flag(in.route_word);
    EXPECT_EQ(CommandDriver<TopDogQuery>::run(daemon, client_machine(), &peer), 1);
    Answer a = read_answer(client);
    EXPECT_EQ(a.jobs, (Jobs{{"sched1.1", {"sched1.1.2"}}, {"sched2.1", {"sched2.1.0"}}}));
    EXPECT_EQ(a.ending, 0);
  }
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(g_index_readers_while_writing.load(), 0);
  EXPECT_EQ(cap.count_containing("TD: QUERY_TOP_DOG: 2 top dogs were found."), 1);
}

// The field list restricts the job's and step's own fields (the ids always travel) and a
// step's nested records (by their codes; the step variables' fields by theirs); the queue
// information is refreshed for an empty field list or one naming it, never for 147.
TEST_F(QueryTest, TheFieldListRestrictsTheFieldsAndTheQueueInformation) {
  const struct Row {
    int code;
    std::vector<int32_t> fields;
    const char* owner;     // as carried
    bool refreshed;
    const char* cls;       // of the step variables, as carried
    const char* group;
    int nodes;
  } rows[] = {
      {31, {}, "fred", true, "short", "dev", 1},
      {31, {22001, 40004}, "", false, "", "", 0},
      {31, {22002, 40115}, "fred", true, "", "", 0},
      {31, {40114}, "", true, "", "", 0},
      {31, {40014, 23002}, "", false, "short", "", 0},
      {31, {23002, 23001}, "", false, "", "", 0},   // not without 40014
      {31, {40015, 40014}, "", false, "", "", 1},
      {147, {}, "fred", false, "short", "dev", 1},
  };
  for (const Row& r : rows) {
    c->queue_dirty_flags = cmModel::DIRTY_GLOBALWAIT;
    QueryParms q;
    fill(q, Spec{0, {{QueryParms::JOBS, {"sched1.2"}}}});
    for (int32_t f : r.fields) q.fields.insert(f);
    Answer a = query(q, r.code);
    ASSERT_EQ(a.jobs, (Jobs{{"sched1.2", {"sched1.2.0"}}})) << r.fields.size();
    EXPECT_EQ(a.owners["sched1.2"], r.owner) << r.code << " " << r.fields.size();
    EXPECT_EQ(c->queue_dirty_flags == 0, r.refreshed) << r.code << " " << r.fields.size();
    const Carried& step0 = a.carried["sched1.2.0"];
    EXPECT_EQ(step0.cls, r.cls) << r.code << " " << r.fields.size();
    EXPECT_EQ(step0.group, r.group) << r.code << " " << r.fields.size();
    EXPECT_EQ(step0.nodes, r.nodes) << r.code << " " << r.fields.size();
  }
}

// The answer carries what the central manager keeps of each step and what its host knows
// of each owner (query-only fields).
TEST_F(QueryTest, TheAnswerCarriesTheCentralManagersOwnValues) {
  take_in(schedd1, make_job("sched1", "sched1.3", me().c_str(), "staff", "batch", 1));
  cmStep* held = step("sched1.1.0");
  cmStep* mine = step("sched1.3.0");
  ASSERT_TRUE(held && mine);
  const int32_t now = static_cast<int32_t>(Clock::now());
  held->set_flag(cmStep::USER_HOLD);
  held->_user_hold_accumulated = 20;
  held->_user_hold_time = now - 100;
  held->_eligible_time = 1700000050;
  held->setMessages(string("Not enough free machines."));
  held->consideredAt(1700000100);
  held->_preempt_wait_list.insert(string("other.1.0"));   // a current list
  held->_wait_list_open = 1;
  held->query_flags = cmStep::Q_USER_TASKS;
  QueryParms q;
  fill(q, Spec{0, {{QueryParms::JOBS, {"sched1.1", "sched1.3"}}}});
  Answer a = query(q);
  ASSERT_EQ(a.carried.count("sched1.1.0"), 1u);
  const Carried& h = a.carried["sched1.1.0"];
  EXPECT_EQ(h.messages, "Not enough free machines.");
  EXPECT_EQ(h.considered_at, 1700000100);
  EXPECT_GE(h.user_hold_time, 120);   // the accumulated time and the current hold
  EXPECT_LT(h.user_hold_time, 120 + 60);
  EXPECT_EQ(h.hold_type, Step::HOLD_USER);
  EXPECT_EQ(h.eligibility, 1700000050);
  EXPECT_EQ(h.wait_list, 1);
  EXPECT_EQ(h.query_flags, cmStep::Q_USER_TASKS);
  EXPECT_EQ(h.owner_uid, -1);   // no user erin on this host
  EXPECT_EQ(h.owner_group, "");
  EXPECT_EQ(a.carried["sched1.1.1"].hold_type, 0);
  const Carried& m = a.carried["sched1.3.0"];
  EXPECT_EQ(m.owner_uid, static_cast<int>(getuid()));
  EXPECT_EQ(m.owner_gid, static_cast<int>(getpwuid(getuid())->pw_gid));
  EXPECT_FALSE(m.owner_group.empty());
  // The waiting queues' positions, renumbered for the answer.
  EXPECT_NE(mine->queue_id, 0);
  EXPECT_EQ(m.queue_id, mine->queue_id);
  EXPECT_EQ(m.queue_position, mine->queue_position);
  EXPECT_EQ(a.carried["sched1.1.2"].queue_position, step("sched1.1.2")->queue_position);
}

// The Ketra partition the central manager set on a step travels in the answer: whole
// without a field list, under vtq -b's field list its id, its state, the bridge job's
// state and the size (and not the base partitions, which that list leaves out).
TEST_F(QueryTest, TheAnswerCarriesTheKetraPartitionAStepHolds) {
  cmStep* kt = step("sched1.2.0");
  ASSERT_TRUE(kt);
  kt->set_jobType(4);
  kt->set_ktPartitionId("VT26122900000001");
  kt->set_ktPartitionState(Step::KT_PARTITION_CONFIGURING);
  kt->set_ktJobState(Step::KT_JOB_STARTING);
  kt->set_ktSize(512);
  SimpleVector<string> bps(0, 5);
  bps.insert("R000");
  kt->set_ktBPList(bps);
  for (bool listed : {false, true}) {
    QueryParms q;
    fill(q, Spec{0, {{QueryParms::JOBS, {"sched1.2"}}}});
    if (listed)
      for (int32_t f : {VT_STEP_STATE, VT_STEP_JOB_TYPE, VT_STEP_KT_PARTITION_ID, VT_STEP_KT_PARTITION_STATE,
                        VT_STEP_KT_JOB_STATE, VT_STEP_KT_SIZE})
        q.fields.insert(f);
    Answer a = query(q);
    ASSERT_EQ(a.carried.count("sched1.2.0"), 1u) << listed;
    const Carried& got = a.carried["sched1.2.0"];
    EXPECT_EQ(got.kt_partition, "VT26122900000001") << listed;
    EXPECT_EQ(got.kt_partition_state, Step::KT_PARTITION_CONFIGURING) << listed;
    EXPECT_EQ(got.kt_job_state, Step::KT_JOB_STARTING) << listed;
    EXPECT_EQ(got.kt_size, 512) << listed;
    EXPECT_EQ(got.kt_bps, listed ? 0 : 1);
  }
}

// check_step makes a stale preempt wait list current (empty for a step that is no starter;
// a starter's victims, its messages cleared) and, with option bit 0, the class-limit mark.
TEST_F(QueryTest, CheckStepRefreshesTheWaitListAndTheClassLimitMark) {
  cmStep* plain = step("sched1.1.0");
  cmStep* starter = step("sched1.1.1");
  cmStep* victim = step("sched1.2.0");
  plain->_preempt_wait_list.insert(string("old.1.0"));
  plain->_wait_list_open = 0;
  starter->_wait_list_open = 0;
  starter->setMessages(string("waiting for its victims"));
  victim->_preemptor_id = starter->id();
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  auto* registered = new StartingCMStepContainer(starter, PreemptResourcesTracker::TERMINATE, 0);
  StartingPosition sp = coordinator.insertStartingCMStepContainer(registered);
  PreemptPendingPosition vp = coordinator.getPreemptPendingCMStepContainer(victim);
  registered->directDependencies.push_back(vp);
  (*vp)->directPreemptor = sp;

  starter->_class_rec->maxjobs = 0;   // class batch never has room
  QueryParms q;
  fill(q, Spec{0, {{QueryParms::JOBS, {"sched1.1"}}}});
  query(q);
  EXPECT_EQ(plain->_preempt_wait_list.size(), 0);
  EXPECT_EQ(plain->_wait_list_open, 1);
  ASSERT_EQ(starter->_preempt_wait_list.size(), 1);
  EXPECT_EQ(starter->_preempt_wait_list[0], victim->id());
  EXPECT_EQ(starter->_wait_list_open, 1);
  string messages;
  EXPECT_EQ(starter->getMessages(messages), "");
  EXPECT_EQ(plain->query_flags & cmStep::Q_CLASS_JOBS, 0u);   // not asked for

  q.options = QueryJobs::OPTION_CLASS_LIMIT;
  query(q);
  EXPECT_NE(plain->query_flags & cmStep::Q_CLASS_JOBS, 0u);
  starter->_class_rec->maxjobs = -1;
  query(q);
  EXPECT_EQ(plain->query_flags & cmStep::Q_CLASS_JOBS, 0u);

  coordinator.removeStartingCMStep(registered, sp);
  vp = coordinator.findPreemptPendingStep(victim);
  ASSERT_NE(vp, coordinator.preemptPendingSet().end());
  delete *vp;
  coordinator.preemptPendingSet().erase(vp);
}

// The ending integer tests the connection's proven user, never the name in the request.
TEST_F(QueryTest, TheEndingIntegerTestsTheProvenRequester) {
  const struct Row {
    const char* admins;     // VANTREL_ADMIN
    const char* named;      // the user name the request carries
    bool with_peer;
    int ending;
  } rows[] = {
      {"daemon", "daemon", true, 0},   // the request names an administrator who is not its sender
      {"", "", true, 0},
      {nullptr, "nobody", true, 1},     // the requester itself is listed
      {nullptr, "", false, 0},          // a connection that proved nobody
  };
  for (const Row& r : rows) {
    TearDown();
    start(std::string("VANTREL_ADMIN = ") + (r.admins ? r.admins : me().c_str()) + "\n");
    QueryParms q;
    fill(q, Spec{0, {{QueryParms::STEPS, {"sched1.2.0"}}}});
    q.user_name = r.named;
    Answer a = query(q, 31, r.with_peer);
    EXPECT_EQ(a.ending, r.ending) << (r.admins ? r.admins : "me") << " " << r.named;
    EXPECT_EQ(a.jobs.size(), 1u);
  }
}

// A request that does not decode (malformed or past its bounds) is logged in one line and
// answered with the ending integer alone; the connection's next record is served.
TEST_F(QueryTest, AnUndecodableRequestGetsTheEndingIntegerAlone) {
  const struct Row {
    const char* what;
    std::function<void(VtStream&)> body;
  } rows[] = {
      {"no record", [](VtStream& s) { int t = 9999; s.route(t); }},
      {"another record", [](VtStream& s) { Job j; j.set_id("x.1"); s.route(j); }},
      {"an unknown field",
       [](VtStream& s) {
         int v[] = {VT_TYPE_QUERY_PARMS, 58999, VT_TYPE_INT, 1, -1};
         for (int x : v) s.route(x);
       }},
      {"too many names",
       [](VtStream& s) {
         int v[] = {VT_TYPE_QUERY_PARMS, VT_QUERY_USERS, VT_TYPE_ARRAY, VT_TYPE_STRING, QueryParms::MAX_NAMES + 1};
         for (int x : v) s.route(x);
       }},
      {"too many field codes",
       [](VtStream& s) {
         int v[] = {VT_TYPE_QUERY_PARMS, VT_QUERY_FIELDS, QueryParms::MAX_FIELDS + 1};
         for (int x : v) s.route(x);
       }},
      {"too much text",
       [](VtStream& s) {
         int v[] = {VT_TYPE_QUERY_PARMS, VT_QUERY_USERS, VT_TYPE_ARRAY, VT_TYPE_STRING, 5};
         for (int x : v) s.route(x);
         string big(std::string(1 << 20, 'u').c_str());
         for (int i = 0; i < 5; ++i) s.route(big);
       }},
      {"cut short", [](VtStream& s) { int v[] = {VT_TYPE_QUERY_PARMS, VT_QUERY_FLAGS}; for (int x : v) s.route(x); }},
  };
  for (const Row& r : rows) {
    cap.clear();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);
    {
      VtStream client(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
      std::thread writer([&] {
        write_query(client, 31, r.body);
        QueryParms good;
        fill(good, Spec{0, {{QueryParms::STEPS, {"sched1.2.0"}}}});
        write_query(client, 31, [&](VtStream& s) { s.route(good); });
      });
      EXPECT_EQ(serve_one(daemon, &peer, client_machine()), 1) << r.what;
      writer.join();
      Answer bad = read_answer(client);
      EXPECT_TRUE(bad.jobs.empty()) << r.what;
      EXPECT_EQ(bad.ending, 0) << r.what;
      EXPECT_EQ(cap.count_containing("cannot be read; answered with the ending integer alone"), 1) << r.what;
      EXPECT_EQ(serve_one(daemon, &peer, client_machine()), 1) << r.what;
      Answer next = read_answer(client);
      EXPECT_EQ(next.jobs, (Jobs{{"sched1.2", {"sched1.2.0"}}})) << r.what;
    }
    close(fds[0]);
    close(fds[1]);
  }
}

// A client that stops reading: the answer blocks at the full socket with no lock held (the
// index and every step can be locked for write meanwhile), and the transaction fails at
// the connection's send time-out.
TEST_F(QueryTest, AClientThatStopsReadingHoldsNoLock) {
  for (int n = 0; n < 40; ++n) {
    cmJob* j = make_job("sched1", "sched1." + std::to_string(100 + n), "erin", "staff", "batch", 20);
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = j->getFirstStep(cur); s; s = j->getNextStep(cur))
      s->stepVars().set_comment(std::string(2000, 'd').c_str());
    take_in(schedd1, j);
  }
  vt_test::StalledClient sc(4);
  const int timeout_s = sc.timeout_s;
  ASSERT_TRUE(sc.ok);
  {
    QueryParms q;
    q.flags = QueryParms::QUERY_ALL;
    write_query(*sc.client, 31, [&](VtStream& s) { s.route(q); });
    sc.serve(client_machine());
    ASSERT_FALSE(sc.done.load());
    // Every lock is free at once: one held by the blocked writer would keep us waiting for
    // its send time-out.
    const auto begin = std::chrono::steady_clock::now();
    {
      SemaphoreGuard g("test", c->global_steppath, "global_steppath", SemaphoreGuard::Write);
    }
    for (int n = 0; n < 40; ++n)
      for (int k = 0; k < 20; ++k) {
        cmStep* s = step("sched1." + std::to_string(100 + n) + "." + std::to_string(k));
        ASSERT_NE(s, nullptr);
        s->writeLock("test", __LINE__);
        s->unlock("test", __LINE__);
      }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(timeout_s) / 2)
        << "a lock was held while the answer waited for the client";
    sc.join();
  }
  EXPECT_EQ(sc.result, 0);
}

}  // namespace
