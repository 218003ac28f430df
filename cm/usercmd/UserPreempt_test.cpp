// The preempt and resume command (95), the clean machine command (21) and the daemon
// information dump (82) the way the listener runs them: the request written by a client on
// one end of a socket pair (whose kernel credentials prove the requester), the handler of
// the code on the other, the answer read back; the steps of the preemption fixture.
#include "cm/usercmd/PreemptJobInboundTransaction.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cm/queues/PreemptedTestFixture.h"
#include "cm/usercmd/CleanMachCommand.h"
#include "cm/usercmd/DaemonInfoInboundTransaction.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "client/VtQueryMachines.h"
#include "config/VtConfig.h"
#include "model/CmdParms.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "core/ValueElement.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"

namespace {

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

const char* state(cmStep* s) { return Step::stateName(s->state()); }

class UserPreemptTest : public PreemptedTest {
 protected:
  void SetUp() override { admin(true); }
  // Every step ends here: the user and class records outlive the central manager, and a
  // later test must not meet this one's steps in their queues.
  void TearDown() override {
    vt_test::end_all_jobs(c.get());
    PreemptedTest::TearDown();
  }
  // The administrator list names the test's user or not: the configuration is replaced,
  // the central manager and its steps stay.
  void admin(bool yes, const std::string& extra = "") {
    const std::string config = "VANTREL_ADMIN = " + (yes ? me() : std::string("daemon")) + "\n" + extra;
    cap.clear();
    if (c) {
      install_config(std::string(kClasses) + config);
      return;
    }
    start(config);
    cap.printer()->add_flags(1ULL << 17 | D_NEGOTIATE);
    client = Machine::get_machine("pjclient");
  }
  // One request of code; the int answered, -2 when none was, -3 when the handler failed.
  // With read, the answer is read by it instead (read's record, -2 on the result).
  int request(int code, const std::function<void(VtStream&)>& body,
              const std::function<void(VtStream&)>& read = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);
    int answer = -2;
    {
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
      vt_test::write_user_command(cs, code, body, false);
      if (vt_test::serve_user_command(daemon, &peer, client) < 0) answer = -3;
      shutdown(fds[0], SHUT_WR);
      cs.decode();
      int v = 0;
      if (read) {
        if (answer == -2 && cs.skiprecord()) read(cs);
      } else if (answer == -2 && cs.skiprecord() && cs.route(v)) {
        answer = v;
      }
    }
    close(fds[0]);
    close(fds[1]);
    return answer;
  }
  int preempt(int type, int method, const std::vector<std::string>& steps, const std::vector<std::string>& users = {},
              const std::vector<std::string>& hosts = {}) {
    VtPreemptParms p;
    p.preempt_type = type;
    p.method = method;
    p.user_name = "root";   // logged, never believed
    for (auto& s : steps) p.steps.insert(string(s.c_str()));
    for (auto& u : users) p.users.insert(string(u.c_str()));
    for (auto& h : hosts) p.hosts.insert(string(h.c_str()));
    return request(95, [&](VtStream& s) { ASSERT_TRUE(s.route(static_cast<Element&>(p))); });
  }
  Machine* client = nullptr;
  // A running job of one step on the machine, whose schedd is the machine itself (a fresh
  // machine per test, so that no other test's steps sit in its schedd index).
  void run_on(cmMachine* m, const std::string& id) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost(m->name());
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_number(0);
    s->set_state(Step::RUNNING);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("d");
    Node* node = new Node();
    node->set_initiatorCount(1);
    s->addNode(node);
    node->addMachine(m, 1);
    s->addMachine(m);
    j->addStep(s);
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, m), 1);
  }
};

// Requester x request x step state -> answer, state after and the log line.
TEST_F(UserPreemptTest, TheRequestersAndStatesDecide) {
  const struct Row {
    const char* what;
    bool administrator;
    int type, method;
    int before;
    const char* preemptor;   // of a Preempted step: "" user-preempted, else system
    int answer;
    int after;
    const char* path;        // preempted path after
    const char* line;
  } rows[] = {
      {"an ordinary user", false, 0, 0, Step::RUNNING, "", -1, Step::RUNNING, "",
       "Vantrel administrator must issue PREEMPT command"},
      {"suspend", true, 0, 0, Step::RUNNING, "", 0, Step::PREEMPT_PENDING, "user",
       "preempted by method suspend by user"},
      {"vacate", true, 0, 1, Step::RUNNING, "", 0, Step::VACATE_PENDING, "", "preempted by method vacate by user"},
      {"remove", true, 0, 2, Step::RUNNING, "", 0, Step::REMOVE_PENDING, "", "preempted by method remove by user"},
      {"the default method, suspend when unset", true, 0, -1, Step::RUNNING, "", 0, Step::PREEMPT_PENDING, "user",
       "preempted by method suspend by user"},
      {"a resume of a running step", true, 1, 0, Step::RUNNING, "", 0, Step::RUNNING, "",
       "found not preempted by Resume command"},
      {"an idle step", true, 0, 0, Step::IDLE, "", 0, Step::IDLE, "",
       "found not running, pending, resume pending, system preempted, or starting"},
      {"a system-preempted step suspended by the user", true, 0, 0, Step::PREEMPTED, "sched1.99.0", 0,
       Step::PREEMPTED, "user", "preempted by method suspend by user"},
      {"a resume of a user-preempted step", true, 1, 0, Step::PREEMPTED, "", 0, Step::PREEMPTED, "system",
       "resumed by user"},
      {"a type out of range", true, 7, 0, Step::RUNNING, "", -1, Step::RUNNING, "", "Unknown preempt command type 7"},
      {"a method out of range", true, 0, 9, Step::RUNNING, "", -1, Step::RUNNING, "",
       "Unknown preempt command type 0 or method 9"},
      {"a negative method", true, 0, -5, Step::RUNNING, "", -1, Step::RUNNING, "",
       "Unknown preempt command type 0 or method -5"},
  };
  int n = 0;
  for (const Row& r : rows) {
    admin(r.administrator);
    const std::string job = "sched1." + std::to_string(500 + ++n);
    send(job, {{"d", r.before == Step::IDLE ? Step::IDLE : Step::RUNNING}});
    cmStep* s = step(job + ".0");
    ASSERT_NE(s, nullptr) << r.what;
    if (r.before == Step::PREEMPTED) {
      locked(s, [&] { s->_preemptor_id = r.preemptor; });
      change(s, Step::PREEMPTED);
    }
    cap.clear();
    EXPECT_EQ(preempt(r.type, r.method, {job + ".0"}), r.answer) << r.what;
    EXPECT_STREQ(state(s), Step::stateName(r.after)) << r.what;
    EXPECT_EQ(path(s), r.path) << r.what;
    EXPECT_EQ(logged(r.line), 1) << r.what;
    if (r.answer == 0 && r.before != Step::IDLE && r.type != 1) {
      EXPECT_EQ(logged("by user " + me()), 1) << r.what << ": the proven requester, not the named one";
    }
  }
}

// The resume of a user-preempted step under hold-and-defer sends its resume order at once:
// no cycle resumes it (here the schedd has no port, so the order is refused and the step
// stays preempted on the system path, from which a later resume may start it).
TEST_F(UserPreemptTest, AResumeUnderHoldAndDeferSendsTheResumeOrder) {
  send("sched1.540", {{"d", Step::RUNNING}});
  cmStep* s = step("sched1.540.0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(preempt(0, 0, {"sched1.540.0"}), 0);
  change(s, Step::PREEMPTED);   // the schedd's report
  EXPECT_EQ(path(s), "user");
  cap.clear();
  EXPECT_EQ(preempt(1, 0, {"sched1.540.0"}), 0);
  EXPECT_EQ(logged("Resume order for step sched1.540.0 could not be queued to schedd on sched1"), 1);
  EXPECT_EQ(logged("Step sched1.540.0 stays preempted: its resume order could not be sent."), 1);
  EXPECT_EQ(path(s), "system");
}

// DEFAULT_PREEMPT_METHOD decides a request that names no method; an interactive step is
// removed where a vacate or hold would apply.
TEST_F(UserPreemptTest, TheDefaultMethodAndInteractiveSteps) {
  admin(true, "DEFAULT_PREEMPT_METHOD = vacate\n");
  send("sched1.550", {{"d", Step::RUNNING}});
  send("sched1.551", {{"d", Step::RUNNING}});
  cmStep* batch = step("sched1.550.0");
  cmStep* interactive = step("sched1.551.0");
  ASSERT_TRUE(batch && interactive);
  const_cast<Job*>(interactive->job())->set_jobType(Job::INTERACTIVE);
  EXPECT_EQ(preempt(0, -1, {"sched1.550.0", "sched1.551.0"}), 0);
  EXPECT_STREQ(state(batch), "VACATE_PENDING");
  EXPECT_STREQ(state(interactive), "REMOVE_PENDING");
  EXPECT_EQ(logged("Interactive step sched1.551.0 can not be preempted by a vacate method, the step will be removed."),
            1);
}

// Users with hosts select the users' steps whose schedd is one of the hosts (a user named
// twice, each step once); hosts alone select the hosts' schedd steps; an empty request is
// answered 0 and touches nothing.
TEST_F(UserPreemptTest, TheSelections) {
  cmMachine* m = static_cast<cmMachine*>(Machine::get_machine("pjhosts"));
  m->set_flag(cmMachine::SCHEDD_UP);
  run_on(m, "pjhosts.1");
  cmStep* s = step("pjhosts.1.0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(preempt(0, 0, {}, {"erin"}, {"elsewhere"}), 0);
  EXPECT_STREQ(state(s), "RUNNING");
  EXPECT_EQ(preempt(0, 0, {}, {"nobody-here"}), 0);
  EXPECT_STREQ(state(s), "RUNNING");
  EXPECT_EQ(preempt(0, 0, {}, {}, {}), 0);
  EXPECT_EQ(logged("Unknown preempt command type."), 1);
  cap.clear();
  EXPECT_EQ(preempt(0, 0, {}, {"erin", "erin"}, {"pjhosts"}), 0);
  EXPECT_STREQ(state(s), "PREEMPT_PENDING");
  EXPECT_EQ(logged("Step pjhosts.1.0 preempted by method suspend"), 1);
  EXPECT_EQ(logged("found not running"), 0);
  run_on(m, "pjhosts.2");
  cmStep* t = step("pjhosts.2.0");
  EXPECT_EQ(preempt(0, 1, {}, {}, {"pjhosts"}), 0);
  EXPECT_STREQ(state(t), "VACATE_PENDING");
}

// A suspend gives the step's counts on its machine back; when the suspended step ends they
// are not given back again: its machine still reads back whole through the machine query,
// with no step running there.
TEST_F(UserPreemptTest, ASuspendedStepsMachineReadsBackThroughTheMachineQuery) {
  cmMachine* m = static_cast<cmMachine*>(Machine::get_machine("pjsuspend"));
  m->setConfigCount(VtConfig::global_config_count.load());
  m->set_flag(cmMachine::REPORTED);
  m->set_flag(cmMachine::SCHEDD_UP);
  run_on(m, "pjsuspend.1");
  EXPECT_EQ(m->steps_running.getReal(), 1);
  cmStep* s = step("pjsuspend.1.0");
  EXPECT_EQ(preempt(0, 0, {"pjsuspend.1.0"}), 0);
  EXPECT_STREQ(state(s), "PREEMPT_PENDING");
  change(s, Step::PREEMPTED);   // the schedd's report
  change(s, Step::REMOVED);     // cancelled while suspended
  EXPECT_EQ(m->steps_running.getReal(), 0);
  EXPECT_EQ(m->tasks_running.getReal(), 0);

  QueryParms q;
  q.flags = QueryParms::QUERY_HOST;
  q.list(QueryParms::HOSTS).insert(string("pjsuspend"));
  SimpleVector<VtMachine*> machines(0, 5);
  int32_t ending = -1;
  int read = 0;
  cap.clear();
  request(32, [&](VtStream& st) { ASSERT_TRUE(st.route(q)); },
          [&](VtStream& st) {
            st.set_route_flag(VT_ROUTE_MACHINE_QUERY);
            read = VtQueryMachines::readAnswer(st, machines, ending);
          });
  EXPECT_EQ(read, 1);
  EXPECT_EQ(logged("the record of machine pjsuspend in the central manager's answer cannot be read"), 0);
  ASSERT_EQ(machines.size(), 1);
  EXPECT_STREQ(machines[0]->name().c_str(), "pjsuspend");
  EXPECT_EQ(machines[0]->queryFacts().running_steps, 0);
  for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref("VtQueryMachines");
}

// A suspended step resumed by its user takes its machine's counts back while it runs, and
// gives them back once when it ends.
TEST_F(UserPreemptTest, AResumedStepIsCountedAgainUntilItEnds) {
  cmMachine* m = static_cast<cmMachine*>(Machine::get_machine("pjsuspend"));
  m->setConfigCount(VtConfig::global_config_count.load());
  m->set_flag(cmMachine::REPORTED);
  m->set_flag(cmMachine::SCHEDD_UP);
  run_on(m, "pjsuspend.2");
  cmStep* s = step("pjsuspend.2.0");
  ASSERT_NE(s, nullptr);
  const int tasks = m->tasks_running.getReal();
  EXPECT_GE(tasks, 1);
  EXPECT_EQ(preempt(0, 0, {"pjsuspend.2.0"}), 0);
  change(s, Step::PREEMPTED);
  EXPECT_EQ(m->steps_running.getReal(), 0);
  EXPECT_EQ(m->tasks_running.getReal(), 0);
  EXPECT_EQ(preempt(1, 0, {"pjsuspend.2.0"}), 0);
  change(s, Step::RUNNING);   // the schedd's report after the resume
  EXPECT_EQ(m->steps_running.getReal(), 1);
  EXPECT_EQ(m->tasks_running.getReal(), tasks);
  change(s, Step::REMOVED);   // its end
  EXPECT_EQ(m->steps_running.getReal(), 0);
  EXPECT_EQ(m->tasks_running.getReal(), 0);
}

// A record that does not decode closes its connection unanswered and changes nothing; the
// daemon serves the next request.
TEST_F(UserPreemptTest, AMalformedRequestChangesNothing) {
  send("sched1.570", {{"d", Step::RUNNING}});
  cmStep* s = step("sched1.570.0");
  const struct Row {
    const char* what;
    std::function<void(VtStream&)> body;
  } rows[] = {
      {"no record", [](VtStream& st) { int t = 9999; st.route(t); }},
      {"too many names",
       [](VtStream& st) {
         int v[] = {VT_TYPE_PREEMPT_PARMS, VT_PREEMPT_STEPS, VT_TYPE_ARRAY, VT_TYPE_STRING, CmdParms::MAX_NAMES + 1};
         for (int x : v) st.route(x);
       }},
      {"a type as text",
       [](VtStream& st) {
         int v[] = {VT_TYPE_PREEMPT_PARMS, VT_PREEMPT_TYPE, VT_TYPE_STRING};
         for (int x : v) st.route(x);
         string t("1");
         st.route(t);
       }},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(request(95, r.body), -2) << r.what;
    EXPECT_STREQ(state(s), "RUNNING") << r.what;
    EXPECT_EQ(request(21, r.body), -2) << r.what;
    EXPECT_EQ(request(82, r.body), -2) << r.what;
  }
  EXPECT_EQ(logged("PreemptCommand cannot receive VtPreemptParms"), 3);
  EXPECT_EQ(logged("CleanMachCommand: routing error"), 3);
  EXPECT_EQ(logged("DAEMON_INFO: Cannot receive command parameters."), 3);
  EXPECT_EQ(preempt(0, 0, {"sched1.570.0"}), 0);
  EXPECT_STREQ(state(s), "PREEMPT_PENDING");
}

class CleanMachTest : public UserPreemptTest {
 protected:
  int clean(const std::vector<std::string>& names) {
    ElementArray p;
    for (auto& n : names) p.strings().insert(string(n.c_str()));
    return request(21, [&](VtStream& s) { ASSERT_TRUE(s.route(static_cast<Element&>(p))); });
  }
};

// The named machines go down; each step that ran there is ordered once to its schedd, the
// same machine named twice included; a name of no machine is logged; an ordinary user
// changes nothing. Nothing is answered.
TEST_F(CleanMachTest, TheMachinesGoDownAndEachStepIsOrderedOnce) {
  for (bool administrator : {false, true}) {
    admin(administrator);
    const std::string host = administrator ? "cleanmach2" : "cleanmach1";
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(host.c_str()));
    m->set_flag(cmMachine::SCHEDD_UP);
    m->set_flag(cmMachine::STARTD_UP);
    run_on(m, host + ".1");
    run_on(m, host + ".2");
    cap.clear();
    // Past the bounds: nothing is read into a list, nothing changes.
    EXPECT_EQ(request(21, [](VtStream& st) {
                int v[] = {VT_TYPE_ARRAY, VT_TYPE_STRING, CmdParms::MAX_NAMES + 1};
                for (int x : v) st.route(x);
              }), -2);
    EXPECT_EQ(clean({host, std::string(CmdParms::MAX_NAME + 1, 'x')}), -2);
    EXPECT_EQ(logged("CleanMachCommand: routing error"), 2);
    EXPECT_TRUE(m->flag_is_set(cmMachine::STARTD_UP));
    EXPECT_EQ(clean({host, "nosuch", host}), -2);
    if (!administrator) {
      EXPECT_EQ(logged("is not a Vantrel administrator; nothing is changed."), 1);
      EXPECT_TRUE(m->flag_is_set(cmMachine::STARTD_UP));
      EXPECT_TRUE(m->flag_is_set(cmMachine::SCHEDD_UP));
      continue;
    }
    EXPECT_FALSE(m->flag_is_set(cmMachine::STARTD_UP));
    EXPECT_FALSE(m->flag_is_set(cmMachine::SCHEDD_UP));
    EXPECT_EQ(logged("Machine nosuch not found"), 1);
    EXPECT_EQ(logged("cm_step " + host + ".1.0 added to to_be_added_steps"), 1);
    EXPECT_EQ(logged("cm_step " + host + ".2.0 added to to_be_added_steps"), 1);
    EXPECT_EQ(logged("Startd on machine " + host + " is down"), 1);
    // The schedd itself went down with the machine: no order is queued to it.
    EXPECT_EQ(logged("MachineDownCommand for step"), 0);
    EXPECT_EQ(step(host + ".1.0")->down_machine_names.size(), 0);
  }
}

// 82 dumps the coordinator and the step index with each step's role, only for bit 0x80.
TEST_F(UserPreemptTest, TheDaemonInformationDump) {
  send("sched1.590", {{"d", Step::RUNNING}});
  auto ask = [&](int32_t flags) {
    QueryParms q;
    q.flags = flags;
    return request(82, [&](VtStream& s) { ASSERT_TRUE(s.route(static_cast<Element&>(q))); });
  };
  EXPECT_EQ(ask(0x1), -2);
  EXPECT_EQ(logged("DAEMON_INFO: Request for unknown data type."), 1);
  EXPECT_EQ(logged("BF PR: global_step_path:"), 0);
  EXPECT_EQ(ask(DaemonInfoInboundTransaction::DAEMON_INFO), -2);
  EXPECT_EQ(logged("DAEMON_INFO: Got request for daemon info."), 1);
  EXPECT_EQ(logged("BF PR: StartingSet:"), 1);
  EXPECT_EQ(logged("BF PR: PreemptPendingSet:"), 1);
  EXPECT_EQ(logged("BF PR:   - sched1.590.0(r) RUNNING"), 1);
  EXPECT_EQ(logged("BF PR: end of global_step_path"), 1);
  admin(false);
  EXPECT_EQ(ask(DaemonInfoInboundTransaction::DAEMON_INFO), -2);
  EXPECT_EQ(logged("is not a Vantrel administrator; nothing is dumped."), 1);
}

}  // namespace
