// vtq's records of a job query answer: jobs built in process, written as the central
// manager writes an answer (its route word), read as vtq reads one (a stream of the query's
// code), then made into records.
#include "commands/Vtq_cmd_records.h"

#include <gtest/gtest.h>

#include "tests/support/ModelSupport.h"

#include <memory>
#include <string>
#include <vector>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"

namespace {

constexpr int VTQ_READ_WORD = 0x3000001f;   // vtq's stream of code 31

VtMachine* machine_named(const char* name) { return vt_test::vt_machine_named(name); }

Node* first_node(Step* s) {
  ContextList<Node>::cursor_t cur = nullptr;
  return s->nodes().list().next(cur);
}

// A writer that holds a longer wait list than a reader takes: count names of size bytes.
class LongWaitStep : public Step {
 public:
  LongWaitStep(int count, size_t size) : _count(count), _size(size) {}
  Element* fetch(VT_Specification id) override {
    if (id != VT_STEP_PREEMPT_WAIT_LIST) return Step::fetch(id);
    SimpleVector<string> names(0, 5);
    for (int i = 0; i < _count; ++i) names.insert(string(std::string(_size, 'n').c_str()));
    return new ElementArray(names);
  }

 private:
  int _count;
  size_t _size;
};

Step* add_step(Job* job, int number, int job_type, int state, Step* s = nullptr) {
  if (!s) s = new Step();
  s->set_id((job->id() + "." + string(number)));
  s->set_number(number);
  s->set_jobType(job_type);
  s->set_state(state);
  s->addNode(new Node());
  job->addStep(s);
  return s;
}

Job* new_job(const char* id, int steps = 0) {
  Job* j = new Job();
  j->set_id(id);
  j->set_owner("alice");
  j->set_queueDate(1700000000);
  j->set_scheddHost("nodeA.example.com");
  for (int i = 0; i < steps; ++i) add_step(j, i, 0, Step::IDLE);
  return j;
}

// The bytes of the job as one record under the route word.
std::vector<char> written(Job& job, int route_word) {
  VtStream out;
  out.set_route_flag(route_word);
  EXPECT_TRUE(out.route(job));
  EXPECT_TRUE(out.endofrecord(1));
  return out.buffer();
}

// The job read back from one record on a stream of route_word; null when it is refused.
Job* read_job(const std::vector<char>& bytes, int route_word) {
  VtStream in(bytes.data(), bytes.size());
  in.set_route_flag(route_word);
  EXPECT_TRUE(in.skiprecord());
  Element* e = nullptr;
  if (!Element::route_decode(in, e)) return nullptr;
  Job* j = dynamic_cast<Job*>(e);
  if (!j) Context::discard(e);
  return j;
}

// The records of a job the test hands over: released with the records.
struct Records {
  explicit Records(Job* j) : job(j) {
    job->get_ref("test");
    rec = Create_VTQ_JOB(job);
  }
  ~Records() {
    Free_VTQ_JOB(rec);
    delete rec;
    job->rel_ref("test");
  }
  Job* job;
  VTQ_JOB* rec;
};

// A running parallel step with everything the listings read, through the answer's wire form.
TEST(VtqRecords, QueryAnswerCarriesWhatTheListingsRead) {
  VtMachine* m1 = machine_named("rec-node1.example.com");
  ASSERT_NE(m1, nullptr);
  Job* job = new_job("nodeA.example.com.12");
  job->set_ownerIds("staff", 1001, 50);
  Step* s = add_step(job, 0, 1, Step::RUNNING);
  s->addMachine(m1, Step::RUNNING);
  Node* n = first_node(s);
  n->set_initiatorCount(2);
  n->addMachine(m1, 1);
  n->addTask(new Task());
  n->resourceReqs().add(new VtResource(string("ConsumableCpus"), 2));
  n->resourceReqs().add(new VtResource(string("ConsumableMemory"), 3u << 20));
  StepVars& v = s->stepVars();
  v.set_step_class("short");
  v.set_ckpt_dir("/ckpt/dir/");
  v.set_environment("A=1;B=2");
  v.set_user_priority(50);
  v.set_checkpoint(StepVars::CKPT_YES);
  v.set_limit(StepVars::CPU_LIMIT, 100, 200);   // a soft limit above the hard one
  v.set_image_size(-5);
  s->set_newSysprio(7);
  s->takeNewSysprio();
  s->set_newSysprio(9);
  s->takeNewSysprio();
  s->setMessages("Not enough resources.");
  s->consideredAt(1700000100);
  s->estimatedStartTime(1700000200);
  s->set_topDog(1);
  s->set_userHoldTime(30);
  s->set_holdType(Step::HOLD_USER);
  s->set_eligibilityTime(1700000050);
  s->set_reservationIds(string("nodeA.r.1"), string(""));
  s->set_queueInfo(2, 4);
  s->_preemptor_id = "nodeB.3.0";
  s->_preemption_log = "S#1700000300#nodeB.3.0#0#1#\n";
  s->_preemptable = 0;
  VtRusage used;
  used.utime_sec = 60;
  used.stime_sec = 5;
  used.stime_usec = 250000;
  used.counters[0] = 4096;
  VtRusage starter;
  starter.utime_usec = 10;
  s->set_rusage(starter, used);

  Job* got = read_job(written(*job, VT_ROUTE_QUERY_ANSWER), VTQ_READ_WORD);
  Context::discard(job);
  ASSERT_NE(got, nullptr);
  Records r(got);   // holds the job until the test ends
  ASSERT_NE(r.rec, nullptr);
  const VTQ_JOB& j = *r.rec;
  ASSERT_EQ(j.steps.size(), 1u);
  const VTQ_STEP& st = *j.steps[0];
  EXPECT_EQ(j.job_number, 12);
  EXPECT_EQ(j.owner, "alice");
  EXPECT_EQ(j.unix_group, "staff");
  EXPECT_EQ(j.uid, 1001);
  EXPECT_EQ(j.gid, 50);
  EXPECT_EQ(j.job_type, 2);   // its parallel step
  EXPECT_EQ(st.id_host, "nodeA.example.com");
  EXPECT_EQ(st.job_number, 12);
  EXPECT_EQ(st.q_sysprio, 9);
  EXPECT_EQ(st.previous_q_sysprio, 7);
  EXPECT_EQ(st.considered_at, 1700000100);
  EXPECT_EQ(st.eligibility_time, 1700000050);
  EXPECT_EQ(st.user_hold_time, 30);
  EXPECT_EQ(st.user_priority, 50);
  EXPECT_EQ(st.reservation_id, "nodeA.r.1");
  EXPECT_EQ(st.requested_res_id, "");
  EXPECT_EQ(st.preempted_by, "nodeB.3.0");
  EXPECT_EQ(st.preempt_history, "S#1700000300#nodeB.3.0#0#1#\n");
  EXPECT_EQ(st.preemptable, 0);
  EXPECT_EQ(st.ckpt_dir, "/ckpt/dir");
  EXPECT_EQ(st.env, "A=1 B=2");
  EXPECT_EQ(st.image_size, 0);
  EXPECT_EQ(st.class_name, "short");
  ASSERT_NE(st.limits, nullptr);
  EXPECT_EQ(st.limits->cpu.hard, 100);
  EXPECT_EQ(st.limits->cpu.soft, 100);
  EXPECT_EQ(st.flags & (VTQ_USER_HOLD | VTQ_SYSTEM_HOLD), VTQ_USER_HOLD);
  EXPECT_TRUE(st.flags & VTQ_PARALLEL);
  EXPECT_TRUE(st.flags & VTQ_CKPT_3);
  EXPECT_TRUE(st.flags & VTQ_BATCH);
  ASSERT_EQ(st.machines.size(), 1u);
  EXPECT_EQ(st.machines[0]->name, "rec-node1.example.com");
  ASSERT_NE(st.usage, nullptr);
  EXPECT_EQ(st.usage->machine_name, "rec-node1.example.com");
  EXPECT_EQ(st.usage->step_rusage.utime_sec, 60);
  EXPECT_EQ(st.usage->step_rusage.stime_usec, 250000);
  EXPECT_EQ(st.usage->step_rusage.counters[0], 4096);
  EXPECT_EQ(st.usage->starter_rusage.utime_usec, 10);
  ASSERT_EQ(st.nodes.size(), 1u);
  const VTQ_NODE& node = *st.nodes[0];
  ASSERT_EQ(node.machines.size(), 1u);
  EXPECT_EQ(node.machines[0]->state, "RUNNING");
  EXPECT_EQ(node.resources, "ConsumableCpus(2) ConsumableMemory(3145728)");
  ASSERT_EQ(node.tasks.size(), 1u);
  EXPECT_EQ(node.tasks[0]->resources, "ConsumableCpus(2) ConsumableMemory(3 mb)");
  ASSERT_EQ(node.tasks[0]->instances.size(), 2u);   // two tasks per machine, one machine
  EXPECT_EQ(node.tasks[0]->instances[1]->instance_id, 1);
  EXPECT_EQ(node.tasks[0]->instances[1]->state, "RUNNING");
  ASSERT_NE(node.tasks[0]->instances[1]->machine, nullptr);
  EXPECT_EQ(node.tasks[0]->instances[1]->machine->name, "rec-node1.example.com");
  // What the analysis reads through the step.
  string msg;
  EXPECT_EQ(std::string(st.step->getMessages(msg).c_str()), "Not enough resources.");
  EXPECT_EQ(st.step->estimatedStartTime(), 1700000200);
  EXPECT_EQ(st.step->topDog(), 1);
  EXPECT_EQ(st.step->queueId(), 2);
  EXPECT_EQ(st.step->queuePosition(), 4);
  m1->rel_ref();
}

// The query-only fields travel only in an answer, and are taken only from a query's stream.
TEST(VtqRecords, QueryOnlyFieldsStayOffOtherStreams) {
  Job* job = new_job("nodeA.example.com.13", 1);
  job->set_ownerIds("staff", 1001, 50);
  Step* s = nullptr;
  JobStepList::cursor_t cur = nullptr;
  s = job->getFirstStep(cur);
  s->setMessages("held by a limit");
  s->set_queueInfo(1, 3);
  // Written between daemons (a schedd's intake, code 7): none of them goes.
  Job* plain = read_job(written(*job, 0x32000007), 0x32000007);
  ASSERT_NE(plain, nullptr);
  Step* ps = plain->getFirstStep(cur);
  string msg;
  EXPECT_EQ(std::string(ps->getMessages(msg).c_str()), "");
  EXPECT_EQ(ps->queuePosition(), 0);
  EXPECT_EQ(plain->ownerUid(), -1);
  Context::discard(plain);
  // An answer's record read by a daemon (code 7, 25): refused whole.
  const std::vector<char> answer = written(*job, VT_ROUTE_QUERY_ANSWER);
  EXPECT_EQ(read_job(answer, 0x32000007), nullptr);
  EXPECT_EQ(read_job(answer, 0x32000019), nullptr);
  // Read by vtq, and by vtq -x's stream of 147.
  Job* q = read_job(answer, 0x30000093);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->ownerGroup(), string("staff"));
  Context::discard(q);
  Context::discard(job);
}

// A reply record with an oversized count or a value out of range fails that record; the
// next record of the reply still reads.
TEST(VtqRecords, BadReplyFailsItsRecordOnly) {
  struct Case {
    const char* name;
    void (*spoil)(Step*);
    int wait_names = 0;      // with spoil null: the wait list written
    size_t name_size = 0;
  };
  const Case cases[] = {
      {"preempt wait list above its count", nullptr, Step::MAX_WAIT_LIST + 1, 8},
      {"preempt wait list above its size", nullptr, 3, Step::MAX_WAIT_LIST_BYTES / 2},
      {"step rusage with a million microseconds",
       [](Step* s) {
         VtRusage bad;
         bad.utime_usec = 1000000;
         s->set_rusage(VtRusage(), bad);
       }},
      {"negative user hold time", [](Step* s) { s->set_userHoldTime(-1); }},
      {"unknown hold bits", [](Step* s) { s->set_holdType(0x100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job* bad = new_job("nodeA.example.com.14");
    Step* s = add_step(bad, 0, 0, Step::IDLE, c.spoil ? new Step() : new LongWaitStep(c.wait_names, c.name_size));
    if (c.spoil) c.spoil(s);
    Job* good = new_job("nodeA.example.com.15", 1);
    VtStream out;
    out.set_route_flag(VT_ROUTE_QUERY_ANSWER);
    ASSERT_TRUE(out.route(*bad));
    ASSERT_TRUE(out.endofrecord(1));
    ASSERT_TRUE(out.route(*good));
    ASSERT_TRUE(out.endofrecord(1));
    Context::discard(bad);
    Context::discard(good);
    VtStream in(out.buffer().data(), out.buffer().size());
    in.set_route_flag(VTQ_READ_WORD);
    ASSERT_TRUE(in.skiprecord());
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(in, e));
    EXPECT_EQ(e, nullptr);
    ASSERT_TRUE(in.skiprecord());
    ASSERT_TRUE(Element::route_decode(in, e));
    Job* j = dynamic_cast<Job*>(e);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->id(), string("nodeA.example.com.15"));
    Context::discard(e);
  }
}

// Task instances: the tasks of a node on each of its machines, the master task the first.
TEST(VtqRecords, TaskInstancesFollowTheNodesMachines) {
  VtMachine* a = machine_named("inst-a.example.com");
  VtMachine* b = machine_named("inst-b.example.com");
  Job* job = new_job("nodeA.example.com.17");
  Step* s = add_step(job, 0, 1, Step::RUNNING);
  s->addMachine(a, Step::RUNNING);
  s->addMachine(b, Step::STARTING);
  Node* n = first_node(s);
  n->set_initiatorCount(2);
  Task* master = new Task();
  master->set_taskType(Task::MASTER);
  n->addTask(master);
  n->addTask(new Task());
  n->addMachine(a, 1);
  n->addMachine(b, 1);
  {
    Records r(job);
    const VTQ_NODE& node = *r.rec->steps[0]->nodes[0];
    ASSERT_EQ(node.tasks.size(), 2u);
    std::vector<std::string> seen[2];
    for (int t = 0; t < 2; ++t)
      for (const VTQ_TASK_INST* i : node.tasks[t]->instances)
        seen[t].push_back(i->machine->name + ":" + std::to_string(i->instance_id) + ":" + i->state);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"inst-a.example.com:0:RUNNING"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"inst-a.example.com:0:RUNNING", "inst-b.example.com:1:STARTING",
                                                 "inst-b.example.com:2:STARTING"}));
  }
  a->rel_ref();
  b->rel_ref();
}

// Record edge cases on jobs built in process.
TEST(VtqRecords, EdgeCases) {
  struct Case {
    const char* id;
    std::vector<int> job_types;    // of its steps, in order
    int job_type;                  // of the job record
    const char* id_host;
  };
  const Case cases[] = {
      {"nodeA.example.com.12", {}, 1, ""},
      {"nodeA.example.com.12", {0, 0}, 1, "nodeA.example.com"},
      {"nodeA.example.com.12", {0, 1, 2}, 2, "nodeA.example.com"},
      {"nodeA.example.com.12", {0, 2, 1}, 4, "nodeA.example.com"},
      {"nodot", {4}, 1, "nodot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Job* job = new_job(c.id);
    int n = 0;
    for (int t : c.job_types) add_step(job, n++, t, Step::IDLE);
    {
      Records r(job);
      ASSERT_NE(r.rec, nullptr);
      EXPECT_EQ(r.rec->job_type, c.job_type);
      EXPECT_EQ(r.rec->steps.size(), c.job_types.size());
      if (!r.rec->steps.empty()) {
        EXPECT_EQ(r.rec->steps[0]->id_host, c.id_host);
      }
    }
  }

  Job* job = new_job("nodeA.example.com.16", 1);
  JobStepList::cursor_t cur = nullptr;
  Step* s = job->getFirstStep(cur);
  s->stepVars().set_ckpt_dir("/");
  Node* node = first_node(s);
  node->resourceReqs().add(new VtResource(string("ConsumableCpus"), 1));
  node->resourceReqs().add(new VtResource(string("ConsumableCpus"), 1));
  node->addTask(new Task());
  {
    Records r(job);
    const VTQ_STEP& st = *r.rec->steps[0];
    EXPECT_EQ(st.ckpt_dir, "/");
    EXPECT_TRUE(st.machines.empty());
    EXPECT_EQ(st.usage, nullptr);
    EXPECT_EQ(st.reservation_id, "");
    EXPECT_EQ(st.windows, 0);
    EXPECT_EQ(st.switch_rec, nullptr);
    EXPECT_EQ(st.blocking, "UNSPECIFIED");
    EXPECT_EQ(st.nodes[0]->resources, "ConsumableCpus(1)");
    EXPECT_EQ(st.nodes[0]->tasks[0]->resources, "ConsumableCpus(1)");
  }
}

}  // namespace

// The records of an answer may be made again (vtq -s lists, then analyses, the same jobs):
// releasing them leaves the job and its steps as the answer holds them.
TEST(VtqRecords, RecordsMadeTwiceFromOneAnswer) {
  Job* sent = new_job("nodeA.example.com.21", 2);
  std::vector<char> bytes = written(*sent, VT_ROUTE_QUERY_ANSWER);
  delete sent;
  Job* job = read_job(bytes, VTQ_READ_WORD);
  ASSERT_NE(job, nullptr);
  job->get_ref("RecordsMadeTwiceFromOneAnswer");   // the answer's hold
  for (int pass = 0; pass < 2; ++pass) {
    Records r(job);
    ASSERT_EQ(r.rec->steps.size(), 2u) << "pass " << pass;
    for (VTQ_STEP* s : r.rec->steps) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->step->job(), job);
    }
  }
  job->rel_ref("RecordsMadeTwiceFromOneAnswer");
}
