#include "commands/Vtq_cmd_analysis.h"
#include "commands/Vtq_cmd_status.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "client/CmFile.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"
#include "model/Task.h"

namespace {

// Machines of a fixture cluster and a step record over core-library nodes.
struct Fixture {
  std::vector<std::unique_ptr<VtMachine>> machines;
  Step core_step;
  VTQ_JOB job;
  VTQ_STEP step;
  std::vector<std::unique_ptr<VTQ_NODE>> nodes;

  Fixture() {
    vtqa = VtqAnalysis{};
    job.owner = "alice";
    step.id_host = "localhost";
    step.job_number = 5;
    step.step_number = 0;
    step.class_name = "batch";
    step.group = "staff";
    step.blocking = "UNSPECIFIED";
    step.job_rec = &job;
    step.step = &core_step;
  }
  ~Fixture() { vtqa = VtqAnalysis{}; }

  VtMachine* machine(const char* name, const char* state = "Idle", int initiators = 2,
                     const char* opsys = "Linux") {
    auto m = std::make_unique<VtMachine>();
    m->set_name(string(name));
    m->set_startd_state(string(state));
    m->set_opsys(string(opsys));
    VtRunpolicy* p = new VtRunpolicy();
    p->_max_starters = initiators;
    p->addRunclass(new VtRunclass(string("batch"), initiators));
    m->set_runpolicy(p);
    machines.push_back(std::move(m));
    return machines.back().get();
  }
  // A node type of min..max instances, tasks per instance, requirements.
  VTQ_NODE* node(int min, int max, int per_instance = 1, const char* req = "") {
    Node* n = new Node();
    n->set_instances(min, max);
    n->set_initiatorCount(per_instance);
    n->set_requirements(string(req));
    core_step.addNode(n);
    auto r = std::make_unique<VTQ_NODE>();
    r->node_min = min;
    r->node_max = max;
    r->requirements = req;
    r->node = n;
    r->step_rec = &step;
    step.nodes.push_back(r.get());
    nodes.push_back(std::move(r));
    return nodes.back().get();
  }
  // The analysis records of the machines (no running steps), with an optional -h list.
  void load(const std::vector<std::string>& hosts = {}) {
    std::vector<VtMachine*> ms;
    for (auto& m : machines) ms.push_back(m.get());
    vtq_analysis_set_machines(ms);
    vtq_analysis_set_active_steps({});
    vtq_analysis_set_host_list(hosts);
  }
  VTQ_MACH_INFO* rec(int i) { return vtqa.cluster_all_machines[i].get(); }
  std::vector<VTQ_MACH_INFO*> all() {
    std::vector<VTQ_MACH_INFO*> v;
    for (auto& r : vtqa.cluster_all_machines) v.push_back(r.get());
    return v;
  }
};

MACH_SW_ADAPTER adapter(const char* name, int avail, int total) {
  MACH_SW_ADAPTER a;
  a.name = name;
  a.network_type = "sn_single";
  a.ready = true;
  a.available_windows = avail;
  a.total_windows = total;
  return a;
}

// Running steps are counted on their machines (an instance without machine under
// "unknown", which matches none), and the class records follow from them.
TEST(VtqAnalysis, ActiveStepsAndClassRecords) {
  Fixture fx;
  VtMachine* m = fx.machine("node1", "Idle", 4);
  m->runpolicy()->_max_dstg_starters = 1;
  m->runpolicy()->addRunclass(new VtRunclass(string("data_stage"), 3));
  VtMachine* down = fx.machine("node2", "Down", 4);
  down->runpolicy()->_max_dstg_starters = -1;   // no limit
  down->runpolicy()->addRunclass(new VtRunclass(string("data_stage"), 3));
  std::vector<VtMachine*> ms;
  for (auto& x : fx.machines) ms.push_back(x.get());
  vtq_analysis_set_machines(ms);

  VTQ_JOB job;
  job.owner = "bob";
  VTQ_STEP running;
  running.state = 3;   // Running
  running.id_host = "localhost";
  running.job_number = 4;
  running.class_name = "batch";
  running.group = "staff";
  VTQ_NODE node;
  VTQ_TASK task;
  VTQ_MACH on1;
  on1.name = "node1";
  VTQ_TASK_INST i1, i2, i3;
  i1.machine = &on1;
  i2.machine = &on1;
  task.instances = {&i1, &i2, &i3};   // i3 has no machine
  node.tasks = {&task};
  running.nodes = {&node};
  job.steps = {&running};
  vtq_analysis_set_active_steps({&job});
  VTQ_MACH_INFO* r = fx.rec(0);
  ASSERT_EQ(1u, r->active_jobsteps.size());
  EXPECT_EQ("localhost.4.0", r->active_jobsteps[0].step_key);
  EXPECT_EQ(2, r->active_jobsteps[0].count);
  for (const auto* list : {&r->active_classes, &r->active_users, &r->active_groups}) {
    ASSERT_EQ(1u, list->size());
    EXPECT_EQ(2, (*list)[0].count);
  }
  EXPECT_TRUE(fx.rec(1)->active_jobsteps.empty());
  // Four starters, two in use: batch has 2 of its 4; data_stage at most its one starter.
  EXPECT_EQ(2, AvailableInitiatorsCount("batch", r));
  EXPECT_EQ(1, AvailableInitiatorsCount("data_stage", r));
  EXPECT_EQ(4, ConfiguredInitiatorsCount("batch", r));
  // A machine that is down: no batch initiator, data_stage keeps its count.
  EXPECT_EQ(0, AvailableInitiatorsCount("batch", fx.rec(1)));
  EXPECT_EQ(3, AvailableInitiatorsCount("data_stage", fx.rec(1)));
}

// Windows, rCxt blocks and adapter memory: tasks a machine's adapters on one fabric take.
TEST(VtqAnalysis, AdapterTaskCounts) {
  Fixture fx;
  fx.node(1, 4);
  vtqa.cluster_swf_count = 1;
  VTQ_MACH_INFO rec;
  rec.sw_adapters = {{adapter("sn0", 7, 7), adapter("sn1", 7, 7)}};
  REQ_SW_ADAPTER shared2 = {2, 0, 0, 0, 0, 0, 2, 0, 0, 3};     // 2 instances per task
  REQ_SW_ADAPTER alone2 = {0, 0, 0, 2, 0, 0, 2, 0, 0, 3};      // the same, not shared
  EXPECT_EQ(6, TaskCountUserSpaceWindows(&rec, shared2, 0));   // 3 + 3, per adapter
  vtqa.is_cs2a_sorvane = 1;
  EXPECT_EQ(7, TaskCountUserSpaceWindows(&rec, shared2, 0));   // 14 / 2, pooled
  EXPECT_EQ(VTQ_NO_LIMIT, TaskCountUserSpaceWindows(&rec, nullptr, 0));
  EXPECT_EQ(0, TaskCountUserSpaceWindows(&rec, shared2, 1));   // no such fabric
  // A partly used adapter gives a not-shared step neither windows nor memory.
  rec.sw_adapters[0][1].available_windows = 5;
  EXPECT_EQ(3, TaskCountUserSpaceWindows(&rec, alone2, 0));
  // rCxt blocks: available blocks over the blocks per task; an unlimited kind sets none.
  rec.sw_adapters[0][0].available_memory = 10;
  rec.sw_adapters[0][1].available_memory = 10;
  EXPECT_EQ(6, TaskCountUserSpaceMemory(&rec, shared2, &fx.step, 0));
  EXPECT_EQ(3, TaskCountUserSpaceMemory(&rec, alone2, &fx.step, 0));
  rec.sw_adapters[0][1].rcxt_unlimited = true;
  EXPECT_EQ(VTQ_NO_LIMIT, TaskCountUserSpaceMemory(&rec, shared2, &fx.step, 0));
  vtqa.is_cs2a_sorvane = 0;
  EXPECT_EQ(VTQ_NO_LIMIT, TaskCountUserSpaceMemory(&rec, shared2, &fx.step, 0));
}

// The older memory rule: memory over the per-task amount; an adapter that asks no memory
// per task sets no limit instead of dividing by zero.
TEST(VtqAnalysis, OlderAdapterMemoryOfZeroSetsNoLimit) {
  Fixture fx;
  fx.node(1, 4);
  Task* t = new Task();
  t->set_instances(1);
  fx.step.nodes[0]->node->addTask(t);
  vtqa.cluster_swf_count = 1;
  vtqa.is_cs2a_sorvane = 1;
  VTQ_MACH_INFO rec;
  rec.sw_adapters = {{adapter("sn0", 8, 8)}};
  rec.sw_adapters[0][0].available_memory = 1000;
  REQ_SW_ADAPTER req = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(VTQ_NO_LIMIT, TaskCountUserSpaceMemoryPreSorvane(&rec, req, &fx.step, 0));
  MACH_SW_ADAPTER& a = rec.sw_adapters[0][0];
  a.min_memory = 100;
  a.max_memory = 400;
  a.total_memory = 1600;
  EXPECT_EQ(10, TaskCountUserSpaceMemoryPreSorvane(&rec, req, &fx.step, 0));   // 1000 / low 100
}

TEST(VtqAnalysis, ResourceTaskCounts) {
  const std::vector<CONSUM_RES> res = {{"ConsumableCpus", 8, 8}, {"ConsumableMemory", 4000, 3000}};
  struct Row {
    std::vector<REQUIRED_RES> reqs;
    std::vector<CONSUM_RES> res;
    int64_t tasks;
  };
  const std::vector<Row> rows = {
      {{{"ConsumableCpus", 2}, {"ConsumableMemory", 1024}}, res, 2},
      {{{"ConsumableCpus", 0}}, res, -1},
      {{}, res, INT64_MAX},
      {{{"ConsumableCpus", 2}}, {}, 0},
      {{{"Licenses", 1}}, res, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.tasks, TaskCountMachineConsumRes(r.reqs, r.res));
}

// The step's reservation binding and the machines' reservations.
TEST(VtqAnalysis, ReservationChecks) {
  Fixture fx;
  fx.machine("node1");
  fx.machine("node2");
  fx.load();
  static time_t clock_now = 1000;
  vtqa.now = [] { return clock_now; };
  // A recurring reservation whose occurrence 3 is active; a step bound to an occurrence
  // finds the reservation by its id without the occurrence id.
  VTQDS_RESERVATION r;
  r.id = "cm.7.r";
  r.state = VTQDS_RESERVATION::ACTIVE;
  r.first_occurrence = std::make_shared<VTQDS_RESERVATION>();
  r.first_occurrence->id = "cm.7.r.3";
  r.first_occurrence->state = VTQDS_RESERVATION::ACTIVE;
  vtqa.reservations.push_back(r);
  fx.step.reservation_id = "cm.7.r.5";
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, BasicReservationCheck(&fx.step));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
      "The step is bound to cm.7.r.5, which starts later than the currently active occurrence, cm.7.r.3.\n"));
  vtqa.banner_printed = false;
  fx.step.reservation_id = "cm.7.r.3";
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, BasicReservationCheck(&fx.step));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  fx.step.reservation_id = "cm.7.r";
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, BasicReservationCheck(&fx.step));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  vtqa.reservations.back().first_occurrence->state = VTQDS_RESERVATION::CANCEL;
  EXPECT_EQ(0, BasicReservationCheck(&fx.step));

  // Test 2: an active reservation the step is bound to, and the step's wall clock.
  VTQDS_RESERVATION active;
  active.id = "cm.8";
  active.state = VTQDS_RESERVATION::ACTIVE;
  active.start = 900;
  active.duration = 200;   // ends at 1100
  VTQDS_RESERVATION waiting;
  waiting.id = "cm.9";
  waiting.start = 1100;
  vtqa.reservations = {active, waiting};
  VTQ_LIMITS limits;
  limits.wall_clock.hard = 100;
  fx.step.limits = &limits;
  fx.step.reservation_id = "cm.8";
  fx.rec(0)->reservations = {"cm.8"};
  std::string why;
  EXPECT_EQ(1, MachinesReservationTest2(fx.rec(0), &fx.step, why));
  limits.wall_clock.hard = 101;
  EXPECT_EQ(0, MachinesReservationTest2(fx.rec(0), &fx.step, why));
  EXPECT_EQ("node1 : Machine has an active reservation (cm.8) that is incompatible with this job step.\n", why);
  vtqa.reservation_can_be_exceeded = 1;
  EXPECT_EQ(1, MachinesReservationTest2(fx.rec(0), &fx.step, why));
  vtqa.reservation_can_be_exceeded = 0;
  // Test 3: a waiting reservation that starts just when the wall clock would end passes.
  fx.rec(1)->reservations = {"cm.9"};
  limits.wall_clock.hard = 100;
  EXPECT_EQ(1, MachinesReservationTest3(fx.rec(1), &fx.step, why));
  limits.wall_clock.hard = 101;
  EXPECT_EQ(0, MachinesReservationTest3(fx.rec(1), &fx.step, why));
  // Test 1: an active reservation of another id keeps the step off.
  fx.step.reservation_id.clear();
  EXPECT_EQ(0, MachinesReservationTest1(fx.rec(0), &fx.step, why));
  EXPECT_EQ("node1 : Machine has an active not shared reservation (cm.8). Job step has no reservation.\n", why);

  // Every machine fails: the summary line, then each reason in machine order.
  testing::internal::CaptureStderr();
  vtqa.banner_printed = true;
  EXPECT_EQ(1, BasicReservationCheck2(&fx.step));
  EXPECT_EQ("All machines in the Vantrel cluster have one or more job reservations that are incompatible "
            "with this job step.\n\n"
            "node1 : Machine has an active not shared reservation (cm.8). Job step has no reservation.\n"
            "node2 : Machine has a waiting reservation (cm.9) that is incompatible with this job step.\n",
            testing::internal::GetCapturedStderr());
  fx.step.limits = nullptr;
}

// A reservation of the query's answer.
Reservation* answered(const char* id, const char* owner, int state, std::vector<const char*> users = {}) {
  Reservation* r = new Reservation();
  r->get_ref("test");
  r->id = id;
  r->owner = owner;
  r->state = state;
  for (const char* u : users) r->users.insert(string(u));
  return r;
}

// The step's request and binding against the records: each message of the binding, and
// who may use a reservation (its owner, a listed user).
TEST(VtqAnalysis, ReservationBindingMessages) {
  Fixture fx;
  fx.machine("node1");
  fx.load();
  std::vector<Reservation*> answer = {answered("cm.1.r", "bob", Reservation::WAITING, {"alice"}),
                                      answered("cm.2.r", "bob", Reservation::SETUP),
                                      answered("cm.3.r", "alice", Reservation::CANCEL)};
  for (Reservation* r : answer) vtqa.reservations.push_back(vtqds_reservation_of(r));
  struct Row {
    const char* requested;
    const char* bound;
    int rc;
    const char* said;
  } rows[] = {
      {"MAKERES", "", 1,
       "The requested reservation ID of this job step is MAKERES. This reservation can not be made at the present "
       "time.\n"},
      {"cm.9.r", "", 1,
       "The requested reservation ID of this job step is cm.9.r. This reservation is not known to the Central "
       "Manager at the present time.\n"},
      {"cm.2.r", "", 1,
       "The requested reservation ID of this job step is cm.2.r. However, the owner of this job step (alice) is not "
       "allowed to use this reservation.\n"},
      {"cm.1.r", "", 0, ""},
      {"cm.3.r", "", 0, ""},
      // An id longer than a short text's own buffer.
      {"node7.cluster.example.com.12.r", "", 1,
       "The requested reservation ID of this job step is node7.cluster.example.com.12.r. This reservation is not "
       "known to the Central Manager at the present time.\n"},
      {"", "cm.9.r", 1,
       "The reservation ID of this job step is cm.9.r. This reservation is not known to the Central Manager at the "
       "present time.\n"},
      {"", "cm.1.r", 1,
       "The reservation ID of this job step is cm.1.r. The job step can not start since the state of this "
       "reservation is: WAITING.\n"},
      {"", "cm.2.r", 1,
       "The reservation ID of this job step is cm.2.r. The job step can not start since the state of this "
       "reservation is: SETUP.\n"},
      {"", "cm.3.r", 0, ""},
  };
  for (const Row& row : rows) {
    fx.step.requested_res_id = row.requested;
    fx.step.reservation_id = row.bound;
    vtqa.banner_printed = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(row.rc, BasicReservationCheck(&fx.step)) << row.requested << row.bound;
    EXPECT_EQ(row.said, testing::internal::GetCapturedStderr()) << row.requested << row.bound;
  }
  EXPECT_EQ(1, IsAllowedToUseReservationID("cm.1.r", "bob"));
  EXPECT_EQ(1, IsAllowedToUseReservationID("cm.1.r.4", "alice"));
  EXPECT_EQ(0, IsAllowedToUseReservationID("cm.2.r", "alice"));
  EXPECT_EQ(0, IsAllowedToUseReservationID("cm.9.r", "bob"));
  vtqa.reservations.clear();
  for (Reservation* r : answer) r->rel_ref("test");
}

// A record of the answer: a recurring reservation stands for the occurrence it carries,
// an occurrence copy and a one-time reservation for themselves; the record holds a
// reference of its own.
TEST(VtqAnalysis, ReservationRecordsOfTheAnswer) {
  Reservation* recurring = answered("cm.4.r", "bob", Reservation::WAITING);
  recurring->recurring = Reservation::RECURRING;
  recurring->start_time = 100;
  recurring->duration = 60;
  Reservation* occurrence = new Reservation();
  occurrence->id = "cm.4.r.2";
  occurrence->occurrence = true;
  occurrence->recurring = Reservation::RECURRING;
  occurrence->state = Reservation::ACTIVE;
  occurrence->start_time = 500;
  occurrence->duration = 30;
  recurring->setFirstOccurrence(occurrence);
  VTQDS_RESERVATION r = vtqds_reservation_of(recurring);
  EXPECT_EQ("cm.4.r", r.id);
  EXPECT_EQ(VTQDS_RESERVATION::WAITING, r.state);
  EXPECT_EQ(100, r.start);
  ASSERT_TRUE(r.first_occurrence);
  EXPECT_EQ("cm.4.r.2", r.first_occurrence->id);
  EXPECT_EQ(VTQDS_RESERVATION::ACTIVE, r.first_occurrence->state);
  EXPECT_EQ(500, r.first_occurrence->start);
  EXPECT_EQ(30, r.first_occurrence->duration);
  EXPECT_FALSE(vtqds_reservation_of(occurrence).first_occurrence);
  Reservation* one_time = answered("cm.5.r", "bob", Reservation::ACTIVE);
  one_time->setFirstOccurrence(nullptr);
  EXPECT_FALSE(vtqds_reservation_of(one_time).first_occurrence);
  // The answer's references go; the record's keeps the reservation.
  recurring->rel_ref("test");
  EXPECT_EQ("cm.4.r", std::string(r.reservation->id.c_str()));
  EXPECT_EQ(1, Reservation::canUse(r.reservation.get(), string("bob")));
  one_time->rel_ref("test");
}

// The reservation query is asked only when a waiting step's binding or a host-list
// machine's reservations are judged.
TEST(VtqAnalysis, ReservationsAreAskedWhenJudged) {
  Fixture fx;
  fx.machine("node1");
  fx.machine("node2");
  fx.load({"node2"});
  VTQ_STEP other = fx.step;
  struct Row {
    int state;
    const char* requested;
    const char* bound;
    bool machine_holds_one;
    bool needed;
  } rows[] = {
      {VTQ_IDLE, "", "", false, false},          {VTQ_IDLE, "cm.1.r", "", false, true},
      {VTQ_NOT_QUEUED, "", "cm.1.r", false, true}, {VTQ_IDLE, "MAKERES", "", false, false},
      {VTQ_RUNNING, "", "cm.1.r", false, false},  {VTQ_IDLE, "", "", true, true},
  };
  for (const Row& row : rows) {
    other.state = row.state;
    other.requested_res_id = row.requested;
    other.reservation_id = row.bound;
    fx.rec(1)->reservations.clear();
    if (row.machine_holds_one) fx.rec(1)->reservations = {"cm.1.r"};
    fx.rec(0)->reservations = {"cm.2.r"};   // not in the host list
    EXPECT_EQ(row.needed, vtq_analysis_needs_reservations({&other}))
        << row.state << " " << row.requested << " " << row.bound << " " << row.machine_holds_one;
  }
}

// A reservation query that cannot be answered: 2512-301 naming the central manager, the
// exit code 1, no records.
TEST(VtqAnalysis, AFailedReservationQueryLeavesNoRecords) {
  Fixture fx;
  VTQDS_RESERVATION stale;
  stale.id = "cm.1.r";
  vtqa.reservations = {stale};
  const int rc = get_rc();
  MyName = "vtq";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(GetAdvanceReservationInfo("cm_host", "cm_host"));
  // (The configuration this process cannot read says so first.)
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string line =
      "vtq: 2512-301 An error occurred while receiving data from the Vantrel_negotiator daemon on host cm_host.\n";
  EXPECT_TRUE(said.size() >= line.size() && said.compare(said.size() - line.size(), line.size(), line) == 0) << said;
  EXPECT_EQ(1, get_rc());
  EXPECT_TRUE(vtqa.reservations.empty());
  set_rc(rc);
}

// The blocking pseudo-assignment of one fabric's machines, by their capacities.
struct BlockingCase {
  const char* blocking;
  int total;
  std::vector<int> capacity;
  int result;
  std::vector<std::string> blocks, tasks, rejects, summary;
};

TEST(VtqAnalysis, BlockingPseudoAssignment) {
  const std::vector<BlockingCase> cases = {
      {"UNLIMITED", 10, {4, 0, 6}, 1, {},
       {"m0 : Number of task(s) = 4\n", "m2 : Number of task(s) = 6\n"},
       {"m1 : No initiator of job class \"batch\" is available.\n"}, {}},
      {"4", 10, {5, 4, 1}, 0,
       {"m0 : Number of tasks = 4*1 + 1\n", "m1 : Number of tasks = 4*1 + 0\n"},
       {"m2 : Number of tasks = 4*0 + 1\n"}, {},
       {"This job step has (10 = 4*2 + 2) task(s).\n",
        "The 2 \"remainder\" task(s) can not be assigned to the machines in the Vantrel cluster.\n"}},
      {"4", 3, {5, 4, 1}, -1, {}, {}, {}, {}},
      {"2", 4, {2, 2}, 1, {"m0 : Number of tasks = 2*1 + 0\n", "m1 : Number of tasks = 2*1 + 0\n"}, {}, {}, {}},
  };
  for (const BlockingCase& c : cases) {
    SCOPED_TRACE(std::string(c.blocking) + " of " + std::to_string(c.total));
    Fixture fx;
    for (size_t i = 0; i < c.capacity.size(); ++i)
      fx.machine(("m" + std::to_string(i)).c_str(), "Idle", c.capacity[i]);
    fx.node(1, c.total);
    fx.step.job_type = 1;
    fx.step.blocking = c.blocking;
    fx.load();
    Set_VTQDS_MessageBuffers(&fx.step);
    ASSERT_EQ(0, CreateBlockingRecords(&fx.step));
    std::vector<VTQ_MACH_INFO*> m = fx.all();
    EXPECT_EQ(c.result, PseudoAssignBlockingStep(&fx.step, 0, nullptr, nullptr, &m, nullptr));
    EXPECT_EQ(c.blocks, fx.step.block_messages[0]);
    EXPECT_EQ(c.tasks, fx.step.task_messages[0]);
    EXPECT_EQ(c.rejects, fx.step.reject_messages[0]);
    EXPECT_EQ(c.summary, fx.step.summary_messages[0]);
  }
}

TEST(VtqAnalysis, BlockingMachineLevelVerdicts) {
  Fixture fx;
  fx.machine("busy", "Busy");
  fx.machine("down", "Down");
  fx.machine("noclass", "Idle", 0);
  fx.node(1, 4);
  fx.step.job_type = 1;
  fx.step.blocking = "UNLIMITED";
  fx.load();
  vtqa.preemption_value = 1;
  ASSERT_EQ(0, CreateBlockingRecords(&fx.step));
  EXPECT_EQ(VTQ_REASON_BUSY, fx.rec(0)->blocking_rec->reason);
  EXPECT_EQ(VTQ_REASON_DOWN, fx.rec(1)->blocking_rec->reason);
  EXPECT_EQ(VTQ_REASON_CLASS, fx.rec(2)->blocking_rec->reason);
  vtqa.preemption_value = 0;
  ASSERT_EQ(0, CreateBlockingRecords(&fx.step));
  EXPECT_EQ(1, fx.rec(0)->blocking_rec->usable);   // judged further: usable
  // A reservation verdict whose reservation has gone by the time the line is made.
  VTQ_BLOCKING_REC gone;
  gone.reason = VTQ_REASON_RES1;
  EXPECT_EQ("busy : Machine has an active reservation that is not compatible with this job step.\n",
            ReasonLine(fx.rec(0), gone, &fx.step, 0));
}

// A machine refused on one fabric (not connected) is judged afresh on the next; the
// machine-level verdict stays as CreateBlockingRecords left it.
TEST(VtqAnalysis, BlockingVerdictsArePerFabric) {
  Fixture fx;
  fx.machine("node1");
  fx.node(1, 2);
  fx.step.job_type = 1;
  fx.step.blocking = "UNLIMITED";
  fx.load();
  vtqa.cluster_swf_count = 2;
  vtqa.cluster_virt_to_real_network_id = {10, 11};
  fx.rec(0)->connectivity = {0, 1};
  fx.rec(0)->sw_adapters = {{}, {adapter("sn1", 4, 4)}};
  Set_VTQDS_MessageBuffers(&fx.step);
  ASSERT_EQ(0, CreateBlockingRecords(&fx.step));
  const REQ_SW_ADAPTER sw = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  std::vector<VTQ_MACH_INFO*> m = fx.all();
  EXPECT_EQ(0, PseudoAssignBlockingStep(&fx.step, 0, nullptr, nullptr, &m, sw));
  EXPECT_EQ(std::vector<std::string>{"node1 : Machine has no adapter connected to the switch. Job step has "
                                     "switch adapter requirements.\n"},
            fx.step.reject_messages[0]);
  EXPECT_EQ(1, PseudoAssignBlockingStep(&fx.step, 1, nullptr, nullptr, &m, sw));
  EXPECT_EQ(std::vector<std::string>{"node1 : Number of task(s) = 2\n"}, fx.step.task_messages[1]);
  EXPECT_TRUE(fx.step.reject_messages[1].empty());
  EXPECT_EQ(1, fx.rec(0)->blocking_rec->usable);
  EXPECT_EQ(0, fx.rec(0)->blocking_rec->reason);
}

// The non-blocking assignment: node types take their minimum in order; machines taken
// leave the later node types' candidates.
TEST(VtqAnalysis, NonBlockingAssignment) {
  struct Case {
    int min0;
    int need1;   // initiators per instance of node type 1 (m1 has one initiator)
    int result;
    std::vector<std::string> assigned0, assigned1, summary;
  };
  const std::vector<Case> cases = {
      // Candidates {m0, m1} and {m0}: m0 goes to node type 0, none is left for type 1.
      {1, 2, 0, {"m0\n"}, {},
       {"The unassigned machine(s) can not meet the requirements of Node Type 1.\n",
        "Minimum machine instance(s) required: 1; Number of machine(s) meeting requirements: 0.\n"}},
      // A minimum of 0 still takes the first candidate.
      {0, 1, 1, {"m0\n"}, {"m1\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min0);
    Fixture fx;
    fx.machine("m0", "Idle", 2);
    fx.machine("m1", "Idle", 1);
    fx.node(c.min0, c.min0);
    fx.node(1, 1, c.need1);
    fx.load();
    Set_VTQDS_MessageBuffers(&fx.step);
    std::vector<VTQ_MACH_INFO*> m = fx.all();
    EXPECT_EQ(c.result, PseudoAssignNonBlockingStep(&fx.step, 0, nullptr, nullptr, &m, nullptr));
    EXPECT_EQ(c.assigned0, fx.step.nodes[0]->node_assigned_messages[0]);
    EXPECT_EQ(c.assigned1, fx.step.nodes[1]->node_assigned_messages[0]);
    EXPECT_EQ(c.summary, fx.step.summary_messages[0]);
  }
}

// The basic tests stop at the first failure, and a failing machine is in no node type's
// lists; 40 machines give candidate sets of 64 bits.
TEST(VtqAnalysis, NonBlockingBasicRequirements) {
  Fixture fx;
  for (int i = 0; i < 40; ++i) fx.machine(("m" + std::to_string(i)).c_str(), i == 0 ? "Down" : "Idle");
  fx.node(1, 1);
  fx.load();
  VTQDS_RESERVATION w;
  w.id = "cm.1";
  w.start = 0;
  vtqa.reservations = {w};
  fx.rec(0)->reservations = {"cm.1"};   // would fail test 3, were it reached
  Set_VTQDS_MessageBuffers(&fx.step);
  std::vector<VTQ_MACH_INFO*> m = fx.all();
  EXPECT_EQ(1, PseudoAssignNonBlockingStep(&fx.step, 0, nullptr, nullptr, &m, nullptr));
  EXPECT_EQ(std::vector<std::string>{"m0 : The state of the Vantrel_startd daemon on this machine is \"Down\".\n"},
            fx.step.basic_messages[0]);
  EXPECT_EQ(64u, fx.step.nodes[0]->candidates.size());
  EXPECT_FALSE(fx.step.nodes[0]->candidates[0]);
  EXPECT_EQ(std::vector<std::string>{"m1\n"}, fx.step.nodes[0]->node_assigned_messages[0]);
  EXPECT_EQ(38u, fx.step.spare_nonblocking_messages[0].size());   // m2 .. m39
}

// The whole analysis of a serial step on three machines: every machine is named.
TEST(VtqAnalysis, ReportNamesEveryMachine) {
  Fixture fx;
  fx.machine("node1");
  fx.machine("node2", "Idle", 2, "AIX");
  fx.machine("node3", "Down");
  fx.node(1, 1, 1, "(OpSys == \"Linux\")");
  fx.load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, vtq_analyse_step(&fx.step));
  EXPECT_EQ(
      "\n"
      "===== EVALUATIONS FOR JOB STEP localhost.5.0 =====\n\n"
      "SUMMARY\n"
      "\n"
      "This Vantrel cluster has sufficient resources to run this job step.\n"
      "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present time.\n"
      "\n"
      "ANALYSIS\n"
      "\n"
      "Basic Requirements :\n"
      "\n"
      "   Class : batch\n"
      "   Machine : (OpSys == \"Linux\")\n"
      "   Consumable Resource : \n"
      "            (Per-Node) : \n"
      "\n"
      "Requirements of Node Type 0 :\n"
      "\n"
      "   Minimum Instance(s) : 1\n"
      "   Number of Initiator(s)/Task(s) : 1\n"
      "\n"
      "Status of machines in the Vantrel cluster:\n"
      "\n"
      "The following machines are unable to meet the Basic Requirements.\n"
      "\n"
      "   node2 : The requirements expression of the job step evaluates to FALSE.\n"
      "   node3 : The state of the Vantrel_startd daemon on this machine is \"Down\".\n"
      "\n"
      "The following machine(s) can be assigned to Node Type 0.\n"
      "\n"
      "   node1\n",
      testing::internal::GetCapturedStderr());

  // -h node2: that machine alone, under the host-list texts.
  EXPECT_EQ(std::vector<std::string>{"node9"}, vtq_analysis_set_host_list({"node2", "node9"}));
  EXPECT_TRUE(vtq_analysis_set_host_list({"node2"}).empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vtq_analyse_step(&fx.step));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("The machine in the specified host list does not have sufficient resources to run this job step.\n"));
  EXPECT_NE(std::string::npos, out.find("   node2 : The requirements expression of the job step evaluates to FALSE.\n"));
  EXPECT_EQ(std::string::npos, out.find("node1"));
  EXPECT_EQ(std::string::npos, out.find("node3"));
}

}  // namespace

namespace {

// A step with a user-space switch requirement: the fabric comes from the machines'
// adapters, and a machine without a connection to it is named with that reason.
TEST(VtqAnalysis, SwitchStepNamesUnconnectedMachine) {
  Fixture fx;
  VtMachine* a = fx.machine("nodeA");
  fx.machine("nodeB");
  auto* sn = new VtSwitchAdapter();
  sn->setAdapterName(string("sn0"));
  sn->setNetworkType(string("sn_single"));
  sn->setNetworkId(7);
  sn->setReady(true);
  sn->windowIds().setTotalWindows(4);
  a->addAdapter(sn);
  fx.node(1, 1);
  VTQ_ADAPTER_REQ req;
  req.name = "sn_single";
  req.subsystem = 1;
  req.instances = 1;
  fx.step.adapter_reqs = {&req};
  fx.load();
  ASSERT_EQ(1, vtqa.cluster_swf_count);
  EXPECT_EQ(7, Real_NID(0));
  EXPECT_EQ(1, MachineIsConnectedToFabric(fx.rec(0), 0));
  EXPECT_EQ(0, MachineIsConnectedToFabric(fx.rec(1), 0));
  EXPECT_EQ(4, TaskCountUserSpaceWindows(fx.rec(0), std::array<int, 10>{1, 0, 0, 0, 0, 0, 1, 0, 0, 0}.data(), 0));
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, vtq_analyse_step(&fx.step));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("   Network/Adapter : (sn_single,US,shared)\n"));
  EXPECT_NE(std::string::npos, out.find("The following machine is unable to meet the Basic Requirements.\n\n"
                                        "   nodeB : This machine is not connected to the switch using switch "
                                        "fabric number 7.\n"));
  EXPECT_NE(std::string::npos, out.find("The following machine(s) can be assigned to Node Type 0.\n\n   nodeA\n"));
  fx.step.adapter_reqs.clear();
}

}  // namespace

namespace {

TEST(VtqAnalysis, RequirementTextAndInitiatorsNeeded) {
  std::string out;
  EXPECT_FALSE(ModifyMachineRequirement("(Arch == \"x86_64\")", out));
  ASSERT_TRUE(ModifyMachineRequirement("Machine == machine.node1)", out));
  EXPECT_EQ("(T)" + std::string(22, ' '), out);
  EXPECT_FALSE(ModifyMachineRequirement("Machine != machine.node1", out));

  Fixture serial;
  serial.node(1, 1);
  EXPECT_EQ(1, MinRequiredInitiators(&serial.step));
  Fixture unlimited;
  unlimited.node(1, 8);
  unlimited.step.job_type = 1;
  unlimited.step.blocking = "UNLIMITED";
  EXPECT_EQ(8, MinRequiredInitiators(&unlimited.step));
  Fixture two;
  two.node(2, 2, 4);
  two.node(1, 1, 8);
  two.step.job_type = 1;
  EXPECT_EQ(16, MinRequiredInitiators(&two.step));
}

}  // namespace

namespace {

// Texts of another user's step print escaped.
TEST(VtqAnalysis, StepTextsPrintEscaped) {
  Fixture fx;
  fx.step.class_name = "ba\ntch";
  fx.node(1, 1, 1, "(Arch == \"x\")\nfake line");
  testing::internal::CaptureStderr();
  Print_VTQDS_Banner(&fx.step, 0);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("   Class : ba\\ntch\n"));
  EXPECT_NE(std::string::npos, out.find("   Machine : (Arch == \"x\")\\nfake line\n"));
}

}  // namespace

namespace {

// A failing host-list check prints the step's one banner, then its reason; the blocking
// report follows with every machine.
TEST(VtqAnalysis, FailingCheckOpensTheOneBanner) {
  Fixture fx;
  fx.machine("node1", "Down");
  fx.machine("node2", "Drain");
  fx.node(1, 4);
  fx.step.job_type = 1;
  fx.step.blocking = "2";
  fx.load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vtq_analyse_step(&fx.step));
  EXPECT_EQ(
      "\n"
      "===== EVALUATIONS FOR JOB STEP localhost.5.0 =====\n\n"
      "SUMMARY\n"
      "\n"
      "This Vantrel cluster does not have sufficient resources at the present time to run this job step.\n"
      "\n"
      "ANALYSIS\n"
      "\n"
      "Basic Requirements :\n"
      "\n"
      "   Class : batch\n"
      "   Machine : \n"
      "   Consumable Resource : \n"
      "            (Per-Node) : \n"
      "   Blocking : 2\n"
      "   Total Tasks : 4\n"
      "\n"
      "The class of this job step is \"batch\".\n"
      "No machine in the Vantrel cluster can start a job step of this class at the present time.\n"
      "\n"
      "   node1 : The state of the startd daemon on this machine is Down.\n"
      "   node2 : The state of the startd daemon on this machine is Drained.\n"
      "\n"
      "Status of machines in the Vantrel cluster:\n"
      "\n"
      "No machine in the Vantrel cluster can run a block of 2 task(s) of this job step.\n"
      "\n"
      "The following machine(s) can not run any task of this job step:\n"
      "\n"
      "   node1 : The state of Vantrel_startd daemon is \"Down\".\n"
      "   node2 : The state of Vantrel_startd daemon is \"Drain\".\n",
      testing::internal::GetCapturedStderr());
  // The driver printed the evaluation banner already (the central manager's view).
  vtqa.evaluation_banner_out = true;
  testing::internal::CaptureStderr();
  vtq_analyse_step(&fx.step);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, out.find("EVALUATIONS"));
  EXPECT_EQ(0u, out.find("SUMMARY\n"));
}

}  // namespace
