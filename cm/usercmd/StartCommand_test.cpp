// The external scheduler's start command (84) the way the listener runs it: the request
// written on one end of a socket pair (whose kernel credentials prove the requester), the
// handler of the code on the other, the one-int answer read back; the steps come in through
// the intake and run on machines set up by hand.
#include "cm/usercmd/StartCommand.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/dispatch/cmDispatch.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "cm/queues/RunClassRec.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/AdapterReq.h"
#include "model/CmdParms.h"
#include "model/VtRunpolicy.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "net/MachineQueue.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"

namespace {

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// A machine's running steps and tasks, and its class d initiators in use.
struct Counts {
  int steps, tasks, cls;
  bool operator==(const Counts& o) const { return steps == o.steps && tasks == o.tasks && cls == o.cls; }
};

std::ostream& operator<<(std::ostream& o, const Counts& k) {
  return o << "{steps " << k.steps << ", tasks " << k.tasks << ", class " << k.cls << "}";
}

class StartTest : public PreemptedTest {
 protected:
  void SetUp() override { boot("API", true); }
  void TearDown() override {
    end_steps();
    if (ss)
      if (MachineQueue* q = ss->queueFor(VtMachine::SCHEDD)) q->stop();
    PreemptedTest::TearDown();
  }
  std::unique_ptr<cmModel> make() override {
    auto d = std::make_unique<cmDispatch>();
    if (VtConfig::this_cluster) d->installScheduler(VtConfig::this_cluster->scheduler_type());
    return d;
  }
  // A central manager of the scheduler type, the test's user an administrator or not.
  void boot(const std::string& type, bool administrator) {
    if (c) {
      end_steps();
      vt_test::keep_records(c.get());
      c.reset();
      cmDispatch::thedispatch = nullptr;
      cmModel::themodel = nullptr;
    }
    start("SCHEDULER_TYPE = " + type + "\nVANTREL_ADMIN = " + (administrator ? me() : std::string("daemon")) + "\n");
    cap.printer()->add_flags(D_USERCMD_FLOW);
    client = Machine::get_machine("stclient");
    // The steps' schedd: job start and resume orders are queued to a loopback port that
    // never answers, so that they wait there while the test looks.
    // A schedd of the test's own: a stopped queue refuses for good.
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    ss_name = std::string("st-") + t->name();
    ss = static_cast<cmMachine*>(Machine::get_machine(ss_name.c_str()));
    ss->set_flag(cmMachine::SCHEDD_UP);
    ss->set_address(string("127.0.0.1"));
    ss->setOwnDaemonPort(VtMachine::SCHEDD, 1);
  }
  // Every step ends (its machines given back) before the central manager goes.
  void end_steps() {
    if (!c) return;
    vt_test::end_all_jobs(c.get());
  }
  // A machine on the server path serving class d with the starters and class initiators;
  // names are new in every test, as the machine directory outlives the central manager.
  cmMachine* exec(const char* name, int starters = 4, int initiators = 4) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string full = std::string(t->name()) + "-" + name + "-" + std::to_string(++machines_made);
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(full.c_str()));
    m->max_starters = starters;
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = "LoadAvg < 1000";
    p->_max_starters = starters;
    m->set_runpolicy(p);
    m->writeLock("test");
    m->get_runclass(cls("d"))->max_count = initiators;
    m->unlock("test");
    c->serverpath.do_enqueue(m);
    m->set_flag(cmMachine::ON_SERVERPATH);
    return m;
  }
  RunClassRec* rc(cmMachine* m) { return static_cast<RunClassRec*>(m->runclasspath.find(const_cast<char*>("d"))); }
  // A job of one step of class d: a node of tasks per machine on min to max machines;
  // running on the machines given.
  cmStep* submit(int tasks, int min, int max, const std::vector<cmMachine*>& running = {},
                 const std::function<void(cmStep*)>& shape = nullptr) {
    const std::string id = ss_name + "." + std::to_string(++jobs_made);
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost(ss_name.c_str());
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(running.empty() ? Step::IDLE : Step::RUNNING);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("d");
    Node* node = new Node();
    node->set_initiatorCount(tasks);
    node->set_instances(min, max);
    s->addNode(node);
    for (cmMachine* m : running) {
      node->addMachine(m, 1);
      s->addMachine(m);
    }
    if (shape) shape(s);
    j->addStep(s);
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, ss), 1);
    return step(id + ".0");
  }
  // The running step preempted by the system, as its schedd's report leaves it.
  void preempt(cmStep* s) {
    locked(s, [&] {
      s->_preemptor_id = "st.999.0";
      s->preempt_used_resources();
    });
    change(s, Step::PREEMPTED);
  }
  // One start request; the int answered (-2 none, -3 the handler failed). Without proven,
  // the connection proves no user.
  int request(const StartParms& p, bool proven = true) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);
    int answer = -2;
    {
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      if (proven) {
        EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
      }
      vt_test::write_user_command(cs, 84, [&](VtStream& s) {
        ASSERT_TRUE(s.route(static_cast<Element&>(const_cast<StartParms&>(p))));
      }, false);
      if (vt_test::serve_user_command(daemon, &peer, client) < 0) answer = -3;
      shutdown(fds[0], SHUT_WR);
      cs.decode();
      int v = 0;
      if (answer == -2 && cs.skiprecord() && cs.route(v)) answer = v;
    }
    close(fds[0]);
    close(fds[1]);
    return answer;
  }
  int start_on(cmStep* s, const std::vector<cmMachine*>& list, const std::function<void(StartParms&)>& more = nullptr) {
    StartParms p;
    p.step = s ? s->id() : string("stsched.0.0");
    p.user_name = "nobody-named";   // logged, never believed
    for (cmMachine* m : list) p.machines.insert(m->name());
    if (more) more(p);
    return request(p);
  }
  Counts counts(cmMachine* m) {
    return {m->steps_running.getReal(), m->tasks_running.getReal(), rc(m)->tasks_running.getReal()};
  }
  static VtSwitchAdapter* switch_adapter(cmMachine* m, int windows) {
    VtSwitchAdapter* a = new VtSwitchAdapter();
    a->setAdapterName(string("sw0"));
    a->setNetworkType(string("switch"));
    a->setReady(true);
    a->windowIds().setTotalWindows(windows);
    m->addAdapter(a);
    return a;
  }
  static void user_space_requirement(cmStep* s) {
    AdapterReq* r = new AdapterReq();
    r->_name = "sn_single";
    r->_mode = 1;
    r->_windows = 1;
    r->_instances = 1;
    r->_protocol = "MPI";
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    s->adapterReqs().insert_last(r, cur);
  }

  Machine* client = nullptr;
  cmMachine* ss = nullptr;
  std::string ss_name;
  int machines_made = 0;
  int jobs_made = 0;
};

// The scheduler kind comes first, then the requester; the user name the record carries is
// only logged, and a connection that proves nobody is answered -6.
TEST_F(StartTest, TheSchedulerKindAndTheRequesterDecideFirst) {
  const struct Row {
    const char* type;
    bool administrator;
    bool proven;
    int answer;
    const char* line;
  } rows[] = {
      {"HOLD_AND_DEFER", true, true, StartCommand::INTERNAL_SCHEDULER, "Internal scheduler on, can't start job."},
      {"HOLD_AND_DEFER", false, true, StartCommand::INTERNAL_SCHEDULER, "Internal scheduler on, can't start job."},
      {"API", false, true, StartCommand::NOT_ADMINISTRATOR, "not an adminstrator, job start command rejected."},
      {"API", true, false, StartCommand::SECURITY, "Error found processing Start command"},
      {"API", true, true, StartCommand::NO_STEP, "Step stsched.0.0 not found by Start command."},
  };
  for (const Row& r : rows) {
    boot(r.type, r.administrator);
    cap.clear();
    StartParms p;
    p.step = "stsched.0.0";
    p.user_name = "nobody-named";
    EXPECT_EQ(request(p, r.proven), r.answer) << r.type << " " << r.administrator << " " << r.proven;
    EXPECT_EQ(logged(r.line), 1) << r.line;
    if (r.proven && r.answer != StartCommand::INTERNAL_SCHEDULER) {
      EXPECT_EQ(logged("it acts as " + me()), 1) << "the proven requester, not the named one";
    }
  }
}

// A node of two machines of two tasks each, given A A B B: A takes entries 0 and 1, B 2
// and 3; each machine counts the step once and its two tasks, in the machine and in the
// class, and the step is Pending on A and B.
TEST_F(StartTest, TwoTasksEachOnTwoMachines) {
  cmMachine* a = exec("A");
  cmMachine* b = exec("B");
  cmStep* s = submit(2, 2, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(start_on(s, {a, a, b, b}), StartCommand::OK);
  EXPECT_STREQ(Step::stateName(s->state()), "PENDING");
  EXPECT_EQ(counts(a), (Counts{1, 2, 2}));
  EXPECT_EQ(counts(b), (Counts{1, 2, 2}));
  ASSERT_EQ(s->_machines_assigned, 2);
  EXPECT_EQ(s->_run_machines[0], a);
  EXPECT_EQ(s->_run_machines[1], b);
  EXPECT_EQ(s->_first_machine, a);
  EXPECT_EQ(s->machineCount(), 2);
  EXPECT_EQ(logged("Started step " + std::string(s->id().c_str())), 1);
  // The counts go back with the step.
  end_steps();
  EXPECT_EQ(counts(a), (Counts{0, 0, 0}));
  EXPECT_EQ(counts(b), (Counts{0, 0, 0}));
}

// Each refusal answers its code and leaves the step Idle and every machine's counts as
// they were.
TEST_F(StartTest, RefusalsChangeNothing) {
  const struct Row {
    const char* what;
    const char* list;   // machines by letter: A, B; O off the server path; N no class d;
                        // F no free class initiator; S one starter; ? no such machine
    int tasks, min, max;
    const char* requirements;
    bool held;
    int answer;
    const char* line;
  } rows[] = {
      {"no machine", "", 1, 1, 1, "", false, StartCommand::NO_MACHINE, "names no machine"},
      {"an unknown machine", "?", 1, 1, 1, "", false, StartCommand::NO_MACHINE, "Cannot find machine"},
      {"off the server path", "O", 1, 1, 1, "", false, StartCommand::NO_MACHINE, "not available."},
      {"no run class", "N", 1, 1, 1, "", false, StartCommand::NO_INITIATOR, "Run class d not found on machine"},
      {"one class initiator for two tasks", "FF", 2, 1, 1, "", false, StartCommand::NO_INITIATOR,
       "Initiator for class d not available on machine"},
      {"one starter for two tasks", "SS", 2, 1, 1, "", false, StartCommand::NO_MACHINE, "busy: total_starters_inuse=1"},
      {"requirements false", "A", 1, 1, 1, "(Machine == \"nosuch\")", false, StartCommand::REQUIREMENTS,
       "Requirements not met on machine"},
      {"requirements that close the parentheses", "A", 1, 1, 1, "Machine == \"x\") || (1 == 1", false,
       StartCommand::REQUIREMENTS, "not one closed expression"},
      {"a held step", "A", 1, 1, 1, "", true, StartCommand::BAD_STATE, "is not in a valid state to be started."},
      {"A B A B", "ABAB", 2, 2, 2, "", false, StartCommand::BAD_TASK_COUNT, "do not fit the 1 nodes"},
      {"A A A A", "AAAA", 2, 2, 2, "", false, StartCommand::BAD_TASK_COUNT, "do not fit the 1 nodes"},
      {"five entries for four tasks", "AABBB", 2, 2, 2, "", false, StartCommand::BAD_TASK_COUNT,
       "do not fit the 1 nodes"},
      {"too few machines", "AA", 2, 2, 2, "", false, StartCommand::BAD_TASK_COUNT, "do not fit the 1 nodes"},
  };
  for (const Row& r : rows) {
    cmMachine* a = exec("A", 8, 8);
    cmMachine* b = exec("B", 8, 8);
    cmMachine* off = exec("O");
    c->serverpath.do_dequeue(off);
    off->clear_flag(cmMachine::ON_SERVERPATH);
    cmMachine* none = exec("N");
    RunClassRec* dropped = rc(none);
    none->runclasspath.remove(const_cast<char*>("d"));
    delete dropped;
    cmMachine* one_initiator = exec("F", 4, 1);
    cmMachine* one_starter = exec("S", 1, 4);
    cmStep* s = submit(r.tasks, r.min, r.max, {}, [&](cmStep* st) {
      UiList<Node>::cursor_t nc = nullptr;
      st->nodes().list().next(nc)->set_requirements(string(r.requirements));
      if (r.held) st->set_flag(cmStep::USER_HOLD);
    });
    ASSERT_NE(s, nullptr) << r.what;
    std::vector<cmMachine*> list;
    std::vector<std::string> unknown;
    for (const char* l = r.list; *l; ++l) {
      switch (*l) {
        case 'A': list.push_back(a); break;
        case 'B': list.push_back(b); break;
        case 'O': list.push_back(off); break;
        case 'N': list.push_back(none); break;
        case 'F': list.push_back(one_initiator); break;
        case 'S': list.push_back(one_starter); break;
      }
    }
    cap.clear();
    const int answer = start_on(s, list, [&](StartParms& p) {
      if (strchr(r.list, '?')) p.machines.insert(string("no-such-machine-here"));
    });
    EXPECT_EQ(answer, r.answer) << r.what;
    EXPECT_EQ(logged(r.line), 1) << r.what << ": " << r.line;
    EXPECT_STREQ(Step::stateName(s->state()), r.held ? "HOLD" : "IDLE") << r.what;
    EXPECT_EQ(s->_machines_assigned, 0) << r.what;
    for (cmMachine* m : {a, b, one_initiator, one_starter}) EXPECT_EQ(counts(m), (Counts{0, 0, 0})) << r.what;
  }
}

// The network usage form: every list that goes with the network ids as long as it (-22),
// the network type and subsystem named in any case, anything else refused (-48, -26).
TEST_F(StartTest, TheNetworkUsageEntries) {
  const struct Row {
    const char* what;
    const char* type;
    const char* subsystem;
    int exclusive_entries;
    int answer;
  } rows[] = {
      {"a short exclusive list", "switch", "us", 0, StartCommand::BAD_PROTOCOL_COUNT},
      {"an unknown network type", "token", "us", 1, StartCommand::BAD_NETWORK_TYPE},
      {"an unknown subsystem", "switch", "xx", 1, StartCommand::BAD_SUBSYSTEM},
      {"names in mixed case", "SWITCH", "Us", 1, StartCommand::OK},
  };
  for (const Row& r : rows) {
    cmMachine* a = exec("A");
    switch_adapter(a, 8);
    cmStep* s = submit(1, 1, 1, {}, user_space_requirement);
    ASSERT_NE(s, nullptr);
    const int answer = start_on(s, {a}, [&](StartParms& p) {
      p.network_ids.insert(0);
      p.network_types.insert(string(r.type));
      p.protocols.insert(string("MPI"));
      p.subsystems.insert(string(r.subsystem));
      p.windows_per_instance.insert(1);
      p.instances_per_task.insert(1);
      for (int i = 0; i < r.exclusive_entries; ++i) p.exclusive.insert(0);
    });
    EXPECT_EQ(answer, r.answer) << r.what;
    EXPECT_EQ(s->networkUsages().count(), r.answer == StartCommand::OK ? 1 : 0) << r.what;
    EXPECT_EQ(counts(a), (r.answer == StartCommand::OK ? Counts{1, 1, 1} : Counts{0, 0, 0})) << r.what;
  }
}

// Each machine of a started step records the usages of its own tasks on its adapters: the
// second machine as well as the first.
TEST_F(StartTest, EachMachineRecordsItsOwnTasksWindows) {
  cmMachine* a = exec("A");
  cmMachine* b = exec("B");
  VtSwitchAdapter* wa = switch_adapter(a, 8);
  VtSwitchAdapter* wb = switch_adapter(b, 8);
  cmStep* s = submit(2, 2, 2, {}, user_space_requirement);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(start_on(s, {a, a, b, b}), StartCommand::OK);
  EXPECT_EQ(s->networkUsages().count(), 1);
  EXPECT_EQ(wa->windowIds().usedWindows(), 2);
  EXPECT_EQ(wb->windowIds().usedWindows(), 2);
  end_steps();
  EXPECT_EQ(wa->windowIds().usedWindows(), 0);
  EXPECT_EQ(wb->windowIds().usedWindows(), 0);
}

// The adapter usage form: the "sn_single" requirement takes the network of the adapter the
// first task's entry names on the first machine, and each machine's adapter of that
// network takes its own tasks' windows.
TEST_F(StartTest, TheAdapterUsageFormBindsTheFirstTasksNetwork) {
  cmMachine* a = exec("A");
  cmMachine* b = exec("B");
  VtSwitchAdapter* wa = switch_adapter(a, 8);
  VtSwitchAdapter* wb = switch_adapter(b, 8);
  for (cmMachine* m : {a, b}) m->setConfigCount(VtConfig::global_config_count.load());   // current machines
  wa->setNetworkId(7);
  wb->setNetworkId(7);
  cmStep* s = submit(1, 2, 2, {}, user_space_requirement);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(start_on(s, {a, b}, [](StartParms& p) {
              for (int i = 0; i < 2; ++i) {
                p.devices.insert(string("sw0"));
                p.protocols.insert(string("MPI"));
                p.subsystems.insert(string("US"));
              }
            }),
            StartCommand::OK);
  ASSERT_EQ(s->networkUsages().count(), 1);
  ContextList<VtNetworkUsage>::cursor_t uc = nullptr;
  EXPECT_EQ(s->networkUsages().list().next(uc)->_network_id, 7u);
  EXPECT_EQ(logged("The network id of adapter sw0 on machine " + std::string(a->name().c_str()) + " is 7."), 1);
  EXPECT_EQ(wa->windowIds().usedWindows(), 1);
  EXPECT_EQ(wb->windowIds().usedWindows(), 1);
}

// A preempted step resumes on the machines it had, whatever the request names: it is
// counted there again, its preempted initiators are given up, it leaves the
// system-preempted queue and waits Resume Pending for its schedd; no start order goes.
TEST_F(StartTest, APreemptedStepResumesOnItsOwnMachines) {
  cmMachine* a = exec("A");
  cmMachine* b = exec("B");
  cmMachine* other = exec("C");
  cmStep* s = submit(2, 2, 2, {a, b});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(counts(a), (Counts{1, 2, 2}));
  preempt(s);
  ASSERT_EQ(path(s), "system");
  ASSERT_EQ(counts(a), (Counts{0, 0, 0}));
  ASSERT_EQ(a->preempt_count, 2);
  cap.clear();
  EXPECT_EQ(start_on(s, {other, other, other, other}), StartCommand::OK);
  EXPECT_STREQ(Step::stateName(s->state()), "RESUME_PENDING");
  EXPECT_EQ(path(s), "");
  EXPECT_EQ(s->_preemptor_id.length(), 0);
  EXPECT_EQ(counts(a), (Counts{1, 2, 2}));
  EXPECT_EQ(counts(b), (Counts{1, 2, 2}));
  EXPECT_EQ(counts(other), (Counts{0, 0, 0}));
  EXPECT_EQ(a->preempt_count, 0);
  EXPECT_EQ(b->preempt_count, 0);
  EXPECT_EQ(logged("decrement_preempted_initiators: preempted_initiators decremented to 0 on machine"), 2);
  EXPECT_EQ(logged("Started step"), 0);
}

// A resume refused leaves the step as it was: Preempted on the system-preempted queue
// with its preemptor, its initiators and counts untouched.
TEST_F(StartTest, ARefusedResumeLeavesTheStepPreempted) {
  cmMachine* a = exec("A");
  VtSwitchAdapter* w = switch_adapter(a, 1);
  cmStep* s = submit(2, 1, 1, {a}, user_space_requirement);
  ASSERT_NE(s, nullptr);
  preempt(s);
  // Another step holds the adapter's only window: the adapter check fails (-12).
  w->windowIds().useWindows(1);
  EXPECT_EQ(start_on(s, {a}), StartCommand::REQUIREMENTS);
  EXPECT_STREQ(Step::stateName(s->state()), "PREEMPTED");
  EXPECT_EQ(path(s), "system");
  EXPECT_EQ(std::string(s->_preemptor_id.c_str()), "st.999.0");
  EXPECT_EQ(a->preempt_count, 2);
  EXPECT_EQ(counts(a), (Counts{0, 0, 0}));
  // A user-preempted step is on no system-preempted queue: -5, nothing changed.
  w->windowIds().releaseWindows(1);
  locked(s, [&] { s->_preemptor_id = ""; });
  change(s, Step::PREEMPTED);
  ASSERT_EQ(path(s), "user");
  EXPECT_EQ(start_on(s, {a}), StartCommand::NO_STEP);
  EXPECT_EQ(logged("on system preempted steps queue. Request to restart step will be ignored"), 1);
  EXPECT_STREQ(Step::stateName(s->state()), "PREEMPTED");
  EXPECT_EQ(path(s), "user");
  EXPECT_EQ(a->preempt_count, 2);
}

}  // namespace
