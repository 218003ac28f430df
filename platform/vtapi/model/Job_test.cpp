/*
 * Sends jobs and steps through in-memory streams and checks what arrives, what is refused and who
 * frees the objects. The usual path is to build an object, route it into one stream, end the
 * record, and decode the same bytes from a second stream. Wrong values are set on the sending
 * object, which writes them unchecked, so a refusal comes from the reader. Other tests cover state
 * logging, lock tracing and the lifetime of steps that leave their job by deletion, by a release
 * or by a replaced list. Several of these rely on a leak or memory checker to notice a step freed
 * twice or not at all.
 */
#include "model/Job.h"

#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "core/VtStream.h"

namespace {

// Counts constructions, so a test can tell that a decoded object came through the allocation hook.
// make_job and make_step use plain Job and Step and leave the counters alone.
struct CmStep : Step {
  static inline int made = 0;
  CmStep() { ++made; }
};
struct CmJob : Job {
  static inline int made = 0;
  CmJob() { ++made; }
};
Step* alloc_cm_step() { return new CmStep(); }
Job* alloc_cm_job() { return new CmJob(); }

// Installs the allocation hooks of a daemon for one test.
class Hooks : public ::testing::Test {
 protected:
  // The hooks are static members shared by the whole process, so the old values are saved before
  // they are replaced. The counters start again at zero because they outlive a single test.
  void SetUp() override {
    saved_job = Job::_allocFcn;
    saved_step = Step::_allocFcn;
    Job::_allocFcn = &alloc_cm_job;
    Step::_allocFcn = &alloc_cm_step;
    CmJob::made = CmStep::made = 0;
  }
  // Runs even after a failed ASSERT has ended the test body, so tests without this fixture do not
  // get the Cm classes from a decode.
  void TearDown() override {
    Job::_allocFcn = saved_job;
    Step::_allocFcn = saved_step;
  }
  Job* (*saved_job)() = nullptr;
  Step* (*saved_step)() = nullptr;
};

Step* make_step(const char* id, int number, int nodes) {
  Step* s = new Step();
  s->set_id(id);
  s->set_number(number);
  s->set_state(Step::UNEXPANDED);
  s->set_jobType(4);
  s->set_dispatchTime(1700000000);
  // The two parts combine to 0xc0000010, which sets the top bit; the value must come back
  // unchanged although it is negative when seen as a signed 32-bit number.
  s->set_flag_word(0x40000010u | 0x80000000u);
  s->set_jobKey(327680);
  // Needs 33 bits, and the size below needs 35, so a field cut to 32 bits on the way would show up
  // as a wrong value.
  s->set_acctKey(0x123456789LL);
  s->set_execSize(5LL << 32);
  s->set_dependency("step0 == 0");
  s->set_taskGeometry("{(0,1)(2)}");
  s->stepVars().set_group("staff");
  s->stepVars().set_step_class("a_class_name_longer_than_inline");
  s->stepVars().set_wallClock(7200, -1);
  s->stepVars().set_flags(StepVars::SCALE_ACROSS);
  s->stepVars().set_start_date(1700000100);
  // With two nodes, the first gets instances 1 to 2 and 4 initiators, the second 2 to 3 and 8. The
  // values differ so that swapped or repeated nodes are noticed.
  for (int i = 0; i < nodes; ++i) {
    Node* n = new Node();
    n->set_instances(1 + i, 2 + i);
    n->set_initiatorCount(4 * (i + 1));
    s->addNode(n);
  }
  return s;
}

// The first step has two nodes and no reservation, the second a reservation binding and no nodes,
// so both the filled and the empty form of each travel in one record. The caller owns the job; the
// steps go with it as long as nobody takes a reference on them.
Job* make_job() {
  Job* j = new Job();
  j->set_id("sched1.example.12");
  j->set_owner("alice");
  j->set_queueDate(1699999999);
  j->set_scheddHost("sched1.example");
  j->addStep(make_step("sched1.example.12.0", 0, 2));
  Step* bound = make_step("sched1.example.12.1", 1, 0);
  bound->set_reservationIds(string("sched1.example.3.r.2"), string("sched1.example.4.r"));
  bound->set_reservationBindingMethod(Step::BIND_SOFT);
  j->addStep(bound);
  return j;
}

// Writes the element as one record and reads it back into a new element.
Element* round_trip(Element& e) {
  VtStream out;
  EXPECT_TRUE(out.route(e));
  EXPECT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  EXPECT_TRUE(in.skiprecord());
  // A null target makes route_decode allocate the element, which is where the hooks come into
  // play. On success the caller owns the result.
  Element* got = nullptr;
  if (!Element::route_decode(in, got)) return nullptr;
  return got;
}

TEST_F(Hooks, JobTravelsWithItsStepsThroughTheAllocationHooks) {
  Job* sent = make_job();
  Element* got = round_trip(*sent);
  ASSERT_NE(nullptr, got);
  Job* job = dynamic_cast<CmJob*>(got);
  ASSERT_NE(nullptr, job);
  // One job and two steps: each decoded object was made by its hook, and nothing was built twice.
  EXPECT_EQ(1, CmJob::made);
  EXPECT_EQ(2, CmStep::made);
  EXPECT_EQ(VT_TYPE_CONTEXT, job->type());
  EXPECT_EQ(VT_TYPE_JOB, job->sub_type());

  EXPECT_EQ(string("sched1.example.12"), job->id());
  EXPECT_EQ(string("alice"), job->owner());
  EXPECT_EQ(1699999999, job->queueDate());
  EXPECT_EQ(string("sched1.example"), job->scheddHost());
  ASSERT_EQ(2, job->stepCount());

  JobStepList::cursor_t cur = nullptr;
  Step* s = job->getFirstStep(cur);
  ASSERT_NE(nullptr, dynamic_cast<CmStep*>(s));
  EXPECT_EQ(job, s->job());
  EXPECT_EQ(string("sched1.example.12.0"), s->id());
  EXPECT_EQ(Step::UNEXPANDED, s->state());
  // The reported state was never set on the sender; it follows the state that arrived.
  EXPECT_EQ(Step::UNEXPANDED, s->reportedState());
  EXPECT_EQ(4, s->jobType());
  EXPECT_EQ(1700000000, s->dispatchTime());
  EXPECT_EQ(0xc0000010u, s->flag_word());
  EXPECT_EQ(327680, s->jobKey());
  EXPECT_EQ(0x123456789LL, s->acctKey());
  EXPECT_EQ(5LL << 32, s->execSize());
  EXPECT_EQ(string("step0 == 0"), s->dependency());
  EXPECT_EQ(string("{(0,1)(2)}"), s->taskGeometry());
  EXPECT_EQ(string("staff"), s->stepVars().group());
  EXPECT_EQ(string("a_class_name_longer_than_inline"), s->stepVars().step_class());
  EXPECT_EQ(7200, s->stepVars().wallClockHard());
  EXPECT_EQ(-1, s->stepVars().wallClockSoft());
  EXPECT_EQ(StepVars::SCALE_ACROSS, s->stepVars().flags());
  EXPECT_EQ(1700000100, s->stepVars().start_date());
  ASSERT_EQ(2, s->nodeCount());
  // The steps and the nodes are walked with separate cursors, so the outer walk can go on with cur
  // after the nodes are read.
  ContextList<Node>::cursor_t ncur = nullptr;
  Node* n0 = s->nodes().list().next(ncur);
  Node* n1 = s->nodes().list().next(ncur);
  EXPECT_EQ(0, n0->index());
  EXPECT_EQ(1, n1->index());
  EXPECT_EQ(2, n1->minInstances());
  EXPECT_EQ(3, n1->maxInstances());
  EXPECT_EQ(8, n1->initiatorCount());

  Step* s1 = job->getNextStep(cur);
  ASSERT_NE(nullptr, s1);
  EXPECT_EQ(1, s1->number());
  EXPECT_EQ(0, s1->nodeCount());
  // The reservation binding travels between the daemons.
  EXPECT_EQ(string("sched1.example.3.r.2"), s1->reservationId());
  EXPECT_EQ(string("sched1.example.4.r"), s1->requestedResId());
  EXPECT_EQ(Step::BIND_SOFT, s1->reservationBindingMethod());
  // The first step has no binding and must not pick up the value of its neighbour.
  EXPECT_EQ(0, s->reservationBindingMethod());
  EXPECT_EQ(nullptr, job->getNextStep(cur));

  // Nothing holds the decoded steps: they go with the job (the leak check sees the rest).
  delete job;
  delete sent;
}

// A record whose content a peer got wrong is refused as a whole.
TEST_F(Hooks, InvalidContentFailsTheRecord) {
  struct Case {
    const char* what;
    void (*spoil)(Job*);
  };
  const Case cases[] = {
      {"state out of range",
       [](Job* j) {
         JobStepList::cursor_t c = nullptr;
         // 23 is the first value past the named states: stateName still knows 22 and answers
         // UNKNOWN for 23.
         j->getFirstStep(c)->set_state(23);
       }},
      {"negative state",
       [](Job* j) {
         JobStepList::cursor_t c = nullptr;
         j->getFirstStep(c)->set_state(-1);
       }},
      {"step without id",
       [](Job* j) {
         JobStepList::cursor_t c = nullptr;
         j->getFirstStep(c)->set_id("");
       }},
      {"job without id", [](Job* j) { j->set_id(""); }},
      {"binding method neither firm nor soft",
       [](Job* j) {
         JobStepList::cursor_t c = nullptr;
         j->getFirstStep(c)->set_reservationBindingMethod(5);
       }},
      {"node with more instances at least than at most",
       [](Job* j) {
         JobStepList::cursor_t c = nullptr;
         ContextList<Node>::cursor_t nc = nullptr;
         // Needs the first step, since the second has no nodes and next would return null.
         j->getFirstStep(c)->nodes().list().next(nc)->set_instances(5, 2);
       }},
  };
  for (const Case& c : cases) {
    // A fresh job for each case, so that exactly one value is wrong and the refusal can be put
    // down to it.
    Job* j = make_job();
    c.spoil(j);
    Element* got = round_trip(*j);
    EXPECT_EQ(nullptr, got) << c.what;
    // Does nothing for the expected null, and frees the element if a record was accepted against
    // expectation.
    delete got;
    delete j;
  }
}

// The Ketra partition a step holds, set as the central manager sets it.
void hold_partition(Step* s) {
  s->set_ktPartitionId("VT26122900000001");
  s->set_ktPartitionState(Step::KT_PARTITION_READY);
  s->set_ktJobState(Step::KT_JOB_RUNNING);
  s->set_ktJobId(17);
  s->set_ktSize(1024);
  s->set_ktShape(1, 1, 2);
  s->set_ktConnection(1);
  SimpleVector<string> bps(0, 5), ionodes(0, 5);
  bps.insert("R000");
  bps.insert("R001");
  ionodes.insert("R000-N0-I0");
  s->set_ktBPList(bps);
  s->set_ktIONodeList(ionodes);
  s->set_ktErrorText("none yet");
}

// The partition travels with the step on every stream that carries one (a start order, a
// job query answer); reset, the step holds none.
TEST(StepKetra, PartitionTravelsWithTheStep) {
  // Runs once as a plain record and once as a query answer, since some fields travel only in the
  // latter and the partition must not be one of them.
  for (int route_flag : {0, VT_ROUTE_QUERY_ANSWER}) {
    Step sent;
    // A step without an id is refused on reading, so even a test about other fields has to set
    // one.
    sent.set_id("sched1.example.12.0");
    sent.set_jobType(4);
    hold_partition(&sent);
    VtStream out;
    out.set_route_flag(route_flag);
    ASSERT_TRUE(out.route(sent));
    ASSERT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    in.set_route_flag(route_flag ? 31 : 0);
    ASSERT_TRUE(in.skiprecord());
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e)) << route_flag;
    Step* got = dynamic_cast<Step*>(e);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(string("VT26122900000001"), got->ktPartitionId());
    EXPECT_EQ(Step::KT_PARTITION_READY, got->ktPartitionState());
    EXPECT_EQ(Step::KT_JOB_RUNNING, got->ktJobState());
    EXPECT_EQ(17, got->ktJobId());
    EXPECT_EQ(1024, got->ktSize());
    EXPECT_EQ(1, got->ktShape()[0]);
    EXPECT_EQ(1, got->ktShape()[1]);
    EXPECT_EQ(2, got->ktShape()[2]);
    EXPECT_EQ(1, got->ktConnection());
    ASSERT_EQ(2, got->ktBPList().size());
    // The second name is checked, not the first, so that both the count and the order of the list
    // are covered.
    EXPECT_EQ(string("R001"), got->ktBPList()[1]);
    ASSERT_EQ(1, got->ktIONodeList().size());
    EXPECT_EQ(string("R000-N0-I0"), got->ktIONodeList()[0]);
    EXPECT_EQ(string("none yet"), got->ktErrorText());
    // Reset does not simply zero everything: the connection goes back to -1, while the size
    // becomes 0.
    got->resetKtData();
    EXPECT_EQ(string(""), got->ktPartitionId());
    EXPECT_EQ(0, got->ktSize());
    EXPECT_EQ(-1, got->ktConnection());
    EXPECT_EQ(0, got->ktBPList().size());
    delete got;
  }
  EXPECT_STREQ("READY", Step::ktPartitionStateName(Step::KT_PARTITION_READY));
  EXPECT_STREQ("DEALLOCATING", Step::ktPartitionStateName(Step::KT_PARTITION_DEALLOCATING));
  // 8 is the first value past the partition states, the same one that makes a record fail in the
  // test below.
  EXPECT_STREQ("<unknown>", Step::ktPartitionStateName(8));
  EXPECT_STREQ("TERMINATED", Step::ktJobStateName(Step::KT_JOB_TERMINATED));
  EXPECT_STREQ("<unknown>", Step::ktJobStateName(-1));
}

// A partition value out of range fails the record: an id longer than a partition id may
// be, states and wirings no partition has, negative sizes, more names than a list may hold.
TEST(StepKetra, OutOfRangeValuesFailTheRecord) {
  struct Case {
    const char* what;
    std::function<void(Step*)> spoil;
    bool refused;
  };
  // Limits are tried from both sides where it matters: an id of 64 characters passes and one of 65
  // fails, and connection 2 is refused although 1 and 3 are accepted.
  const Case cases[] = {
      {"an id of 64 characters", [](Step* s) { s->set_ktPartitionId(std::string(64, 'P').c_str()); }, false},
      {"an id of 65 characters", [](Step* s) { s->set_ktPartitionId(std::string(65, 'P').c_str()); }, true},
      {"an id of a megabyte", [](Step* s) { s->set_ktPartitionId(std::string(1 << 20, 'P').c_str()); }, true},
      {"partition state 8", [](Step* s) { s->set_ktPartitionState(8); }, true},
      {"partition state -1", [](Step* s) { s->set_ktPartitionState(-1); }, true},
      {"job state 6", [](Step* s) { s->set_ktJobState(6); }, true},
      {"negative size", [](Step* s) { s->set_ktSize(-1024); }, true},
      {"negative side", [](Step* s) { s->set_ktShape(1, -1, 1); }, true},
      {"wiring 2", [](Step* s) { s->set_ktConnection(2); }, true},
      {"prefer torus", [](Step* s) { s->set_ktConnection(3); }, false},
      {"more base partitions than a list holds",
       [](Step* s) {
         SimpleVector<string> names(Step::MAX_KT_NAMES + 1, 5);
         // The loop includes its upper bound and so inserts MAX_KT_NAMES + 1 names, one more than
         // allowed.
         for (int i = 0; i <= Step::MAX_KT_NAMES; ++i) names.insert("R");
         s->set_ktBPList(names);
       },
       true},
      {"I/O node names over a megabyte",
       [](Step* s) {
         SimpleVector<string> names(0, 5);
         const std::string name(4096, 'I');
         // 257 names of 4096 characters make 1052672, just above the 1048576 of a megabyte; 256
         // names would reach it exactly. The total length is what counts here, not the length of a
         // single name.
         for (int i = 0; i < 257; ++i) names.insert(name.c_str());
         s->set_ktIONodeList(names);
       },
       true},
  };
  for (const Case& c : cases) {
    Step sent;
    sent.set_id("sched1.example.12.0");
    hold_partition(&sent);
    c.spoil(&sent);
    VtStream out;
    // Writing must succeed even for a wrong value, otherwise the case would prove nothing about
    // the reader.
    ASSERT_TRUE(out.route(sent)) << c.what;
    ASSERT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    Element* got = nullptr;
    // Both the return code and the pointer are checked: a refused record must not leave a
    // half-read step behind in got.
    EXPECT_EQ(!c.refused, Element::route_decode(in, got) != 0) << c.what;
    EXPECT_EQ(c.refused, got == nullptr) << c.what;
    delete got;
  }
}

// A field code the record does not know fails it.
TEST(StepRouting, UnknownFieldFailsTheRecord) {
  VtStream out;
  // The record is put together by hand in the order the reader expects: type, field code, value,
  // end mark. Apart from the code it is well formed, so the unknown code is the only cause for the
  // refusal.
  int type = VT_TYPE_STEP, code = 40999, end = VT_SPEC_END_OF_FIELDS;
  Element* v = Element::allocate_int(1);
  ASSERT_TRUE(xdr_int(out.xdr(), &type));
  ASSERT_TRUE(xdr_int(out.xdr(), &code));
  ASSERT_TRUE(v->route(out));
  ASSERT_TRUE(xdr_int(out.xdr(), &end));
  v->deallocate();
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  Element* got = nullptr;
  EXPECT_FALSE(Element::route_decode(in, got));
  EXPECT_EQ(nullptr, got);
}

// A record a peer sends where a field holds a value, or under a code the record does not know,
// is refused and freed.
int live_probes = 0;
// Counts its live instances. It is a Context and no text or number, so a string field cannot store
// it.
struct Probe : Context {
  Probe() { ++live_probes; }
  ~Probe() override { --live_probes; }
};

TEST(JobRouting, RefusedRecordValuesAreFreed) {
  Job j;
  // insert takes over the value even when it returns 0. The caller keeps no pointer, so a probe
  // that was not freed would leave live_probes above zero.
  EXPECT_EQ(0, j.insert(VT_JOB_ID, new Probe()));   // a text field
  EXPECT_EQ(0, j.insert(22999, new Probe()));       // an unknown field
  Step s;
  EXPECT_EQ(0, s.insert(40999, new Probe()));
  EXPECT_EQ(0, live_probes);
}

TEST(StepState, ChangeIsLoggedWithHistory) {
  vt_test::PrinterCapture cap;
  Step s;
  s.set_id("h.1.0");
  // A new step starts as IDLE, and before its first change the old and the current state are the
  // same, hence IDLE twice in the first line. At the next change the states move up by one: IDLE
  // becomes old and RUNNING current.
  EXPECT_EQ(1, s.changeState(Step::RUNNING));
  EXPECT_EQ(1, s.changeState(Step::COMPLETED));
  EXPECT_EQ(0, s.changeState(Step::COMPLETED));   // no change, no line
  cap.stop();

  ASSERT_EQ(2u, cap.lines.size());
  EXPECT_EQ("VT: Step h.1.0: state change IDLE(old)->IDLE(cur)->RUNNING(new)\n", cap.lines[0]);
  EXPECT_EQ("VT: Step h.1.0: state change IDLE(old)->RUNNING(cur)->COMPLETED(new)\n",
            cap.lines[1]);
  EXPECT_EQ(Step::COMPLETED, s.state());
  EXPECT_EQ(Step::RUNNING, s.previousState());
  EXPECT_EQ(Step::COMPLETED, s.reportedState());
  EXPECT_GT(s.stateChangeTime(), 0);
  EXPECT_STREQ("RESUME_PENDING", Step::stateName(22));
  EXPECT_STREQ("UNKNOWN", Step::stateName(23));
}

// The traced step lock forms print their lines only with D_LOCKING, with the lock's value.
TEST(StepLock, TracedFormsPrintWithTheLockingCategory) {
  vt_test::PrinterCapture cap;
  Step s;
  s.set_id("h.2.0");
  // Same calls as further down, but without D_LOCKING; they must lock and unlock without printing
  // a line.
  s.readLock("reader", 11);
  s.unlock("reader", 12);
  EXPECT_TRUE(cap.lines.empty());
  cap.printer()->add_flags(D_LOCKING);
  s.writeLock("writer", 21);
  s.unlock("writer", 22);
  s.readLock("reader", 31);
  s.unlock("reader", 32);
  cap.stop();
  // The value is 0 under the write lock and 1 under the read lock. The release line still shows 1
  // for the reader, so it is taken before the lock is given up.
  const std::vector<std::string> want = {
      "writer-21: Attempting to lock Step h.2.0 for write, value = 0\n",
      "writer: Got Step write lock, value = 0\n",
      "writer-22: Releasing lock on Step h.2.0 , value = 0\n",
      "reader-31: Attempting to lock Step h.2.0 for read, value = 0\n",
      "reader: Got Step read lock, value = 1\n",
      "reader-32: Releasing lock on Step h.2.0 , value = 1\n",
  };
  EXPECT_EQ(want, cap.lines);
}

TEST(JobSteps, StepsLeaveTheirJobEitherWay) {
  Job* j = new Job();
  j->set_id("h.2");
  Step* held = make_step("h.2.0", 0, 0);
  Step* gone = make_step("h.2.1", 1, 0);
  Step* loose = make_step("h.2.2", 2, 0);
  // One reference is enough to mark the step as taken up, which decides below whether the job's
  // end deletes it or just detaches it.
  held->get_ref("test");
  j->addStep(held);
  j->addStep(gone);
  j->addStep(loose);
  EXPECT_EQ(j, gone->job());

  delete gone;   // a step that goes leaves its job's list
  EXPECT_EQ(2, j->stepCount());

  delete j;   // the held step is detached, the loose one deleted
  EXPECT_EQ(nullptr, held->job());
  // The step outlived its job, and this last release frees it, so there is no delete for it.
  EXPECT_EQ(0, held->rel_ref("test"));
}

// A step holding the last reference on its job may release it while still listed.
TEST(JobSteps, StepReleasingItsJobFromItsDestructor) {
  // The release in this destructor body comes before Step's own destructor runs, so the step is
  // still in the list when the job goes. The job's list then clears the step's job pointer but
  // does not delete it a second time, because it was taken up. By the time Step's destructor runs,
  // it has no job left to visit.
  struct Holder : Step {
    ~Holder() override { held_job->rel_ref("holder"); }
    Job* held_job = nullptr;
  };
  Job* j = new Job();
  j->set_id("h.3");
  Holder* s = new Holder();
  s->set_id("h.3.0");
  j->addStep(s);
  // The only reference on the job, so the release in ~Holder is the one that frees it.
  j->get_ref("holder");
  s->held_job = j;
  s->get_ref("index");
  EXPECT_EQ(0, s->rel_ref("index"));   // frees the step, which frees the job
}

}  // namespace

namespace {

// A job record whose step list is read in REPLACE mode drops the receiver's steps: a held
// one is detached and lives on with its holder, one that nobody held is freed.
TEST(JobSteps, ReplacedStepsNobodyHoldsAreFreed) {
  struct Loose : Step {
    // Writes through the pointer without a test, so gone must be set before the step can be
    // destroyed.
    ~Loose() override { *gone = true; }
    bool* gone = nullptr;
  };
  bool loose_gone = false;
  Job* j = new Job();
  j->set_id("h.4");
  Step* held = make_step("h.4.0", 0, 0);
  held->get_ref("test");
  Loose* loose = new Loose();
  loose->set_id("h.4.1");
  loose->set_number(1);
  loose->gone = &loose_gone;
  j->addStep(held);
  j->addStep(loose);

  Job* sent = new Job();
  sent->set_id("h.4");
  sent->addStep(make_step("h.4.9", 0, 1));
  VtStream out;
  // Set on the sending stream only; the test sets no mode on the reader.
  out._list_mode = VtStream::REPLACE;
  ASSERT_TRUE(out.route(*sent));
  ASSERT_TRUE(out.endofrecord(1));
  delete sent;
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  // A target that is not null is decoded into, so the record changes j itself and no new job is
  // made.
  Element* target = j;
  ASSERT_TRUE(Element::route_decode(in, target));

  EXPECT_TRUE(loose_gone);
  EXPECT_EQ(nullptr, held->job());
  // One step came in and two were dropped; a list that merged them would hold three.
  ASSERT_EQ(1, j->stepCount());
  JobStepList::cursor_t cur = nullptr;
  EXPECT_EQ(string("h.4.9"), j->getFirstStep(cur)->id());
  // Frees the step that arrived with the record too, as nobody took it up. The held step left the
  // list earlier and is released separately.
  delete j;
  EXPECT_EQ(0, held->rel_ref("test"));
}

}  // namespace
