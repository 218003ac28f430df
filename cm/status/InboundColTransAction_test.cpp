// The collector-port transactions run the way the listener runs them: the record a startd
// or a region manager writes goes in on one end of a socket pair, the command table's
// handler runs on the other, and the machine is looked at once its local queue has run.
#include "cm/status/InboundColTransAction.h"
#include "cm/model/cmStep.h"
#include "cm/backfill/Hard.h"
#include "net/MachineQueue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/status/StatusTestSupport.h"
#include "cm/status/cmStatus.h"
#include "cm/model/cmCpuManager.h"
#include "model/VtMachineGroupInstance.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/dispatch/Scheduler.h"
#include "net/TransAction.h"
#include "cm/queues/QueueTestSupport.h"
#include "sync/SemaphoreConfig.h"

namespace {

using vt_test::eventually;
using vt_test::install_config;

// The startd's machine report: name, machine group instance, VtMachine record, CPU, MCM
// and core managers. A stray MCM names a CPU the machine does not have.
std::string machine_report(const std::string& name, int cpus, bool stray_mcm = false) {
  VtMachine m;
  m.set_startd_state(string("Idle"));
  m.set_startd_running(0);
  BitArray all(cpus);
  for (int i = 0; i < cpus; ++i) all.set(i);
  CpuManager cpu;
  cpu.setAvailCpus(all);
  McmManager mcms;
  VtMcm* x = VtMcm::allocate();
  x->setMcmId(0);
  x->setCpus(all);
  if (stray_mcm) {
    BitArray beyond(cpus + 1);
    beyond.set(cpus);
    x->setCpus(beyond);
  }
  mcms.addMcm(x);
  PCoreManager cores;
  for (int i = 0; i < cpus; ++i) {
    VtPCore* c = VtPCore::allocate();
    c->setCoreId(i);
    BitArray one(cpus);
    one.set(i);
    c->setCpus(one);
    cores.addCore(c);
  }
  VtMachineGroupInstance instance;
  instance.set_machine_group_name(string("default"));
  VtStream out;
  string n(name.c_str());
  EXPECT_TRUE(out.route(n) && out.route(static_cast<Element&>(instance)) && out.route(static_cast<Element&>(m)) &&
              out.route(static_cast<Element&>(cpu)) &&
              out.route(static_cast<Element&>(mcms)) && out.route(static_cast<Element&>(cores)) &&
              out.endofrecord(1));
  return std::string(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
}

// A region manager's heartbeat buffer: the count, then per machine its name and record.
std::string heartbeat(const std::vector<std::string>& names) {
  VtStream out;
  int n = static_cast<int>(names.size());
  EXPECT_TRUE(out.route(n));
  for (const std::string& name : names) {
    string s(name.c_str());
    VtMachine m;
    m.set_startd_state(string("Idle"));
    EXPECT_TRUE(out.route(s) && out.route(static_cast<Element&>(m)));
  }
  EXPECT_TRUE(out.endofrecord(1));
  return std::string(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
}

class CollectorTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nmachine sched1 {\n  schedd_runs_here = true\n}\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    node1 = static_cast<cmMachine*>(Machine::get_machine("node1"));
    node2 = static_cast<cmMachine*>(Machine::get_machine("node2"));
  }
  void TearDown() override {
    // A local transaction still running must not outlive the daemon it reports to.
    for (const char* name : {"node1", "node2", "sched1"}) {
      Machine* m = Machine::find_machine(name);
      if (!m) continue;
      static_cast<VtMachine*>(m)->localQueue()->drain(10000);
      m->rel_ref(nullptr);
    }
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }

  // One transaction carrying one buffer; the reply ints that came back.
  std::vector<int> transact(int code, Machine* peer_machine, const std::string& buffer, int reply_ints) {
    return transact(
        code, peer_machine,
        [&](VtStream& peer) {
          datum d;
          d.dptr = const_cast<char*>(buffer.data());
          d.dsize = static_cast<int>(buffer.size());
          EXPECT_TRUE(peer.route(d));
        },
        reply_ints);
  }
  std::vector<int> transact(int code, Machine* peer_machine, const std::function<void(VtStream&)>& fields,
                            int reply_ints) {
    return vt_test::serve_status_record(code, peer_machine, fields, reply_ints);
  }

  // Read under the machine's lock, which the report's installation holds.
  static int cpus(cmMachine* m) {
    m->readLock("test");
    int n = m->cpuMgr() ? m->cpuMgr()->cpuCount() : 0;
    m->unlock("test");
    return n;
  }
  static bool startdUp(cmMachine* m) { return m->flag_is_set(cmMachine::STARTD_UP); }

  std::unique_ptr<cmStatus> c;
  cmMachine* node1 = nullptr;
  cmMachine* node2 = nullptr;
};

TEST_F(CollectorTxTest, StartdReportSetsTheMachineUpWithItsCpus) {
  transact(20, node1, machine_report("node1", 4), 0);
  ASSERT_TRUE(eventually([&] { return cpus(node1) == 4; }));
  EXPECT_TRUE(startdUp(node1));
  EXPECT_TRUE(node1->flag_is_set(cmMachine::REPORTED));
  EXPECT_EQ(string("Idle"), node1->startd_state());
  // A second report with another size replaces the model.
  transact(20, node1, machine_report("node1", 8), 0);
  EXPECT_TRUE(eventually([&] { return cpus(node1) == 8; }));
}

// A report whose CPU model does not hold together is refused with a message; the machine
// keeps the model it had and later reports are served.
TEST_F(CollectorTxTest, AnInconsistentCpuModelIsRefusedAndTheLastGoodOneKept) {
  vt_test::PrinterCapture cap;
  transact(20, node1, machine_report("node1", 4), 0);
  ASSERT_TRUE(eventually([&] { return cpus(node1) == 4; }));
  transact(20, node1, machine_report("node1", 8, true), 0);
  EXPECT_TRUE(eventually([&] { return cap.count_containing("StartdInfo: the CPU model of machine node1 was refused.") == 1; }));
  EXPECT_EQ(cap.count_containing("Machine node1: the CPU and MCM description is refused (MCM 0 names CPU 8"), 1);
  EXPECT_EQ(cpus(node1), 4);
  EXPECT_TRUE(startdUp(node1));
  transact(20, node1, machine_report("node1", 8), 0);
  EXPECT_TRUE(eventually([&] { return cpus(node1) == 8; }));
}

// Refusals: a report about a machine the peer does not speak for, and heartbeats, which
// no configured region manager sends; none of them changes a machine.
TEST_F(CollectorTxTest, RefusedReportsChangeNothing) {
  struct Case {
    const char* what;
    int code;
    cmMachine** peer;
    std::string buffer;
    std::vector<int> reply;
  } cases[] = {
      {"report naming another machine", 20, &node1, machine_report("node2", 4), {}},
      {"heartbeat from a machine that is no region manager", 206, &node1, heartbeat({"node2"}), {0}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.reply, transact(k.code, *k.peer, k.buffer, 1)) << k.what;
  }
  // The local queue has run what it was given: an accepted report queued after the cases
  // shows up, the refused ones never did.
  transact(20, node1, machine_report("node1", 2), 0);
  ASSERT_TRUE(eventually([&] { return cpus(node1) == 2; }));
  EXPECT_EQ(0, cpus(node2));
  EXPECT_FALSE(startdUp(node2));
  EXPECT_EQ(string("Down"), node2->startd_state());
}

// A heartbeat entry for a machine the central manager does not know is read past into a
// scratch record: it makes no machine, and the entries after it are applied.
TEST_F(CollectorTxTest, UnknownHeartbeatMachineIsReadPast) {
  auto* local = new HeartbeatStatusLocalTransaction(node1, heartbeat({"ghost", "node2"}));
  local->get_ref(nullptr);
  local->executeCommand(nullptr);
  EXPECT_EQ(1, local->status());
  local->rel_ref(nullptr);
  Machine* ghost = Machine::find_machine("ghost");
  EXPECT_EQ(nullptr, ghost);
  if (ghost) ghost->rel_ref(nullptr);
  EXPECT_EQ(string("Idle"), node2->startd_state());
}

// The schedd's record (19) brings its machine up and is answered with the fair-share
// interval; the shutdowns (24, 27) take the schedd and the startd down again.
TEST_F(CollectorTxTest, SchedAndStartdComeUpAndShutDown) {
  cmMachine* sched1 = static_cast<cmMachine*>(Machine::get_machine("sched1"));
  VtStream out;
  VtMachine record;
  record.set_schedd_state(0);
  ASSERT_TRUE(out.route(static_cast<Element&>(record)) && out.endofrecord(1));
  std::string buffer(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
  EXPECT_EQ(std::vector<int>{0}, transact(19, sched1, buffer, 1));
  ASSERT_TRUE(eventually([&] { return sched1->flag_is_set(cmMachine::SCHEDD_UP); }));
  EXPECT_TRUE(sched1->flag_is_set(cmMachine::SCHEDD_CONNECTED));

  transact(20, node1, machine_report("node1", 2), 0);
  ASSERT_TRUE(eventually([&] { return startdUp(node1); }));

  auto nothing = [](VtStream&) {};
  struct Row {
    int code;
    cmMachine* peer;
    std::function<bool()> done;
  } rows[] = {
      {24, sched1, [&] { return !sched1->flag_is_set(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED); }},
      {27, node1, [&] { return !startdUp(node1) && node1->startd_state() == string("Down"); }},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(transact(r.code, r.peer, nothing, 1).empty()) << r.code;
    EXPECT_TRUE(r.done()) << r.code;
  }
  sched1->rel_ref(nullptr);
}

// A machine that runs no schedd is not reset when a schedd transaction names it: no
// send-all orders. The master's report (169) decides over the configuration.
TEST_F(CollectorTxTest, OnlyASchedMachineIsResetWhenItComesUp) {
  cmMachine* sched1 = static_cast<cmMachine*>(Machine::get_machine("sched1"));
  const uint32_t reset = cmMachine::SCHEDD_UP | cmMachine::SCHEDD_VERIFY_ACTIVE;
  for (cmMachine* m : {node1, node2, sched1}) m->set_schedd_state(0);   // reports itself available
  node1->schedd_up();
  EXPECT_FALSE(node1->flag_is_set(cmMachine::SCHEDD_UP));
  EXPECT_FALSE(node1->flag_is_set(cmMachine::SCHEDD_VERIFY_ACTIVE));
  EXPECT_TRUE(node1->flag_is_set(cmMachine::REPORTED));
  sched1->schedd_up();
  EXPECT_TRUE(sched1->flag_is_set(reset));

  cmMachine* sched2 = static_cast<cmMachine*>(Machine::get_machine("node2"));
  EXPECT_TRUE(transact(
                  169, sched2,
                  [](VtStream& s) {
                    int startd = 1, schedd = 0;
                    EXPECT_TRUE(s.route(startd) && s.route(schedd));
                  },
                  1)
                  .empty());
  EXPECT_EQ(1, sched2->startd_runs_here);
  EXPECT_EQ(0, sched2->schedd_runs_here);
  EXPECT_FALSE(sched2->runsSchedd());
  sched2->schedd_up();
  EXPECT_FALSE(sched2->flag_is_set(cmMachine::SCHEDD_UP));
  // An explicit reset (22) of a machine without a schedd, or from a fenced one, changes nothing.
  auto nothing = [](VtStream&) {};
  transact(22, sched2, nothing, 1);
  EXPECT_FALSE(sched2->flag_is_set(cmMachine::SCHEDD_UP));
  cmMachine* sched3 = static_cast<cmMachine*>(Machine::get_machine("sched3"));
  sched3->schedd_runs_here = 1;
  sched3->set_fenced(1);
  transact(22, sched3, nothing, 1);
  EXPECT_FALSE(sched3->flag_is_set(cmMachine::SCHEDD_UP));
  sched3->set_fenced(0);
  transact(22, sched3, nothing, 1);
  EXPECT_TRUE(sched3->flag_is_set(reset));
  sched3->rel_ref(nullptr);
  sched1->rel_ref(nullptr);
  sched2->rel_ref(nullptr);
}


// The remote reset (180) from a schedd of another cluster resets it as a schedd without
// counting it among this cluster's reporting or connected machines; a fenced one is not reset.
TEST_F(CollectorTxTest, ARemoteResetResetsTheScheddWithoutReportingIt) {
  vt_test::PrinterCapture cap;
  cmMachine* sched1 = static_cast<cmMachine*>(Machine::get_machine("rsched1"));
  sched1->schedd_runs_here = 1;
  auto nothing = [](VtStream&) {};
  // No other cluster's stanza names the host: it is not reset.
  transact(180, sched1, nothing, 1);
  EXPECT_FALSE(sched1->flag_is_set(cmMachine::SCHEDD_UP));
  EXPECT_EQ(cap.count_containing("RemoteSendAllJobsCmd from rsched1 refused: no other cluster's stanza names the host"),
            1);
  // A schedd of the main cluster, reached at that cluster's inbound schedd port.
  install_config("CLUSTER_NAME = east\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
                 "machine sched1 {\n  schedd_runs_here = true\n}\n"
                 "multicluster main {\n  inbound_hosts = rsched1\n  main_scale_across_cluster = true\n"
                 "  inbound_schedd_port = 9777\n}\n"
                 "multicluster east {\n  inbound_hosts = sched1\n  allow_scale_across_jobs = true\n}\n");
  sched1->set_fenced(1);
  transact(180, sched1, nothing, 1);
  EXPECT_FALSE(sched1->flag_is_set(cmMachine::SCHEDD_UP));
  sched1->set_fenced(0);
  sched1->set_schedd_state(5);   // holds refetch orders back until the reset
  transact(180, sched1, nothing, 1);
  EXPECT_TRUE(sched1->flag_is_set(cmMachine::SCHEDD_UP));
  EXPECT_EQ(sched1->schedd_state(), 0);
  EXPECT_EQ(sched1->portOf(VtMachine::SCHEDD), 9777);
  EXPECT_FALSE(sched1->flag_is_set(cmMachine::REPORTED));
  EXPECT_FALSE(sched1->flag_is_set(cmMachine::SCHEDD_CONNECTED));
  // Its local twin marks the machine as reporting and connected.
  transact(22, sched1, nothing, 1);
  EXPECT_TRUE(sched1->flag_is_set(cmMachine::REPORTED));
  EXPECT_TRUE(sched1->flag_is_set(cmMachine::SCHEDD_CONNECTED));
  // The schedd goes down: the orders that cannot reach the host are given up, the one
  // under way at its attempt's end, while this model is still here to take its answer.
  sched1->writeLock("test");
  sched1->clear_flag(cmMachine::SCHEDD_UP);
  sched1->unlock("test");
  if (MachineQueue* q = sched1->queueFor(VtMachine::SCHEDD)) {
    q->setRetry(1, 0);
    q->purge();
    EXPECT_EQ(q->drain(60000), 1);
  }
  sched1->rel_ref(nullptr);
}

// A machine a heartbeat finds down: the schedd of each step pending or running on it is
// sent the machine-down order when it is up; every step's list of down machines is emptied.
TEST_F(CollectorTxTest, AMachineFoundDownTellsTheUpScheddsOfItsSteps) {
  vt_test::PrinterCapture cap;
  cmMachine* up = static_cast<cmMachine*>(Machine::get_machine("sched1"));
  cmMachine* down = static_cast<cmMachine*>(Machine::get_machine("sched2"));
  up->set_flag(cmMachine::SCHEDD_UP);
  down->clear_flag(cmMachine::SCHEDD_UP);
  struct Row {
    const char* id;
    cmMachine* schedd;
    bool running;
    int orders;   // machine-down orders queued for the step (0 or 1)
  } rows[] = {{"sched1.1.0", up, true, 1}, {"sched1.2.0", up, false, 1}, {"sched2.1.0", down, true, 0}};
  std::vector<cmStep*> steps;
  for (const Row& r : rows) {
    cmStep* s = new cmStep();
    s->set_id(r.id);
    s->get_ref("test");
    r.schedd->get_ref("void cmStep::initialize()");
    s->_schedd_machine = r.schedd;
    (r.running ? node2->running_steppath : node2->pending_steppath).insert(s);
    steps.push_back(s);
  }
  HeartbeatStatusLocalTransaction::queueMachineDownOrders(node2);
  // Without a schedd port in this configuration a queued order is dropped at once.
  EXPECT_EQ(cap.count_containing("reach a daemon of sched1; transaction 2 dropped"), 2);
  EXPECT_EQ(cap.count_containing("reach a daemon of sched2; transaction 2 dropped"), 0);
  for (cmStep* s : steps) EXPECT_EQ(s->down_machine_names.size(), 0) << s->id().c_str();
  for (cmStep* s : steps) {
    node2->running_steppath.remove(s);
    node2->pending_steppath.remove(s);
    s->rel_ref("test");
  }
}


// The startd's adapters (120): its machine record, applied on the machine's local queue, and
// the answer of a startd of protocol 91 or later: the two cluster settings as int elements
// (type 37), then 4001.
TEST_F(CollectorTxTest, SendAllAdaptersAppliesTheRecordAndAnswersTheSettings) {
  VtStream out;
  VtMachine record;
  record.set_startd_state(string("Busy"));
  ASSERT_TRUE(out.route(static_cast<Element&>(record)) && out.endofrecord(1));
  std::string buffer(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
  EXPECT_EQ((std::vector<int>{17038, 37, 0, 17080, 37, 0, 4001}), transact(120, node1, buffer, 8));
  EXPECT_TRUE(eventually([&] { return node1->startd_state() == string("Busy"); }));
  EXPECT_NE(string("Busy"), node2->startd_state());
}

// Under the backfill scheduler a resent adapter list marks the machine pending in its
// group, so that it is evaluated alone until its next report regroups it.
TEST_F(CollectorTxTest, SendAllAdaptersMarksTheMachinePendingInItsGroup) {
  delete c->scheduler;
  c->scheduler = new Hard();
  transact(20, node1, machine_report("node1", 4), 0);
  ASSERT_TRUE(eventually([&] { return cpus(node1) == 4; }));
  static_cast<VtMachine*>(node1)->localQueue()->drain(10000);
  auto pending = [&] {
    node1->readLock("test");
    cmMachineGroup* g = node1->getMachineGroup();
    bool p = g && g->isPending(node1);
    node1->unlock("test");
    return p;
  };
  ASSERT_NE(node1->getMachineGroup(), nullptr);
  EXPECT_FALSE(pending());
  VtStream out;
  VtMachine record;
  record.set_startd_state(string("Idle"));
  ASSERT_TRUE(out.route(static_cast<Element&>(record)) && out.endofrecord(1));
  std::string buffer(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
  transact(120, node1, buffer, 8);
  EXPECT_TRUE(eventually(pending));
  transact(20, node1, machine_report("node1", 4), 0);
  EXPECT_TRUE(eventually([&] { return !pending(); }));
  c->machine_groups.clear();
}

}  // namespace
