// Drain (45), resume (46), flush (47), class drain (85) and class resume (86) the way the
// listener runs them: one record on one end of a socket pair, the handler UserCommands gives
// the code on the other, with the peer the listener would have established. Each changes the
// record of the machine the connection proves, and nothing for a connection that proves none.
#include "cm/usercmd/DrainCommands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "model/VtRunpolicy.h"
#include "net/PeerIdentity.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

enum PeerKind { STARTD_TCP, LOCAL_DAEMON, USER_TCP, ADMIN_TCP, USER_LOCAL, OTHER_MACHINE };

const char* kind_name(PeerKind k) {
  switch (k) {
    case STARTD_TCP: return "the startd over TCP";
    case LOCAL_DAEMON: return "a local daemon";
    case USER_TCP: return "a user over TCP";
    case ADMIN_TCP: return "an administrator over TCP";
    case USER_LOCAL: return "a local user";
    default: return "a daemon of another machine";
  }
}

class DrainCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int starts = 0;
    prefix = "dr" + std::to_string(++starts);
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    own = machine("cmhost", "Idle");
    node = machine("node", "Running");
  }
  void TearDown() override {
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }
  std::string name(const std::string& n) const { return prefix + n; }

  cmMachine* machine(const std::string& n, const char* state, int running = 0) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name(n).c_str()));
    m->machineLock().p();
    m->set_startd_state(string(state));
    m->set_startd_running(running);
    VtRunpolicy* policy = new VtRunpolicy();
    policy->_max_starters = 2;
    for (const char* k : {"", "a", "b"}) policy->addRunclass(new VtRunclass(string(*k ? name(k).c_str() : ""), 2));
    m->set_runpolicy(policy);
    m->machineLock().v();
    return m;
  }
  static int drained(cmMachine* m, const std::string& cls) {
    VtRunclass* rc = m->runpolicy()->runclass(string(cls.c_str()));
    return rc ? rc->_drain : -1;
  }

  // Serves one record of code from a peer of kind; the handler's result.
  int send(int code, PeerKind kind, const std::function<void(VtStream&)>& body = [](VtStream&) {}) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int rc = -1;
    {
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      Machine* from = own;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
      switch (kind) {
        case LOCAL_DAEMON:
        case USER_LOCAL:
          EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
          peer.set_user_only(kind == USER_LOCAL);
          peer.roles = kind == USER_LOCAL ? uint32_t{ROLE_COMMAND} : uint32_t{ROLE_ALL};
          break;
        case STARTD_TCP:
        case OTHER_MACHINE:
          peer.setStreamPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
          peer.setCredential({getuid(), getgid(), kind == STARTD_TCP ? name("node") : name("other")});
          peer.roles = ROLE_COMMAND | ROLE_MASTER | ROLE_STARTD;
          from = node;   // the listener's record of the machine the credential names
          break;
        case USER_TCP:
        case ADMIN_TCP:
          // A credential naming no machine: the peer look-up gives the central manager's
          // own machine.
          peer.setStreamPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
          peer.setCredential({getuid(), getgid(), ""});
          peer.roles = ROLE_COMMAND | (kind == ADMIN_TCP ? uint32_t{ROLE_ADMINISTRATOR} : 0u);
          break;
      }
      vt_test::write_user_command(cs, code, body, false);
      rc = vt_test::serve_user_command(daemon, &peer, from);
    }
    close(fds[0]);
    close(fds[1]);
    // The server path moves on threads of their own.
    EXPECT_TRUE(vt_test::eventually([] { return cmMachine::serverpath_threads.load() == 0; }, 30000));
    return rc;
  }
  std::function<void(VtStream&)> classes(const std::vector<std::string>& names) {
    return [names](VtStream& s) {
      CtlParms r;
      r.operation = CtlParms::DRAINCLASS;
      r.user = "someone";
      r.names = names;
      ASSERT_TRUE(r.route(s));
    };
  }

  std::unique_ptr<cmStatus> c;
  std::string prefix;
  cmMachine* own = nullptr;
  cmMachine* node = nullptr;
};

// 46 sets the state the startd's counts give and asks for a resume order only after
// "Suspend" or "Flush".
TEST_F(DrainCommandTest, ResumeSetsTheStateTheCountsGive) {
  const struct {
    const char* before;
    int running;
    int in_use;   // starters of class "a"
    const char* after;
    bool order;
  } cases[] = {
      {"Drain", 0, 0, "Idle", false},     {"Drain", 1, 0, "Running", false},
      {"Suspend", 2, 2, "Busy", true},    {"Suspend", 2, 0, "Busy", true},
      {"Flush", 0, 0, "Idle", true},      {"Flush", 1, 1, "Running", true},
      {"Idle", 0, 0, "Idle", false},      {"Running", 3, 0, "Busy", false},
  };
  for (const auto& k : cases) {
    cmMachine* m = machine("resume", k.before, k.running);
    m->runpolicy()->runclass(string(name("a").c_str()))->_starters_in_use = k.in_use;
    m->set_startd_enteredstate(1);
    EXPECT_EQ(DrainCommand::resume(*m), k.order) << k.before << " " << k.running;
    EXPECT_EQ(std::string(m->startd_state().c_str()), k.after) << k.before << " " << k.running;
    EXPECT_GT(m->startd_enteredstate(), 1);
  }
}

// The drained mark of the named classes; "allclasses" first marks every class, the names
// after it are not looked at; an unknown name is skipped.
TEST_F(DrainCommandTest, ClassDrainMarksTheNamedClasses) {
  cmMachine* m = machine("cls", "Idle");
  EXPECT_EQ(DrainCommand::drainClasses(*m, {name("a"), "nosuch"}, true), 1);
  EXPECT_EQ(drained(m, name("a")), VtRunclass::DRAIN_CLASS);
  EXPECT_EQ(drained(m, name("b")), 0);
  EXPECT_EQ(drained(m, ""), 0);
  EXPECT_EQ(DrainCommand::drainClasses(*m, {"allclasses", "nosuch"}, true), 3);
  EXPECT_EQ(drained(m, name("b")), VtRunclass::DRAIN_CLASS);
  EXPECT_EQ(drained(m, ""), VtRunclass::DRAIN_CLASS);
  m->runpolicy()->runclass(string(name("b").c_str()))->_drain |= 4;
  EXPECT_EQ(DrainCommand::drainClasses(*m, {name("b")}, false), 1);
  EXPECT_EQ(drained(m, name("b")), 4);   // other bits are not the drain command's
  EXPECT_EQ(DrainCommand::drainClasses(*m, {"allclasses"}, false), 3);
  EXPECT_EQ(drained(m, name("a")), 0);
  EXPECT_EQ(DrainCommand::drainClasses(*m, {}, true), 0);
}

// Through the handlers: the machine the connection proves changes; a connection that proves
// none changes nothing, the central manager's own machine included.
TEST_F(DrainCommandTest, OnlyTheProvenMachineChanges) {
  vt_test::PrinterCapture log;
  for (PeerKind k : {USER_TCP, ADMIN_TCP, USER_LOCAL, OTHER_MACHINE}) {
    EXPECT_EQ(send(45, k), 1) << kind_name(k);
    EXPECT_EQ(send(85, k, classes({"allclasses"})), 1) << kind_name(k);
    EXPECT_EQ(send(47, k), 1) << kind_name(k);
    EXPECT_EQ(std::string(own->startd_state().c_str()), "Idle") << kind_name(k);
    EXPECT_EQ(std::string(node->startd_state().c_str()), "Running") << kind_name(k);
    EXPECT_EQ(drained(own, ""), 0) << kind_name(k);
    EXPECT_EQ(drained(node, ""), 0) << kind_name(k);
  }
  EXPECT_EQ(log.count_containing("the connection proves no machine; nothing is changed"), 12);
  EXPECT_EQ(log.count_containing("FlushCommand (47)"), 0);

  EXPECT_EQ(send(45, STARTD_TCP), 1);
  EXPECT_EQ(std::string(node->startd_state().c_str()), "Drain");
  EXPECT_EQ(send(45, LOCAL_DAEMON), 1);
  EXPECT_EQ(std::string(own->startd_state().c_str()), "Drain");
}

// 45 drains, 47 orders a flush and leaves the state, 46 after the flush orders a resume and
// sets the state; after a drain it orders nothing.
TEST_F(DrainCommandTest, DrainFlushAndResume) {
  vt_test::PrinterCapture log;
  EXPECT_EQ(send(45, STARTD_TCP), 1);
  EXPECT_EQ(std::string(node->startd_state().c_str()), "Drain");
  EXPECT_EQ(send(46, STARTD_TCP), 1);
  EXPECT_EQ(std::string(node->startd_state().c_str()), "Idle");
  EXPECT_EQ(log.count_containing("ResumeCommand (46)"), 0);

  EXPECT_EQ(send(47, STARTD_TCP), 1);
  EXPECT_EQ(log.count_containing("FlushCommand (47) to the startd of " + name("node")), 1);
  EXPECT_EQ(std::string(node->startd_state().c_str()), "Idle");
  // The startd's report then says Flush.
  node->machineLock().p();
  node->set_startd_state(string("Flush"));
  node->machineLock().v();
  EXPECT_EQ(send(46, STARTD_TCP), 1);
  EXPECT_EQ(log.count_containing("ResumeCommand (46) to the startd of " + name("node")), 1);
  EXPECT_EQ(std::string(node->startd_state().c_str()), "Idle");
}

// 85 and 86: the marks, the initiators recomputed (a drained class has none); an empty or
// unreadable class list changes nothing.
TEST_F(DrainCommandTest, ClassDrainAndResumeRecomputeTheInitiators) {
  auto initiators = [&](const std::string& cls) {
    ConfigReadGuard cg("test");
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    ClassRec* rec = c->classpath.do_get(const_cast<char*>(cls.c_str()));
    return node->get_runclass(rec)->max_count;
  };
  node->machineLock().p();
  node->set_initiators();
  node->machineLock().v();
  EXPECT_EQ(initiators(name("a")), 2);
  vt_test::PrinterCapture log;
  EXPECT_EQ(send(85, STARTD_TCP, classes({name("a")})), 1);
  EXPECT_EQ(drained(node, name("a")), VtRunclass::DRAIN_CLASS);
  EXPECT_EQ(drained(node, name("b")), 0);
  EXPECT_EQ(initiators(name("a")), 0);
  EXPECT_EQ(initiators(name("b")), 2);
  EXPECT_EQ(log.count_containing("Got DRAIN_CLASS command."), 1);

  EXPECT_EQ(send(85, STARTD_TCP, classes({})), 1);
  EXPECT_EQ(send(86, STARTD_TCP, classes({""})), 1);
  EXPECT_EQ(log.count_containing("CM: No drain class list specified, command not executed."), 1);
  EXPECT_EQ(log.count_containing("CM: No resume class list specified, command not executed."), 1);
  EXPECT_EQ(drained(node, name("a")), VtRunclass::DRAIN_CLASS);
  // A count out of bounds: the record is refused, the connection closed.
  EXPECT_EQ(send(86, STARTD_TCP, [](VtStream& s) {
    int32_t op = CtlParms::RESUMECLASS, uid = 0, n = CtlParms::MAX_NAMES + 1;
    string user("x");
    ASSERT_TRUE(s.route(op) && s.route(user) && s.route(uid) && s.route(n));
  }), 0);
  EXPECT_EQ(log.count_containing("CM: Cannot receive resume parameters, command not executed."), 1);
  EXPECT_EQ(drained(node, name("a")), VtRunclass::DRAIN_CLASS);

  EXPECT_EQ(send(86, STARTD_TCP, classes({"allclasses"})), 1);
  EXPECT_EQ(drained(node, name("a")), 0);
  EXPECT_EQ(initiators(name("a")), 2);
}

}  // namespace
